// What the layout and accessibility tests look for on an open page: pieces of the page that are
// off-screen, outside their card, overlapping or unreachable, sideways scrolling, axe-core's
// findings, and the keyboard's way through the controls with their focus rings.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Runs inside the page. The pieces are the controls (links, buttons, fields), the presence dot
// and every element's own text (a box per line); each must lie inside the viewport's width and
// inside its card (or the login panel), and no two may overlap. A control also keeps
// 2 px from every other piece, and, scrolled into view, lies wholly inside the viewport and is
// what a tap at its centre hits. Neither the document nor any scroll area scrolls sideways.
// Returns the faults as texts; none when all is well.
function layoutFaultsInPage() {
  const faults = [];
  const width = document.documentElement.clientWidth;
  const height = window.innerHeight;
  const name = (element) => {
    const text = (element.innerText || element.getAttribute('aria-label') || element.getAttribute('class') || '').trim();
    return `<${element.tagName.toLowerCase()}> "${String(text).slice(0, 40)}"`;
  };
  const hidden = (element) => element.closest('.sr-only') !== null;
  const controlSelector = 'a[href], button, input, select, textarea';

  if (document.scrollingElement.scrollWidth > window.innerWidth) {
    faults.push(`the document scrolls sideways (${document.scrollingElement.scrollWidth} > ${window.innerWidth})`);
  }
  for (const element of document.querySelectorAll('body *')) {
    const style = getComputedStyle(element);
    if (['auto', 'scroll'].includes(style.overflowX) && element.scrollWidth > element.clientWidth) {
      faults.push(`${name(element)} scrolls sideways (${element.scrollWidth} > ${element.clientWidth})`);
    }
  }

  // The pieces, with the boxes they take now.
  const pieces = [];
  const shown = (rect) => rect.width > 0 && rect.height > 0;
  for (const element of document.querySelectorAll('body *')) {
    if (hidden(element) || getComputedStyle(element).visibility === 'hidden') continue;
    const isControl = element.matches(controlSelector);
    const isDot = element.matches('.rounded-full.bg-accent:not(.animate-ping)');
    if (isControl || isDot) {
      const rect = element.getBoundingClientRect();
      if (shown(rect)) pieces.push({ element, rects: [rect], control: isControl });
    }
    const texts = [...element.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE && node.data.trim() !== '');
    if (texts.length && !isControl) {
      const rects = texts.flatMap((text) => {
        const range = document.createRange();
        range.selectNodeContents(text);
        return [...range.getClientRects()].filter(shown);
      });
      if (rects.length) pieces.push({ element, rects, control: false });
    }
  }

  const inside = (rect, box, slack = 0.5) =>
    rect.left >= box.left - slack && rect.right <= box.right + slack && rect.top >= box.top - slack && rect.bottom <= box.bottom + slack;
  const overlap = (a, b, margin) =>
    a.left - margin < b.right && b.left - margin < a.right && a.top - margin < b.bottom && b.top - margin < a.bottom;
  // A control and what lies inside it (its text, its icon) go together.
  const related = (a, b) =>
    a.element === b.element || (a.control && a.element.contains(b.element)) || (b.control && b.element.contains(a.element));

  for (const piece of pieces) {
    const container = piece.element.parentElement?.closest('.card, .hero');
    for (const rect of piece.rects) {
      if (rect.left < -0.5 || rect.right > width + 0.5) {
        faults.push(`${name(piece.element)} lies beyond the viewport's width (x ${Math.round(rect.left)}–${Math.round(rect.right)} of ${width})`);
      }
      if (container && !inside(rect, container.getBoundingClientRect())) {
        faults.push(`${name(piece.element)} spills out of ${name(container)}`);
      }
    }
  }
  for (let i = 0; i < pieces.length; i += 1) {
    for (let j = i + 1; j < pieces.length; j += 1) {
      const [a, b] = [pieces[i], pieces[j]];
      if (related(a, b)) continue;
      // Text boxes may share a pixel row at their edges; controls keep a gap of 2 px.
      const margin = a.control || b.control ? 2 : -0.5;
      if (a.rects.some((ra) => b.rects.some((rb) => overlap(ra, rb, margin)))) {
        faults.push(`${name(a.element)} and ${name(b.element)} overlap${margin > 0 ? ' or touch' : ''}`);
      }
    }
  }

  // Each control scrolled into view: wholly on screen, and the target of a tap at its centre.
  // The scroll positions go back as they were afterwards.
  const scrolled = [...document.querySelectorAll('*')].map((e) => [e, e.scrollTop, e.scrollLeft]);
  for (const { element, control } of pieces) {
    if (!control) continue;
    element.scrollIntoView({ block: 'center', inline: 'center' });
    const rect = element.getBoundingClientRect();
    if (!inside(rect, { left: 0, top: 0, right: width, bottom: height })) {
      faults.push(`${name(element)} can't be brought wholly into view (${Math.round(rect.left)},${Math.round(rect.top)} ${Math.round(rect.width)}×${Math.round(rect.height)})`);
      continue;
    }
    const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
    if (!hit || !(element === hit || element.contains(hit))) {
      faults.push(`a tap at the centre of ${name(element)} hits ${hit ? name(hit) : 'nothing'}`);
    }
  }
  for (const [element, top, left] of scrolled) {
    element.scrollTop = top;
    element.scrollLeft = left;
  }
  return faults;
}

export const layoutFaults = (page) => page.evaluate(layoutFaultsInPage);

// axe-core's violations of impact serious or critical (and, apart, the others), each as
// "rule: the elements".
export async function axeFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: axeSource });
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => n.target.join(' ')),
    }));
  });
  const describe = (v) => `${v.id} (${v.impact}): ${v.nodes.join(', ')}`;
  return {
    severe: violations.filter((v) => ['serious', 'critical'].includes(v.impact)).map(describe),
    other: violations.filter((v) => !['serious', 'critical'].includes(v.impact)).map(describe),
  };
}

// Runs inside the page: the focused element's name, and whether its focus ring shows: an
// outline of at least 2 px, opaque, at 3:1 or more against the colour behind the control.
function focusedInPage() {
  const element = document.activeElement;
  if (!element || element === document.body) return null;
  const parse = (color) => {
    const m = color.match(/rgba?\(([\d.]+),? ([\d.]+),? ([\d.]+)(?:,? \/?\s*([\d.]+))?\)/);
    return m ? { rgb: [m[1], m[2], m[3]].map(Number), alpha: m[4] === undefined ? 1 : Number(m[4]) } : null;
  };
  const luminance = ([r, g, b]) => {
    const lin = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  // The first opaque background among the control's ancestors (the page's own in the end).
  let behind = null;
  for (let e = element.parentElement; e && !behind; e = e.parentElement) {
    const color = parse(getComputedStyle(e).backgroundColor);
    if (color && color.alpha === 1) behind = color.rgb;
  }
  behind ??= [255, 255, 255];
  const style = getComputedStyle(element);
  const outline = parse(style.outlineColor);
  const ring =
    style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2 && outline && outline.alpha === 1
      ? (Math.max(luminance(outline.rgb), luminance(behind)) + 0.05) / (Math.min(luminance(outline.rgb), luminance(behind)) + 0.05)
      : 0;
  const label = element.getAttribute('aria-label') || element.labels?.[0]?.innerText || element.innerText || element.placeholder || '';
  return { tag: element.tagName.toLowerCase(), name: label.trim(), ring: Math.round(ring * 100) / 100 };
}

// Tabs through the page from its start: the controls in the order the keyboard reaches them,
// each with its focus ring's contrast (0 where it has none), until the focus leaves the page or
// comes round again.
export async function tabOrder(page) {
  await page.evaluate(() => document.activeElement?.blur());
  const order = [];
  for (let i = 0; i < 30; i += 1) {
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(focusedInPage);
    if (!focused || (order.length && order[0].name === focused.name && order[0].tag === focused.tag)) break;
    order.push(focused);
  }
  return order;
}

// The temperature chart against the real program: a history with a gap made by steering the
// device simulator, drawn as GET /readings answers it (the line and band through every bucket's
// mean, minimum and maximum, broken at the gap), followed at the status strip's temperature poll
// with only the newer buckets asked for, the window buttons by pointer and keyboard, the time and
// values under a pointer or a tap, both languages and themes, and phone to desktop widths with
// nothing clipped or overlapping. Screenshots land in build/screenshots/chart-*.png.
import { before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { API, PAGE, eventually, launchBrowser, openPage, screenshot, sent, useQuarno } from './harness.js';
import { layoutFaults } from './inspect.js';

const env = useQuarno({ browser: true });

// The requests for /readings that a page sent, with their queries, and the answers' bodies.
function recordReadings(page) {
  page.readings = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.port !== '8000' || url.pathname !== '/readings') return;
    const entry = { query: Object.fromEntries(url.searchParams), answer: undefined };
    page.readings.push(entry);
    request.response().then(
      async (response) => {
        entry.answer = response ? await response.json().catch(() => null) : null;
      },
      () => {
        entry.answer = null;
      },
    );
  });
}

// The history: the simulator's own readings since the program started, then 21.0 for 8 s, no
// answer for 14 s (at least one whole 6 s bucket without a reading: a gap), 24.5 for 8 s, and
// 22.0 from then on. Made once, while the first test's page follows it; it ends when the bucket
// of the last change is complete, so that only buckets of 22.0 alone still change.
let history;
function makeHistory() {
  history ??= (async () => {
    for (const [control, seconds] of [
      ['answer=~G21.0\n', 8],
      ['silent\n', 14],
      ['answer=~G24.5\n', 8],
    ]) {
      env.sim.control(control);
      await sleep(seconds * 1000);
    }
    env.sim.control('answer=~G22.0\n');
    await sleep(14000);
  })();
  return history;
}

const fetchReadings = async (window) => (await fetch(`${API}/readings?window=${window}&points=600`)).json();

// Runs inside the page: what the chart draws, read back through its axes, in the page's pixels.
// The value axis' labels and the time axis' labels that show (checked to read the local time
// they stand for) give the scales; every shape of the history is turned back into times and
// degrees.
function drawnInPage() {
  const chart = document.querySelector('.chart[role="img"]');
  const centre = (element) => {
    const rect = element.getBoundingClientRect();
    return { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2 };
  };
  const values = [...chart.querySelectorAll('.chart-value')].map((label) => ({ value: Number(label.textContent), at: centre(label).y }));
  const two = (n) => String(n).padStart(2, '0');
  const times = [...chart.querySelectorAll('.chart-time')]
    .filter((label) => label.getClientRects().length > 0)
    .map((label) => {
      const t = Number(label.dataset.time);
      const date = new Date(t * 1000);
      return { t, at: centre(label).x, label: label.textContent, local: `${two(date.getHours())}:${two(date.getMinutes())}` };
    });
  const [v0, v1] = [values[0], values.at(-1)];
  const [t0, t1] = [times[0], times.at(-1)];
  const value = (y) => v0.value + ((y - v0.at) * (v1.value - v0.value)) / (v1.at - v0.at);
  const time = (x) => t0.t + ((x - t0.at) * (t1.t - t0.t)) / (t1.at - t0.at);
  const plot = chart.querySelector('svg');
  const m = plot.getScreenCTM();
  const vertices = (d) =>
    [...d.matchAll(/[ML]\s*([-\d.]+)[ ,]([-\d.]+)/g)].map(([, ux, uy]) => {
      const [x, y] = [Number(ux), Number(uy)];
      return { t: time(m.a * x + m.c * y + m.e), v: value(m.b * x + m.d * y + m.f) };
    });
  const shapes = [...plot.querySelectorAll('.chart-mean')].map((shape) => {
    const band = vertices(shape.parentElement.querySelector('.chart-band').getAttribute('d'));
    const mean = vertices(shape.getAttribute('d')).slice(0, band.length / 2);
    return { mean, top: band.slice(0, mean.length), bottom: band.slice(mean.length).reverse() };
  });
  return {
    valueTicks: values.map((v) => v.value),
    times,
    secondsPerPixel: (t1.t - t0.t) / (t1.at - t0.at),
    degreesPerPixel: Math.abs((v1.value - v0.value) / (v1.at - v0.at)),
    shapes,
  };
}

// Asserts that the page draws `answer` (a /readings answer for the page's window): one shape per
// stretch of buckets between gaps, each vertex at its bucket's time and at its mean (the line) or
// its maximum and minimum (the band's edges), within a pixel. Returns the drawing.
async function assertDrawn(page, answer, limitTime = Infinity) {
  const drawn = await page.evaluate(drawnInPage);
  for (const label of drawn.times) assert.equal(label.label, label.local, 'a time label reads its local time');
  const stretches = [];
  answer.points.forEach((point, i) => {
    if (point === null || answer.start + i * answer.step > limitTime) return;
    if (stretches.length && stretches.at(-1).last === i - 1) stretches.at(-1).buckets.push({ i, point });
    else stretches.push({ last: i, buckets: [{ i, point }] });
    stretches.at(-1).last = i;
  });
  assert.equal(drawn.shapes.length, stretches.length, 'one shape per stretch between gaps');
  const dt = Math.max(answer.step / 2, 1.5 * drawn.secondsPerPixel);
  const dv = 0.01 + 1.5 * drawn.degreesPerPixel;
  stretches.forEach((stretch, s) => {
    const shape = drawn.shapes[s];
    assert.equal(shape.mean.length, stretch.buckets.length, `stretch ${s}: one vertex per bucket`);
    stretch.buckets.forEach(({ i, point }, k) => {
      const centre = Math.min(answer.start + (i + 0.5) * answer.step, answer.now);
      const where = `bucket ${i} (${JSON.stringify(point)})`;
      for (const [edge, figure] of [
        ['mean', point[2]],
        ['top', point[1]],
        ['bottom', point[0]],
      ]) {
        const vertex = shape[edge][k];
        assert.ok(Math.abs(vertex.t - centre) <= dt, `${where}: ${edge} at ${vertex.t}, the bucket's time is ${centre}`);
        assert.ok(Math.abs(vertex.v - figure) <= dv, `${where}: ${edge} at ${vertex.v.toFixed(3)}°, the answer's is ${figure}`);
      }
    });
  });
  return drawn;
}

const chart = (page) => page.locator('.chart[role="img"]');
const windowButton = (page, text) => page.getByRole('group').getByRole('button', { name: text, exact: true });
const figuresText = (page) => page.locator('section.card dl').innerText();

describe('the history', () => {
  let page;
  let finalAnswer;
  before(async () => {
    page = await openPage(env.browser);
    recordReadings(page);
    await page.goto(PAGE);
    await makeHistory();
    // One more poll after the history is made, so that the page holds all of it.
    const polls = sent(page, 'GET', '/cmd/~G').length;
    await eventually(() => assert.ok(page.readings.length > polls && page.readings.at(-1).answer), 20000);
    finalAnswer = await fetchReadings(3600);
  });

  test('the points drawn are those of /readings: mean line, min/max band, broken at the gap', async () => {
    assert.ok(finalAnswer.points.includes(null), `the history has a gap: ${JSON.stringify(finalAnswer.points)}`);
    assert.ok(finalAnswer.points.some((p) => p && p[2] === 24.5));
    // Up to the newest bucket the page holds: a bucket that began just before its last answer may
    // have had no reading yet then.
    const last = page.readings.at(-1).answer;
    const drawn = await assertDrawn(page, finalAnswer, last.start + (last.points.length - 1) * last.step);
    assert.ok(drawn.shapes.length >= 2);
    // The value axis covers the history.
    const lows = finalAnswer.points.filter(Boolean).map((p) => p[0]);
    const highs = finalAnswer.points.filter(Boolean).map((p) => p[1]);
    assert.ok(drawn.valueTicks[0] <= Math.min(...lows) && drawn.valueTicks.at(-1) >= Math.max(...highs), JSON.stringify(drawn.valueTicks));
    // The window's lowest, highest and current value as text, and in the text alternative.
    const [min, max] = [Math.min(...lows), Math.max(...highs)];
    // The failed beats of the buckets with readings: the silent device's first and last beats.
    const failed = finalAnswer.points.filter(Boolean).reduce((sum, p) => sum + p[3], 0);
    assert.ok(failed >= 1, JSON.stringify(finalAnswer.points));
    assert.equal(await figuresText(page), `Min\n${min.toFixed(1)}°C\nMax\n${max.toFixed(1)}°C\nNow\n22.0°C`);
    assert.equal(
      await chart(page).getAttribute('aria-label'),
      `Temperature over the last hour: min ${min.toFixed(1)} °C, max ${max.toFixed(1)} °C, now 22.0 °C; failed readings: ${failed}`,
    );
    await screenshot(page, 'chart-history');
  });

  test('it follows at the temperature poll, one request each, asking only for the buckets from its newest on', async () => {
    // Whole loads until the history has a point (the program may have none yet), then following.
    const whole = page.readings.findIndex((r) => r.answer.points.length > 0);
    for (const request of page.readings.slice(0, whole + 1)) assert.deepEqual(request.query, { window: '3600', points: '600' });
    const following = page.readings.slice(whole + 1);
    assert.ok(following.length >= 5, `${following.length} following requests`);
    let held = page.readings[whole].answer;
    for (const request of following) {
      const since = Number(request.query.since);
      assert.equal(request.query.window, '3600');
      // From the newest bucket held: the start of the last point of the answers before.
      assert.equal(since, held.start + (held.points.length - 1) * held.step, JSON.stringify(request.query));
      assert.ok(request.answer.points.length <= 4, `a following answer holds ${request.answer.points.length} points`);
      const length = (request.answer.start - held.start) / held.step + request.answer.points.length;
      held = { ...held, points: { length } };
    }
    // One /readings request per temperature poll, and none of its own.
    await eventually(() =>
      assert.equal(page.readings.length, sent(page, 'GET', '/cmd/~G').length, JSON.stringify(page.readings.map((r) => [r.query, r.answer?.now, r.answer?.points.length]))),
    );
  });
});

describe('the window buttons', () => {
  test('1 h, 6 h and 24 h each load their window and draw it; the keyboard reaches them', async () => {
    await makeHistory();
    const page = await openPage(env.browser);
    recordReadings(page);
    await page.goto(PAGE);
    await eventually(() => assert.ok(page.readings[0]?.answer));
    assert.deepEqual(
      await page.getByRole('group').getByRole('button').evaluateAll((buttons) => buttons.map((b) => [b.textContent, b.getAttribute('aria-pressed')])),
      [
        ['1 h', 'true'],
        ['6 h', 'false'],
        ['24 h', 'false'],
      ],
    );
    const steps = [
      { text: '6 h', window: 21600, words: 'over the last 6 hours', how: 'click' },
      { text: '24 h', window: 86400, words: 'over the last 24 hours', how: 'keyboard' },
      { text: '1 h', window: 3600, words: 'over the last hour', how: 'keyboard' },
    ];
    for (const step of steps) {
      const count = page.readings.length;
      if (step.how === 'click') await windowButton(page, step.text).click();
      else {
        await windowButton(page, step.text).focus();
        await page.keyboard.press(step.text === '1 h' ? 'Enter' : 'Space');
      }
      await eventually(() => assert.ok(page.readings.slice(count).some((r) => r.query.window === String(step.window) && r.answer)));
      const load = page.readings.slice(count).find((r) => r.query.window === String(step.window));
      assert.equal(load.query.since, undefined, 'a new window loads whole');
      assert.equal(await windowButton(page, step.text).getAttribute('aria-pressed'), 'true');
      await eventually(async () => assert.match(await chart(page).getAttribute('aria-label'), new RegExp(`^Temperature ${step.words}: min`)));
      const answer = await fetchReadings(step.window);
      const drawn = await assertDrawn(page, answer, load.answer.now);
      // The time axis spans the window: its labels from one end to the other.
      const span = drawn.times.at(-1).t - drawn.times[0].t;
      assert.ok(span >= step.window * 0.6 && span <= step.window, `${step.text}: labels over ${span} s`);
    }
    await page.context().close();
  });
});

describe('the values under the pointer', () => {
  // The bucket's time (its start, with seconds) and its mean, minimum and maximum.
  const two = (n) => String(n).padStart(2, '0');
  const localClock = (t) => {
    const d = new Date(t * 1000);
    return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  };
  const readout = (page) => page.locator('.chart-readout');

  for (const device of ['mouse', 'touch']) {
    test(`a ${device === 'mouse' ? 'hover' : 'tap'} shows the time and the values of the bucket there, or that it has none`, async () => {
      await makeHistory();
      const browser = device === 'touch' ? await launchBrowser() : env.browser;
      const context = await browser.newContext(
        device === 'touch' ? { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true } : { viewport: { width: 1280, height: 800 } },
      );
      const page = await context.newPage();
      recordReadings(page);
      // The page's clock stops once the history shows, so that it doesn't move on under the pointer.
      await page.clock.install();
      await page.goto(PAGE);
      await eventually(() => assert.ok(page.readings[0]?.answer));
      await page.clock.pauseAt(Date.now() + 1000);
      await sleep(1000);
      await eventually(() => assert.ok(page.readings.at(-1).answer));
      const pageNow = page.readings.at(-1).answer.now;
      // The program's history as the page holds it: the same buckets, those after its newest left out.
      const answer = await fetchReadings(3600);
      const held = Math.floor((pageNow - answer.start) / answer.step);
      const box = await chart(page).boundingBox();
      const drawn = await page.evaluate(drawnInPage);
      const xOf = (t) => drawn.times[0].at + (t - drawn.times[0].t) / drawn.secondsPerPixel;
      // The newest bucket shows only from its start to the page's now: where that is less than a
      // few pixels, the one before it.
      const newest = pageNow - (answer.start + held * answer.step) >= 3 * drawn.secondsPerPixel ? held : held - 1;
      const targets = [
        answer.points.findIndex((p) => p && p[2] === 24.5),
        answer.points.indexOf(null),
        newest,
      ];
      for (const i of targets) {
        const from = answer.start + i * answer.step;
        const t = (from + Math.min(from + answer.step, pageNow)) / 2;
        const point = answer.points[i];
        const [x, y] = [xOf(t), box.y + box.height / 2];
        if (device === 'touch') await page.touchscreen.tap(x, y);
        else await page.mouse.move(x, y);
        const failed = point && point[3] > 0 ? `, failed readings: ${point[3]}` : '';
        const expected = point
          ? `${localClock(answer.start + i * answer.step)} ${point[2].toFixed(1)}°C (${point[0].toFixed(1)}–${point[1].toFixed(1)})${failed}`
          : `${localClock(answer.start + i * answer.step)} no reading`;
        await eventually(async () => assert.equal(await readout(page).innerText(), expected, `bucket ${i}`));
        // The readout stays inside the card.
        const [card, shown] = [await page.locator('section.card').boundingBox(), await readout(page).boundingBox()];
        assert.ok(shown.x >= card.x && shown.x + shown.width <= card.x + card.width, JSON.stringify({ card, shown }));
      }
      if (device === 'mouse') {
        await page.mouse.move(5, 5);
        await eventually(async () => assert.equal(await readout(page).count(), 0));
      }
      await context.close();
      if (device === 'touch') await browser.close();
    });
  }
});

describe('for everyone', () => {
  const languages = [
    {
      lang: 'en',
      acceptLanguage: 'en-US',
      title: 'Temperature',
      buttons: ['1 h', '6 h', '24 h'],
      label: /^Temperature over the last hour: min (-?\d+\.\d) °C, max (-?\d+\.\d) °C, now (-?\d+\.\d) °C(?:; failed readings: \d+)?$/,
      figures: /^Min\n(-?\d+\.\d)°C\nMax\n(-?\d+\.\d)°C\nNow\n(-?\d+\.\d)°C$/,
      none: 'No readings yet',
      noneLabel: 'Temperature over the last hour: no readings yet',
    },
    {
      lang: 'ru',
      acceptLanguage: 'ru-RU',
      title: 'Температура',
      buttons: ['1 ч', '6 ч', '24 ч'],
      label: /^Температура за последний час: мин (-?\d+\.\d) °C, макс (-?\d+\.\d) °C, сейчас (-?\d+\.\d) °C(?:; сбоев чтения: \d+)?$/,
      figures: /^Мин\n(-?\d+\.\d)°C\nМакс\n(-?\d+\.\d)°C\nСейчас\n(-?\d+\.\d)°C$/,
      none: 'Показаний пока нет',
      noneLabel: 'Температура за последний час: показаний пока нет',
    },
  ];
  const widths = [320, 360, 390, 430, 640, 768, 1024, 1280];

  // Contrast of two CSS colours (rgb() or rgba() over white), as WCAG counts it.
  function contrastInPage([foreground, background]) {
    const parse = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
    const lum = (rgb) =>
      rgb
        .map((v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
        .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
    const [a, b] = [lum(parse(foreground)), lum(parse(background))];
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  }

  // A whole hour in the program's format, for pictures of a full chart: a slow swing with a
  // bucket's short spike to 25.3 and two minutes without readings.
  const hourNow = 1766041200;
  const hour = {
    now: hourNow,
    window: 3600,
    step: 6,
    start: hourNow - 3600 + 6,
    latest: 21.4,
    points: Array.from({ length: 600 }, (_, i) => {
      if (i >= 420 && i < 440) return null;
      const mean = Math.round((21 + 1.5 * Math.sin(i / 70) + 0.2 * Math.sin(i / 3)) * 100) / 100;
      const spread = 0.1 + 0.1 * ((i * 7) % 3);
      return [Math.round((mean - spread) * 10) / 10, i === 300 ? 25.3 : Math.round((mean + spread) * 10) / 10, mean, 0];
    }),
  };
  const serveHour = (page) =>
    page.route(
      (url) => url.port === '8000' && url.pathname === '/readings',
      (route) =>
        route.fulfill({ contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' }, body: JSON.stringify(hour) }),
    );

  for (const language of languages) {
    test(`in ${language.lang === 'en' ? 'English' : 'Russian'}: texts, text alternative, contrast in both themes, nothing clipped from 320 to 1280 px`, async () => {
      await makeHistory();
      const browser = await launchBrowser({ acceptLanguage: language.acceptLanguage });
      try {
        const page = await openPage(browser, { viewport: { width: 390, height: 844 } });
        await page.goto(PAGE);
        await eventually(async () => assert.equal(await page.locator('.chart-mean').count() > 0, true));
        assert.equal(await page.getByRole('heading', { level: 2, name: language.title }).count(), 1);
        assert.deepEqual(await page.getByRole('group').getByRole('button').allInnerTexts(), language.buttons);
        // The text alternative names the window and the same figures that show beside the chart.
        const label = (await chart(page).getAttribute('aria-label')).match(language.label);
        assert.ok(label, await chart(page).getAttribute('aria-label'));
        assert.deepEqual(label.slice(1), (await figuresText(page)).match(language.figures).slice(1));

        const faults = [];
        for (const width of widths) {
          await page.setViewportSize({ width, height: 900 });
          for (const colorScheme of ['light', 'dark']) {
            await page.emulateMedia({ colorScheme });
            const where = `${width} ${colorScheme}`;
            for (const fault of await layoutFaults(page)) faults.push(`${where}: ${fault}`);
            // With the readout of the newest bucket, at the drawing's right edge.
            const box = await chart(page).boundingBox();
            await page.mouse.move(box.x + box.width - 24, box.y + 40);
            await page.locator('.chart-readout').waitFor();
            for (const fault of await layoutFaults(page)) faults.push(`${where}, readout: ${fault}`);
            await page.mouse.move(0, 0);
            // The line stands out from the card (3:1), the axes' labels and the figures read at 4.5:1.
            const contrast = await page.evaluate(() => {
              const card = getComputedStyle(document.querySelector('section.card')).backgroundColor;
              const line = getComputedStyle(document.querySelector('.chart-mean')).stroke;
              const label = getComputedStyle(document.querySelector('.chart-value')).color;
              const figure = getComputedStyle(document.querySelector('section.card dd')).color;
              const buttons = [...document.querySelectorAll('section.card button')].map((b) => [getComputedStyle(b).color, getComputedStyle(b).backgroundColor]);
              return { card, line, label, figure, buttons };
            });
            // The window buttons' texts at 4.5:1, the chosen one also under the pointer.
            await page.hover('section.card button[aria-pressed="true"]');
            const hovered = await page.evaluate(() => {
              const style = getComputedStyle(document.querySelector('section.card button[aria-pressed="true"]'));
              return [style.color, style.backgroundColor];
            });
            await page.mouse.move(0, 0);
            for (const [i, pair] of [...contrast.buttons, hovered].entries()) {
              const ratio = await page.evaluate(contrastInPage, pair);
              if (ratio < 4.5) faults.push(`${where}: window button ${i === 3 ? 'chosen, under the pointer' : i} reads ${ratio.toFixed(2)}:1`);
            }
            for (const [what, least] of [
              ['line', 3],
              ['label', 4.5],
              ['figure', 4.5],
            ]) {
              const ratio = await page.evaluate(contrastInPage, [contrast[what], contrast.card]);
              if (ratio < least) faults.push(`${where}: the ${what} reads ${ratio.toFixed(2)}:1 on the card`);
            }
            if (width === 390 || width === 1280) {
              await screenshot(page, `chart-${language.lang}-${colorScheme}-${width}`, { animations: 'disabled', fullPage: true });
            }
          }
        }
        assert.deepEqual(faults, []);
        await page.context().close();
      } finally {
        await browser.close();
      }
    });

    test(`in ${language.lang === 'en' ? 'English' : 'Russian'}: a whole hour is drawn as answered, in both themes at 390 and 1280 px`, async () => {
      const browser = await launchBrowser({ acceptLanguage: language.acceptLanguage });
      try {
        for (const width of [390, 1280]) {
          for (const colorScheme of ['light', 'dark']) {
            const page = await openPage(browser, { colorScheme, viewport: { width, height: width === 390 ? 844 : 800 } });
            await serveHour(page);
            await page.goto(PAGE);
            await eventually(async () => assert.equal(await page.locator('.chart-mean').count(), 2));
            const drawn = await assertDrawn(page, hour);
            const lowest = Math.min(...hour.points.filter(Boolean).map((p) => p[0]));
            assert.ok(drawn.valueTicks[0] <= lowest && drawn.valueTicks.at(-1) >= 25.3, JSON.stringify(drawn.valueTicks));
            assert.match(await chart(page).getAttribute('aria-label'), language.label);
            assert.deepEqual(await layoutFaults(page), [], `${width} ${colorScheme}`);
            // The spike's bucket under the pointer.
            const box = await chart(page).boundingBox();
            const x = drawn.times[0].at + (hour.start + 300.5 * hour.step - drawn.times[0].t) / drawn.secondsPerPixel;
            await page.mouse.move(x, box.y + box.height / 2);
            await page.locator('.chart-readout').waitFor();
            assert.match(await page.locator('.chart-readout').innerText(), /\(\d+\.\d–25\.3\)$/);
            await screenshot(page, `chart-hour-${language.lang}-${colorScheme}-${width}`, { animations: 'disabled', fullPage: true });
            await page.context().close();
          }
        }
      } finally {
        await browser.close();
      }
    });

    test(`in ${language.lang === 'en' ? 'English' : 'Russian'}: before any reading the chart says so`, async () => {
      const browser = await launchBrowser({ acceptLanguage: language.acceptLanguage });
      try {
        const page = await openPage(browser);
        // The program's answer for an empty history.
        await page.route(
          (url) => url.port === '8000' && url.pathname === '/readings',
          (route) =>
            route.fulfill({
              contentType: 'application/json',
              headers: { 'Access-Control-Allow-Origin': '*' },
              body: JSON.stringify({ now: 1766041200, window: 3600, step: 6, start: 1766041200, latest: null, points: [] }),
            }),
        );
        await page.goto(PAGE);
        await eventually(async () => assert.equal(await chart(page).getAttribute('aria-label'), language.noneLabel));
        assert.equal(await page.locator('section.card p').innerText(), language.none);
        assert.match(await figuresText(page), /--\.--°C[\s\S]*--\.--°C[\s\S]*--\.--°C/);
        assert.equal(await page.locator('.chart-mean').count(), 0);
        assert.deepEqual(await layoutFaults(page), []);
      } finally {
        await browser.close();
      }
    });
  }
});

// On a desktop (1280 × 800) the page looks exactly as it did before the phone layout and the
// accessibility work, but for the light theme's accent colour and the temperature chart added
// below everything else: every state, in both languages and both themes, pixel for pixel against
// desktop-reference/, the dashboard as it was built before that work, shown by the same browser
// against the same program. The page under test gets the reference's accent colours put back
// into its stylesheet for the comparison, and its chart card made invisible (it keeps its room,
// so whatever it moved would still differ), so that any other difference counts. The pictures
// land in build/screenshots/desktop/ (the page as it is, the reference as "-before", and a
// "-diff" where they differ).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { PNG } from 'pngjs';
import {
  API,
  PAGE,
  eventually,
  openPage,
  screenshot,
  screenshotsDir,
  servePageAlone,
  useBrowser,
  useQuarno,
} from './harness.js';
import { states } from './pageStates.js';

const referenceDir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'desktop-reference');
const desktop = { width: 1280, height: 800 };
const accentVariables = ['--a', '--af', '--ac'];
// The card that the reference doesn't have.
const chartCard = 'section[aria-labelledby="chart-title"]';

const env = useQuarno({ peer: true });
let reference;
before(async () => {
  reference = await servePageAlone(referenceDir);
});
after(() => reference?.close());

// The values that change by the second (uptime) or drift (the reading) are fixed, so that two
// pages taken a moment apart show the same texts; every other answer is the program's own.
async function steadyValues(page) {
  await page.route(
    (url) => url.port === '8000' && url.pathname === '/uptime',
    async (route) => route.fulfill({ response: await route.fetch(), body: '93784' }),
  );
  await page.route(
    (url) => url.port === '8000' && url.pathname === '/cmd/~G',
    async (route) => {
      const response = await route.fetch();
      await route.fulfill(response.status() === 200 ? { response, body: '23.5' } : { response });
    },
  );
}

// Closes a page whose routes may still be answering.
async function close(page) {
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await page.context().close();
}

// The state's pictures in both themes, without animations, the pointer off every control. The
// toggles' transitions (0.2 s, also on a change of theme) run to their end first: one that is
// cut short can leave its colours a unit apart.
async function pictures(page, name) {
  const taken = {};
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    await page.waitForTimeout(600);
    taken[colorScheme] = await screenshot(page, `desktop/${name}-${colorScheme}`, { animations: 'disabled' });
  }
  return taken;
}

// The page's accent colour variables in both themes.
async function accents(page) {
  const found = {};
  for (const colorScheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme });
    found[colorScheme] = await page.evaluate(
      (names) => names.map((name) => `${name}: ${getComputedStyle(document.documentElement).getPropertyValue(name)}`).join('; '),
      accentVariables,
    );
  }
  return found;
}

// The number of pixels that differ; where any do, a picture of them (red) beside the others.
// A channel may be off by `noise`: the same page drawn twice in a row sometimes has the edge of
// the checked "Connect" toggle a unit lighter or darker (its transition's last frame), and
// nothing that moves, changes its size or its colour stays within that.
const noise = 2;
function differingPixels(beforeBuffer, afterBuffer, name) {
  const [a, b] = [PNG.sync.read(beforeBuffer), PNG.sync.read(afterBuffer)];
  assert.deepEqual([b.width, b.height], [a.width, a.height]);
  const diff = new PNG({ width: a.width, height: a.height });
  let count = 0;
  for (let i = 0; i < a.data.length; i += 4) {
    let same = true;
    for (let c = 0; c < 4; c += 1) if (Math.abs(a.data[i + c] - b.data[i + c]) > noise) same = false;
    if (!same) count += 1;
    diff.data.set(same ? [a.data[i] / 4 + 191, a.data[i + 1] / 4 + 191, a.data[i + 2] / 4 + 191, 255] : [255, 0, 0, 255], i);
  }
  if (count) fs.writeFileSync(path.join(screenshotsDir(), 'desktop', `${name}-diff.png`), PNG.sync.write(diff));
  return count;
}

for (const [lang, acceptLanguage] of [
  ['en', 'en-US'],
  ['ru', 'ru-RU'],
]) {
  describe(`in ${lang === 'en' ? 'English' : 'Russian'}`, () => {
    const session = useBrowser({ acceptLanguage });

    for (const state of states) {
      test(`${state.what}: the desktop picture is the one from before, but for the accent colour`, async () => {
        const name = `${state.name}-${lang}`;
        // The reading is there, or gone, before either page opens.
        await state.prepare(env);
        await eventually(async () => {
          const status = (await fetch(`${API}/cmd/~G`)).status;
          assert.equal(status, state.name === 'no-device' ? 400 : 200);
        });

        const old = await openPage(session.browser, { viewport: desktop });
        await steadyValues(old);
        await old.goto(reference.url);
        await state.reach(old);
        const oldAccents = await accents(old);
        const expected = await pictures(old, `${name}-before`);
        await close(old);

        // The page with the reference's accent colours, from its first drawing on: they are
        // appended to its stylesheet as it loads.
        const oldAccentRules = `:root:root { ${oldAccents.light} }
          @media (prefers-color-scheme: dark) { :root:root { ${oldAccents.dark} } }
          ${chartCard} { visibility: hidden !important; }`;
        await state.prepare(env);
        const page = await openPage(session.browser, { viewport: desktop });
        await steadyValues(page);
        await page.route(
          (url) => url.port === '8000' && /^\/static\/css\/main\.[^/]+\.css$/.test(url.pathname),
          async (route) => {
            const response = await route.fetch();
            await route.fulfill({ response, body: `${await response.text()}\n${oldAccentRules}` });
          },
        );
        await page.goto(PAGE);
        await state.reach(page);
        assert.equal(await page.locator(chartCard).count(), 1, 'the chart card is there, only invisible');
        const actual = await pictures(page, `${name}-old-accent`);
        await close(page);

        // And the page as it is, for a person to look at.
        await state.prepare(env);
        const shown = await openPage(session.browser, { viewport: desktop });
        await steadyValues(shown);
        await shown.goto(PAGE);
        await state.reach(shown);
        await pictures(shown, name);
        await close(shown);

        for (const colorScheme of ['light', 'dark']) {
          assert.equal(differingPixels(expected[colorScheme], actual[colorScheme], `${name}-${colorScheme}`), 0, `${name}, ${colorScheme}`);
        }
      });
    }
  });
}

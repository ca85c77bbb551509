// The temperature chart when time and the device misbehave, against the real program: its wall
// clock set ahead, back, and from 1970 to today while a page follows the history (moved with
// libfaketime, its monotonic clock untouched); a device that stops answering, as the 24 h view
// shows it; and a device whose every reading is one huge number. Screenshots land in
// build/screenshots/chartclock-*.png.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { API, PAGE, eventually, launchBrowser, openPage, pollNow, screenshot, useQuarno } from './harness.js';
import { layoutFaults } from './inspect.js';

const env = useQuarno({ browser: true, start: false });

// The simulator steered by `control` (its normal answers without), and the program started anew
// with its wall clock `wallClock` seconds from the real one.
async function startWith({ control, wallClock = 0, settings } = {}) {
  if (control) env.sim.control(control);
  else env.sim.clearControl();
  await env.startQuarno(settings, { wallClock });
}

const fetchReadings = async (window) => (await fetch(`${API}/readings?window=${window}&points=600`)).json();
const chart = (page) => page.locator('.chart[role="img"]');
const figure = async (page, name) => page.locator('section.card dl > div', { hasText: name }).locator('dd').innerText();

// The requests for /readings that a page sent, with their queries and answers.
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

// A page on the program with a clock that the test moves on, its chart holding at least `least`
// buckets with readings.
async function openChart({ least = 3, viewport } = {}) {
  const page = await openPage(env.browser, { clock: true, viewport });
  recordReadings(page);
  await page.goto(PAGE);
  await eventually(async () => {
    await pollNow(page, '/cmd/~G', 5500);
    assert.ok(await bucketsDrawn(page) >= least);
  }, 40000);
  return page;
}

// The buckets the chart draws: the vertices of its mean lines (a lone bucket is a line of no
// length, two vertices at one place).
const bucketsDrawn = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.chart-mean')].reduce((sum, path) => {
      const vertices = [...path.getAttribute('d').matchAll(/[ML]\s*([-\d.]+) ([-\d.]+)/g)].map((m) => `${m[1]} ${m[2]}`);
      return sum + (vertices.length === 2 && vertices[0] === vertices[1] ? 1 : vertices.length);
    }, 0),
  );

const withReadings = (answer) => answer.points.filter(Boolean).length;

// After a poll, the page draws what a fresh load of the window gives: no more buckets (one may
// have been added in between), each bucket once.
async function assertDrawsAFreshLoad(page, window = 3600) {
  await eventually(async () => {
    await pollNow(page, '/cmd/~G', 5500);
    const fresh = await fetchReadings(window);
    const drawn = await bucketsDrawn(page);
    assert.ok(Math.abs(drawn - withReadings(fresh)) <= 1, `${drawn} buckets drawn, a fresh load has ${withReadings(fresh)}`);
  }, 30000);
}

describe('the program\'s clock is set while a page follows the history', () => {
  test('ahead 10 minutes and back 20: the window is loaded whole again, never doubled or frozen', async () => {
    await startWith();
    const page = await openChart({ least: 4 });
    // A spike that a doubled history would show twice.
    env.sim.control('answer=~G40.0\n');
    await sleep(4000);
    env.sim.clearControl();
    await sleep(3000);
    await assertDrawsAFreshLoad(page);

    const count = page.readings.length;
    env.quarno.setWallClock(600);
    await assertDrawsAFreshLoad(page);
    assert.ok(
      page.readings.slice(count).some((r) => r.query.since === undefined),
      `the window loaded whole after the jump: ${JSON.stringify(page.readings.slice(count).map((r) => r.query))}`,
    );
    const spikes = await page.evaluate(() => document.querySelector('.chart[role="img"]').getAttribute('aria-label'));
    assert.match(spikes, /max 40\.0 °C/);

    // Back 30 minutes: 20 before the real time. The chart and its "Now" go on at once.
    env.quarno.setWallClock(-1200);
    env.sim.control('answer=~G30.0\n');
    await sleep(3000);
    await eventually(async () => {
      await pollNow(page, '/cmd/~G', 5500);
      assert.equal(await figure(page, 'Now'), '30.0°C');
    }, 20000);
    await assertDrawsAFreshLoad(page);
    for (const answer of page.readings.map((r) => r.answer).filter(Boolean)) {
      assert.ok(answer.start <= answer.now, `an answer starts after its now: ${JSON.stringify(answer).slice(0, 200)}`);
    }
    await page.context().close();
  });

  test('from 1970 to today (a board without a clock of its own): the page neither dies nor grows', async () => {
    await startWith({ wallClock: 7200 - Math.floor(Date.now() / 1000) });
    const page = await openChart({ least: 3 });
    const before = await page.evaluate(() => new Date(Number([...document.querySelectorAll('.chart-time')].at(-1).dataset.time) * 1000).getUTCFullYear());
    assert.equal(before, 1970);
    env.quarno.setWallClock(0);
    await assertDrawsAFreshLoad(page);
    const after = await page.evaluate(() => new Date(Number([...document.querySelectorAll('.chart-time')].at(-1).dataset.time) * 1000).getUTCFullYear());
    assert.ok(after >= 2025, `the time axis is in ${after}`);
    const cdp = await page.context().newCDPSession(page);
    const heap = (await cdp.send('Runtime.getHeapUsage')).usedSize;
    assert.ok(heap < 64e6, `the page's heap holds ${(heap / 1e6).toFixed(1)} MB`);
    await page.context().close();
  });
});

describe('the device fails', () => {
  test('in the 24 h view "Now" is the latest reading or --.--, and the buckets with failed beats are marked', async () => {
    await startWith();
    const page = await openChart({ least: 1 });
    await page.getByRole('group').getByRole('button', { name: '24 h', exact: true }).click();
    await eventually(async () => assert.match(await chart(page).getAttribute('aria-label'), /over the last 24 hours: min/));

    // "Now" is the reading just taken, not the mean of the bucket it fell into.
    env.sim.control('answer=~G28.3\n');
    await eventually(async () => {
      await pollNow(page, '/cmd/~G', 5500);
      assert.equal(await figure(page, 'Now'), '28.3°C');
    }, 20000);

    // Silent: within two polls of the strip's "--.--" the chart's "Now" says the same.
    env.sim.control('silent\n');
    await eventually(async () => {
      await pollNow(page, '/cmd/~G', 5500);
      assert.equal(await figure(page, 'Now'), '--.--°C');
    }, 20000);
    assert.match(await chart(page).getAttribute('aria-label'), /now --\.-- °C; failed readings: \d+$/);
    await eventually(async () => assert.ok((await page.locator('.chart-failed').count()) >= 1));

    // Answering again after a few failed beats: the marked bucket says how many failed.
    env.sim.control('answer=~G22.5\n');
    await eventually(async () => {
      await pollNow(page, '/cmd/~G', 5500);
      assert.equal(await figure(page, 'Now'), '22.5°C');
    }, 20000);
    const mark = await page.locator('.chart-failed').last().boundingBox();
    await page.mouse.move(mark.x + mark.width / 2, mark.y + mark.height / 2);
    await eventually(async () => assert.match(await page.locator('.chart-readout').innerText(), /failed readings: [1-9]\d*$/));
    await page.mouse.move(0, 0);
    await page.context().close();

    // The outage as it looks, in both languages and themes, on a phone and a desktop.
    for (const [lang, acceptLanguage] of [
      ['en', 'en-US'],
      ['ru', 'ru-RU'],
    ]) {
      const browser = await launchBrowser({ acceptLanguage });
      try {
        for (const width of [390, 1280]) {
          for (const colorScheme of ['light', 'dark']) {
            const shown = await openPage(browser, { colorScheme, viewport: { width, height: width === 390 ? 844 : 800 } });
            await shown.goto(PAGE);
            await shown.getByRole('group').getByRole('button').nth(2).click();
            await eventually(async () => assert.ok((await shown.locator('.chart-failed').count()) >= 1));
            assert.deepEqual(await layoutFaults(shown), [], `${lang} ${width} ${colorScheme}`);
            await screenshot(shown, `chartclock-outage-${lang}-${colorScheme}-${width}`, { animations: 'disabled', fullPage: true });
            await shown.context().close();
          }
        }
      } finally {
        await browser.close();
      }
    }
  });

  test('every reading 9e99: the chart draws it and the page goes on', async () => {
    await startWith({ control: 'answer=~G9e99\n' });
    const page = await openPage(env.browser, { clock: true });
    await page.goto(PAGE);
    // Each step must answer within 5 s: a page stuck in a loop never does.
    const inTime = (what, promise) =>
      Promise.race([promise, sleep(5000).then(() => Promise.reject(new Error(`the page didn't ${what} within 5 s`)))]);
    await eventually(async () => {
      await inTime('poll', pollNow(page, '/cmd/~G', 5500));
      assert.ok((await inTime('answer', page.locator('.chart-mean').count())) >= 1);
    }, 30000);
    assert.equal(await inTime('answer', figure(page, 'Now')), '9.00e+99°C');
    const labels = await inTime('answer', page.locator('.chart-value').allInnerTexts());
    assert.ok(labels.includes('9e+99') && labels.length >= 2, JSON.stringify(labels));
    // The status strip goes on: its uptime moves.
    const uptime = () => page.locator('.card >> nth=0').locator('div:last-child > span').nth(0).innerText();
    const first = await inTime('answer', uptime());
    await inTime('poll', pollNow(page, '/uptime', 1000));
    await eventually(async () => assert.notEqual(await inTime('answer', uptime()), first));
    await page.context().close();
  });
});

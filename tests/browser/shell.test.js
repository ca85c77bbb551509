// The page frame: the settings load followed by one save, the page without a reachable API
// (the cloud section gone, the chart empty), and the "Connect" toggle with the presence that the
// status strip reports.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  PAGE,
  eventually,
  openPage,
  saves,
  screenshot,
  sent,
  servePageAlone,
  useBrowser,
  useQuarno,
} from './harness.js';

const keysOf = (settings) => Object.keys(settings);
const settingsKeys = ['ConEn', 'ConUID', 'ConDev', 'ConAlias', 'ConAlert', 'ConAlertVal', 'ConAlertSens', 'ConAlertTimeout'];

const session = useBrowser();

describe('with the API unreachable', () => {
  test('the page shows the placeholders, the "Connect" toggle off and disabled, and nothing below it', async () => {
    const server = await servePageAlone();
    try {
      for (const colorScheme of ['light', 'dark']) {
        const page = await openPage(session.browser, { colorScheme });
        await page.goto(server.url);
        await eventually(() => assert.ok(sent(page, 'GET', '/settings').length >= 1));
        await eventually(() => assert.ok(sent(page, 'GET', '/cmd/~I').every((r) => r.status === 'failed')));
        await page.waitForTimeout(300);

        const strip = page.locator('.card').first();
        assert.equal(await page.locator('.divider').first().innerText(), 'Main');
        assert.match(await strip.innerText(), /^------------\s+--\.--°C\s+Monitor$/);
        assert.equal(await page.locator('.animate-ping').count(), 0);
        const toggle = page.locator('.divider >> nth=1').locator('input.toggle');
        assert.equal(await page.locator('.divider').nth(1).innerText(), 'Connect');
        assert.equal(await toggle.isChecked(), false);
        assert.equal(await toggle.isDisabled(), true);
        assert.equal(await page.locator('.hero').count(), 0, 'no login form');
        // The status strip, and below the "Connect" divider only the temperature chart, empty.
        assert.equal(await page.locator('.card').count(), 2, 'the status strip and the chart');
        const chart = page.locator('.card').nth(1);
        assert.equal(await chart.getAttribute('aria-labelledby'), 'chart-title');
        assert.match(await chart.innerText(), /No readings yet/);
        assert.equal(await chart.locator('.chart-mean').count(), 0);
        assert.equal(sent(page, 'POST', '/settings').length, 0, 'nothing loaded, nothing saved');
        await screenshot(page, `unreachable-${colorScheme}`);
        await page.context().close();
      }
    } finally {
      server.close();
    }
  });
});

describe('with the program running', () => {
  const env = useQuarno({ start: false });

  test('opening the page sends one GET of the settings, then one POST with the same eight members', async () => {
    const stored = (await env.startQuarno()).settings();
    assert.deepEqual(keysOf(stored), settingsKeys);
    const page = await openPage(session.browser);
    await page.goto(PAGE);
    await eventually(() => assert.equal(saves(page).length, 1));
    // Nothing more comes by itself.
    await page.waitForTimeout(1500);
    const gets = sent(page, 'GET', '/settings');
    assert.equal(gets.length, 1);
    assert.deepEqual(saves(page), [stored]);
    assert.deepEqual(keysOf(saves(page)[0]), settingsKeys);
    const [post] = sent(page, 'POST', '/settings');
    assert.equal(post.headers['content-type'], 'application/json');
    assert.ok(page.apiRequests.indexOf(gets[0]) < page.apiRequests.indexOf(post));
    for (const request of page.apiRequests) assert.equal(request.headers.accept, 'application/json, text/plain, */*');
    await page.context().close();
  });

  test('the "Connect" toggle follows the presence and saves the opposite of the stored switch', async () => {
    const page = await openPage(session.browser);
    await page.goto(PAGE);
    const toggle = page.locator('.divider').nth(1).locator('input.toggle');
    // The simulator identifies itself: the toggle comes alive, off.
    await eventually(async () => assert.equal(await toggle.isDisabled(), false));
    assert.equal(await toggle.isChecked(), false);
    await eventually(() => assert.equal(saves(page).length, 1));

    await toggle.click();
    await eventually(() => assert.equal(saves(page).length, 2));
    assert.equal(saves(page)[1].ConEn, true);
    assert.equal(await toggle.isChecked(), true);
    await page.locator('.hero').waitFor();
    await eventually(() => assert.equal(env.quarno.settings().ConEn, true));
    await screenshot(page, 'login-light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await screenshot(page, 'login-dark');

    await toggle.click();
    await eventually(() => assert.equal(saves(page).length, 3));
    assert.equal(saves(page)[2].ConEn, false);
    assert.equal(await page.locator('.hero').count(), 0);
    await eventually(() => assert.equal(env.quarno.settings().ConEn, false));
    await page.context().close();
  });
});

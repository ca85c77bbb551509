// The settings between the page, the program and settings.json: saves reach the file in the
// order they were made however long the program takes to answer them, and integers beyond 2^53
// go back to the file exactly as they were stored.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  API,
  PAGE,
  eventually,
  launchBrowser,
  openPage,
  saves,
  screenshot,
  sent,
  settingsWith,
  useQuarno,
} from './harness.js';

const accountId = 'a1b2c3d4-0e0f-4a4b-8c8d-0123456789ab';

const env = useQuarno({ peer: true, start: false, browser: true });

async function startWith(settings) {
  await env.peer.answer(200, { balance: 5 });
  await env.startQuarno(settingsWith(settings));
}

// The page on the running program, once its settings are loaded and saved back.
async function openLoaded(options = {}) {
  const page = await openPage(env.browser, options);
  await page.goto(PAGE);
  await eventually(() => assert.equal(saves(page).length, 1));
  return page;
}

// GET /settings as the program answers it, as text.
async function served() {
  const reply = await fetch(`${API}/settings`);
  assert.equal(reply.status, 200);
  return reply.text();
}

const field = (page, label) => page.locator('label', { hasText: label }).locator('input');

describe('saves reach the file in the order they were made', () => {
  test('twenty keys typed while the program is slow to answer: file, GET /settings and page agree', async () => {
    await startWith({ ConEn: true, ConUID: accountId, ConAlias: '' });
    const page = await openLoaded();
    const alias = field(page, 'Device');
    await alias.waitFor();

    // Each save is held on its way to the program and again on its way back, each by its own
    // random time, as on a busy machine whose server runs requests on several threads. The most
    // saves that were out at the same time are counted.
    let out = 0;
    let mostOut = 0;
    await page.route(`${API}/settings`, async (route) => {
      if (route.request().method() !== 'POST') return route.continue();
      out += 1;
      mostOut = Math.max(mostOut, out);
      try {
        await sleep(Math.random() * 250);
        const response = await route.fetch();
        await sleep(Math.random() * 250);
        await route.fulfill({ response });
      } finally {
        out -= 1;
      }
    });

    const typed = 'abcdefghijklmnopqrst';
    await alias.pressSequentially(typed);
    assert.equal(await alias.inputValue(), typed);

    await eventually(() => {
      assert.equal(out, 0, 'saves still out');
      assert.equal(env.quarno.settings().ConAlias, typed);
    }, 30000);
    // Nothing more arrives later to change it.
    await page.waitForTimeout(1000);
    const file = env.quarno.settingsText();
    assert.equal(await served(), file);
    assert.deepEqual(JSON.parse(file), saves(page).at(-1));
    assert.equal(JSON.parse(file).ConAlias, await alias.inputValue());
    assert.equal(mostOut, 1, 'one save out at a time');
    assert.ok(saves(page).length < typed.length + 1, 'keys typed meanwhile went as one save');
    assert.ok(sent(page, 'POST', '/settings').every((save) => save.status === 200));
    await page.context().close();
  });

  test('a save without an answer for 10 s stops holding the next one back', async () => {
    await startWith({ ConEn: true, ConUID: accountId, ConAlias: '' });
    const page = await openLoaded({ clock: true });
    const alias = field(page, 'Device');
    await alias.waitFor();
    // The page's time moves only when the test moves it.
    await page.clock.pauseAt(Date.now() + 5000);

    // The first save after the load never gets through; the others do.
    const held = [];
    await page.route(`${API}/settings`, (route) => {
      if (route.request().method() === 'POST' && held.length === 0) held.push(route);
      else route.continue();
    });
    await alias.press('x');
    await eventually(() => assert.equal(held.length, 1));
    await alias.press('y');
    await page.waitForTimeout(300);
    assert.deepEqual(saves(page).map((save) => save.ConAlias), ['', 'x'], 'the second key waits');

    await page.clock.fastForward(9900);
    await page.waitForTimeout(300);
    assert.equal(saves(page).length, 2, 'still waiting after 9.9 s');
    await page.clock.fastForward(100);
    await eventually(() => assert.equal(saves(page).length, 3));
    assert.equal(saves(page)[2].ConAlias, 'xy');
    await eventually(() => assert.equal(env.quarno.settings().ConAlias, 'xy'));

    // The held save fails at last; only the console tells.
    await held[0].abort();
    await page.waitForTimeout(300);
    assert.equal(env.quarno.settings().ConAlias, 'xy');
    assert.ok(page.consoleErrors.length >= 1);
    await page.context().close();
  });
});

describe('integers beyond 2^53', () => {
  // Stored through the API; the page holds none of them exactly as a number.
  const exact = { ConAlertVal: '9007199254740993', ConAlertSens: '9223372036854775807', ConAlertTimeout: '-9223372036854775808' };
  const recordText = (fields) => {
    let text = JSON.stringify(settingsWith({ ConEn: true, ConUID: accountId, ConAlert: true, ...fields }));
    for (const [name, digits] of Object.entries(exact)) text = text.replace(`"${name}":"${digits}"`, `"${name}":${digits}`);
    return text;
  };

  test('go back to the file byte for byte, shown exactly, while the page saves what the user edits', async () => {
    await startWith({});
    const stored = recordText({ ConAlias: 'Lab', ...exact });
    const post = await fetch(`${API}/settings`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: stored });
    assert.equal(post.status, 200);
    assert.equal(env.quarno.settingsText(), stored);

    const page = await openLoaded();
    // The save after the load carries the same text as the file.
    assert.equal(sent(page, 'POST', '/settings')[0].body, stored);
    await eventually(() => assert.equal(sent(page, 'POST', '/settings')[0].status, 200));
    assert.equal(await field(page, 'Value').inputValue(), exact.ConAlertVal);
    assert.equal(await field(page, 'Period').inputValue(), exact.ConAlertTimeout);

    // An edit of another member: the file takes it and keeps the integers.
    await field(page, 'Device').fill('Lab 2');
    const edited = recordText({ ConAlias: 'Lab 2', ...exact });
    await eventually(() => assert.equal(env.quarno.settingsText(), edited));
    assert.equal(await served(), edited);
    await eventually(() => assert.equal(sent(page, 'POST', '/settings').at(-1).status, 200));

    for (const colorScheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme });
      for (const [width, height, name] of [
        [1280, 720, 'desktop'],
        [390, 844, 'phone'],
      ]) {
        await page.setViewportSize({ width, height });
        await screenshot(page, `big-integers-${colorScheme}-${name}`);
      }
    }
    await page.setViewportSize({ width: 1280, height: 720 });

    // A typed integer the page can't hold isn't taken; the largest it can hold is.
    const value = field(page, 'Value');
    const before = saves(page).length;
    await value.fill('9007199254740995');
    await page.waitForTimeout(300);
    assert.equal(await value.inputValue(), exact.ConAlertVal);
    assert.equal(saves(page).length, before);
    await value.fill('9007199254740991');
    const { ConAlertVal, ...others } = exact;
    await eventually(() =>
      assert.equal(env.quarno.settingsText(), recordText({ ConAlias: 'Lab 2', ...others }).replace('"ConAlertVal":0', '"ConAlertVal":9007199254740991')),
    );
    await eventually(() => assert.ok(sent(page, 'POST', '/settings').every((save) => save.status === 200)));
    await page.context().close();

    // The same in Russian, on a phone.
    const russian = await launchBrowser({ acceptLanguage: 'ru-RU' });
    try {
      const context = await russian.newContext({ viewport: { width: 390, height: 844 } });
      const ruPage = await context.newPage();
      await ruPage.goto(PAGE);
      await ruPage.locator('label', { hasText: 'Значение' }).locator('input').waitFor();
      await eventually(async () =>
        assert.equal(await ruPage.locator('label', { hasText: 'Период' }).locator('input').inputValue(), exact.ConAlertTimeout),
      );
      await screenshot(ruPage, 'big-integers-ru-phone');
    } finally {
      await russian.close();
    }
  });
});

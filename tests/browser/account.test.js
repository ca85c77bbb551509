// The cloud account panel against the real program and the HTTPS cloud peer: the login form
// (login, register), the account card (id, balance, account page, unlink) and the alert form
// (device name, the alert switch's balance rule, the integer fields).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  PAGE,
  eventually,
  openPage,
  saves,
  screenshot,
  sent,
  settingsWith,
  useQuarno,
} from './harness.js';

const accountId = 'a1b2c3d4-0e0f-4a4b-8c8d-0123456789ab';

const env = useQuarno({ peer: true, start: false, browser: true });

// The program with the given settings, and the page opened on it once its settings are loaded.
async function openWith(settings, options = {}) {
  await env.startQuarno(settingsWith(settings));
  const page = await openPage(env.browser, options);
  await page.goto(PAGE);
  await eventually(() => assert.equal(saves(page).length, 1));
  return page;
}

// Waits until settings.json holds the given fields.
const stored = (fields) =>
  eventually(() => {
    const file = env.quarno.settings();
    for (const [name, value] of Object.entries(fields)) assert.deepEqual(file[name], value, name);
  });

// A step whose file content counts waits for the earlier saves' answers: every save sent so far
// answered ...
const savesAnswered = (page) =>
  eventually(() => assert.ok(sent(page, 'POST', '/settings').every((save) => save.status !== undefined)));

// ... or one key pressed and the save it causes answered.
async function pressAndSave(page, input, key) {
  const answered = page.waitForResponse((r) => r.url().endsWith('/settings') && r.request().method() === 'POST');
  await input.press(key);
  await answered;
}

const loginForm = (page) => page.locator('.hero');
const uidField = (page) => loginForm(page).locator('input');
const loginButton = (page) => loginForm(page).getByRole('button');
const accountCard = (page) => page.locator('.card:has(> button)');
const balanceText = (page) => accountCard(page).locator('svg + span');
const field = (page, label) => page.locator('label', { hasText: label }).locator('input');

// The answer of the latest request with this method and path, once it came.
const lastStatus = (page, method, path) =>
  eventually(() => {
    const status = sent(page, method, path).at(-1)?.status;
    assert.notEqual(status, undefined);
    return status;
  });

describe('the login form', () => {
  test('a login links the id as typed, shows the card with its balance, and unlinking brings the form back', async () => {
    const page = await openWith({ ConEn: true });
    await env.peer.answer(200, { balance: 12.5 });
    await env.peer.clear();
    const typed = accountId.toUpperCase();
    await uidField(page).fill(typed);
    await loginButton(page).click();

    await accountCard(page).waitFor();
    const [login] = sent(page, 'GET', '/con/user');
    assert.equal(login.headers.id, typed);
    await eventually(async () => assert.equal(await balanceText(page).innerText(), '12.5'));
    assert.equal(await accountCard(page).locator('span').first().innerText(), `ID: ${typed}`);
    // The id goes to the cloud service in its canonical form. The page's save stores it as typed,
    // and the balance request that overlaps with that save links the canonical form: whichever
    // the program handles last stays.
    assert.ok((await env.peer.requests()).some((r) => r.method === 'GET' && r.target === '/user' && r.id === accountId));
    await stored({ ConEn: true });
    assert.ok([typed, accountId].includes(env.quarno.settings().ConUID), env.quarno.settings().ConUID);

    // The account page link, and the id blurred until the pointer is over it.
    const link = accountCard(page).locator('a');
    assert.equal(await link.innerText(), 'Account');
    assert.equal(await link.getAttribute('href'), `https://cloud.quarno.example/${typed}`);
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.equal(await link.getAttribute('rel'), 'noreferrer');
    const id = accountCard(page).locator('.blur-sm');
    const filter = () => id.evaluate((element) => getComputedStyle(element).filter);
    assert.equal(await filter(), 'blur(4px)');
    await screenshot(page, 'account-light');
    await id.hover();
    assert.match(await filter(), /^(none|blur\(0px\))$/);
    await page.mouse.move(0, 0);
    await page.emulateMedia({ colorScheme: 'dark' });
    await screenshot(page, 'account-dark');
    await page.emulateMedia({ colorScheme: 'light' });

    // Unlink: the form comes back, empty, and the empty id is saved; the same id links again.
    await accountCard(page).getByRole('button').click();
    await loginForm(page).waitFor();
    assert.equal(saves(page).at(-1).ConUID, '');
    assert.equal(await uidField(page).inputValue(), '');
    await stored({ ConUID: '' });
    await uidField(page).fill(accountId);
    await loginButton(page).click();
    await accountCard(page).waitFor();
    await stored({ ConUID: accountId });
    await page.context().close();
  });

  test('a login with an empty id sends an empty "id" and leaves the form, with one more save', async () => {
    const page = await openWith({ ConEn: true });
    await env.peer.answer(200, { balance: 1 });
    // A click anywhere on the button's row counts.
    await loginButton(page).locator('..').click({ position: { x: 2, y: 2 } });
    assert.equal(await lastStatus(page, 'GET', '/con/user'), 200);
    assert.equal(sent(page, 'GET', '/con/user')[0].headers.id, '');
    await eventually(() => assert.equal(saves(page).length, 2));
    assert.equal(saves(page)[1].ConUID, '');
    assert.equal(await loginForm(page).count(), 1);
    // Enter in the field sends nothing.
    await uidField(page).fill(accountId);
    await uidField(page).press('Enter');
    await page.waitForTimeout(500);
    assert.equal(sent(page, 'GET', '/con/user').length, 1);
    await page.context().close();
  });

  test('a 402 reply leaves the form as it was; the program has linked the id, so a reload shows the card with 0', async () => {
    const page = await openWith({ ConEn: true });
    await env.peer.answer(402, { error: 'no credit' });
    await uidField(page).fill(accountId);
    await loginButton(page).click();
    assert.equal(await lastStatus(page, 'GET', '/con/user'), 402);
    await page.waitForTimeout(300);
    assert.equal(await loginForm(page).count(), 1);
    assert.equal(await uidField(page).inputValue(), accountId);
    assert.equal(saves(page).length, 1, 'nothing changed, nothing saved');
    await stored({ ConEn: true, ConUID: accountId });

    await page.reload();
    await accountCard(page).waitFor();
    assert.equal(await lastStatus(page, 'GET', '/con/user'), 402);
    await eventually(async () => assert.equal(await balanceText(page).innerText(), '0'));
    await page.context().close();
  });

  test('register links the reply\'s "id"; a reply without one leaves the form and saves no id', async () => {
    const page = await openWith({ ConEn: true });
    await env.peer.answer(200, { id: 'new-account-7' });
    await env.peer.clear();
    await loginForm(page).getByText('Register').click();
    await accountCard(page).waitFor();
    assert.equal(await accountCard(page).locator('span').first().innerText(), 'ID: new-account-7');
    assert.ok((await env.peer.requests()).some((r) => r.method === 'POST' && r.target === '/user/create'));
    // The balance request got the same reply, without "balance": no balance shows.
    assert.equal(await lastStatus(page, 'GET', '/con/user'), 200);
    assert.equal(await balanceText(page).innerText(), '');
    await stored({ ConUID: 'new-account-7' });

    await accountCard(page).getByRole('button').click();
    await loginForm(page).waitFor();
    await env.peer.answer(200, { account: 'without id' });
    const before = saves(page).length;
    await loginForm(page).getByText('Register').click();
    await eventually(() => assert.equal(saves(page).length, before + 1));
    assert.equal('ConUID' in saves(page).at(-1), false);
    assert.equal(await loginForm(page).count(), 1);
    await stored({ ConUID: '' });
    await page.context().close();
  });
});

describe('replies that come after the login form has gone', () => {
  // The "Connect" toggle, once the device has identified itself.
  const connectToggle = async (page) => {
    const toggle = page.locator('.divider').nth(1).locator('input.toggle');
    await eventually(async () => assert.equal(await toggle.isDisabled(), false));
    return toggle;
  };

  // The program stores the id before the reply reaches the page; Connect is switched off while
  // the cloud service takes its time, so the form is gone when the reply comes.
  for (const { action, id, target, start } of [
    {
      action: 'a registration',
      id: 'late-account-9',
      target: '/user/create',
      start: (page) => loginForm(page).getByText('Register').click(),
    },
    {
      action: 'a login',
      id: accountId,
      target: '/user',
      start: async (page) => {
        await uidField(page).fill(accountId);
        await loginButton(page).click();
      },
    },
  ]) {
    test(`${action} answered after Connect was switched off still links the id, in the file and the next save`, async () => {
      const page = await openWith({ ConEn: true });
      const toggle = await connectToggle(page);
      await env.peer.answer(200, { id, balance: 4 });
      await env.peer.clear();
      await env.peer.delay(3000);
      try {
        const before = saves(page).length;
        await start(page);
        // The program has the request and waits for the cloud service (its state reports go
        // there too).
        await eventually(async () => assert.ok((await env.peer.requests()).some((r) => r.target === target)));
        await toggle.click();
        assert.equal(await loginForm(page).count(), 0);
        await eventually(() => assert.equal(saves(page).length, before + 1));
        assert.equal(saves(page).at(-1).ConEn, false);

        // The reply: the page takes the id and saves it.
        await eventually(() => assert.equal(saves(page).at(-1).ConUID, id), 20000);
        await stored({ ConUID: id });
        await env.peer.delay(0);
        // The next save carries it too, and Connect on again shows its card.
        await toggle.click();
        await eventually(() => assert.deepEqual([saves(page).at(-1).ConEn, saves(page).at(-1).ConUID], [true, id]));
        await accountCard(page).waitFor();
        await stored({ ConEn: true, ConUID: id });
      } finally {
        await env.peer.delay(0);
      }
      await page.context().close();
    });
  }

  test('of two logins only the first reply links, so an unlink made before the second reply stands', async () => {
    const page = await openWith({ ConEn: true });
    await env.peer.answer(200, { balance: 4 });
    await uidField(page).fill(accountId);
    // The second login's reply is held on its way back until the test lets it through.
    let release;
    const released = new Promise((resolve) => {
      release = resolve;
    });
    let logins = 0;
    await page.route('**/con/user', async (route) => {
      logins += 1;
      if (logins !== 2) return route.continue();
      const response = await route.fetch();
      await released;
      return route.fulfill({ response });
    });
    // Two clicks before any reply.
    await loginButton(page).evaluate((button) => {
      button.click();
      button.click();
    });
    await accountCard(page).waitFor();
    await eventually(() => assert.equal(logins, 3)); // the two logins and the balance
    await accountCard(page).getByRole('button').click();
    await loginForm(page).waitFor();
    await stored({ ConUID: '' });

    const before = saves(page).length;
    release();
    await eventually(() => assert.ok(sent(page, 'GET', '/con/user').every((r) => r.status !== undefined)));
    await page.waitForTimeout(500);
    assert.equal(saves(page).length, before, 'the late reply changes nothing');
    assert.equal(await loginForm(page).count(), 1);
    assert.equal(env.quarno.settings().ConUID, '');
    await page.context().close();
  });
});

describe('the alert form', () => {
  test('each keystroke in the device name saves the whole state', async () => {
    await env.peer.answer(200, { balance: 3 });
    const page = await openWith({ ConEn: true, ConUID: accountId, ConAlias: '' });
    await accountCard(page).waitFor();
    for (const key of 'Lab') await pressAndSave(page, field(page, 'Device'), key);
    await eventually(() => assert.equal(saves(page).length, 4));
    assert.deepEqual(
      saves(page).slice(1).map((s) => s.ConAlias),
      ['L', 'La', 'Lab'],
    );
    for (const save of saves(page)) assert.equal(Object.keys(save).length, 8);
    await stored({ ConAlias: 'Lab' });
    await page.context().close();
  });

  test('with a balance of 0 the alert can\'t be switched on; before any balance it can, and off always', async () => {
    await env.peer.answer(200, { balance: 0 });
    let page = await openWith({ ConEn: true, ConUID: accountId });
    await eventually(async () => assert.equal(await balanceText(page).innerText(), '0'));
    const toggle = () => page.locator('label', { hasText: 'Alert' }).locator('input');
    await toggle().click();
    await eventually(() => assert.deepEqual(page.alerts, ['For this function your balance must be greater than 0']));
    assert.equal(await toggle().isChecked(), false);
    assert.equal(saves(page).length, 1);
    await page.context().close();

    // No balance member in the reply: nothing received, so switching on is allowed.
    await env.peer.answer(200, {});
    page = await openWith({ ConEn: true, ConUID: accountId });
    await lastStatus(page, 'GET', '/con/user');
    await toggle().click();
    await eventually(() => assert.equal(saves(page).at(-1).ConAlert, true));
    assert.equal(await toggle().isChecked(), true);
    await page.context().close();

    // Switched on with a balance of 0 already: switching off goes.
    await env.peer.answer(200, { balance: 0 });
    page = await openWith({ ConEn: true, ConUID: accountId, ConAlert: true });
    await eventually(async () => assert.equal(await balanceText(page).innerText(), '0'));
    await toggle().click();
    await eventually(() => assert.equal(saves(page).at(-1).ConAlert, false));
    assert.deepEqual(page.alerts, []);
    await stored({ ConAlert: false });
    await page.context().close();
  });

  test('the value and period fields read integers leniently; empty is NaN, stored as 0', async () => {
    await env.peer.answer(200, { balance: 5 });
    const page = await openWith({ ConEn: true, ConUID: accountId, ConAlert: true, ConAlertVal: 0, ConAlertTimeout: 0 });
    const value = field(page, 'Value');
    const period = field(page, 'Period');
    assert.equal(await value.getAttribute('placeholder'), 'Value');
    assert.equal(await period.getAttribute('placeholder'), 'Minutes');
    assert.equal(await period.isDisabled(), true, 'value 0');

    for (const [text, shown, saved] of [
      ['12abc', '12', 12],
      ['007', '7', 7],
      ['0x1f', '31', 31],
      ['3.9', '3', 3],
      [' 42', '42', 42],
      ['-8', '-8', -8],
    ]) {
      await value.fill(text);
      await eventually(async () => assert.equal(await value.inputValue(), shown, text));
      await eventually(() => assert.equal(saves(page).at(-1).ConAlertVal, saved, text));
      assert.equal(await period.isDisabled(), false, text);
    }
    // Typed key by key over the whole text, the field shows the number after every key.
    await savesAnswered(page);
    await value.selectText();
    for (const key of '15min') await pressAndSave(page, value, key);
    assert.equal(await value.inputValue(), '15');
    await stored({ ConAlertVal: 15 });

    await period.fill('15 min');
    assert.equal(await period.inputValue(), '15');
    await stored({ ConAlertTimeout: 15 });

    // Empty: "NaN" shows, the save carries null and the program stores 0; the period is off.
    await value.fill('');
    assert.equal(await value.inputValue(), 'NaN');
    await eventually(() => assert.equal(saves(page).at(-1).ConAlertVal, null));
    await stored({ ConAlertVal: 0 });
    assert.equal(await period.isDisabled(), true, 'value NaN');
    await value.press('End');
    await value.press('7');
    assert.equal(await value.inputValue(), 'NaN', 'more after NaN is still NaN');
    await value.press('Home');
    await value.press('9');
    assert.equal(await value.inputValue(), '9', 'digits in front give a number again');
    await screenshot(page, 'alert-form-light');

    // The alert off disables the value but not the period, which depends on the value alone.
    await page.locator('label', { hasText: 'Alert' }).locator('input').click();
    assert.equal(await value.isDisabled(), true);
    assert.equal(await period.isDisabled(), false);
    await page.context().close();
  });

  test('a number the page can\'t hold exactly isn\'t taken, so later saves still carry what shows', async () => {
    await env.peer.answer(200, { balance: 5 });
    const page = await openWith({ ConEn: true, ConUID: accountId, ConAlert: true, ConAlertVal: 25, ConAlertTimeout: 10 });
    const value = field(page, 'Value');
    const period = field(page, 'Period');
    const before = saves(page).length;
    for (const [input, text] of [
      [value, '9223372036854775807'],
      [value, '-9223372036854775808'],
      [value, '9007199254740993'],
      [value, '9007199254740992'],
      [period, '-9007199254740992'],
      [period, '99999999999999999999999'],
    ]) {
      await input.fill(text);
      await page.waitForTimeout(200);
    }
    assert.equal(await value.inputValue(), '25');
    assert.equal(await period.inputValue(), '10');
    assert.equal(saves(page).length, before, 'nothing to save');
    // The largest integers the page holds exactly still go, and reach the file as typed.
    await value.fill('9007199254740991');
    await period.fill('-9007199254740991');
    await eventually(() => assert.equal(saves(page).at(-1).ConAlertTimeout, -9007199254740991));
    await eventually(() => assert.match(env.quarno.settingsText(), /"ConAlertVal":9007199254740991,.*"ConAlertTimeout":-9007199254740991\}$/));
    assert.equal(await lastStatus(page, 'POST', '/settings'), 200);
    await field(page, 'Device').fill('still saved');
    await stored({ ConAlias: 'still saved' });
    assert.equal(await lastStatus(page, 'POST', '/settings'), 200);
    await page.context().close();
  });
});

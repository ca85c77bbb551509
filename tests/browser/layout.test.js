// The page on phones, tablets and desktops, and for everyone: in every state, in both languages
// and both themes, at widths from 320 px up, nothing lies off-screen, outside its card,
// overlapping or out of reach, nothing scrolls sideways, and axe-core finds nothing serious;
// the document's language is the page's, there are a main landmark and a page heading, and the
// keyboard reaches every control in order with a focus ring that shows. Phone screenshots land
// in build/screenshots/phone-*.png.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { PAGE, openPage, screenshot, useBrowser, useQuarno } from './harness.js';
import { axeFindings, layoutFaults, tabOrder } from './inspect.js';
import { states } from './pageStates.js';

// Phones (320 to 430), the breakpoints' edges (640, 768, 1024) and a desktop; axe-core runs at
// the widths marked.
const screens = [
  { width: 320, height: 568, axe: true },
  { width: 390, height: 844, axe: true },
  { width: 430, height: 932, axe: true },
  { width: 639, height: 800 },
  { width: 640, height: 800 },
  { width: 767, height: 1024 },
  { width: 768, height: 1024, axe: true },
  { width: 1023, height: 768 },
  { width: 1024, height: 768 },
  { width: 1280, height: 800, axe: true },
];
const phone = { width: 390, height: 844 };

const languages = [
  { lang: 'en', acceptLanguage: 'en-US', connect: 'Connect', unlink: 'Unlink account', device: 'Device', period: 'Period', windows: ['1 h', '6 h', '24 h'], csv: 'Download CSV' },
  { lang: 'ru', acceptLanguage: 'ru-RU', connect: 'Connect', unlink: 'Отвязать аккаунт', device: 'Имя устройства', period: 'Период', windows: ['1 ч', '6 ч', '24 ч'], csv: 'Скачать CSV' },
];

const env = useQuarno({ peer: true });

for (const language of languages) {
  describe(`in ${language.lang === 'en' ? 'English' : 'Russian'}`, () => {
    const session = useBrowser({ acceptLanguage: language.acceptLanguage });

    for (const state of states) {
      test(`${state.what}: every width and theme lays out cleanly and axe-core finds nothing serious`, async () => {
        await state.prepare(env);
        const page = await openPage(session.browser, { viewport: phone });
        await page.goto(PAGE);
        await state.reach(page);
        assert.equal(await page.evaluate(() => document.documentElement.lang), language.lang);

        const faults = [];
        const minor = new Set();
        for (const screen of screens) {
          await page.setViewportSize({ width: screen.width, height: screen.height });
          for (const colorScheme of ['light', 'dark']) {
            await page.emulateMedia({ colorScheme });
            const where = `${screen.width}×${screen.height} ${colorScheme}`;
            for (const fault of await layoutFaults(page)) faults.push(`${where}: ${fault}`);
            if (screen.axe) {
              const found = await axeFindings(page);
              for (const finding of found.severe) faults.push(`${where}: axe-core: ${finding}`);
              for (const finding of found.other) minor.add(finding);
            }
          }
        }
        if (minor.size) console.log(`axe-core, minor or moderate, ${state.name}: ${[...minor].join('; ')}`);
        assert.deepEqual(faults, []);

        if (state.name === 'login' || state.name === 'linked') {
          await page.setViewportSize(phone);
          for (const colorScheme of ['light', 'dark']) {
            await page.emulateMedia({ colorScheme });
            await screenshot(page, `phone-${state.name}-${language.lang}-${colorScheme}`, { animations: 'disabled' });
          }
        }
        await page.context().close();
      });
    }

    test('a main landmark holds the page, under a page heading that takes no room', async () => {
      await states[1].prepare(env);
      const page = await openPage(session.browser);
      await page.goto(PAGE);
      await states[1].reach(page);
      assert.equal(await page.getByRole('main').count(), 1);
      const heading = page.getByRole('heading', { level: 1 });
      assert.equal(await heading.count(), 1);
      assert.equal(await heading.innerText(), 'QUARNO');
      const box = await heading.boundingBox();
      assert.ok(box.width <= 1 && box.height <= 1, JSON.stringify(box));
      assert.equal(await page.getByRole('main').locator('.divider').count(), 2);
      await page.context().close();
    });

    test('the keyboard reaches every control in order, each with a focus ring that shows, in both themes', async () => {
      for (const colorScheme of ['light', 'dark']) {
        const orders = {};
        for (const state of states.filter((s) => ['login', 'linked'].includes(s.name))) {
          await state.prepare(env);
          const page = await openPage(session.browser, { colorScheme, viewport: phone });
          await page.goto(PAGE);
          await state.reach(page);
          orders[state.name] = await tabOrder(page);
          await page.context().close();
        }
        const monitor = language.lang === 'en' ? 'Monitor' : 'Монитор';
        assert.deepEqual(
          orders.login.map((c) => c.name),
          [monitor, language.connect, 'UID', language.lang === 'en' ? 'Register' : 'Регистрация', language.lang === 'en' ? 'LOGIN' : 'ВХОД', ...language.windows, language.csv],
          colorScheme,
        );
        // The value field is disabled while the alert is off; the rest are reached in order, the
        // chart's window buttons last.
        assert.deepEqual(
          orders.linked.map((c) => c.name),
          [monitor, language.connect, language.lang === 'en' ? 'Account' : 'Аккаунт', language.unlink, language.device, language.lang === 'en' ? 'Alert' : 'Оповещения', language.period, ...language.windows, language.csv],
          colorScheme,
        );
        for (const control of [...orders.login, ...orders.linked]) {
          assert.ok(control.ring >= 3, `${colorScheme}: the focus ring of ${control.tag} "${control.name}" reads ${control.ring}:1`);
        }
      }
    });

    test('every control has a name: the unlink button, the toggles and the fields', async () => {
      await states[3].prepare(env);
      const page = await openPage(session.browser);
      await page.goto(PAGE);
      await states[3].reach(page);
      for (const [role, name] of [
        ['checkbox', language.connect],
        ['button', language.unlink],
        ['textbox', language.device],
        ['checkbox', language.lang === 'en' ? 'Alert' : 'Оповещения'],
        ['textbox', language.lang === 'en' ? 'Value' : 'Значение'],
        ['textbox', language.period],
        ['link', language.lang === 'en' ? 'Account' : 'Аккаунт'],
        ...language.windows.map((text) => ['button', text]),
        ['link', language.csv],
      ]) {
        assert.equal(await page.getByRole(role, { name, exact: true }).count(), 1, `${role} "${name}"`);
      }
      await page.context().close();
    });
  });
}

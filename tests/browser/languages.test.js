// The page's language follows the browser's preferred language: Russian for ru and ru-RU,
// English for everything else; texts without a Russian entry show the same in both.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PAGE, eventually, launchBrowser, openPage, screenshot, settingsWith, useQuarno } from './harness.js';

// The cloud switch on: the login form shows as well.
useQuarno({ settings: settingsWith({ ConEn: true }) });

const russian = {
  main: 'Главная',
  monitor: 'Монитор',
  uptime: /^\d+д \d\dч \d\dм \d\dс$/,
  login: ['Вход в Connect!', 'Простая облачная экосистема', 'Нет аккаунта?', 'Регистрация', 'ВХОД'],
};
const english = {
  main: 'Main',
  monitor: 'Monitor',
  uptime: /^\d+d \d\dh \d\dm \d\ds$/,
  login: ['Login to Connect!', 'Simple and easy to use cloud system', "Don't have an account?", 'Register', 'LOGIN'],
};

for (const [tag, expected] of [
  ['ru', russian],
  ['ru-RU', russian],
  ['en-US', english],
  ['de-DE', english],
  ['uk-UA', english],
]) {
  test(`a browser that prefers ${tag} shows the page in ${expected === russian ? 'Russian' : 'English'}`, async () => {
    const browser = await launchBrowser({ acceptLanguage: tag });
    try {
      const page = await openPage(browser);
      await page.goto(PAGE);
      assert.equal(await page.evaluate(() => navigator.language), tag);
      assert.equal(await page.locator('.divider').first().innerText(), expected.main);
      assert.equal(await page.locator('a[href="/monitor"]').innerText(), expected.monitor);
      await eventually(async () =>
        assert.match(await page.locator('.card >> nth=0').locator('div:last-child > span').first().innerText(), expected.uptime),
      );
      const form = await page.locator('.hero').innerText();
      for (const text of expected.login) assert.ok(form.includes(text), `${tag}: "${text}" in ${form}`);
      // Without a Russian entry: the same in every language.
      assert.equal(await page.locator('.divider').nth(1).innerText(), 'Connect');
      assert.ok(form.includes('UID'));
      await eventually(async () => assert.match(await page.locator('.card >> nth=0').innerText(), /°C/));
      if (tag === 'ru-RU') await screenshot(page, 'login-ru');
    } finally {
      await browser.close();
    }
  });
}

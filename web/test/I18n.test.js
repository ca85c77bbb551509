// The translation table: its Russian texts, the language chosen at load from the browser's
// preferred language, and the lookup rules. Each load of the module below is a fresh copy,
// made while the given navigator stands in for the browser's.
import { test } from 'node:test';
import assert from 'node:assert/strict';

let loads = 0;
async function loadWith(navigator) {
  Object.defineProperty(globalThis, 'navigator', { value: navigator, configurable: true, writable: true });
  loads += 1;
  const module = await import(`../src/I18n.js?load=${loads}`);
  return module.default;
}

const russian = {
  Main: 'Главная',
  Monitor: 'Монитор',
  d: 'д',
  h: 'ч',
  m: 'м',
  s: 'с',
  'Login to Connect!': 'Вход в Connect!',
  'Simple and easy to use cloud system': 'Простая облачная экосистема',
  "Don't have an account?": 'Нет аккаунта?',
  Register: 'Регистрация',
  Login: 'Вход',
  Account: 'Аккаунт',
  Device: 'Имя устройства',
  Alert: 'Оповещения',
  Value: 'Значение',
  Period: 'Период',
  'For this function your balance must be greater than 0':
    'Для работы этой функции ваш баланс должен быть больше 0',
};

test('the language follows the browser tag: ru and ru-RU are Russian, anything else English', async () => {
  const cases = [
    [{ language: 'ru' }, 'ru'],
    [{ language: 'ru-RU' }, 'ru'],
    [{ language: 'en-US' }, 'en'],
    [{ language: 'de-DE' }, 'en'],
    [{ language: 'uk-UA' }, 'en'],
    // Fallbacks: the old browserLanguage, then the first preferred language, then English.
    [{ browserLanguage: 'ru' }, 'ru'],
    [{ language: '', languages: ['ru-RU', 'en'] }, 'ru'],
    [{ languages: ['en', 'ru'] }, 'en'],
    [{ languages: [] }, 'en'],
    [{}, 'en'],
  ];
  for (const [navigator, lang] of cases) {
    const I18n = await loadWith(navigator);
    assert.equal(I18n.lang, lang, JSON.stringify(navigator));
    assert.equal(I18n.get('Main'), lang === 'ru' ? 'Главная' : 'Main', JSON.stringify(navigator));
  }
});

test('the Russian dictionary holds the page texts, and English maps each key to itself', async () => {
  const I18n = await loadWith({ language: 'ru-RU' });
  assert.deepEqual(I18n.dicts.ru, russian);
  for (const [key, text] of Object.entries(russian)) assert.equal(I18n.get(key), text);
  assert.deepEqual(I18n.dicts.en, Object.fromEntries(Object.keys(russian).map((key) => [key, key])));
  assert.equal(I18n.setlang('en'), 'en');
  for (const key of Object.keys(russian)) assert.equal(I18n.get(key), key);
});

test('a key missing from the dictionary shows as itself in both languages', async () => {
  const I18n = await loadWith({ language: 'ru' });
  for (const lang of ['ru', 'en']) {
    I18n.setlang(lang);
    for (const key of ['Connect', 'UID', 'ID: ', '°C', 'Minutes', '', 'constructor', '__proto__', 'toString']) {
      assert.equal(I18n.get(key), key, `${lang}: ${key}`);
    }
  }
});

test('setlang switches only to a language that has a dictionary', async () => {
  const I18n = await loadWith({ language: 'en-GB' });
  assert.equal(I18n.setlang('ru'), 'ru');
  for (const lang of ['fr', 'RU', '', undefined, 'constructor', '__proto__', 'hasOwnProperty']) {
    assert.equal(I18n.setlang(lang), 'ru', String(lang));
  }
  assert.equal(I18n.setlang('en'), 'en');
});

test('updatedict adds languages and replaces a present one whole; make_dict_en adds English keys', async () => {
  const I18n = await loadWith({ language: 'ru' });
  I18n.updatedict({ ru: { Main: 'Главное' }, de: { Main: 'Start' } });
  assert.equal(I18n.get('Main'), 'Главное');
  assert.equal(I18n.get('Monitor'), 'Monitor', 'the old Russian dictionary is gone');
  assert.equal(I18n.setlang('de'), 'de');
  assert.equal(I18n.get('Main'), 'Start');

  I18n.make_dict_en({ Extra: 'x', Main: 'y' });
  assert.equal(I18n.dicts.en.Extra, 'Extra');
  assert.equal(I18n.dicts.en.Main, 'Main');
  assert.equal(I18n.dicts.en.Monitor, 'Monitor', 'earlier English entries stay');
});

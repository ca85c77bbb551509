// The translation table: its Russian texts (checked against the page's sources), the language chosen at load from the browser's
// preferred language, and the lookup rules. Each load of the module below is a fresh copy,
// made while the given navigator stands in for the browser's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';

let loads = 0;
// A fresh copy of the table, filled as the page's entry fills it.
async function loadWith(navigator) {
  Object.defineProperty(globalThis, 'navigator', { value: navigator, configurable: true, writable: true });
  loads += 1;
  const module = await import(`../src/I18n.js?load=${loads}`);
  module.fillI18n();
  return module.default;
}

// The keys that the page's sources look up with a literal text: I18n.get('...') or ("...").
function keysLookedUp() {
  const dir = new URL('../src/', import.meta.url);
  const keys = new Set();
  for (const name of readdirSync(dir)) {
    const source = readFileSync(new URL(name, dir), 'utf8');
    for (const match of source.matchAll(/I18n\.get\(\s*(['"])((?:(?!\1).)*)\1\s*\)/g)) keys.add(match[2]);
  }
  return keys;
}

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

test('the table is empty and English until the entry fills it', async () => {
  Object.defineProperty(globalThis, 'navigator', { value: { language: 'ru' }, configurable: true, writable: true });
  loads += 1;
  const { default: I18n, fillI18n } = await import(`../src/I18n.js?load=${loads}`);
  assert.equal(I18n.lang, 'en');
  assert.equal(I18n.get('Main'), 'Main');
  assert.equal(fillI18n(), 'ru');
  assert.equal(I18n.get('Main'), 'Главная');
});

test('every text the page looks up has a Russian text, and every Russian text is looked up', async () => {
  const I18n = await loadWith({ language: 'ru-RU' });
  const russian = I18n.dicts.ru;
  const used = keysLookedUp();
  assert.ok(used.size >= 10, `found only ${[...used]}`);
  assert.deepEqual([...used].filter((key) => !Object.hasOwn(russian, key)), [], 'looked up without a Russian text');
  assert.deepEqual(Object.keys(russian).filter((key) => !used.has(key)), [], 'Russian texts that nothing looks up');
});

test('the Russian texts are Cyrillic and differ from their keys; English maps each key to itself', async () => {
  const I18n = await loadWith({ language: 'ru' });
  const russian = I18n.dicts.ru;
  for (const [key, text] of Object.entries(russian)) {
    assert.equal(typeof text, 'string', key);
    assert.match(text, /[\u0400-\u04ff]/, key);
    assert.notEqual(text, key);
    assert.equal(I18n.get(key), text);
  }
  // The uptime's units are one letter each, told apart from each other.
  const units = ['d', 'h', 'm', 's'].map((key) => russian[key]);
  assert.ok(units.every((unit) => unit.length === 1), units.join());
  assert.equal(new Set(units).size, 4);

  assert.deepEqual(Object.keys(I18n.dicts.en).sort(), Object.keys(russian).sort());
  for (const [key, text] of Object.entries(I18n.dicts.en)) assert.equal(text, key);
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

// The page's pure text rules: the uptime text in both languages, the reading of the device's
// identification reply, and the lenient integer reading of the alert fields with its limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import I18n, { fillI18n } from '../src/I18n.js';
import { NODEV, fitsIntegerSetting, formatDate, identify, parseInteger } from '../src/format.js';

fillI18n();

test('formatDate writes days unpadded and hours, minutes and seconds with two digits', () => {
  I18n.setlang('en');
  const cases = [
    [0, '0d 00h 00m 00s'],
    [59, '0d 00h 00m 59s'],
    [60, '0d 00h 01m 00s'],
    [3599, '0d 00h 59m 59s'],
    [3600, '0d 01h 00m 00s'],
    [86399, '0d 23h 59m 59s'],
    [86400, '1d 00h 00m 00s'],
    [93784, '1d 02h 03m 04s'],
    [864000, '10d 00h 00m 00s'],
    [86400 * 1000 + 1, '1000d 00h 00m 01s'],
  ];
  for (const [seconds, text] of cases) assert.equal(formatDate(seconds), text, String(seconds));
});

test('formatDate takes its unit letters from the translation table', () => {
  I18n.setlang('ru');
  try {
    assert.equal(formatDate(93784), '1д 02ч 03м 04с');
  } finally {
    I18n.setlang('en');
  }
});

test('an identification reply of five fields shows the first and the fifth', () => {
  const cases = [
    ['~IQUARNO-1 Q1-004711 rev.C 2024-01-15 v1.0.3', 'QUARNO-1 v1.0.3'],
    ['~Ia b c d e', 'a e'],
    // Single spaces split: empty fields count as fields.
    ['~I    ', ' '],
    ['~I a b c ', ' '],
    ['~Ia  b c d', 'a d'],
    ['~Ia b c d e\n', 'a e\n'],
  ];
  for (const [reply, info] of cases) assert.deepEqual(identify(reply), { present: true, info }, reply);
});

test('an identification reply of another field count marks the device present and keeps the text', () => {
  for (const reply of ['~I', '~Ia', '~Ia b c d', '~Ia b c d e f', '~Ia b c d e ', '~I a b c d e']) {
    assert.deepEqual(identify(reply), { present: true }, reply);
  }
});

test('a text reply that is no identification changes nothing; a reply that is no text is a failure', () => {
  for (const reply of ['Err', '', '~G23.5', '~i a b c d e', ' ~Ia b c d e']) assert.equal(identify(reply), null, reply);
  for (const reply of [42, 0, null, true, {}, ['~Ia b c d e']]) {
    assert.deepEqual(identify(reply), { present: false, info: NODEV }, JSON.stringify(reply));
  }
  assert.equal(NODEV, '-'.repeat(12));
});

test('the alert fields read a leading integer, decimal or hexadecimal, and ignore the rest', () => {
  const cases = [
    ['12abc', 12],
    ['007', 7],
    ['3.9', 3],
    [' 42', 42],
    ['\t\n15 min', 15],
    ['0x1f', 31],
    ['0X1F', 31],
    ['-0x10', -16],
    ['+5', 5],
    ['-8', -8],
    ['1e3', 1],
    ['42NaN', 42],
  ];
  for (const [text, number] of cases) assert.equal(parseInteger(text), number, JSON.stringify(text));
  for (const text of ['', ' ', 'abc', 'NaN', 'NaN5', '-', '+', '0x', '.5', 'x1']) {
    assert.ok(Number.isNaN(parseInteger(text)), JSON.stringify(text));
  }
});

test('a number beyond 2^53 - 1 in size never goes into an integer setting; NaN does', () => {
  const taken = [0, 1, -1, NaN, 2 ** 53 - 1, -(2 ** 53 - 1), -0];
  const refused = [2 ** 53, -(2 ** 53), 2 ** 53 + 2, 2 ** 63, -(2 ** 63), 1e19, -1e19, 1e21, Infinity, -Infinity];
  for (const number of taken) assert.ok(fitsIntegerSetting(number), String(number));
  for (const number of refused) assert.ok(!fitsIntegerSetting(number), String(number));
  // Every number taken reaches the server as exactly the integer it is.
  for (const number of taken.filter((n) => !Number.isNaN(n))) {
    assert.equal(BigInt(JSON.stringify(number)), BigInt(number), String(number));
  }
  // As typed: the largest exact integer goes, the next ones would be saved as a neighbour.
  for (const [text, fits] of [
    ['9007199254740991', true],
    ['-9007199254740991', true],
    ['9007199254740992', false],
    ['9007199254740993', false],
    ['9223372036854775807', false],
    ['-9223372036854775808', false],
  ]) {
    assert.equal(fitsIntegerSetting(parseInteger(text)), fits, text);
  }
});

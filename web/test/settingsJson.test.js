// The settings as JSON text: integers beyond 2^53 go from the load to the save byte for byte,
// both the browser's own way (JSON.rawJSON with the parse's source text) and by the scan that
// stands in for it elsewhere.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { jsonText, parseSettings, stringifySettings } from '../src/settingsJson.js';

const browserWay = typeof JSON.rawJSON === 'function';
const ways = browserWay ? [true, false] : [false];

// Replies that must come back byte for byte from a parse and a stringify.
const roundTrips = [
  '{"ConEn":false,"ConUID":"","ConDev":"3f2b8c1e-5a6d-4e7f-9a0b-1c2d3e4f5a6b","ConAlias":"QUARNO-1","ConAlert":false,"ConAlertVal":1,"ConAlertSens":0,"ConAlertTimeout":5}',
  '{"ConAlertVal":9007199254740993,"ConAlertSens":9223372036854775807,"ConAlertTimeout":-9223372036854775808}',
  '{"ConAlertVal":9007199254740991,"ConAlertSens":-9007199254740991,"ConAlertTimeout":9007199254740992}',
  // Texts that look like numbers or members stay texts.
  '{"ConAlias":"\\"ConAlertSens\\":9007199254740993","ConAlertSens":9007199254740993}',
  '{"ConAlias":"a\\\\","ConAlertVal":18446744073709551617,"x":{"y":[1,{"z":2.5}]},"w":null}',
  '{}',
];

for (const exactByBrowser of ways) {
  const way = exactByBrowser ? 'the browser\'s own way' : 'the scan';

  test(`a settings reply comes back byte for byte (${way})`, () => {
    for (const text of roundTrips) assert.equal(stringifySettings(parseSettings(text, exactByBrowser)), text, text);
  });

  test(`integers within 2^53 stay numbers, those beyond show their exact text (${way})`, () => {
    const record = parseSettings('{"a":5,"b":-9007199254740991,"c":9223372036854775807,"d":"9007199254740993"}', exactByBrowser);
    assert.equal(record.a, 5);
    assert.equal(record.b, -9007199254740991);
    assert.equal(typeof record.c, 'object');
    assert.equal(jsonText(record.c), '9223372036854775807');
    assert.equal(record.d, '9007199254740993');
  });

  test(`a key given twice counts with its last value (${way})`, () => {
    assert.equal(stringifySettings(parseSettings('{"a":9007199254740993,"a":9007199254740995}', exactByBrowser)), '{"a":9007199254740995}');
    assert.equal(stringifySettings(parseSettings('{"a":9007199254740993,"a":"t"}', exactByBrowser)), '{"a":"t"}');
  });

  test(`what isn't an object comes back as JSON.parse reads it, and bad text throws (${way})`, () => {
    for (const text of ['null', '[1,"a"]', '"text"', '42']) {
      assert.deepEqual(parseSettings(text, exactByBrowser), JSON.parse(text), text);
    }
    for (const text of ['', '{', '{"a":1}x', 'OK']) assert.throws(() => parseSettings(text, exactByBrowser), SyntaxError, text);
  });
}

test('a save leaves out members without a JSON value and writes NaN as null, as JSON.stringify does', () => {
  const record = { ConEn: true, ConUID: undefined, ConAlias: 'A&B "x"\n', ConAlertVal: NaN, ConAlertTimeout: -0, f: () => 1 };
  assert.equal(stringifySettings(record), JSON.stringify(record));
  assert.equal(stringifySettings(record), '{"ConEn":true,"ConAlias":"A&B \\"x\\"\\n","ConAlertVal":null,"ConAlertTimeout":0}');
});

// Where this Node has no JSON.rawJSON of its own, the browser's way runs in a Node that is told
// to have it (Node 20 has it behind a flag; later ones have it anyway).
test('the browser\'s own way, in a Node that has it', { skip: browserWay && 'this Node has it' }, () => {
  const env = { ...process.env };
  delete env.NODE_TEST_CONTEXT;
  const child = spawnSync(
    process.execPath,
    ['--harmony-json-parse-with-source', '--test', '--test-reporter=tap', fileURLToPath(import.meta.url)],
    { encoding: 'utf8', env },
  );
  assert.equal(child.status, 0, child.stdout + child.stderr);
  assert.match(child.stdout, /^ok \d+ - a settings reply comes back byte for byte \(the browser's own way\)$/m);
});

// The settings as JSON text, with integers kept exact. The server's integers are 64-bit, the
// page's numbers hold integers exactly only up to 2^53, so an integer beyond that keeps its
// text from the load to every save and goes back byte for byte:
//   parseSettings('{"ConAlertSens":9223372036854775807,"ConAlertVal":5}')
//     => { ConAlertSens: <exact 9223372036854775807>, ConAlertVal: 5 }
//   stringifySettings(that record) => '{"ConAlertSens":9223372036854775807,"ConAlertVal":5}'
// Where the browser has JSON.rawJSON (and the source text that JSON.parse hands its reviver) the
// exact integer is a raw JSON value; elsewhere a stand-in of the same shape, found by a scan of
// the reply's top-level members. No requests, no React.

// The stand-in for JSON.rawJSON: the integer's text in `rawJSON`.
class RawInteger {
  constructor(text) {
    this.rawJSON = text;
    Object.freeze(this);
  }
}

const hasRawJson = () => typeof JSON.rawJSON === 'function';

// An integer literal whose number isn't exact: 9007199254740993 => true; 5, 2.5, 1e300 => false.
const isInexactInteger = (value, text) =>
  typeof value === 'number' && !Number.isSafeInteger(value) && /^-?(0|[1-9][0-9]*)$/.test(text ?? '');

// The number texts of the members of a top-level object, in the order of the text:
//   '{"a":1,"b":{"c":2},"d":"3"}' => [["a", "1"]]
function topLevelNumbers(text) {
  const token = /\s*(?:("(?:[^"\\]|\\.)*")|(-?[0-9][0-9.eE+-]*)|([{}[\]:,])|true|false|null)/y;
  const found = [];
  let depth = 0;
  let key;
  let expectKey = false;
  for (let match = token.exec(text); match && match[0] !== ''; match = token.exec(text)) {
    const [, string, number, mark] = match;
    if (mark === '{' || mark === '[') {
      depth += 1;
      expectKey = depth === 1 && mark === '{';
    } else if (mark === '}' || mark === ']') {
      depth -= 1;
    } else if (depth === 1 && mark === ',') {
      expectKey = true;
    } else if (depth === 1 && string !== undefined && expectKey) {
      key = JSON.parse(string);
      expectKey = false;
    } else if (depth === 1 && number !== undefined && !expectKey) {
      found.push([key, number]);
    }
  }
  return found;
}

// The settings reply's text as a value; a SyntaxError where it isn't JSON. `exactByBrowser`
// chooses the browser's own way (its default where the browser has one) or the scan.
export function parseSettings(text, exactByBrowser = hasRawJson()) {
  if (exactByBrowser) {
    return JSON.parse(text, (key, value, context) =>
      isInexactInteger(value, context?.source) ? JSON.rawJSON(context.source) : value,
    );
  }
  const value = JSON.parse(text);
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return value;
  // A key given twice counts with its last value, as for JSON.parse.
  for (const [key, number] of new Map(topLevelNumbers(text))) {
    if (isInexactInteger(value[key], number)) value[key] = new RawInteger(number);
  }
  return value;
}

// A member's JSON text; undefined for what JSON leaves out (undefined, functions). NaN => "null".
export function jsonText(value) {
  return value instanceof RawInteger ? value.rawJSON : JSON.stringify(value);
}

// The whole record as the JSON body of a save: its members in their order, exact integers as
// their text, members without a JSON value left out.
export function stringifySettings(settings) {
  const members = [];
  for (const [key, value] of Object.entries(settings)) {
    const text = jsonText(value);
    if (text !== undefined) members.push(`${JSON.stringify(key)}:${text}`);
  }
  return `{${members.join(',')}}`;
}

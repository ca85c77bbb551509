// The page's pure text rules: the uptime text, the reading of the device's identification reply
// and the integer reading of the alert fields. No requests, no React.
import I18n from './I18n.js';

// The identification text before the device has identified itself.
export const NODEV = '------------';

const twoDigits = (n) => String(n).padStart(2, '0');

// Whole seconds as days, hours, minutes and seconds with translated unit letters:
//   59 => "0d 00h 00m 59s"   93784 => "1d 02h 03m 04s"   864000 => "10d 00h 00m 00s"
export function formatDate(seconds) {
  const days = Math.floor(seconds / 86400);
  let rest = seconds % 86400;
  const hours = Math.floor(rest / 3600);
  rest %= 3600;
  const minutes = Math.floor(rest / 60);
  const secs = rest % 60;
  return [
    `${days}${I18n.get('d')}`,
    `${twoDigits(hours)}${I18n.get('h')}`,
    `${twoDigits(minutes)}${I18n.get('m')}`,
    `${twoDigits(secs)}${I18n.get('s')}`,
  ].join(' ');
}

// What a successful identification reply (as axios read it) means for the status strip:
//   "~IA B C D E"       => { present: true, info: "A E" }
//   "~IA B C D", "~I"   => { present: true }              (the text stays as it is)
//   "Err", ""           => null                           (nothing changes)
//   42, {}, null        => { present: false, info: NODEV } (not a text: counts as a failure)
// The fields are split at every single space, so doubled, leading or trailing spaces make
// empty fields that count.
export function identify(reply) {
  if (typeof reply !== 'string') return { present: false, info: NODEV };
  if (!reply.startsWith('~I')) return null;
  const fields = reply.slice(2).split(' ');
  if (fields.length !== 5) return { present: true };
  return { present: true, info: `${fields[0]} ${fields[4]}` };
}

// The alert fields read their text as the browser's parseInt without a radix does:
//   "12abc" => 12   "007" => 7   " 42" => 42   "3.9" => 3   "0x1f" => 31   "" => NaN
export function parseInteger(text) {
  return parseInt(text);
}

// Whether a number may go into an integer setting. The server keeps these as signed 64-bit
// integers, but the page's numbers hold integers exactly only up to 2^53 - 1 in size: a larger
// one would be saved as some neighbour of what was typed (or, from 2^63, refused by the server
// with the whole save), so it is never taken. NaN is taken (it is saved as null, which the server
// stores as 0).
export function fitsIntegerSetting(number) {
  return Number.isNaN(number) || Number.isSafeInteger(number);
}

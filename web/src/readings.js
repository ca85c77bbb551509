// The temperature history as the chart holds it: the answers of GET /readings checked, merged as
// the page follows the history, cut to the window, and the figures the chart shows (the
// window's lowest, highest and current value, the value axis' ticks, the time axis' ticks).
// No requests, no React.
import { timeHour, timeMinute } from 'd3-time';

// The windows the chart offers, in seconds back from now, and the most points it asks for.
export const WINDOWS = [3600, 21600, 86400];
export const POINTS = 600;

// The request for a window; with `since` (Unix seconds) only that bucket and the newer ones.
export function readingsPath(window, since) {
  const query = `window=${window}&points=${POINTS}`;
  return since === undefined ? `/readings?${query}` : `/readings?${query}&since=${since}`;
}

const isFigure = (v) => typeof v === 'number' && Number.isFinite(v);
const isPoint = (p) =>
  p === null ||
  (Array.isArray(p) && p.length === 4 && p.slice(0, 3).every(isFigure) && Number.isSafeInteger(p[3]) && p[3] >= 0);

// Whether a reply reads as an answer of GET /readings: whole seconds for now, window, start and
// a positive step, the latest reading a number or null, and each point [min, max, mean, failed
// beats] or null.
export function isReadings(reply) {
  return (
    reply !== null &&
    typeof reply === 'object' &&
    ['now', 'window', 'step', 'start'].every((key) => Number.isSafeInteger(reply[key])) &&
    reply.step > 0 &&
    (reply.latest === null || isFigure(reply.latest)) &&
    Array.isArray(reply.points) &&
    reply.points.every(isPoint)
  );
}

// How far the server's clock may run ahead of the page's between two answers (the requests'
// time on the way, whole seconds) before it counts as set.
export const JUMP_MARGIN = 30;

// Whether the server's clock was set between the answer held and this one, `elapsed` seconds
// later by the page's own steady clock: it went back, or ahead by more than the time that
// passed. The history held then stands at the wrong times: the window is loaded whole again.
export function jumped(held, answer, elapsed) {
  if (!held || !isReadings(answer)) return false;
  return answer.now < held.now || answer.now - held.now > elapsed + JUMP_MARGIN;
}

// The time of the last point held: where following goes on from (undefined with none).
export function lastTime(series) {
  if (!series || series.points.length === 0) return undefined;
  return series.start + (series.points.length - 1) * series.step;
}

// Drops the buckets that end before now - window.
function trimmed(series) {
  const from = series.now - series.window;
  let drop = 0;
  while (drop < series.points.length && series.start + (drop + 1) * series.step <= from) drop += 1;
  if (drop === 0) return series;
  return { ...series, start: series.start + drop * series.step, points: series.points.slice(drop) };
}

// The series after `answer`: a first answer, one for another window or step, one that doesn't
// fall on the held buckets' grid or that starts before them is taken whole; a following answer
// replaces the buckets from its first on and adds the newer ones (buckets between the held ones
// and its first are gaps). An answer older than the one held changes nothing.
export function merge(held, answer) {
  if (!isReadings(answer)) return held;
  const fresh = {
    now: answer.now,
    window: answer.window,
    step: answer.step,
    start: answer.start,
    latest: answer.latest,
    points: answer.points,
  };
  const offset = held ? (answer.start - held.start) / held.step : -1;
  // An answer that begins past the held buckets' window has nothing to join: taken whole, so
  // that no gap is made for the time between (which could be years after a clock was set).
  const beyond = held ? held.points.length + Math.ceil(held.window / held.step) + 1 : 0;
  if (
    !held ||
    held.window !== answer.window ||
    held.step !== answer.step ||
    !Number.isInteger(offset) ||
    offset < 0 ||
    offset > beyond
  ) {
    return trimmed(fresh);
  }
  if (answer.now < held.now) return held;
  if (answer.points.length === 0) return trimmed({ ...held, now: answer.now, latest: answer.latest });
  const kept = held.points.slice(0, offset);
  const gaps = new Array(offset - kept.length).fill(null);
  return trimmed({ ...fresh, start: held.start, points: [...kept, ...gaps, ...answer.points] });
}

// The window's lowest bucket minimum, highest bucket maximum, the current value (the latest
// reading, null when it failed) and the failed beats in its buckets. null where there is none.
export function summary(series) {
  let min = null;
  let max = null;
  let failed = 0;
  for (const p of series?.points ?? []) {
    if (p === null) continue;
    if (min === null || p[0] < min) min = p[0];
    if (max === null || p[1] > max) max = p[1];
    failed += p[3];
  }
  return { min, max, current: series?.latest ?? null, failed };
}

// A temperature as the chart writes it: one decimal ("21.5", "-4.0"); past a million, in
// powers of ten ("9.00e+99").
export const degrees = (value) => {
  if (value === null) return '--.--';
  return Math.abs(value) < 1e6 ? value.toFixed(1) : value.toExponential(2);
};

// Round ticks for the value axis covering lo..hi, about `count` of them: the step is 1, 2 or 5
// times a power of ten, and the axis runs from the tick at or below lo to the one at or above hi.
// A flat history gets half a degree either side, or a thousandth of its value where that is
// more. Where no round step fits (values near a double's limits) the axis is lo..hi itself.
//   21.6..21.6 => 21, 21.5, 22, 22.5    9e99..9e99 => 8.99e99 .. 9.01e99
export function valueTicks(lo, hi, count = 4) {
  if (hi - lo < 0.2) {
    const pad = Math.max(0.5, Math.abs(hi) / 1000);
    if (Number.isFinite(lo - pad) && Number.isFinite(hi + pad)) {
      lo -= pad;
      hi += pad;
    }
  }
  const rough = (hi - lo) / count;
  const power = 10 ** Math.floor(Math.log10(rough));
  const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= rough);
  const first = Math.floor(lo / step + 1e-9);
  const last = Math.ceil(hi / step - 1e-9);
  if (!(step > 0) || !Number.isFinite(first * step) || !Number.isFinite(last * step) || last - first > 4 * count) {
    return lo < hi ? [lo, hi] : [lo];
  }
  const ticks = [];
  for (let k = first; k <= last; k += 1) ticks.push(Number((k * step).toPrecision(12)));
  return ticks;
}

// A value axis label: as the temperature's figures, without trailing zeros ("21.5", "22").
export const tickText = (value) =>
  Math.abs(value) < 1e6 ? String(Number(value.toFixed(6))) : value.toExponential(3).replace(/\.?0+e/, 'e');

// The time axis' intervals in seconds, each with its calendar interval in the browser's local
// time: whole minutes, and whole hours of the local clock (so that on a day whose clock changes
// for daylight saving the hours ticked stay 00, 03, 06 … and never shift to 01, 04 …).
const intervals = [
  [60, timeMinute],
  [120, timeMinute.every(2)],
  [300, timeMinute.every(5)],
  [600, timeMinute.every(10)],
  [900, timeMinute.every(15)],
  [1800, timeMinute.every(30)],
  [3600, timeHour],
  [7200, timeHour.every(2)],
  [10800, timeHour.every(3)],
  [14400, timeHour.every(4)],
  [21600, timeHour.every(6)],
  [43200, timeHour.every(12)],
];

// The times (Unix seconds) for the time axis between from and to: whole minutes or hours of the
// browser's local time, the shortest interval that makes no more than `most` of them.
export function timeTicks(from, to, most) {
  const [, interval] = intervals.find(([s]) => (to - from) / s <= Math.max(1, most)) ?? intervals.at(-1);
  return interval.range(new Date(from * 1000), new Date(to * 1000 + 1)).map((date) => date.getTime() / 1000);
}

const twoDigits = (n) => String(n).padStart(2, '0');

// A time of day in the browser's local time: "09:05", with seconds "09:05:30".
export function clock(seconds, withSeconds = false) {
  const date = new Date(seconds * 1000);
  const text = `${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}`;
  return withSeconds ? `${text}:${twoDigits(date.getSeconds())}` : text;
}

// The runs of consecutive buckets with readings, as [first index, last index]: a gap breaks the
// line and the band.
export function runs(points) {
  const found = [];
  points.forEach((p, i) => {
    if (p === null) return;
    if (found.length && found.at(-1)[1] === i - 1) found.at(-1)[1] = i;
    else found.push([i, i]);
  });
  return found;
}

// The temperature history as the chart holds it: the answers of GET /readings checked, merged as
// the page follows the history, cut to the window, and the figures the chart shows (the
// window's lowest, highest and current value, the value axis' ticks, the time axis' ticks).
// No requests, no React.

// The windows the chart offers, in seconds back from now, and the most points it asks for.
export const WINDOWS = [3600, 21600, 86400];
export const POINTS = 600;

// The request for a window; with `since` (Unix seconds) only that bucket and the newer ones.
export function readingsPath(window, since) {
  const query = `window=${window}&points=${POINTS}`;
  return since === undefined ? `/readings?${query}` : `/readings?${query}&since=${since}`;
}

const isPoint = (p) =>
  p === null || (Array.isArray(p) && p.length === 3 && p.every((v) => typeof v === 'number' && Number.isFinite(v)));

// Whether a reply reads as an answer of GET /readings: whole seconds for now, window, start and
// a positive step, and each point [min, max, mean] or null.
export function isReadings(reply) {
  return (
    reply !== null &&
    typeof reply === 'object' &&
    ['now', 'window', 'step', 'start'].every((key) => Number.isSafeInteger(reply[key])) &&
    reply.step > 0 &&
    Array.isArray(reply.points) &&
    reply.points.every(isPoint)
  );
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
  const fresh = { now: answer.now, window: answer.window, step: answer.step, start: answer.start, points: answer.points };
  const offset = held ? (answer.start - held.start) / held.step : -1;
  if (!held || held.window !== answer.window || held.step !== answer.step || !Number.isInteger(offset) || offset < 0) {
    return trimmed(fresh);
  }
  if (answer.now < held.now) return held;
  if (answer.points.length === 0) return trimmed({ ...held, now: answer.now });
  const kept = held.points.slice(0, offset);
  const gaps = new Array(offset - kept.length).fill(null);
  return trimmed({ ...fresh, start: held.start, points: [...kept, ...gaps, ...answer.points] });
}

// The window's lowest bucket minimum, highest bucket maximum and the current value: the mean of
// the newest bucket, or of the one before while the newest has no reading yet. null where there
// is none.
export function summary(series) {
  let min = null;
  let max = null;
  for (const p of series?.points ?? []) {
    if (p === null) continue;
    if (min === null || p[0] < min) min = p[0];
    if (max === null || p[1] > max) max = p[1];
  }
  const points = series?.points ?? [];
  const last = points.at(-1) ?? points.at(-2) ?? null;
  return { min, max, current: last === null ? null : last[2] };
}

// A temperature as the chart writes it: one decimal ("21.5", "-4.0").
export const degrees = (value) => (value === null ? '--.--' : value.toFixed(1));

// Round ticks for the value axis covering lo..hi, about `count` of them: the step is 1, 2 or 5
// times a power of ten, and the axis runs from the tick at or below lo to the one at or above hi.
// A flat history gets half a degree either side.
export function valueTicks(lo, hi, count = 4) {
  if (hi - lo < 0.2) {
    lo -= 0.5;
    hi += 0.5;
  }
  const rough = (hi - lo) / count;
  const power = 10 ** Math.floor(Math.log10(rough));
  const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= rough);
  const first = Math.floor(lo / step + 1e-9);
  const last = Math.ceil(hi / step - 1e-9);
  const ticks = [];
  for (let k = first; k <= last; k += 1) ticks.push(Number((k * step).toFixed(6)));
  return ticks;
}

const intervals = [60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 14400, 21600, 43200];

// The times (Unix seconds) for the time axis between from and to: whole minutes or hours of the
// browser's local time, the shortest interval that makes no more than `most` of them.
export function timeTicks(from, to, most) {
  const interval = intervals.find((s) => (to - from) / s <= Math.max(1, most)) ?? intervals.at(-1);
  const offset = -new Date(from * 1000).getTimezoneOffset() * 60;
  const ticks = [];
  for (let t = Math.ceil((from + offset) / interval) * interval - offset; t <= to; t += interval) ticks.push(t);
  return ticks;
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

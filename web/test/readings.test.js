// The chart's history: the answers of GET /readings merged as the page follows them, cut to the
// window, and the figures and ticks drawn from them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isReadings, jumped, lastTime, merge, readingsPath, runs, summary, tickText, timeTicks, valueTicks } from '../src/readings.js';

const answer = (start, points, { now = start + points.length * 6 - 1, window = 3600, step = 6, latest = null } = {}) => ({
  now,
  window,
  step,
  start,
  latest,
  points,
});
const p = (v, failed = 0) => [v, v, v, failed];

test('only a well-formed answer counts as a history', () => {
  const good = answer(600, [p(21), null, [20.5, 21.5, 21, 3]], { latest: 21.5 });
  assert.equal(isReadings(good), true);
  for (const [what, bad] of [
    ['null', null],
    ['a text', '{"now":1}'],
    ['no points', { ...good, points: undefined }],
    ['a step of 0', { ...good, step: 0 }],
    ['a fractional start', { ...good, start: 600.5 }],
    ['a point of two figures', { ...good, points: [[1, 2]] }],
    ['a point of three figures', { ...good, points: [[1, 2, 3]] }],
    ['a point with a text', { ...good, points: [[1, '2', 3, 0]] }],
    ['a fractional count of failed beats', { ...good, points: [[1, 2, 3, 0.5]] }],
    ['a negative count of failed beats', { ...good, points: [[1, 2, 3, -1]] }],
    ['no latest reading', { ...good, latest: undefined }],
    ['a latest reading that is a text', { ...good, latest: '21.5' }],
    ['a point that is a number', { ...good, points: [21] }],
  ]) {
    assert.equal(isReadings(bad), false, what);
    // A bad answer leaves what is held.
    assert.equal(merge(good, bad), good, what);
  }
});

test('following replaces the buckets from the answer\'s first on and adds the newer ones', () => {
  const held = answer(600, [p(1), p(2), p(3)], { now: 617 });
  const cases = [
    // what, the answer, the points held afterwards, their start
    ['the last bucket changed, two new', answer(612, [p(3.5), null, p(5)], { now: 629 }), [p(1), p(2), p(3.5), null, p(5)], 600],
    ['only the last bucket again', answer(612, [p(3.25)], { now: 617 }), [p(1), p(2), p(3.25)], 600],
    ['buckets missing between: gaps', answer(630, [p(9)], { now: 635 }), [p(1), p(2), p(3), null, null, p(9)], 600],
    ['no points (a new history): kept', answer(612, [], { now: 620 }), [p(1), p(2), p(3)], 600],
    ['another step: taken whole', answer(612, [p(7)], { now: 620, step: 12 }), [p(7)], 612],
    ['another window: taken whole', answer(612, [p(7)], { now: 620, window: 21600 }), [p(7)], 612],
    ['off the grid: taken whole', answer(615, [p(7)], { now: 620 }), [p(7)], 615],
    ['starting before the held: taken whole', answer(594, [p(0), p(7)], { now: 605 }), [p(0), p(7)], 594],
    ['older than the held: ignored', answer(612, [p(8)], { now: 610 }), [p(1), p(2), p(3)], 600],
    // Past the window of what is held (a clock set years ahead): taken whole, no gaps between.
    ['a year later: taken whole', answer(600 + 365 * 86400, [p(9)]), [p(9)], 600 + 365 * 86400],
  ];
  for (const [what, next, points, start] of cases) {
    const merged = merge(held, next);
    assert.deepEqual([merged.start, merged.points], [start, points], what);
  }
  assert.deepEqual(merge(null, held), held);
  assert.equal(lastTime(merge(held, cases[0][1])), 624);
  assert.equal(lastTime(null), undefined);
  assert.equal(lastTime(answer(600, [])), undefined);
});

test('buckets that end before now - window are dropped, the one holding it stays', () => {
  // A 60 s window, step 6: now 700 keeps the buckets from the one holding 640 on.
  const held = answer(600, Array.from({ length: 17 }, (_, i) => p(i)), { now: 699, window: 60 });
  assert.equal(held.points.length * 6 + 600, 702);
  const merged = merge(held, answer(696, [p(16), p(17)], { now: 703, window: 60 }));
  assert.equal(merged.start, 642);
  assert.deepEqual(merged.points[0], p(7));
  assert.deepEqual(merged.points.at(-1), p(17));
  assert.equal(merged.start + merged.step > merged.now - 60, true);
});

test('the summary: lowest minimum, highest maximum, the latest reading, the failed beats', () => {
  const cases = [
    [[[20, 22, 21, 0], null, [19.5, 20.5, 20.1, 2], [20, 23.4, 21.7, 1]], 22.3, { min: 19.5, max: 23.4, current: 22.3, failed: 3 }],
    [[[20, 22, 21, 0], [20, 21, 20.4, 0], null], null, { min: 20, max: 22, current: null, failed: 0 }],
    [[[-5, -4.5, -4.75, 0]], -4.5, { min: -5, max: -4.5, current: -4.5, failed: 0 }],
    [[null, null], null, { min: null, max: null, current: null, failed: 0 }],
    [[], 21, { min: null, max: null, current: 21, failed: 0 }],
  ];
  for (const [points, latest, expected] of cases) {
    assert.deepEqual(summary(answer(600, points, { latest })), expected, JSON.stringify(points));
  }
  assert.deepEqual(summary(null), { min: null, max: null, current: null, failed: 0 });
  // Following keeps the latest reading of the newest answer, also one without new buckets.
  const held = answer(600, [p(1)], { latest: 1 });
  assert.equal(merge(held, answer(600, [p(2)], { now: 610, latest: null })).latest, null);
  assert.equal(merge(held, answer(606, [], { now: 610, latest: 3 })).latest, 3);
});

test('a clock set back, or ahead by more than the time that passed, is a jump', () => {
  const held = answer(600, [p(1)], { now: 1000 });
  for (const [what, now, elapsed, expected] of [
    ['the next poll', 1006, 5.5, false],
    ['a slow answer', 1030, 5.5, false],
    ['a page asleep for an hour', 4600, 3600, false],
    ['back a second', 999, 5.5, true],
    ['back 20 minutes', 1000 - 1200, 5.5, true],
    ['ahead 10 minutes', 1600, 5.5, true],
    ['from 1970 to today', 1766041200, 5.5, true],
  ]) {
    assert.equal(jumped(held, answer(600, [], { now }), elapsed), expected, what);
  }
  assert.equal(jumped(null, held, 0), false);
});

test('the value axis runs on round ticks from below the lowest to above the highest', () => {
  const cases = [
    [21.5, 23.4, [21.5, 22, 22.5, 23, 23.5]],
    [20, 30, [20, 25, 30]],
    [-4.5, 3, [-6, -4, -2, 0, 2, 4]],
    // Flat: half a degree either side.
    [21.6, 21.6, [21, 21.5, 22, 22.5]],
    [0, 100, [0, 50, 100]],
    [21.04, 21.31, [21, 21.1, 21.2, 21.3, 21.4]],
    // Flat and huge: a thousandth of the value either side, not half a degree that changes nothing.
    [9e99, 9e99, [8.99e99, 8.995e99, 9e99, 9.005e99, 9.01e99]],
    [-3e20, -3e20, [-3.004e20, -3.002e20, -3e20, -2.998e20, -2.996e20]],
    // Near a double's limit no round step fits: the axis is the values themselves.
    [Number.MAX_VALUE, Number.MAX_VALUE, [Number.MAX_VALUE]],
    [-1.7e308, 1.7e308, [-1.7e308, 1.7e308]],
  ];
  for (const [lo, hi, ticks] of cases) {
    const found = valueTicks(lo, hi);
    assert.deepEqual(found, ticks, `${lo}..${hi}`);
    assert.ok(found[0] <= lo && found.at(-1) >= hi);
  }
  // Every finite flat value gets an axis, quickly.
  for (let e = -300; e <= 308; e += 1) {
    const found = valueTicks(1.5 * 10 ** e, 1.5 * 10 ** e);
    assert.ok(found.length >= 1 && found.length <= 17 && found[0] <= 1.5 * 10 ** e, `1.5e${e}: ${found}`);
  }
  assert.deepEqual([21.5, 22, -4, 9e99, 8.995e99].map(tickText), ['21.5', '22', '-4', '9e+99', '8.995e+99']);
});

test('the time axis ticks on whole local minutes or hours, no more than asked for', () => {
  const from = Date.UTC(2026, 11, 18, 5, 13, 20) / 1000;
  for (const [span, most, interval] of [
    [3600, 12, 300],
    [3600, 4, 900],
    [21600, 6, 3600],
    [86400, 6, 14400],
    [86400, 1, 43200],
  ]) {
    const ticks = timeTicks(from, from + span, most);
    assert.ok(ticks.length <= Math.max(most, 2) && ticks.length >= 1, `${span}/${most}: ${ticks.length}`);
    for (const t of ticks) {
      assert.ok(t >= from && t <= from + span);
      const local = t - new Date(t * 1000).getTimezoneOffset() * 60;
      assert.equal(local % interval, 0, `${span}/${most}`);
    }
    for (let i = 1; i < ticks.length; i += 1) assert.equal(ticks[i] - ticks[i - 1], interval);
  }
});

test('gaps break the history into runs', () => {
  assert.deepEqual(runs([p(1), p(2), null, p(3), null, null, p(4), p(5), p(6)]), [[0, 1], [3, 3], [6, 8]]);
  assert.deepEqual(runs([null, null]), []);
  assert.deepEqual(runs([]), []);
});

test('the request asks for the window and at most 600 points, following from a time', () => {
  assert.equal(readingsPath(3600), '/readings?window=3600&points=600');
  assert.equal(readingsPath(86400, 1766041200), '/readings?window=86400&points=600&since=1766041200');
  assert.equal(readingsPath(21600, 0), '/readings?window=21600&points=600&since=0');
});

// Saves one at a time: the order of the states, the one waiting state that newer ones replace,
// failures that free the slot, and the patience with a save that gets no answer.
import { beforeEach, afterEach, test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { oneSaveAtATime } from '../src/saveQueue.js';

// A sender whose requests settle when the test says so.
function fakeSender() {
  const sent = [];
  const send = (state) =>
    new Promise((resolve, reject) => {
      sent.push({ state, answer: () => resolve('OK'), fail: () => reject(new Error(`failed ${state}`)) });
    });
  return { sent, send, states: () => sent.map((request) => request.state) };
}

// Lets the promise handlers run.
const settle = () => new Promise((resolve) => setImmediate(resolve));

let errors;
beforeEach(() => {
  mock.timers.enable({ apis: ['setTimeout'] });
  errors = [];
  // Node's own warnings go to the console too; only the failures count.
  mock.method(console, 'error', (failure) => failure instanceof Error && errors.push(failure.message));
});
afterEach(() => {
  mock.timers.reset();
  mock.restoreAll();
});

test('one save is out at a time; the newest state made meanwhile goes when it is answered', async () => {
  const sender = fakeSender();
  const save = oneSaveAtATime(sender.send);
  save('A');
  save('B');
  save('C');
  await settle();
  assert.deepEqual(sender.states(), ['A']);
  sender.sent[0].answer();
  await settle();
  assert.deepEqual(sender.states(), ['A', 'C']);
  save('D');
  sender.sent[1].answer();
  await settle();
  assert.deepEqual(sender.states(), ['A', 'C', 'D']);
  sender.sent[2].answer();
  await settle();
  save('E');
  await settle();
  assert.deepEqual(sender.states(), ['A', 'C', 'D', 'E'], 'with nothing out a save goes at once');
  assert.deepEqual(errors, []);
});

test('a failed save frees the slot and goes to the console only', async () => {
  const sender = fakeSender();
  const save = oneSaveAtATime(sender.send);
  save('A');
  save('B');
  sender.sent[0].fail();
  await settle();
  assert.deepEqual(sender.states(), ['A', 'B']);
  assert.deepEqual(errors, ['failed A']);
  // A sender that throws at once counts as a failure too.
  const throwing = oneSaveAtATime(() => {
    throw new Error('thrown');
  });
  throwing('X');
  await settle();
  assert.deepEqual(errors, ['failed A', 'thrown']);
});

test('a save without an answer holds the next one back for 10 s only, and is not given up', async () => {
  const sender = fakeSender();
  const save = oneSaveAtATime(sender.send);
  save('A');
  save('B');
  mock.timers.tick(9999);
  await settle();
  assert.deepEqual(sender.states(), ['A']);
  mock.timers.tick(1);
  await settle();
  assert.deepEqual(sender.states(), ['A', 'B']);
  // The late answer of A doesn't free the slot that B holds, and its failure is still reported.
  save('C');
  sender.sent[0].fail();
  await settle();
  assert.deepEqual(sender.states(), ['A', 'B']);
  assert.deepEqual(errors, ['failed A']);
  sender.sent[1].answer();
  await settle();
  assert.deepEqual(sender.states(), ['A', 'B', 'C']);
  // An answered save's time-out is gone: nothing more happens later.
  sender.sent[2].answer();
  await settle();
  mock.timers.tick(20000);
  save('D');
  save('E');
  await settle();
  assert.deepEqual(sender.states(), ['A', 'B', 'C', 'D']);
});

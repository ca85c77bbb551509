// The status strip against the real program: the identification rule with the device's
// replies steered through the simulator, the presence dot, the uptime, the temperature, and
// what happens when the API stops answering.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  API,
  PAGE,
  eventually,
  openPage,
  pollNow,
  screenshot,
  settingsWith,
  useQuarno,
} from './harness.js';

// The cloud switch on, so that the "Connect" toggle shows the presence.
const env = useQuarno({ settings: settingsWith({ ConEn: true }), browser: true });

const texts = async (page) => ({
  info: await page.locator('.card >> nth=0').locator('span').first().innerText(),
  pinging: (await page.locator('.animate-ping').count()) === 1,
  uptime: await page.locator('.card >> nth=0').locator('div:last-child > span').nth(0).innerText(),
  temperature: await page.locator('.card >> nth=0').locator('div:last-child > span').nth(1).innerText(),
});
const connectToggle = (page) => page.locator('.divider').nth(1).locator('input.toggle');

// The API's temperature answer, once the program's poller has read the device's new one.
async function readingIs(text) {
  await eventually(async () => assert.equal(await (await fetch(`${API}/cmd/~G`)).text(), text));
}

test('the identification shows the first and fifth of five fields; other counts and "Err" keep the text', async () => {
  env.sim.control('answer=~Ione two three four\n');
  const page = await openPage(env.browser, { clock: true });
  await page.goto(PAGE);
  // Four fields: present, the placeholder stays.
  await eventually(async () => assert.equal((await texts(page)).pinging, true));
  assert.equal((await texts(page)).info, '------------');
  assert.equal(await connectToggle(page).isDisabled(), false);
  assert.equal(await connectToggle(page).isChecked(), true);

  const steps = [
    ['~Ione two three four five six', '------------'],
    ['~IQ1 serial rev date v2', 'Q1 v2'],
    ['~Ia b c d e f', 'Q1 v2'],
    // Empty fields count: five fields, the first and the fifth of them empty.
    ['~I a b c ', ' '],
    ['~IQ1 serial rev date v3', 'Q1 v3'],
  ];
  for (const [reply, info] of steps) {
    env.sim.control(`answer=${reply}\n`);
    await pollNow(page, '/cmd/~I', 8500);
    const now = await texts(page);
    assert.equal(now.info.replace(/\u00a0/g, ' ').trim() || ' ', info.trim() || ' ', reply);
    assert.equal(now.pinging, true, reply);
  }

  // A reply without the identification's prefix: the API answers "Err", and nothing changes.
  env.sim.control('answer=~Xsomething else\n');
  await pollNow(page, '/cmd/~I', 8500);
  assert.equal(page.apiRequests.filter((r) => r.path === '/cmd/~I').at(-1).status, 200);
  assert.deepEqual([(await texts(page)).info, (await texts(page)).pinging], ['Q1 v3', true]);
  assert.equal(await connectToggle(page).isChecked(), true);
  await page.context().close();
});

test('the temperature shows as the API reads it, with "°C"; without a reading "--.--"', async () => {
  env.sim.clearControl();
  const page = await openPage(env.browser, { clock: true });
  await page.goto(PAGE);
  for (const [answer, api, shown] of [
    ['~G23.0', '23.0', '23°C'],
    ['~G-4.5', '-4.5', '-4.5°C'],
  ]) {
    env.sim.control(`answer=${answer}\n`);
    await readingIs(api);
    await pollNow(page, '/cmd/~G', 5500);
    assert.equal((await texts(page)).temperature, shown, answer);
  }
  // No valid reading: the API answers 400.
  env.sim.control('answer=~Xnothing\n');
  await eventually(async () => assert.equal((await fetch(`${API}/cmd/~G`)).status, 400));
  await pollNow(page, '/cmd/~G', 5500);
  assert.equal((await texts(page)).temperature, '--.--°C');
  await page.context().close();
});

test('the uptime shows as days, hours, minutes and seconds', async () => {
  env.sim.clearControl();
  const page = await openPage(env.browser, { clock: true });
  await page.goto(PAGE);
  await eventually(async () => assert.match((await texts(page)).uptime, /^0d 00h 0\dm \d\ds$/));
  // A long run, as the API would answer it after ten days.
  await page.route('**/uptime', (route) => route.fulfill({ status: 200, contentType: 'text/plain', body: '864000' }));
  await pollNow(page, '/uptime', 1000);
  assert.equal((await texts(page)).uptime, '10d 00h 00m 00s');
  await page.context().close();
});

test('when the API stops answering, the placeholders come back and the toggle turns off and disabled', async () => {
  env.sim.control('answer=~G23.0\n');
  await readingIs('23.0');
  env.sim.clearControl();
  for (const colorScheme of ['light', 'dark']) {
    const page = await openPage(env.browser, { colorScheme });
    await page.goto(PAGE);
    await eventually(async () => assert.equal((await texts(page)).info, 'QUARNO-1 v1.0.3'));
    await eventually(async () => assert.notEqual((await texts(page)).uptime, ''));
    await page.locator('.hero').waitFor();
    await screenshot(page, `present-${colorScheme}`);
    await page.context().close();
  }

  const page = await openPage(env.browser, { clock: true });
  await page.goto(PAGE);
  await eventually(async () => assert.equal((await texts(page)).info, 'QUARNO-1 v1.0.3'));
  await eventually(async () => assert.match((await texts(page)).temperature, /^-?\d+(\.\d)?°C$/));
  await eventually(async () => assert.notEqual((await texts(page)).uptime, ''));
  assert.equal(await connectToggle(page).isChecked(), true);

  await env.quarno.stop();
  const uptime = (await texts(page)).uptime;
  await pollNow(page, '/cmd/~I', 8500);
  const now = await texts(page);
  assert.equal(now.info, '------------');
  assert.equal(now.pinging, false);
  assert.equal(now.temperature, '--.--°C');
  assert.equal(now.uptime, uptime, 'the uptime keeps its last text');
  assert.equal(await connectToggle(page).isChecked(), false);
  assert.equal(await connectToggle(page).isDisabled(), true);
  // The cloud switch is still on in the page's settings: the login form stays.
  assert.equal(await page.locator('.hero').count(), 1);
  await screenshot(page, 'api-stopped-light');
  await page.context().close();
});

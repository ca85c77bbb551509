// The dashboard's states that the layout, accessibility and desktop tests visit, each reached
// through the real program: the settings posted to its API before the page opens, the device
// simulator and the cloud peer steered. A state's `prepare` sets the scene for the next page
// that opens; its `reach` waits on an open page until the state shows.
import assert from 'node:assert/strict';
import { API, eventually, saves, sent, settingsWith } from './harness.js';

export const accountId = 'a1b2c3d4-0e0f-4a4b-8c8d-0123456789ab';

// The linked account as the alert form shows it: a device name and an alert value and period
// (the alert itself off), so that every field holds a text.
const linkedSettings = {
  ConEn: true,
  ConUID: accountId,
  ConAlias: 'Greenhouse north',
  ConAlertVal: 30,
  ConAlertTimeout: 15,
};

async function store(fields) {
  const reply = await fetch(`${API}/settings`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(settingsWith(fields)),
  });
  assert.equal(reply.status, 200, 'the settings were stored');
}

const presenceDot = (page) => page.locator('.animate-ping');
const deviceShown = (page) =>
  eventually(async () => {
    assert.equal(await presenceDot(page).count(), 1, 'the device shows as present');
    assert.match(await page.locator('.card').first().innerText(), /QUARNO-1 v1\.0\.3/);
  });
const settingsLoaded = (page) => eventually(() => assert.ok(saves(page).length >= 1, 'the settings loaded'));
const balanceShows = (page, text) =>
  eventually(async () => assert.equal(await page.locator('.card svg + span').innerText(), text));

// name: also the screenshots' name; what: for the test names.
export const states = [
  {
    name: 'no-device',
    what: 'no device',
    async prepare({ sim }) {
      sim.control('silent\n');
      await store({});
    },
    async reach(page) {
      await settingsLoaded(page);
      // The identification request went through the device link and found nothing.
      await eventually(() => assert.ok(sent(page, 'GET', '/cmd/~I').some((r) => r.status === 200)));
      assert.equal(await presenceDot(page).count(), 0);
      assert.equal(await page.locator('.divider').nth(1).locator('input.toggle').isDisabled(), true);
    },
  },
  {
    name: 'device',
    what: 'the device present',
    async prepare({ sim }) {
      sim.clearControl();
      await store({});
    },
    async reach(page) {
      await settingsLoaded(page);
      await deviceShown(page);
    },
  },
  {
    name: 'login',
    what: 'the login form',
    async prepare({ sim }) {
      sim.clearControl();
      await store({ ConEn: true });
    },
    async reach(page) {
      await settingsLoaded(page);
      await deviceShown(page);
      await page.locator('.hero').waitFor();
    },
  },
  {
    name: 'linked',
    what: 'an account linked, with the alert form',
    async prepare({ sim, peer }) {
      sim.clearControl();
      await peer.answer(200, { balance: 12.5 });
      await store(linkedSettings);
    },
    async reach(page) {
      await settingsLoaded(page);
      await deviceShown(page);
      await balanceShows(page, '12.5');
    },
  },
  {
    name: 'alert',
    what: 'the alert box shown',
    async prepare({ sim, peer }) {
      sim.clearControl();
      await peer.answer(402, { error: 'balance' });
      await store(linkedSettings);
    },
    // Switching the alert on with a balance of 0: the browser's alert box shows (and is
    // dismissed); the page stays as it was, the switch off.
    async reach(page) {
      await settingsLoaded(page);
      await deviceShown(page);
      await balanceShows(page, '0');
      await page.locator('input.toggle-accent').click();
      await eventually(() => assert.equal(page.alerts.length, 1, 'the alert box showed'));
      assert.equal(await page.locator('input.toggle-accent').isChecked(), false);
      await page.mouse.move(0, 0);
    },
  },
];

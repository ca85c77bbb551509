// What the browser tests run against: the real program in web mode on port 8000, the device
// simulator on a pseudo-terminal, the HTTPS cloud peer with its throwaway authority, and a
// headless Chromium driven by playwright-core. Paths come from the environment that CTest sets
// (tests/browser.cmake).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} isn't set: run the browser tests through ctest`);
  return value;
}

const QUARNO_BIN = () => required('QUARNO_BIN');
const QUARNO_SIM = () => required('QUARNO_SIM');
const CLOUD_PEER = () => required('QUARNO_CLOUD_PEER');
const WEB_BUILD = () => required('QUARNO_WEB_BUILD');
const SCREENSHOTS = () => required('QUARNO_SCREENSHOTS');
export const CHROMIUM = '/usr/bin/chromium';

export const PAGE = 'http://127.0.0.1:8000/';
export const API = 'http://127.0.0.1:8000';

// Checks `assertion` (which throws while it doesn't hold) every 50 ms until it holds or
// `limit` ms pass; then throws its last failure. The limits are generous: the machine is busy.
export async function eventually(assertion, limit = 15000) {
  const deadline = Date.now() + limit;
  for (;;) {
    try {
      return await assertion();
    } catch (failure) {
      if (Date.now() >= deadline) throw failure;
    }
    await sleep(50);
  }
}

// Whether a child process hasn't ended yet (by an exit or by a signal).
const running = (child) => child.exitCode === null && child.signalCode === null;

// Ends a child's run by closing its standard input, as the simulator and the peer expect.
async function endByStdin(child) {
  const ended = running(child) ? once(child, 'exit') : null;
  child.stdin.end();
  await ended;
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Lines of a child's standard output, one at a time.
function lineReader(stream) {
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: stream }).on('line', (line) => {
    if (waiters.length) waiters.shift()(line);
    else lines.push(line);
  });
  return () =>
    lines.length
      ? Promise.resolve(lines.shift())
      : new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error('no line from the child within 20 s')), 20000);
          waiters.push((line) => {
            clearTimeout(timer);
            resolve(line);
          });
        });
}

// The device simulator, steered by its control file (see tools/quarno-sim.cpp): each line an
// option such as "answer=~G23.0" or "silent"; no file means its normal answers.
export class Simulator {
  static async start() {
    const sim = new Simulator();
    sim.dir = tempDir('quarno-browser-sim-');
    sim.process = spawn(QUARNO_SIM(), ['--control', path.join(sim.dir, 'control')], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    sim.port = await lineReader(sim.process.stdout)();
    return sim;
  }

  control(options) {
    fs.writeFileSync(path.join(this.dir, 'control.new'), options);
    fs.renameSync(path.join(this.dir, 'control.new'), path.join(this.dir, 'control'));
  }

  clearControl() {
    fs.rmSync(path.join(this.dir, 'control'), { force: true });
  }

  async stop() {
    await endByStdin(this.process);
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// The HTTPS cloud peer (tests/cloud_peer_tool.cpp): one reply for every request until told
// otherwise, and the list of the requests it received.
export class CloudPeer {
  static async start() {
    const peer = new CloudPeer();
    peer.process = spawn(CLOUD_PEER(), [], { stdio: ['pipe', 'pipe', 'inherit'] });
    peer.nextLine = lineReader(peer.process.stdout);
    peer.base = (await peer.nextLine()).replace(/^base /, '');
    peer.ca = (await peer.nextLine()).replace(/^ca /, '');
    return peer;
  }

  async command(line) {
    this.process.stdin.write(`${line}\n`);
    const reply = await this.nextLine();
    if (reply !== 'ok') throw new Error(`cloud peer: ${reply}`);
  }

  // Later requests get this status and body (sent as JSON).
  answer(status, body) {
    return this.command(`answer ${status} ${typeof body === 'string' ? body : JSON.stringify(body)}`);
  }

  // Later requests get their reply `ms` milliseconds after the request came (0: at once).
  delay(ms) {
    return this.command(`delay ${ms}`);
  }

  clear() {
    return this.command('clear');
  }

  // The requests received so far as { method, target, id } (id null without the header).
  async requests() {
    this.process.stdin.write('requests\n');
    const found = [];
    for (let line = await this.nextLine(); line !== 'end'; line = await this.nextLine()) {
      const [, method, target, id] = line.match(/^(\S+) (\S+) id=(.*)$/);
      found.push({ method, target, id: id === '-' ? null : id });
    }
    return found;
  }

  async stop() {
    await endByStdin(this.process);
  }
}

async function portAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port }, () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

// libfaketime, which moves the program's wall clock (CLOCK_REALTIME alone) by the offset in a
// file that it reads at every look at the clock.
const FAKETIME = '/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1';

// `quarno <device> -w` in a directory of its own, with the cloud peer as its cloud service.
// `settings`, when given, is written to settings.json before the start. With `wallClock` (an
// offset in seconds) the program's wall clock runs that far from the real one, and
// setWallClock() sets it anew while it runs; its monotonic clock is left alone.
export class Quarno {
  static async start({ sim, peer, settings, wallClock } = {}) {
    const quarno = new Quarno();
    quarno.dir = tempDir('quarno-browser-');
    if (settings) fs.writeFileSync(path.join(quarno.dir, 'settings.json'), JSON.stringify(settings));
    const env = { ...process.env };
    if (wallClock !== undefined) {
      if (!fs.existsSync(FAKETIME)) throw new Error(`${FAKETIME} is missing (Debian's package faketime; scripts/test installs it)`);
      quarno.clockFile = path.join(quarno.dir, 'wall-clock');
      quarno.setWallClock(wallClock);
      Object.assign(env, {
        LD_PRELOAD: FAKETIME,
        FAKETIME_TIMESTAMP_FILE: quarno.clockFile,
        FAKETIME_NO_CACHE: '1',
        FAKETIME_DONT_FAKE_MONOTONIC: '1',
      });
    }
    if (peer) {
      env.QUARNO_CLOUD_URL = peer.base;
      env.CURL_CA_BUNDLE = peer.ca;
    } else {
      env.QUARNO_CLOUD_URL = 'https://127.0.0.1:9'; // refused at once
    }
    const stderr = fs.openSync(path.join(quarno.dir, 'stderr.txt'), 'w');
    // setpriv makes the program die with this test, so that a test killed half-way doesn't leave
    // it holding port 8000.
    quarno.process = spawn('setpriv', ['--pdeathsig', 'KILL', '--', QUARNO_BIN(), sim.port, '-w'], {
      cwd: quarno.dir,
      env,
      stdio: ['ignore', 'ignore', stderr],
    });
    fs.closeSync(stderr);
    await eventually(async () => {
      if (!running(quarno.process)) throw new Error(`quarno ended: ${quarno.stderr()}`);
      if (!(await portAnswers(8000))) throw new Error('nothing listens on port 8000');
    }, 20000);
    return quarno;
  }

  stderr() {
    return fs.readFileSync(path.join(this.dir, 'stderr.txt'), 'utf8');
  }

  // Sets the program's wall clock `offset` seconds from the real one (started with wallClock).
  setWallClock(offset) {
    const text = `${offset < 0 ? '-' : '+'}${Math.abs(Math.round(offset))}\n`;
    fs.writeFileSync(`${this.clockFile}.new`, text);
    fs.renameSync(`${this.clockFile}.new`, this.clockFile);
  }

  // settings.json as the program last wrote it.
  settings() {
    return JSON.parse(this.settingsText());
  }

  // The same as its text, byte for byte.
  settingsText() {
    return fs.readFileSync(path.join(this.dir, 'settings.json'), 'utf8');
  }

  async stop() {
    if (running(this.process)) {
      const ended = once(this.process, 'exit');
      this.process.kill('SIGKILL');
      await ended;
    }
    await eventually(async () => {
      if (await portAnswers(8000)) throw new Error('port 8000 still answers');
    });
  }

  async remove() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A whole settings record (settings.json) with the given fields changed.
export function settingsWith(fields = {}) {
  return {
    ConEn: false,
    ConUID: '',
    ConDev: '3f2b8c1e-5a6d-4e7f-9a0b-1c2d3e4f5a6b',
    ConAlias: '',
    ConAlert: false,
    ConAlertVal: 0,
    ConAlertSens: 0,
    ConAlertTimeout: 0,
    ...fields,
  };
}

// Lets the page's pollers with the given path run once more now (the page's clock jumps ahead
// by `period` ms), and waits until that request has its answer or has failed.
export async function pollNow(page, apiPath, period) {
  const before = page.apiRequests.filter((request) => request.path === apiPath).length;
  await page.clock.fastForward(period);
  await eventually(() => {
    const requests = page.apiRequests.filter((request) => request.path === apiPath);
    if (requests.length <= before || requests.at(-1).status === undefined) throw new Error(`no answer to ${apiPath} yet`);
  });
  // The answer's handler and the drawing that follows it.
  await page.waitForTimeout(200);
}

// The built page (web/build, or another built page's directory) from a plain file server on a
// free port of 127.0.0.1, so that the page's requests to port 8000 go nowhere while nothing
// listens there (and to the program where it does).
export async function servePageAlone(root = WEB_BUILD()) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };
  const server = http.createServer((request, response) => {
    const name = request.url === '/' ? 'index.html' : decodeURIComponent(request.url.split('?')[0]).slice(1);
    const file = path.join(root, path.normalize(name));
    if (!file.startsWith(root) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
    response.end(fs.readFileSync(file));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

// Debian's Chromium, headless, with a fresh profile (playwright-core makes one per launch) and
// without the background traffic that a closed network would answer with refusals.
// `acceptLanguage` sets the browser's preferred languages, as a user's settings would.
export async function launchBrowser({ acceptLanguage } = {}) {
  const args = [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  if (acceptLanguage) args.push(`--accept-lang=${acceptLanguage}`);
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args });
}

// Registers node:test hooks in the suite where it is called (the file, or a describe block): a
// browser (launchBrowser's options) launched before its tests and closed after them, in
// `.browser`.
export function useBrowser(options = {}) {
  const session = { browser: undefined };
  before(async () => {
    session.browser = await launchBrowser(options);
  });
  after(async () => {
    await session.browser?.close();
  });
  return session;
}

// Registers node:test hooks in the suite where it is called (the file, or a describe block)
// that start, before its tests, the device simulator (`.sim`), the cloud peer where `peer` is
// set (`.peer`; otherwise the program's cloud service is a refused port), the program with
// `settings` in its settings.json (`.quarno`) unless `start` is false, and a browser
// (`.browser`) where `browser` is set (true, or launchBrowser's options); and that end them all
// after the tests, whatever started. `startQuarno(settings)` ends the program where it runs and
// starts it anew, with those settings in a directory of its own (and its wall clock
// moved, with the option wallClock of Quarno.start). Node 20 runs a file's top-level
// before hooks side by side, not one after the other: a hook of the file's own can't count on
// these having run (what needs them goes into the tests or their helpers).
export function useQuarno({ peer = false, settings, start = true, browser } = {}) {
  const env = {
    sim: undefined,
    peer: undefined,
    quarno: undefined,
    browser: undefined,
    async startQuarno(fileSettings, { wallClock } = {}) {
      const previous = env.quarno;
      env.quarno = undefined;
      await previous?.remove();
      env.quarno = await Quarno.start({ sim: env.sim, peer: env.peer, settings: fileSettings, wallClock });
      return env.quarno;
    },
  };
  before(async () => {
    if (browser) env.browser = await launchBrowser(browser === true ? {} : browser);
    env.sim = await Simulator.start();
    if (peer) env.peer = await CloudPeer.start();
    if (start) await env.startQuarno(settings);
  });
  after(async () => {
    await env.browser?.close();
    await env.quarno?.remove();
    await env.peer?.stop();
    await env.sim?.stop();
  });
  return env;
}

// A page in a fresh context that records the page's requests to the API (method, path, body,
// headers) with their answers' statuses, and its alert boxes (accepted at once).
export async function openPage(
  browser,
  { colorScheme = 'light', clock = false, viewport = { width: 1280, height: 720 } } = {},
) {
  const context = await browser.newContext({ colorScheme, viewport });
  const page = await context.newPage();
  page.apiRequests = [];
  page.alerts = [];
  page.consoleErrors = [];
  page.on('request', (request) => {
    if (!request.url().startsWith(API) || !['xhr', 'fetch'].includes(request.resourceType())) return;
    const entry = {
      method: request.method(),
      path: decodeURIComponent(new URL(request.url()).pathname),
      body: request.postData(),
      headers: request.headers(),
      status: undefined,
    };
    page.apiRequests.push(entry);
    // The headers as sent, not only those the browser announces up front.
    request.allHeaders().then(
      (headers) => {
        entry.headers = headers;
      },
      () => {}, // the page went before the answer came: the announced headers stay
    );
    request.response().then(
      (response) => {
        entry.status = response ? response.status() : 'failed';
      },
      () => {
        entry.status = 'failed';
      },
    );
  });
  page.on('requestfailed', (request) => {
    const entry = page.apiRequests.findLast((e) => request.url().endsWith(e.path));
    if (entry) entry.status = 'failed';
  });
  page.on('dialog', (dialog) => {
    page.alerts.push(dialog.message());
    dialog.accept();
  });
  page.on('console', (message) => {
    if (message.type() === 'error') page.consoleErrors.push(message.text());
  });
  // A clock that the tests can move on, so that a poller's next request needn't be waited for.
  if (clock) await page.clock.install();
  return page;
}

// The requests to the API sent so far with this method and path.
export const sent = (page, method, apiPath) =>
  page.apiRequests.filter((request) => request.method === method && request.path === apiPath);

// The settings bodies the page has posted so far, parsed.
export const saves = (page) => sent(page, 'POST', '/settings').map((request) => JSON.parse(request.body));

// A screenshot of the whole page under the build directory, for a person to look at. `name`
// may hold a subdirectory ("desktop/login"); `options` go to playwright's screenshot.
export async function screenshot(page, name, options = {}) {
  const file = path.join(SCREENSHOTS(), `${name}.png`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  return page.screenshot({ ...options, path: file });
}

// Where a test writes files for a person to look at (the screenshots' directory).
export const screenshotsDir = () => SCREENSHOTS();

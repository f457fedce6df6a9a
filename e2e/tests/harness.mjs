// Test harness: a temporary HOME with the five user folders, fake outside services on
// 127.0.0.1, the test build of the program (halvorn-corvada-test, the only one with test hooks)
// started with --serve --test-hooks, and Debian's Chromium driven by playwright-core. Under the
// test runner one Chromium serves all the tests of a file (one per set of command-line
// switches), each test in a fresh browser context of its own (its own storage, cache,
// permissions and routes); elsewhere (benchmarks) every browser is a Chromium of its own, in a
// fresh user-data folder. Nothing is ever sent beyond 127.0.0.1.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '..', '..');
export const ARTIFACTS = path.join(REPO, 'e2e', 'artifacts');
const BUILD_DIR = process.env.HC_BUILD_DIR || 'build';
export const PROGRAM = path.resolve(REPO, BUILD_DIR, 'halvorn-corvada-test');
export const USER_FOLDERS = ['Desktop', 'Documents', 'Downloads', 'Pictures', 'Videos'];
// The limit of every wait on the page (a selector, a function, a navigation) that names none:
// generous, as the machine may be loaded by other work or by the other test files running at
// the same time. A wait ends as soon as its condition holds, so a quiet machine pays nothing.
export const WAIT_MS = 120000;
// The limit of a wait for the end of a clip's analysis, which the load stretches the most.
export const ANALYSIS_MS = 600000;

/** A fake HTTP service on 127.0.0.1; `handler(req, res, body)` answers. */
export async function fakeService(handler) {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      server.requests.push({ method: req.method, url: req.url, headers: req.headers });
      handler(req, res, Buffer.concat(chunks));
    });
  });
  server.requests = [];
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, requests: server.requests, close: () => new Promise((r) => server.close(() => r())) };
}

// Low ports that no server picked by the system (port 0) can get, nor on the browsers' and
// fetch's list of refused ports.
const NEVER_PICKED_PORTS = [2, 3, 4, 5, 6, 8];

/** True when a connection to that port of 127.0.0.1 is refused (nothing listens there). */
function refused(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.once('connect', () => { c.destroy(); resolve(false); });
    c.once('error', (e) => resolve(e.code === 'ECONNREFUSED'));
  });
}

/**
 * A port on 127.0.0.1 where nothing listens, and where nothing will while the tests run: one
 * of the low ports above, where nothing listens now. A port that was free a moment ago would
 * not do, as tests run side by side: the next server to start anywhere on the machine may be
 * given it, and the "unreachable" service would then answer.
 */
export async function closedPortOrigin() {
  for (const port of NEVER_PICKED_PORTS) {
    if (await refused(port)) return `http://127.0.0.1:${port}`;
  }
  const s = http.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const port = s.address().port;
  await new Promise((r) => s.close(() => r()));
  return `http://127.0.0.1:${port}`;
}

/** The version document service: answers `doc` (an object) or a status code. */
export function versionService(doc, status = 200) {
  return fakeService((req, res) => {
    if (req.url === '/telechargements/version.json') {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(doc));
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('absent');
    }
  });
}

function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'hc-e2e-home-'));
  for (const f of USER_FOLDERS) fs.mkdirSync(path.join(home, f));
  return home;
}

/**
 * Starts the program. `fixtures` maps paths relative to HOME to file contents (Buffer or text).
 * `services.web` is the maker's web service origin; unset origins point at a closed port.
 */
export async function startApp({ fixtures = {}, services = {} } = {}) {
  const home = makeHome();
  for (const [rel, data] of Object.entries(fixtures)) {
    const p = path.join(home, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, data);
  }
  const nowhere = await closedPortOrigin();
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    TZ: 'Europe/Paris',
    LANG: 'C.UTF-8',
    LC_ALL: 'C.UTF-8',
    HC_WEB_SERVICE_ORIGIN: services.web || nowhere,
    HC_CELESTRAK_URL: services.celestrak || nowhere,
    HC_OPENSKY_URL: services.opensky || nowhere,
    HC_LOCATOR_URL: services.locator || nowhere,
    http_proxy: '', https_proxy: '', HTTP_PROXY: '', HTTPS_PROXY: '', no_proxy: '127.0.0.1', NO_PROXY: '127.0.0.1',
  };
  const child = spawn(PROGRAM, ['--serve', '--test-hooks'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const address = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error('program did not print its address; stderr: ' + stderr));
    }, WAIT_MS);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/Halvorn Corvada: (http:\/\/127\.0\.0\.1:\d+\/\?token=[A-Za-z0-9_-]+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`program exited with ${code}; stderr: ${stderr}`));
    });
  });
  const url = new URL(address);
  const token = url.searchParams.get('token');
  const origin = url.origin;
  const hook = async (route, body, method = 'POST') => {
    const res = await fetch(`${origin}${route}?token=${encodeURIComponent(token)}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: method === 'POST' ? JSON.stringify(body) : undefined,
    });
    if (!res.ok) throw new Error(`${route}: ${res.status} ${await res.text()}`);
    return res.headers.get('content-type')?.includes('json') ? res.json() : res.text();
  };
  return {
    home, address, origin, token,
    pictures: path.join(home, 'Pictures'),
    /** Queues the next answer of the open dialog: a path, a list of paths, or null. */
    queueOpen: (answer) => hook('/test/dialog/open', answer),
    /** Queues the next answer of the save dialog: a path or null. */
    queueSave: (answer) => hook('/test/dialog/save', answer),
    tray: (id) => hook('/test/tray/' + id, {}),
    shellLog: () => hook('/test/shell-log', null, 'GET'),
    stop: async () => {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'];

// Starting and closing Chromium costs more CPU than most tests' own work, so a test file's
// tests share one (a node process of the test runner runs one file, its tests one at a time).
// Stopped after the file's last test; one that died on the way is started again.
const UNDER_TEST_RUNNER = Boolean(process.env.NODE_TEST_CONTEXT);
const sharedBrowsers = new Map();
if (UNDER_TEST_RUNNER) {
  after(async () => {
    const all = [...sharedBrowsers.values()];
    sharedBrowsers.clear();
    await Promise.all(all.map(async (b) => (await b.catch(() => null))?.close().catch(() => {})));
  });
}

function sharedBrowser(args) {
  const key = JSON.stringify(args);
  let b = sharedBrowsers.get(key);
  const launch = () => {
    const p = chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args, timeout: WAIT_MS });
    sharedBrowsers.set(key, p);
    p.catch(() => { if (sharedBrowsers.get(key) === p) sharedBrowsers.delete(key); });
    return p;
  };
  if (!b) return launch();
  return b.then((browser) => (browser.isConnected() ? browser : launch()));
}

/** A browser context: under the test runner a fresh one in the file's shared Chromium, else
 *  a Chromium of its own in a fresh user-data folder; every request beyond 127.0.0.1 is aborted; `storage`
 *  (key → value) is put into local storage before the page first runs. `pageDialogs` makes the
 *  shell report no native dialogs, as a browser over the loopback bridge sees it, so that the
 *  page's own chooser answers. `delays` (command → ms) holds those commands' requests back
 *  before they reach the program. `viewport` overrides 1280×800. `args` are added to Chromium's
 *  command line (a fake camera, for example); `clock` installs the page clock at that time.
 *  `intercept: false` leaves requests alone (request bodies then skip the driver's route, as
 *  a benchmark wants) and blocks other hosts through Chromium's resolver instead. */
export async function openBrowser({ storage, pageDialogs = false, delays = {}, viewport, args = [], clock, intercept = true } = {}) {
  // Without interception (benchmarks: every request through the driver costs time, a frame body
  // crosses it as Base64) the resolver alone keeps the browser on 127.0.0.1.
  const resolver = intercept ? [] : ['--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'];
  const contextOptions = {
    viewport: viewport || { width: 1280, height: 800 },
    locale: 'fr-FR',
    timezoneId: 'Europe/Paris',
    acceptDownloads: true,
  };
  let userData = null;
  let context;
  if (UNDER_TEST_RUNNER) {
    const browser = await sharedBrowser([...CHROMIUM_ARGS, ...resolver, ...args]);
    context = await browser.newContext(contextOptions);
  } else {
    userData = fs.mkdtempSync(path.join(os.tmpdir(), 'hc-e2e-chromium-'));
    context = await chromium.launchPersistentContext(userData, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: [...CHROMIUM_ARGS, ...resolver, ...args],
      ...contextOptions,
      timeout: WAIT_MS,
    });
  }
  context.setDefaultTimeout(WAIT_MS);
  context.setDefaultNavigationTimeout(WAIT_MS);
  if (intercept) {
    await context.route('**/*', (route) => {
      const u = new URL(route.request().url());
      if (u.protocol === 'data:' || u.protocol === 'blob:' || u.hostname === '127.0.0.1') return route.continue();
      return route.abort();
    });
  }
  if (pageDialogs) {
    await context.route('**/shell/info', async (route) => {
      const res = await route.fetch();
      const info = await res.json();
      await route.fulfill({ response: res, json: { ...info, dialogs: false } });
    });
  }
  for (const [command, ms] of Object.entries(delays)) {
    await context.route(`**/ipc/${command}`, async (route) => {
      await new Promise((r) => setTimeout(r, ms));
      await route.continue();
    });
  }
  // A fake clock from the first page on (page.clock then moves it).
  if (clock !== undefined) await context.clock.install({ time: clock });
  const page = context.pages()[0] || (await context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const dialogs = [];
  // window.alert/confirm/prompt: recorded; confirm answered by `confirmAnswer` (accepted by
  // default), prompt answered by `promptAnswer`.
  page.promptAnswer = null;
  page.confirmAnswer = true;
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    if (d.type() === 'prompt') {
      if (page.promptAnswer === null) await d.dismiss();
      else await d.accept(page.promptAnswer);
    } else if (d.type() === 'confirm' && !page.confirmAnswer) {
      await d.dismiss();
    } else {
      await d.accept();
    }
  });
  if (storage) {
    // Seeded once per browser: a reload keeps what the page itself stored since.
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem('__hc_seeded')) return;
      sessionStorage.setItem('__hc_seeded', '1');
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  return {
    context, page, errors, dialogs,
    /** Loads the page and waits for the boot's journal lines. */
    async load(app) {
      await page.goto(app.address);
      await page.waitForFunction(() => document.querySelectorAll('#event-log .log-entry').length >= 2);
    },
    close: async () => {
      await context.close();
      if (userData) fs.rmSync(userData, { recursive: true, force: true });
    },
  };
}

/** The journal texts, newest first, without their time. */
export function journal(page) {
  return page.$$eval('#event-log .log-entry', (els) => els.map((e) => {
    const t = e.querySelector('.log-time');
    return { text: e.textContent.slice(t ? t.textContent.length : 0).trim(), cls: e.className };
  }));
}

/** Waits until `condition()` (which may be async) holds, looking every 50 ms, `timeout` ms at
 *  most; then says whether it held. The assertion that follows says what was expected. */
export async function until(condition, timeout = WAIT_MS) {
  const t0 = Date.now();
  for (;;) {
    if (await condition()) return true;
    if (Date.now() - t0 > timeout) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Waits for the first journal line (newest first) that `predicate` accepts. */
export async function waitJournal(page, predicate, timeout = 300000) {
  const t0 = Date.now();
  for (;;) {
    const j = await journal(page);
    const hit = j.find(predicate);
    if (hit) return hit;
    if (Date.now() - t0 > timeout) throw new Error('journal line not found: ' + JSON.stringify(j.slice(0, 6)));
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return page.screenshot({ path: path.join(ARTIFACTS, name) });
}

/** Starts the program and the browser for one test, and tears both down after it. */
export async function session(t, opts = {}) {
  const app = await startApp(opts);
  // The program is stopped even when the browser does not start: a program left running
  // would keep the test file's process alive after its last test.
  let browser = null;
  t.after(async () => {
    if (browser) await browser.close();
    await app.stop();
  });
  browser = await openBrowser(opts);
  return { app, ...browser };
}

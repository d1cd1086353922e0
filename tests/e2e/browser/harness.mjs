// Shared by the browser tests: the built server on a loopback port with its own data folder,
// a headless chromium with a fresh profile, and a guard that fails a test on any console
// error, uncaught exception or refused resource it did not ask for.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { chromium } from 'playwright-core';

export const PASSWORD = 'Lange-Wiese-2026';
const BIN = process.env.PELKAR_BIN;
const SHOTS = process.env.PELKAR_SHOTS || path.join(os.tmpdir(), 'pelkar-shots');

// The authenticator code for now, or `ahead` seconds from now.
export function totp(secret, ahead = 0) {
  return execFileSync('oathtool', ['--totp', '-b', '-N', 'now + ' + ahead + ' seconds', secret], { encoding: 'utf8' }).trim();
}

// One server per test file: started with SIGINT-able child, address read from its log line.
// `args` are further flags for the server ("--demo").
export async function startServer(args = []) {
  assert.ok(BIN, 'PELKAR_BIN fehlt');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelkar-browser-'));
  const env = Object.assign({}, process.env, {
    PELKAR_MACHINE_KEY_FILE: path.join(dir, 'machine-key'),
    PELKAR_USER_KEY_FILE: path.join(dir, 'user-key'),
  });
  const proc = spawn(BIN, ['server', '--listen', '127.0.0.1:0', '--data', path.join(dir, 'daten'), ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  const addr = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('Server startet nicht:\n' + log)), 60000);
    const read = (chunk) => {
      log += chunk;
      const m = / läuft auf (127\.0\.0\.1:\d+) /.exec(log);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    };
    proc.stdout.on('data', read);
    proc.stderr.on('data', read);
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error('Server beendet (' + code + '):\n' + log)); });
  });
  const url = 'http://' + addr;
  const srv = {
    addr, url, dir,
    log: () => log,
    async call(method, p, body, sid) {
      const headers = { 'X-Requested-With': 'Pelkar' };
      if (sid) headers.Cookie = 'sid=' + sid;
      if (body !== undefined) headers['Content-Type'] = 'application/json';
      const res = await fetch(url + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
      const text = await res.text();
      const cookie = /(?:^|,\s*)sid=([^;]+)/.exec(res.headers.get('set-cookie') || '');
      let json = null;
      try { json = text ? JSON.parse(text) : null; } catch (e) { json = null; }
      return { status: res.status, json, text, sid: cookie ? cookie[1] : '' };
    },
    async ok(method, p, body, sid) {
      const r = await srv.call(method, p, body, sid);
      assert.ok(r.status >= 200 && r.status < 300, method + ' ' + p + ': ' + r.status + ' ' + r.text);
      return r.json;
    },
    async login(user, password = PASSWORD) {
      const r = await srv.call('POST', '/api/login', { user, password });
      assert.equal(r.status, 200, r.text);
      return r.sid;
    },
    async setup(body) {
      const r = await srv.call('POST', '/api/setup', Object.assign({ company: 'Muster GmbH', name: 'Anna Admin', userName: 'anna', email: 'anna@beispiel.de', password: PASSWORD }, body || {}));
      assert.equal(r.status, 200, r.text);
      return r.sid;
    },
    async create(sid, cls, props, extra) {
      return srv.ok('POST', '/api/objects', Object.assign({ class: cls, props }, extra || {}), sid);
    },
    // The answer `r` of a route that hands long work to a job (202 {"job": id}): the job's
    // own answer once it is done, polled as the console polls it; any other answer as it is.
    async finished(r, sid) {
      if (r.status !== 202) return r;
      const job = r.json.job;
      return until(async () => { const j = await srv.call('GET', '/api/jobs/' + job, undefined, sid); return j.status !== 202 && j; }, 'Auftrag ' + job);
    },
    async stop() {
      if (proc.exitCode !== null) return;
      const done = new Promise((resolve) => proc.on('exit', resolve));
      proc.kill('SIGINT');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 30000);
      await done;
      clearTimeout(timer);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  return srv;
}

// The remote-control gateway on a loopback port with a data folder and a secret of its own;
// `peer()` starts the device side of its sessions (gw_peer.py) against it.
export async function startGateway() {
  assert.ok(BIN, 'PELKAR_BIN fehlt');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelkar-gateway-'));
  const secret = 'browser-' + crypto.randomBytes(24).toString('hex');
  const env = Object.assign({}, process.env, {
    PELKAR_MACHINE_KEY_FILE: path.join(dir, 'machine-key'),
    PELKAR_USER_KEY_FILE: path.join(dir, 'user-key'),
    RC_GW_SECRET: secret,
  });
  for (const k of Object.keys(env)) if (k.startsWith('RC_GW_') && k !== 'RC_GW_SECRET') delete env[k];
  const proc = spawn(BIN, ['fernwartung-gateway', '--listen', '127.0.0.1:0', '--data', path.join(dir, 'daten')], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  const addr = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('Gateway startet nicht:\n' + log)), 60000);
    const read = (chunk) => {
      log += chunk;
      const m = /Fernwartungs-Gateway hört auf (127\.0\.0\.1:\d+)/.exec(log);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    };
    proc.stdout.on('data', read);
    proc.stderr.on('data', read);
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error('Gateway beendet (' + code + '):\n' + log)); });
  });
  const gw = {
    addr, url: 'http://' + addr, dir, secret,
    log: () => log,
    peer: () => startPeer(gw),
    async stop() {
      if (proc.exitCode !== null) return;
      const done = new Promise((resolve) => proc.on('exit', resolve));
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 30000);
      await done;
      clearTimeout(timer);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  return gw;
}

// The fake device and worker: `cmd(op, args)` runs one command and resolves with its answer;
// `next(pred)` resolves with the first message from the gateway (to a worker or an agent link)
// that matches and has not been taken, waiting for it when it has not come yet.
async function startPeer(gw) {
  const script = path.join(path.dirname(new URL(import.meta.url).pathname), 'gw_peer.py');
  const proc = spawn('/usr/bin/python3', [script, gw.addr], { env: Object.assign({}, process.env, { RC_GW_SECRET: gw.secret }), stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (c) => { err += c; });
  const answers = new Map();
  const seen = [];
  const waiters = [];
  let id = 0;
  let rest = '';
  let readyResolve;
  const ready = new Promise((resolve) => { readyResolve = resolve; });
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (chunk) => {
    rest += chunk;
    let i;
    while ((i = rest.indexOf('\n')) >= 0) {
      const line = rest.slice(0, i);
      rest = rest.slice(i + 1);
      if (!line.trim()) continue;
      const m = JSON.parse(line);
      if (m.ev === 'ready') readyResolve();
      else if (m.ev) {
        const w = waiters.findIndex((x) => x.pred(m));
        if (w >= 0) waiters.splice(w, 1)[0].resolve(m);
        else seen.push(m);
      } else if (answers.has(m.id)) {
        answers.get(m.id)(m);
        answers.delete(m.id);
      }
    }
  });
  await ready;
  const peer = {
    async cmd(op, args) {
      const n = ++id;
      const answer = new Promise((resolve) => answers.set(n, resolve));
      proc.stdin.write(JSON.stringify(Object.assign({ id: n, op }, args || {})) + '\n');
      const a = await answer;
      assert.ok(!a.error, op + ': ' + a.error + '\n' + err);
      return a;
    },
    next(pred, ms = 90000) {
      const i = seen.findIndex(pred);
      if (i >= 0) return Promise.resolve(seen.splice(i, 1)[0]);
      return new Promise((resolve, reject) => {
        const w = { pred, resolve: (m) => { clearTimeout(timer); resolve(m); } };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(w), 1);
          reject(new Error('keine passende Nachricht vom Gateway:\n' + JSON.stringify(seen.slice(-20))));
        }, ms);
        waiters.push(w);
      });
    },
    // Everything that came and was not taken, for the tests that count messages.
    drain(pred) {
      const out = [];
      for (let i = 0; i < seen.length;) {
        if (pred(seen[i])) out.push(seen.splice(i, 1)[0]);
        else i++;
      }
      return out;
    },
    async stop() {
      if (proc.exitCode !== null) return;
      const done = new Promise((resolve) => proc.on('exit', resolve));
      proc.stdin.end();
      const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
      await done;
      clearTimeout(timer);
    },
  };
  return peer;
}

// `args` are further chromium switches. `opts.viewport` replaces the window size;
// `opts.scrollbars` keeps the scroll bars that headless chromium otherwise hides, for tests
// of what a pane shows beside them.
export async function launchBrowser(args = [], opts = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pelkar-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    ignoreDefaultArgs: opts.scrollbars ? ['--hide-scrollbars'] : undefined,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...args],
    locale: 'de-DE',
    timezoneId: 'Europe/Berlin',
    viewport: opts.viewport || { width: 1280, height: 800 },
  });
  // Waits for what has to appear: a busy machine takes its time, only a fault takes this long.
  context.setDefaultTimeout(90000);
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// A page with the guard: every console error, page error and CSP refusal is recorded;
// `expect(re)` allows one kind (a refused login logs its 401, for instance). `check()` fails
// the test on anything not allowed.
export async function guardedPage(context) {
  return guard(await context.newPage());
}

// The same guard on a page the test did not open itself (a window opened by a page).
export async function guard(page) {
  const problems = [];
  const allowed = [];
  // A refused request is logged without its address; the message's location names it.
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text() + ' ' + (m.location().url || '')); });
  page.on('pageerror', (e) => problems.push('exception: ' + e.message));
  // Chromium logs most refusals itself; the event also catches those it reports only to the page.
  await page.addInitScript(() => document.addEventListener('securitypolicyviolation', (e) => console.error('CSP: ' + e.violatedDirective + ' ' + e.blockedURI)));
  page.expect = (re) => allowed.push(re);
  page.check = () => {
    const bad = problems.filter((p) => !allowed.some((re) => re.test(p)));
    problems.length = 0;
    assert.deepEqual(bad, [], 'unerwartete Meldungen der Seite');
  };
  return page;
}

// A fresh start for a test: no cookie, no stored preferences.
export async function fresh(page, url) {
  await page.context().clearCookies();
  await page.goto(url + '/');
  await page.evaluate(() => localStorage.clear());
}

export async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + '.png') });
}

// Signs the browser in by cookie, so tests that are not about the login skip the form.
export async function signIn(page, srv, sid) {
  const u = new URL(srv.url);
  await page.context().clearCookies();
  await page.context().addCookies([{ name: 'sid', value: sid, domain: u.hostname, path: '/', httpOnly: true }]);
}

// The console signed in as `sid`, on its start page; `allow` lists the refusals the page may log.
export async function openConsole(srv, sid, allow = []) {
  const browser = await launchBrowser();
  const page = await guardedPage(browser.context);
  for (const re of allow) page.expect(re);
  await signIn(page, srv, sid);
  await page.goto(srv.url + '/');
  await page.locator('#app').waitFor();
  return { browser, page };
}

// Ends what `before` started, also when it failed half-way.
export async function shutDown(browser, srv) {
  if (browser) await browser.close();
  if (srv) await srv.stop();
}

// The first truthy answer of `cond`, asked again until it comes: for a state the page or the
// server reaches on its own, which no event of the page tells. Fails naming `what` once two
// minutes have passed without it.
export async function until(cond, what) {
  const end = Date.now() + 120000;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error('kam nicht: ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Resolves once the page has the whole of `response` (a Playwright response or a promise of
// one) and has run the tasks it queued on receiving it: for a test of what a page does not do
// with an answer (a late one, an empty one), which no event of the page tells.
export async function handled(page, response) {
  await (await response).finished();
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => {
    const c = new MessageChannel();
    c.port1.onmessage = () => done();
    c.port2.postMessage(0);
  })));
}

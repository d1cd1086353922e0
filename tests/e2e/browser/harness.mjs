// Shared by the browser tests: the built server on a loopback port with its own data folder,
// a headless chromium with a fresh profile, and a guard that fails a test on any console
// error, uncaught exception or refused resource it did not ask for.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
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

export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pelkar-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    locale: 'de-DE',
    timezoneId: 'Europe/Berlin',
    viewport: { width: 1280, height: 800 },
  });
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
  const page = await context.newPage();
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

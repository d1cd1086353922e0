// The remote-support page in a real browser: the policy box, the session window joining a
// helper by code (the helper played by this script over the real routes), the emergency start
// outside the service hours, and the recording player.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import net from 'node:net';
import { startServer, openConsole, shutDown, until } from './harness.mjs';

let srv, browser, page, admin, org;

const jpeg = (shade) => execFileSync('cjpeg', [], { input: Buffer.concat([Buffer.from('P6 8 8 255\n'), Buffer.alloc(192, shade)]) });

async function helper(method, p, body, token, type) {
  const headers = {};
  if (token) headers['X-RC-Token'] = token;
  if (type) headers['Content-Type'] = type;
  const res = await fetch(srv.url + p, { method, headers, body });
  const text = await res.text();
  try { return JSON.parse(text); } catch (e) { return text; }
}
const hello = () => helper('POST', '/rc/hello', JSON.stringify({ computer: 'PC-Web', user: 'lena', os: 'Windows 11' }), '', 'application/json');
const poll = (s, pic) => helper('POST', '/rc/s/' + s.sid + '/poll', pic, s.token, pic ? 'image/jpeg' : undefined);

before(async () => {
  srv = await startServer();
  admin = await srv.setup({ email: 'admin@example.com' });
  org = (await srv.create(admin, 'Organisation', { displayName: 'Kunde Web' })).id;
  await srv.create(admin, 'WindowsComputer', { displayName: 'PC-Web', org });
  const pol = (await srv.ok('GET', '/api/rc/policy?org=' + org, undefined, admin)).policy;
  await srv.ok('PUT', '/api/rc/policy', { org, policy: Object.assign(pol, { requireMFA: false }) }, admin);
  ({ browser, page } = await openConsole(srv, admin, [/status of 40[0459]/]));
  const { id } = await srv.ok('POST', '/api/nav', { parent: 'ws.admin', name: 'Test Fernwartung', kind: 'folder', page: 'remote' }, admin);
  await page.evaluate(() => loadSession());
  await page.evaluate((n) => selectNode(n), id);
  await page.locator('.rc-policy .rc-save').waitFor();
  // Notices vanish after a few seconds; keep them for the failure messages.
  await page.evaluate(() => {
    window.rcToasts = [];
    const orig = toast;
    window.toast = (m, e) => { window.rcToasts.push(String(m)); return orig(m, e); };
  });
});

after(() => shutDown(browser, srv));

// The session window, or the notice that came instead of it.
const sessionWindow = () => page.locator('.rc-session').last().waitFor({ timeout: 90000 }).catch(async (e) => {
  throw new Error(e.message + ' / ' + (await page.evaluate(() => (window.rcToasts || []).join(' | '))));
});

// Fills the code dialog and confirms it; `typed` types the code key by key, as a user would
// (the field's length limit applies), else it is set as it is.
async function codeDialog(code, reason, typed = false) {
  const dlg = page.locator('.win.modal').last();
  await dlg.locator('input[name=code]').waitFor();
  if (typed) await dlg.locator('input[name=code]').pressSequentially(code);
  await page.evaluate(([c, r, typed]) => {
    const d = [...document.querySelectorAll('.win.modal')].pop();
    if (!typed) d.querySelector('input[name=code]').value = c;
    d.querySelector('input[name=reason]').value = r;
  }, [code, reason, typed]);
  await dlg.getByRole('button', { name: 'OK', exact: true }).click();
}

const setPolicy = async (change) => {
  const pol = (await srv.ok('GET', '/api/rc/policy?org=' + org, undefined, admin)).policy;
  await srv.ok('PUT', '/api/rc/policy', { org, policy: Object.assign(pol, change) }, admin);
};

test('the policy box saves and is read-only without canEdit', async () => {
  const box = page.locator('.rc-policy');
  await box.locator('input[name=contract]').fill('AVV vom 01.03.2026');
  await box.locator('.rc-save').click();
  await page.getByText('Fernwartungsrichtlinie gespeichert.').waitFor();
  const saved = await srv.ok('GET', '/api/rc/policy?org=' + org, undefined, admin);
  assert.equal(saved.policy.contract, 'AVV vom 01.03.2026');
  assert.equal(saved.policy.requireMFA, false);

  await page.route('**/api/rc/policy?org=*', async (r) => {
    const res = await r.fetch();
    r.fulfill({ response: res, json: Object.assign(await res.json(), { canEdit: false }) });
  });
  await page.evaluate((o) => rcPolicyBox(document.querySelector('.rc-policy'), o), org);
  await page.locator('.rc-policy .rc-save[disabled]').waitFor();
  assert.equal(await box.locator('input[name=enabled]').isDisabled(), true);
  await page.unroute('**/api/rc/policy?org=*');
  page.check();
});

test('remoteConnect joins a helper by code, sends clicks as fractions, ends on close', async () => {
  const s = await hello();
  await page.evaluate(() => { remoteConnect(); });
  // Typed as the helper shows it, in two groups of three.
  assert.match(s.code, /^\d{6}$/);
  await codeDialog(s.code.slice(0, 3) + ' ' + s.code.slice(3), 'Drucker einrichten', true);
  await sessionWindow();
  assert.equal((await poll(s)).state, 'consent');
  await helper('POST', '/rc/s/' + s.sid + '/consent', '{"allow":true}', s.token, 'application/json');
  await poll(s, jpeg(90));
  const img = page.locator('.rc-session .rc-screen');
  await page.waitForFunction(() => { const i = document.querySelector('.rc-session .rc-screen'); return i && i.naturalWidth === 8; });
  const b = await img.boundingBox();
  await page.mouse.click(b.x + b.width * 0.25, b.y + b.height * 0.75);
  let events = [];
  await until(async () => {
    events = events.concat((await poll(s)).events || []);
    return events.some((e) => e.t === 'up');
  }, 'Klick beim Hilfe-Programm');
  const down = events.find((e) => e.t === 'down'), up = events.find((e) => e.t === 'up');
  assert.ok(down && up, JSON.stringify(events));
  assert.ok(Math.abs(down.x - 0.25) < 0.1 && Math.abs(down.y - 0.75) < 0.1, JSON.stringify(down));
  await page.evaluate(() => { for (const w of WINDOWS.slice()) w.close(true); });
  await until(async () => (await poll(s)).state === 'ended', 'Ende beim Hilfe-Programm');
  page.check();
});

test('remoteDirectDialog dials the device and the window waits for it; closing drops the dial', async () => {
  // A device that takes the connection and says nothing, as one whose user is still asked.
  const held = [];
  const device = net.createServer((c) => held.push(c));
  await new Promise((r) => device.listen(0, '127.0.0.1', r));
  await srv.ok('POST', '/api/rc/direct/config', { org, allow: '10.8.0.0/24', consent: true }, admin);
  await page.evaluate((o) => { remoteDirectDialog(null, o); }, org);
  const dlg = page.locator('.win.modal').last();
  await dlg.locator('input[name=host]').waitFor();
  assert.equal(await dlg.locator('input[name=port]').inputValue(), '5900');
  await page.evaluate((port) => {
    const d = [...document.querySelectorAll('.win.modal')].pop();
    d.querySelector('input[name=host]').value = '127.0.0.1';
    d.querySelector('input[name=port]').value = String(port);
    d.querySelector('input[name=reason]').value = 'Drucker einrichten';
  }, device.address().port);
  await dlg.getByRole('button', { name: 'OK', exact: true }).click();
  await sessionWindow();
  await page.locator('.rc-session .rc-state', { hasText: 'Verbinde direkt mit 127.0.0.1' }).waitFor({ timeout: 90000 });
  await until(() => held.length > 0, 'Verbindung am Gerät');
  assert.equal(held.length, 1);
  const closed = new Promise((r) => held[0].on('close', r));
  await page.evaluate(() => { for (const w of WINDOWS.slice()) w.close(true); });
  await closed;
  device.close();
  page.check();
});

test('a refusal outside the service hours leads to the emergency start', async (t) => {
  await setPolicy({ hours: 'So 03:00-03:01' });
  t.after(() => setPolicy({ hours: '' }));
  const s = await hello();
  await page.evaluate(() => { remoteConnect(); });
  await codeDialog(s.code, 'Kasse startet nicht');
  await page.locator('textarea[name=text]').waitFor({ timeout: 90000 }).catch(async (e) => {
    throw new Error(e.message + ' / ' + (await page.evaluate(() => (window.rcToasts || []).join(' | '))));
  });
  await page.locator('textarea[name=text]').fill('Filiale steht still');
  await page.getByRole('button', { name: 'OK', exact: true }).click();
  await sessionWindow();
  const p = await poll(s);
  assert.equal(p.state, 'consent');
  assert.equal(p.purpose, 'NOTFALL: Filiale steht still');
  await page.evaluate(() => { for (const w of WINDOWS.slice()) w.close(true); });
  await setPolicy({ hours: '' });
  page.check();
});

test('the player steps through a recording', async () => {
  await setPolicy({ record: true });
  const s = await hello();
  const joined = await srv.ok('POST', '/api/rc/connect', { code: s.code, reason: 'Aufzeichnung prüfen' }, admin);
  await helper('POST', '/rc/s/' + s.sid + '/consent', '{"allow":true}', s.token, 'application/json');
  await poll(s, jpeg(20));
  await new Promise((r) => setTimeout(r, 3000));
  await poll(s, jpeg(220));
  // The end closes the recording after both pictures are written, however busy the server;
  // the end record is written after the answer, and the start record already says "recording".
  await srv.ok('POST', '/api/rc/' + joined.sid + '/end', {}, admin);
  const obj = await until(async () => {
    const rows = await srv.ok('GET', '/api/query?class=RemoteSession&limit=50', undefined, admin);
    const list = Array.isArray(rows) ? rows : rows.rows || [];
    const found = [];
    for (const r of list) found.push(await srv.ok('GET', '/api/objects/' + r.id, undefined, admin));
    return found.find((o) => o.p && o.p.reason === 'Aufzeichnung prüfen' && o.p.end);
  }, 'Ende der Aufzeichnungssitzung protokolliert');
  assert.equal(obj.p.recording, true, JSON.stringify(obj.p));
  assert.equal(obj.p.recordingFrames, 2, JSON.stringify(obj.p));
  // The form names the recording and starts the player.
  await page.evaluate((x) => openObject(x), obj.id);
  await page.getByText(/^2 Bilder, verschlüsselt gespeichert – wird am \d\d\.\d\d\.\d{4} \d\d:\d\d automatisch gelöscht\.$/).waitFor();
  await page.getByRole('button', { name: 'Aufzeichnung abspielen…' }).click();
  const label = page.locator('.rc-player .rc-label');
  await label.filter({ hasText: '1/2' }).waitFor();
  await page.locator('.rc-player .rc-toggle').click();
  await label.filter({ hasText: '2/2' }).waitFor();
  await page.waitForFunction(() => document.querySelector('.rc-player .rc-toggle').textContent === '▶');
  await page.waitForFunction(() => document.querySelector('.rc-player .rc-img').naturalWidth === 8);
  await page.evaluate(() => { for (const w of WINDOWS.slice()) w.close(true); });
  await setPolicy({ record: false });
  page.check();
});

// The Microsoft 365 tasks of the console against a server in simulation mode with the law
// firm synced: which tasks each caller gets, the offboarding dialog, the secret dialogs behind
// the re-authentication, the release rules of removable media and the connect dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, guardedPage, launchBrowser, signIn, shot, openConsole, shutDown, until, PASSWORD } from './harness.mjs';

const LAW = '7a4e9c21-1d3f-4b8a-8e52-6f9d0a1b2c34';
let srv, browser, page, admin, law;

before(async () => {
  srv = await startServer();
  admin = await srv.setup({ email: 'admin@example.com' });
  await srv.ok('PUT', '/api/settings', { m365Mode: 'sim' }, admin);
  law = (await srv.create(admin, 'Organisation', { displayName: 'Kanzlei Test' })).id;
  const r = await srv.ok('POST', '/api/m365/' + law + '/connect', { tenantId: LAW, clientId: '', secret: '' }, admin);
  assert.equal(r.connected, true);
  // The first sync runs behind the connect; a second one waits for nothing once it is done.
  await until(async () => {
    const s = await srv.call('POST', '/api/m365/' + law + '/sync', {}, admin);
    return s.status === 200 && Array.isArray(s.json) && !s.json[0].error;
  }, 'Abgleich ohne Fehler');
  ({ browser, page } = await openConsole(srv, admin, [/status of 401/]));
});

after(() => shutDown(browser, srv));

const rowsOf = (cls) => page.evaluate(async (c) => (await api('GET', '/api/query?class=' + c + '&limit=500')).filter((r) => (r.r && r.r.org || []).some((o) => o.name === 'Kanzlei Test') || c === 'Organisation'), cls);
const labels = (rows) => page.evaluate((rs) => m365Tasks(rs).map((t) => t.label + (t.disabled ? ' (grau)' : '')), rows);
async function run(rows, label) {
  await page.evaluate(([rs, l]) => { m365Tasks(rs).find((t) => t.label === l).action(); }, [rows, label]);
}
const win = (title) => page.locator('.win', { hasText: title });

test('a caller with only the incident profile sees the security-incident tasks alone', async () => {
  const role = (await srv.create(admin, 'UserRole', { displayName: 'sec', profile: 'incident', allOrgs: true })).id;
  await srv.create(admin, 'User', { displayName: 'Ina', userName: 'ina', loginEnabled: true, roles: [role] }, { password: PASSWORD });
  const inc = await srv.create(admin, 'SecurityIncident', { displayName: 'Vorfall', secStatus: 'new', org: law });
  await srv.create(admin, 'RemovableMedia', { displayName: 'Stick', mediaStatus: 'pending', org: law });
  const ina = await srv.login('ina');
  const b = await launchBrowser();
  try {
    const p = await guardedPage(b.context);
    await signIn(p, srv, ina);
    await p.goto(srv.url + '/');
    await p.locator('#app').waitFor();
    const got = await p.evaluate(async () => {
      const out = {};
      for (const c of ['Organisation', 'User', 'RemovableMedia', 'SecurityIncident']) {
        const rows = (await api('GET', '/api/query?class=' + c + '&limit=500')).filter((r) => c !== 'User' || (r.p && r.p.entraId));
        out[c] = rows.length ? m365Tasks([rows[0]]).map((t) => t.label) : ['keine Zeilen'];
      }
      return out;
    });
    assert.deepEqual(got.Organisation, []);
    assert.deepEqual(got.RemovableMedia, []);
    assert.ok(got.User.length === 0 || got.User[0] === 'keine Zeilen', JSON.stringify(got.User));
    assert.deepEqual(got.SecurityIncident, ['Ticket erstellen', 'In Bearbeitung setzen', 'Als gelöst markieren']);
    p.check();
  } finally {
    await b.close();
  }
  assert.ok(inc.id);
});

test('offboarding: greyed out for a disabled user; without successor the dialog sends null', async () => {
  const users = (await rowsOf('User')).filter((r) => r.p && r.p.entraId);
  const disabled = users.find((u) => u.p.accountEnabled === false);
  const user = users.find((u) => u.p.accountEnabled === true && u.p.email);
  assert.ok(user, 'kein aktiver Benutzer');
  if (disabled) assert.deepEqual(await labels([disabled]), ['Austritt / Offboarding… (grau)']);
  assert.deepEqual(await labels([user]), ['Austritt / Offboarding…']);
  // The task pane of the selected user: the action stands after a separator, before "Löschen".
  await page.evaluate((u) => { C.selection = [u]; renderTasks(); }, user);
  await page.locator('#tasksBody', { hasText: 'Austritt / Offboarding…' }).waitFor();
  await shot(page, 'm365-tasks-user');
  const order = await page.evaluate((u) => objectTasks([u]).map((t) => (t === '-' ? '-' : t.label)), user);
  const at = order.indexOf('Austritt / Offboarding…');
  assert.equal(order[at - 1], '-');
  if (order.includes('Löschen')) assert.ok(order.indexOf('Löschen') > at);
  await page.evaluate(() => { C.selection = []; renderTasks(); });

  const sent = [];
  page.on('request', (r) => { if (r.url().endsWith('/action')) sent.push(JSON.parse(r.postData())); });
  await run([user], 'Austritt / Offboarding…');
  const dlg = win('Offboarding – ');
  await dlg.locator('text=Anmeldung sperren und alle Sitzungen widerrufen').waitFor();
  await shot(page, 'm365-offboard-dialog');
  await dlg.locator('button', { hasText: 'Offboarding durchführen' }).click();
  const done = win('Offboarding ' + (user.displayName || ''));
  await done.locator('text=Durchgeführt:').waitFor();
  const text = await done.innerText();
  assert.match(text, /• Anmeldung gesperrt/);
  assert.match(text, /• Sitzungen widerrufen/);
  await done.locator('button', { hasText: 'OK' }).click();
  assert.equal(sent.length, 1);
  assert.equal(sent[0].action, 'offboard');
  assert.equal(sent[0].args.successor, null);
  assert.equal(sent[0].args.retireDevices, false);
  assert.equal(sent[0].args.resetPassword, true);
  page.check();
});

test('release and block follow the medium status', async () => {
  const base = { id: 'm1', class: 'RemovableMedia', displayName: 'Stick', p: {}, r: {} };
  const pick = async (status) => (await labels([Object.assign({}, base, { p: { mediaStatus: status } })])).slice(0, 2);
  assert.deepEqual(await pick('pending'), ['Freigeben (Intune)…', 'Sperren (grau)']);
  assert.deepEqual(await pick('blocked'), ['Freigeben (Intune)…', 'Sperren (grau)']);
  assert.deepEqual(await pick('approved'), ['Freigeben (Intune)… (grau)', 'Sperren']);
});

test('the BitLocker dialog opens after re-authentication; the copy button answers', async () => {
  const pcs = (await rowsOf('WindowsComputer')).filter((r) => r.p && r.p.intuneId);
  const full = [];
  for (const r of pcs) full.push(await page.evaluate((id) => api('GET', '/api/objects/' + id), r.id));
  const pc = pcs[full.findIndex((o) => o.p.encrypted)];
  assert.ok(pc, 'kein verschlüsselter Computer');
  let refused = 0;
  await page.route('**/api/m365/*/action', (r) => {
    if (refused++ === 0) return r.fulfill({ status: 401, contentType: 'application/json', body: '{"error":"Bitte bestätigen Sie Ihre Identität","reauth":true}' });
    return r.continue();
  });
  await run([pc], 'BitLocker-Wiederherstellungsschlüssel anzeigen…');
  const confirm = win('Identität bestätigen');
  await confirm.locator('input[name=password]').fill(PASSWORD);
  await confirm.locator('button', { hasText: 'Bestätigen' }).click();
  const dlg = win('BitLocker – ');
  await dlg.locator('text=Wiederherstellungsschlüssel aus Entra ID. Die Anzeige wurde protokolliert.').waitFor();
  assert.match(await dlg.innerText(), /Betriebssystemlaufwerk · gesichert/);
  const key = await dlg.locator('input[name=key0]').inputValue();
  assert.match(key, /^\d{6}(-\d{6}){7}$/);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: srv.url });
  const copy = dlg.locator('button', { hasText: 'Kopieren' }).first();
  await copy.click();
  await dlg.locator('button', { hasText: 'Kopiert' }).waitFor();
  await shot(page, 'm365-bitlocker-dialog');
  await dlg.locator('button', { hasText: 'Schließen' }).click();
  await page.unroute('**/api/m365/*/action');
  assert.equal(await page.locator('input[name=key0]').count(), 0);

  await run([pc], 'Lokales Admin-Kennwort (LAPS) anzeigen…');
  const laps = win('Lokales Admin-Kennwort – ');
  await laps.locator('input[name=password]').waitFor();
  assert.equal(await laps.locator('input[name=account]').inputValue(), 'Administrator');
  assert.match(await laps.innerText(), /Von Windows LAPS in Entra ID gesichert \(gesichert .+\)\. Die Anzeige wurde protokolliert\./);
  await shot(page, 'm365-laps-dialog');
  await laps.locator('button', { hasText: 'Schließen' }).click();
  page.check();
});

test('the connect dialog learns the mode; a sync shows that it runs', async () => {
  const org = (await rowsOf('Organisation')).find((r) => r.id === law);
  assert.deepEqual(await labels([org]), ['Microsoft-365-Verbindung bearbeiten…', 'Jetzt abgleichen', 'Microsoft 365 trennen (gekündigt)…']);
  await run([org], 'Microsoft-365-Verbindung bearbeiten…');
  const dlg = win('Mit Microsoft 365 verbinden – Kanzlei Test');
  await dlg.locator('text=Im Simulationsmodus genügt eine der Test-Mandanten-IDs; Client-ID/Geheimnis werden nicht benötigt.').waitFor();
  assert.equal(await dlg.locator('input[name=tenantId]').inputValue(), LAW);
  // The simulator's tenants are offered by name, and choosing one fills the field.
  const choice = await dlg.locator('select.sim-tenants option').allInnerTexts();
  assert.deepEqual(choice.slice(1).map((t) => t.split(' – ')[0]), ['Bäckerei Brandt GmbH', 'Kanzlei Hartmann & Partner', 'Praxis Dr. Lorenz']);
  await dlg.locator('select.sim-tenants').selectOption({ index: 1 });
  assert.equal(await dlg.locator('input[name=tenantId]').inputValue(), '3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10');
  await dlg.locator('button', { hasText: 'Abbrechen' }).click();
  await run([org], 'Jetzt abgleichen');
  await page.locator('.toast', { hasText: 'Abgleich läuft' }).waitFor();
  page.check();
});

test('an object opened from a ticket form sends that ticket as the work item', async () => {
  const inc = await srv.create(admin, 'SecurityIncident', { displayName: 'Vorfall im Ticket', secStatus: 'new', org: law });
  const sent = [];
  await page.route('**/api/m365/*/action', (r) => { sent.push(JSON.parse(r.request().postData())); return r.fulfill({ json: { ok: true, status: 'investigating' } }); });
  await page.evaluate((id) => openObject(id, { workItem: 'ticket-1' }), inc.id);
  const form = win('Vorfall im Ticket');
  await form.locator('.f-tasks >> text=In Bearbeitung setzen').click();
  await page.locator('.toast', { hasText: 'Status: In Bearbeitung' }).waitFor();
  await page.unroute('**/api/m365/*/action');
  assert.deepEqual(sent, [{ action: 'secInvestigate', args: { workItem: 'ticket-1' } }]);
  await page.evaluate(() => { for (const w of WINDOWS.slice()) w.close(true); });
  page.check();
});

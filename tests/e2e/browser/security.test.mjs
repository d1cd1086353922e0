// The console's security dialogs and pages against a running server: enrolling the second
// factor from a QR code read off the screen, the forced set-up, one confirmation for several
// refused requests, the password check, the system security page, the security log and the
// credential vault with its traces.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer, guardedPage, shot, signIn, totp, PASSWORD, openConsole, shutDown } from './harness.mjs';

let srv, browser, page, admin;

before(async () => {
  srv = await startServer();
  admin = await srv.setup();
  ({ browser, page } = await openConsole(srv, admin));
});

after(() => shutDown(browser, srv));

const win = (title) => page.locator('.win', { has: page.locator('.win-text', { hasText: title }) });
const body = () => page.locator('#center .p-body');
const closeAll = () => page.evaluate(() => { for (const w of WINDOWS.slice()) w.close(true); });
const menu = async (top, item) => {
  await page.locator('#menubar [role=menuitem]', { hasText: top }).first().click();
  await page.locator('.menu .menu-item', { hasText: item }).click();
};

async function open(nodeId) {
  await page.evaluate((id) => selectNode(id), nodeId);
  await page.waitForFunction(() => { const b = document.querySelector('#center .p-body'); return b && !b.classList.contains('muted'); });
}

// The shown QR code, read by zbarimg from a screenshot of it.
async function readQR(dlg) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'pelkar-qr-')), 'qr.png');
  await dlg.locator('.mfa-qr svg').screenshot({ path: file });
  return execFileSync('zbarimg', ['--quiet', '--raw', file], { encoding: 'utf8' }).trim();
}

const shownKey = async (dlg) => (await dlg.locator('.mfa-key').innerText()).replace(/\s+/g, '');

test('second factor: QR and key agree, a code activates it, ten emergency codes; compulsory means no removal', async () => {
  await menu('Extras', 'Zwei-Faktor-Anmeldung…');
  const dlg = win('Zwei-Faktor-Anmeldung einrichten');
  await dlg.waitFor();
  const key = await shownKey(dlg);
  const uri = await readQR(dlg);
  assert.match(uri, /^otpauth:\/\/totp\//);
  assert.equal(new URL(uri).searchParams.get('secret'), key);
  await shot(page, 'security-mfa-enrol');
  await dlg.locator('[name=code]').fill(totp(key));
  await dlg.locator('button', { hasText: 'Aktivieren' }).click();
  const codes = win('Notfallcodes');
  await codes.waitFor();
  const list = await codes.locator('.mfa-codes li').allInnerTexts();
  assert.equal(list.length, 10);
  for (const c of list) assert.match(c, /^[A-Z0-9]{5}-[A-Z0-9]{5}$/);
  await codes.locator('button', { hasText: 'Notiert' }).click();

  await srv.ok('PUT', '/api/settings', { mfaRequired: 'true' }, admin);
  await menu('Extras', 'Zwei-Faktor-Anmeldung…');
  const mg = win('Zwei-Faktor-Anmeldung');
  await mg.locator('.dlg-buttons button', { hasText: 'Schließen' }).waitFor();
  assert.match(await mg.innerText(), /ist für Ihr Konto aktiv \(10 Notfallcodes übrig\)/);
  assert.equal(await mg.locator('button', { hasText: 'Entfernen' }).count(), 0);
  await closeAll();

  // Forced: leaving with Escape brings a new dialog with a new key, until a code is confirmed.
  const done = page.evaluate(() => mfaEnroll(true));
  const forced = win('Zwei-Faktor-Anmeldung einrichten');
  await forced.waitFor();
  assert.equal(await forced.locator('button', { hasText: 'Abbrechen' }).count(), 0);
  assert.match(await forced.locator('.err-box').innerText(), /vorgeschrieben/);
  const k1 = await shownKey(forced);
  await forced.locator('[name=code]').press('Escape');
  await page.waitForFunction((k) => { const e = document.querySelector('.mfa-key'); return e && e.textContent.replace(/\s+/g, '') !== k; }, k1);
  const k2 = await shownKey(forced);
  assert.notEqual(k2, k1);
  await forced.locator('[name=code]').fill(totp(k2));
  await forced.locator('button', { hasText: 'Aktivieren' }).click();
  await win('Notfallcodes').locator('button', { hasText: 'Notiert' }).click();
  assert.equal(await done, true);
  await srv.ok('PUT', '/api/settings', { mfaRequired: 'false' }, admin);
  page.check();
});

test('three requests refused for confirmation share one dialog and are all repeated', async () => {
  const seen = {};
  page.expect(/status of 401 .*\/api\/test-reauth\//);
  await page.route('**/api/test-reauth/*', (r) => {
    const k = new URL(r.request().url()).pathname;
    seen[k] = (seen[k] || 0) + 1;
    if (seen[k] === 1) return r.fulfill({ status: 401, json: { error: 'Bitte bestätigen', reauth: true } });
    return r.fulfill({ json: { ok: k } });
  });
  let confirms = 0;
  await page.route('**/api/auth/reauth', (r) => { confirms++; return r.fulfill({ json: { ok: true } }); });
  const all = page.evaluate(() => Promise.all(['a', 'b', 'c'].map((x) => api('GET', '/api/test-reauth/' + x))));
  const dlg = win('Identität bestätigen');
  await dlg.waitFor();
  assert.equal(await dlg.count(), 1);
  await dlg.locator('[name=password]').fill(PASSWORD);
  assert.equal(await dlg.locator('[name=code]').count(), 1);
  await dlg.locator('[name=code]').fill('123456');
  await dlg.locator('button', { hasText: 'Bestätigen' }).click();
  const res = await all;
  assert.deepEqual(res.map((x) => x.ok), ['/api/test-reauth/a', '/api/test-reauth/b', '/api/test-reauth/c']);
  assert.deepEqual(seen, { '/api/test-reauth/a': 2, '/api/test-reauth/b': 2, '/api/test-reauth/c': 2 });
  assert.equal(confirms, 1);
  await page.unrouteAll({ behavior: 'wait' });

  // Cancelling fails the refused call.
  await page.route('**/api/test-reauth/*', (r) => r.fulfill({ status: 401, json: { error: 'Bitte bestätigen', reauth: true } }));
  const cancelled = page.evaluate(() => api('GET', '/api/test-reauth/x').then(() => 'ok', (e) => e.message));
  await win('Identität bestätigen').locator('button', { hasText: 'Abbrechen' }).click();
  assert.equal(await cancelled, 'Abgebrochen');
  await page.unrouteAll({ behavior: 'wait' });
  page.check();
});

test('two different new passwords are refused without a request', async () => {
  const posts = [];
  const onReq = (r) => { if (r.method() !== 'GET') posts.push(r.url()); };
  page.on('request', onReq);
  await menu('Extras', 'Kennwort ändern…');
  const dlg = win('Kennwort ändern');
  await dlg.locator('[name=old]').fill(PASSWORD);
  await dlg.locator('[name=new]').fill('Neues-Kennwort-1');
  await dlg.locator('[name=again]').fill('Neues-Kennwort-2');
  await dlg.locator('button', { hasText: 'Ändern' }).click();
  assert.equal(await dlg.locator('.err-box').innerText(), 'Die neuen Kennwörter stimmen nicht überein.');
  assert.deepEqual(posts, []);
  page.off('request', onReq);
  await closeAll();
  page.check();
});

test('system security: the checks, a verified backup; the log, its CSV and the chain', async () => {
  await open('adm.sec.system');
  assert.match(await body().locator('.ss-sum').innerText(), /^\d+ von 23 Prüfpunkten erfüllt$/);
  assert.match(await body().innerText(), /pelkar server --listen :8443 --tls auto/);
  assert.doesNotMatch(await body().innerText(), /\.exe/);
  await shot(page, 'security-syssec');
  await body().locator('.ss-bak').click();
  const t = await page.locator('.toast', { hasText: /^Sicherung erstellt/ }).innerText();
  assert.match(t, /^Sicherung erstellt und geprüft \(\d+ Objekte, \d+ Anhänge\)\.$/);

  await open('adm.sec.log');
  const shown = await body().locator('.sl-month').inputValue();
  assert.match(shown, /^\d{4}-\d{2}$/);
  assert.ok(await body().locator('.sl-table tbody tr').count() > 0);
  await shot(page, 'security-seclog');
  const [dl] = await Promise.all([page.waitForEvent('download'), body().locator('.sl-csv').click()]);
  assert.equal(dl.suggestedFilename(), 'sicherheitsprotokoll-' + shown + '.csv');
  await body().locator('.sl-verify').click();
  await page.waitForFunction(() => document.querySelector('.sl-res').textContent !== '');
  assert.match(await body().locator('.sl-res').innerText(), /^✔ \d+ Einträge, Kette lückenlos und unverändert$/);
  await body().locator('.sl-q').fill('keinsolcherbegriff');
  await body().locator('.sl-q').press('Enter');
  await body().locator('.p-empty', { hasText: 'Keine Einträge' }).waitFor();
  page.check();
});

test('vault: store and reveal a secret, leave no trace in the page, refuse a read-only user', async () => {
  const org = (await srv.create(admin, 'Organisation', { displayName: 'Kunde Tresor' })).id;
  const cred = (await srv.create(admin, 'Credential', { displayName: 'Firewall Admin', org, username: 'root', url: '10.0.0.1' })).id;
  await open('sec.vault');
  await body().locator('tr[data-v]', { hasText: 'Firewall Admin' }).click();
  await body().locator('.va-set').click();
  const set = win('Kennwort hinterlegen');
  await set.locator('[name=secret]').fill('Geh31m!-Wert');
  await set.locator('[name=again]').fill('anders');
  await set.locator('button', { hasText: 'Speichern' }).click();
  assert.equal(await set.locator('.err-box').innerText(), 'Die Kennwörter stimmen nicht überein.');
  // Both fields again: the dialog's delayed first focus can still land on the first one while
  // a fast test fills the second.
  await set.locator('[name=secret]').fill('Geh31m!-Wert');
  await set.locator('[name=again]').fill('Geh31m!-Wert');
  await set.locator('button', { hasText: 'Speichern' }).click();
  await page.locator('.toast', { hasText: 'Kennwort hinterlegt' }).waitFor();
  const row = body().locator('tr[data-v]', { hasText: 'Firewall Admin' });
  await row.locator('td', { hasText: /^Ja$/ }).waitFor();
  await shot(page, 'security-vault');

  await row.click();
  await body().locator('.va-show').click();
  // A fresh sign-in may still count as confirmed; when the server asks, confirm.
  const shown = win('Kennwort – Firewall Admin');
  const ask = win('Identität bestätigen');
  await Promise.race([shown.waitFor(), ask.waitFor()]);
  if (await ask.count()) {
    await ask.locator('[name=password]').fill(PASSWORD);
    await ask.locator('button', { hasText: 'Bestätigen' }).click();
  }
  assert.equal(await shown.locator('.va-secret').innerText(), 'Geh31m!-Wert');
  await shown.locator('button', { hasText: 'Schließen' }).click();
  await shown.waitFor({ state: 'detached' });
  assert.ok(!(await page.content()).includes('Geh31m!-Wert'));
  assert.ok(!(await page.evaluate(() => JSON.stringify(localStorage) + document.title)).includes('Geh31m!-Wert'));

  const log = await srv.ok('GET', '/api/security/log', undefined, admin);
  const events = log.items.map((i) => i.event);
  assert.ok(events.includes('vault.change') && events.includes('vault.reveal'), events.join(','));
  assert.ok(cred);

  const role = (await srv.create(admin, 'UserRole', { displayName: 'Nur lesen', profile: 'readonly' })).id;
  await srv.create(admin, 'User', { displayName: 'Lea Lesen', userName: 'lea', loginEnabled: true, roles: [role] }, { password: PASSWORD });
  const lea = await srv.login('lea');
  const p2 = await guardedPage(browser.context);
  p2.expect(/status of 403/);
  await signIn(p2, srv, lea);
  await p2.goto(srv.url + '/');
  await p2.locator('#app').waitFor();
  await p2.evaluate(() => selectNode('sec.vault'));
  assert.equal(await p2.locator('#center .p-body .err-box').innerText(), 'Keine Berechtigung für diese Aktion');
  p2.check();
  await p2.close();
  // The first page shares the context's cookie jar; sign the administrator in again.
  await signIn(page, srv, admin);
  page.check();
});

// The organisation portal in the portal page: the e-mail-code login with the code mailed to
// tests/support/smtp_peer.py, a wrong code, a password session kept out of the area, and the
// area's tabs over a customer with a ticket, its internal time and mail history, the audit
// documents with an upload and the bulk approval, and the access review over the accounts
// synced from the Microsoft 365 simulator.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { startServer, launchBrowser, guardedPage, shot, signIn, shutDown, until } from './harness.mjs';

const PEER = new URL('../../support/smtp_peer.py', import.meta.url).pathname;
const MAIL = 'chefin@baeckerei.test';
const BAKERY_TENANT = '3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10';

let srv, browser, page, admin, peer, record, tmp, bakery;
const orgCalls = [];
const dialogs = [];

async function startPeer() {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pelkar-peer-'));
  record = path.join(tmp, 'mails.jsonl');
  fs.mkdirSync(path.join(tmp, 'certs'));
  peer = spawn('/usr/bin/python3', [PEER, '--record', record, '--certs', path.join(tmp, 'certs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve) => readline.createInterface({ input: peer.stdout }).once('line', resolve));
  const m = /^PORT (\d+)/.exec(line);
  assert.ok(m, 'SMTP-Gegenstelle startet nicht: ' + line);
  return Number(m[1]);
}

const mails = () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l)) : []);

async function mailedCode(n) {
  const got = await until(() => { const all = mails(); return all.length >= n && all; }, n + '. Mail');
  const m = /\n {4}(\d{6})\r?\n/.exec(got[n - 1].body || '');
  assert.ok(m, 'kein Code in der Mail');
  return m[1];
}

before(async () => {
  const port = await startPeer();
  srv = await startServer();
  admin = await srv.setup();
  await srv.ok('PUT', '/api/settings', { mailHomeTenant: '', smtpHost: '127.0.0.1', smtpPort: port, smtpFrom: 'Pelkar <portal@pelkar.test>' }, admin);
  bakery = (await srv.create(admin, 'Organisation', { displayName: 'Bäckerei Test' })).id;
  const chefin = (await srv.create(admin, 'User', { displayName: 'Clara Chefin', email: MAIL, portalAudit: true, org: bakery })).id;
  const ticket = (await srv.create(admin, 'Incident', { title: 'Drucker', org: bakery, affectedUser: chefin, classification: 'cls.print' })).id;
  await srv.ok('PATCH', '/api/objects/' + ticket, { props: {}, comment: { text: 'geheim', private: true, minutes: 30 } }, admin);
  await srv.ok('PATCH', '/api/objects/' + ticket, { props: {}, comment: { text: 'Toner getauscht' } }, admin);
  // The ticket's mail history as the mail module keeps it: the customer's mail filed from the
  // support mailbox by its ticket number, and the provider's answer sent from the ticket.
  await srv.ok('PUT', '/api/settings', { m365Mode: 'sim', mailHomeTenant: 'b0a0f0e0-1111-4222-8333-444455556666', supportMailbox: 'support@tolvi.example' }, admin);
  const number = (await srv.ok('GET', '/api/objects/' + ticket, undefined, admin)).displayId;
  const inbound = await srv.ok('POST', '/api/mail/simulate-inbound', { from: MAIL, fromName: 'Clara Chefin', subject: 'AW: Drucker [' + number + ']', body: 'Der Toner ist <leer>.' }, admin);
  await srv.ok('POST', '/api/mail/to-ticket', { id: inbound.id }, admin);
  await srv.ok('POST', '/api/mail/send', { workItem: ticket, to: MAIL, subject: 'Drucker', body: 'Der Techniker kommt morgen.' }, admin);
  assert.equal((await srv.ok('GET', '/api/objects/' + ticket, undefined, admin)).p.mailThread.length, 2);
  await srv.ok('PUT', '/api/settings', { mailHomeTenant: '' }, admin);
  // A warranty ended a week ago, one that ends in a month.
  const day = (d) => new Date(Date.now() + d * 86400000).toISOString().slice(0, 10);
  await srv.create(admin, 'WindowsComputer', { displayName: 'PC-KASSE', manufacturer: 'Lenovo', model: 'M70q', warrantyEnd: day(-7), org: bakery });
  await srv.create(admin, 'WindowsComputer', { displayName: 'PC-BUERO', manufacturer: 'Dell', model: 'OptiPlex', warrantyEnd: day(30), org: bakery });
  browser = await launchBrowser();
  page = await guardedPage(browser.context);
  page.on('request', (r) => { if (r.url().includes('/api/portal/org/')) orgCalls.push(r.url()); });
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
});

after(async () => {
  await shutDown(browser, srv);
  if (peer) peer.kill('SIGTERM');
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('a password session is kept out of the organisation area', async () => {
  await signIn(page, srv, admin);
  await page.goto(srv.url + '/portal/#/org');
  await page.locator('#view .info-box').waitFor();
  assert.equal(await page.locator('#view').innerText(), 'Der Organisationszugang ist nur nach Anmeldung per E-Mail-Code verfügbar.');
  assert.deepEqual(orgCalls, []);
  page.check();
});

test('e-mail-code login: address, wrong code, mailed code', async () => {
  await page.context().clearCookies();
  await page.goto(srv.url + '/portal/');
  await page.click('#toCode');
  await page.locator('#otpForm').waitFor();
  assert.match(await page.locator('#login').innerText(), /Anmeldung per E-Mail-Code/);
  await shot(page, 'portal-code-address');
  await page.fill('#otpEmail', ' ' + MAIL + ' ');
  await page.click('#otpForm button[type=submit]');
  await page.locator('#codeForm').waitFor();
  assert.equal(await page.locator('#codeForm b').first().innerText(), MAIL);
  assert.match(await page.locator('#codeForm').innerText(), /Adresse: chefin@baeckerei\.test/);
  await shot(page, 'portal-code-entry');
  const code = await mailedCode(1);

  page.expect(/401/);
  await page.fill('#otpCode', code === '000000' ? '000001' : '000000');
  await page.click('#codeForm button[type=submit]');
  await page.locator('#codeForm .err-box', { hasText: 'Code ungültig oder abgelaufen' }).waitFor();
  assert.equal(await page.locator('#pwForm').count(), 0);
  page.check();

  await page.fill('#otpCode', ' ' + code + ' ');
  await page.click('#codeForm button[type=submit]');
  await page.locator('#orgTabs').waitFor();
  assert.equal(new URL(page.url()).hash, '#/org');
  assert.equal(await page.locator('#orgName').innerText(), 'Bäckerei Test');
  assert.deepEqual(await page.locator('#orgTabs a').allInnerTexts(),
    ['Übersicht', 'Tickets', 'Berichte', 'Sicherheit & Richtlinien', 'Zugriffsrechte prüfen', 'Fernwartung', 'Daten', 'Audit-Dokumente', 'Audit-Paket']);
  assert.equal(await page.locator('#railOrg').isVisible(), true);
  await page.locator('#orgBody h2', { hasText: 'Auf einen Blick' }).waitFor();
  await shot(page, 'portal-org-overview');
  page.check();
});

test('the overview, its to-dos and the documents tab give one count, and a past warranty reads abgelaufen', async () => {
  const text = await page.locator('#orgBody').innerText();
  const todo = /(\d+) Audit-Dokumente? prüfen und freigeben/.exec(text);
  assert.ok(todo, text);
  const n = Number(todo[1]);
  assert.match(text, new RegExp('Pflichtdokumente und Nachweise \\(ISO 27001\\) vorhanden · ' + n + ' Dokumente? warte?n? auf Sie'));
  assert.match(text, /Gerätegarantie abgelaufen: PC-KASSE/);
  assert.match(text, /Gerätegarantie läuft ab: PC-BUERO/);
  assert.ok(!/läuft ab: PC-KASSE/.test(text), text);
  await tab('Audit-Dokumente', '#docList');
  assert.equal(await page.locator('#docsWaiting').innerText(), n + (n === 1 ? ' Dokument in Ihrer Verantwortung wartet' : ' Dokumente in Ihrer Verantwortung warten') + ' auf Ihre Freigabe oder Ihre Fassung.');
  await tab('Übersicht', '#orgBody h2');
  page.check();
});

// The area is drawn anew, its tabs with its view, once the address has changed: until the new
// tab is marked, `ready` may still find the view left behind.
const tab = async (name, ready) => {
  await page.click('#orgTabs a:text-is("' + name + '")');
  await page.locator('#orgTabs a.active:text-is("' + name + '")').waitFor();
  await page.locator(ready).first().waitFor();
  assert.equal(await page.locator('#orgTabs a.active').innerText(), name);
};

test('data, tables, tickets and the ticket view', async () => {
  await tab('Daten', '#dataKinds');
  const ov = await page.evaluate(() => P.org);
  const tiles = await page.locator('#dataKinds a.tile').allInnerTexts();
  assert.equal(tiles.length, ov.kinds.length - 1);
  assert.ok(!ov.kinds.some((k) => k.Key === 'tickets' && tiles.some((t) => t.startsWith(k.Title + '\n'))), 'ohne Tickets');
  assert.ok(tiles.some((t) => /\n0 Einträge$/.test(t)), tiles.join(' | '));
  await shot(page, 'portal-org-data');

  await page.click('#dataKinds a[href="#/org/table/ticket-protokoll"]');
  await page.locator('table.data').waitFor();
  assert.equal(await page.locator('#orgTabs a.active').innerText(), 'Daten');
  const rows = page.locator('table.data tbody tr');
  assert.ok(await rows.count() >= 2);
  await page.fill('.tbl-filter', 'TONER');
  assert.equal(await page.locator('table.data tbody tr:visible').count(), 1);
  assert.match(await page.locator('table.data tbody tr:visible').innerText(), /Toner getauscht/);
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('a.csv')]);
  assert.equal(dl.suggestedFilename(), 'ticket-protokoll.csv');

  await tab('Tickets', 'table.data tbody tr[data-id]');
  await shot(page, 'portal-org-tickets');
  await page.locator('table.data tbody tr[data-id]').first().click();
  await page.locator('#ticketLog').waitFor();
  assert.equal(await page.locator('#orgTabs a.active').innerText(), 'Tickets');
  const internal = await page.locator('#ticketLog tr', { hasText: 'Interne Tätigkeit' }).innerText();
  assert.match(internal, /Interne Tätigkeit\s+30 min/);
  assert.doesNotMatch(await page.locator('#view').innerText(), /geheim/);
  const mails = page.locator('#orgBody .card.mail');
  assert.equal(await mails.count(), 2);
  const [inMail, outMail] = await mails.allInnerTexts();
  assert.match(inMail, /^Eingang · .+ · Clara Chefin → support@tolvi\.example\n/);
  assert.match(inMail, /AW: Drucker \[IR\d+\]\s+Der Toner ist <leer>\./);
  assert.match(outMail, /^Ausgang · .+ · support@tolvi\.example → chefin@baeckerei\.test\n/);
  assert.match(outMail, /Der Techniker kommt morgen\./);
  await shot(page, 'portal-org-ticket');
  page.check();
});

test('documents, reports, notes, remote maintenance, access review and the package', async () => {
  await tab('Audit-Dokumente', '#docList');
  await shot(page, 'portal-org-docs');
  const row = page.locator('#docList tr', { has: page.locator('button.approve:text-is("Entwurf freigeben")') }).first();
  const key = await row.getAttribute('data-key');
  await row.locator('button.approve').click();
  await page.locator('.toast', { hasText: 'Freigegeben.' }).waitFor();
  const after = page.locator('#docList tr[data-key="' + key + '"] .docstatus');
  await after.filter({ hasText: '✓ freigegeben / vorhanden' }).waitFor();
  assert.equal(await page.locator('#docList tr[data-key="' + key + '"] button.approve').innerText(), 'Neu freigeben');

  // A version of the customer's own instead of the draft: a file type the server refuses, then
  // a PDF it keeps.
  const own = page.locator('#docList tr', { has: page.locator('.docstatus:text-is("✎ Entwurf liegt bei")') }).filter({ has: page.locator('input.up') }).last();
  const ownKey = await own.getAttribute('data-key');
  const ownRow = page.locator('#docList tr[data-key="' + ownKey + '"]');
  page.expect(/400/);
  await own.locator('input.up').setInputFiles({ name: 'setup.exe', mimeType: 'application/octet-stream', buffer: Buffer.from('MZ') });
  await page.locator('.toast-err', { hasText: 'Bitte PDF, Word, Excel oder ein Bild hochladen.' }).waitFor();
  assert.equal(await ownRow.locator('.docstatus').innerText(), '✎ Entwurf liegt bei');
  const pdf = '%PDF-1.4\n% Notfallplan der Bäckerei\n';
  await own.locator('input.up').setInputFiles({ name: 'Notfallplan.pdf', mimeType: 'application/pdf', buffer: Buffer.from(pdf) });
  await page.locator('.toast', { hasText: 'Hochgeladen.' }).waitFor();
  await ownRow.locator('.docstatus', { hasText: '✓ freigegeben / vorhanden' }).waitFor();
  assert.match(await ownRow.innerText(), /Fassung: Notfallplan\.pdf · Clara Chefin/);
  const href = await ownRow.locator('a', { hasText: 'Öffnen' }).getAttribute('href');
  assert.equal(await page.evaluate((u) => fetch(u).then((r) => r.text()), href), pdf);

  // The bulk approval names every open draft in its question and approves exactly those.
  const open = page.locator('#docList tr', { has: page.locator('button.approve:text-is("Entwurf freigeben")') });
  const titles = await open.locator('td b').allInnerTexts();
  assert.ok(titles.length >= 2, titles.join(' | '));
  assert.equal(await page.locator('#approveAll').innerText(), 'Alle offenen Entwürfe freigeben (' + titles.length + ')');
  const keys = await open.evaluateAll((rows) => rows.map((r) => r.dataset.key));
  dialogs.length = 0;
  await page.click('#approveAll');
  await page.locator('.toast', { hasText: titles.length + ' Dokumente freigegeben.' }).waitFor();
  assert.equal(dialogs.length, 1);
  for (const t of titles) assert.ok(dialogs[0].includes('• ' + t + '\n'), t + ' fehlt in: ' + dialogs[0]);
  assert.match(dialogs[0], /Ich bestätige, dass ich die Entwürfe gelesen habe und sie für unsere Organisation gelten\.$/);
  await page.locator('#approveAll').waitFor({ state: 'detached' });
  for (const k of keys) assert.equal(await page.locator('#docList tr[data-key="' + k + '"] .docstatus').innerText(), '✓ freigegeben / vorhanden');
  assert.equal(await page.locator('#docList button.approve:text-is("Entwurf freigeben")').count(), 0);

  await tab('Berichte', '#reportList');
  const now = new Date();
  const month = now.getFullYear() + '-' + String(now.getMonth() + 1).padStart(2, '0');
  assert.ok(await page.locator('#reportList a[href$="remote.pdf?month=' + month + '"]').count() === 1);
  await shot(page, 'portal-org-reports');
  await tab('Sicherheit & Richtlinien', '.note');
  await shot(page, 'portal-org-notes');

  await tab('Fernwartung', '#rmMonth');
  assert.equal(await page.locator('#rmMonth').inputValue(), month);
  assert.match(await page.locator('#rmPdf').getAttribute('href'), new RegExp('remote\\.pdf\\?month=' + month + '$'));
  assert.match(await page.locator('#orgBody').innerText(), /Noch keine Fernwartungen\./);
  await shot(page, 'portal-org-remote');

  // Without Microsoft 365 accounts there is nothing to review yet.
  await tab('Zugriffsrechte prüfen', '#orgBody p');
  assert.match(await page.locator('#orgBody').innerText(), /Noch keine Prüfung durchgeführt\.\s+Keine Benutzer aus Microsoft 365\./);
  await shot(page, 'portal-org-review');

  await tab('Audit-Paket', '#exportZip');
  await shot(page, 'portal-org-export');
  const [dl] = await Promise.all([page.waitForEvent('download', { timeout: 120000 }), page.click('#exportZip')]);
  assert.match(dl.suggestedFilename(), /^Audit-Paket-Baeckerei-Test-.+\.zip$/);
  const file = path.join(tmp, 'paket.zip');
  await dl.saveAs(file);
  execFileSync('unzip', ['-tq', file]);
  page.check();
});

// A long request may come back as a job; its answer is polled like the console does.
async function finished(r) {
  r = await srv.finished(r, admin);
  assert.equal(r.status, 200, r.text);
  return r.json;
}

test('access review over the accounts synced from Microsoft 365: one to remove becomes a service request', async () => {
  await srv.ok('PATCH', '/api/objects/' + bakery, { props: { tenantId: BAKERY_TENANT } }, admin);
  // Setting the tenant starts a sync of its own; a sync asked for after it has ended is the
  // one whose end the test can see.
  const row = await until(async () => {
    const [r] = await finished(await srv.call('POST', '/api/m365/' + bakery + '/sync', {}, admin));
    return r.error !== 'Der Abgleich für diesen Kunden läuft bereits' && r;
  }, 'Abgleich endet');
  assert.ok(row.summary, JSON.stringify(row));
  await tab('Übersicht', '#orgBody h2');
  await tab('Zugriffsrechte prüfen', '#reviewList');
  const rows = page.locator('#reviewList tbody tr');
  const names = await rows.locator('td b').allInnerTexts();
  assert.ok(names.includes('Thomas Keller') && names.includes('Sabine Brandt'), names.join(' | '));
  assert.ok(!names.includes('Clara Chefin'), 'nur Konten aus Microsoft 365');
  await shot(page, 'portal-org-review-users');
  // A locked account does not keep its access unless someone ticks it.
  const locked = rows.filter({ hasText: ' · gesperrt' });
  assert.ok(await locked.count() >= 1, 'die Daten haben ein gesperrtes Konto');
  for (let i = 0; i < await locked.count(); i++) assert.equal(await locked.nth(i).locator('input.keep').isChecked(), false);
  for (let i = 0; i < await locked.count(); i++) await locked.nth(i).locator('input.keep').check();
  // A sign-in is a date, or "nie" only for an account that never signed in.
  for (const t of await rows.locator('td.last').allInnerTexts()) assert.match(t, /^(\d\d\.\d\d\.\d{4}|nie)$/);
  const leaver = rows.filter({ hasText: 'Thomas Keller' });
  const upn = (await leaver.locator('td .muted').innerText()).split(' · ')[0];
  await leaver.locator('input.keep').uncheck();
  await leaver.locator('input.note').fill('hat gekündigt');
  dialogs.length = 0;
  await page.click('#reviewOk');
  const toast = await page.locator('.toast', { hasText: /^Bestätigt – Ticket SR\d+ angelegt\.$/ }).innerText();
  const sr = /SR\d+/.exec(toast)[0];
  assert.deepEqual(dialogs, ['Prüfung von ' + names.length + ' Konten bestätigen? 1 Konto wird zur Entfernung gemeldet.']);
  const last = await page.locator('#orgBody p', { hasText: 'Letzte Prüfung:' }).innerText();
  assert.match(last, new RegExp(' · Clara Chefin · ' + names.length + ' Konten · 1 zu entfernen · ' + sr + '$'));

  // The request names the account to remove with the remark, and none that stays.
  await tab('Tickets', 'table.data tbody tr[data-id]');
  await page.locator('table.data tbody tr[data-id]', { hasText: sr }).click();
  await page.locator('#orgBody h2', { hasText: sr }).waitFor();
  const view = await page.locator('#orgBody').innerText();
  assert.match(view, /Zugriffsrechte-Prüfung: 1 Konto entfernen oder ändern/);
  assert.ok(view.includes('☐ Thomas Keller (' + upn + ') – hat gekündigt'), view);
  assert.ok(!view.includes('Sabine Brandt'), view);
  page.check();
});

test('a missing route shows the not-yet box, and a late overview leaves the view the user moved on to', async () => {
  // A route this version lacks is answered by the file server: a 404 without a JSON error.
  await page.route('**/api/portal/org/remote', (r) => r.fulfill({ status: 404, contentType: 'text/plain', body: 'nicht gefunden' }));
  page.expect(/404/);
  await tab('Fernwartung', '#orgBody .info-box');
  assert.equal(await page.locator('#orgBody').innerText(), 'Diese Funktion ist in dieser Version noch nicht verfügbar.');
  await page.unroute('**/api/portal/org/remote');

  // The overview is held until the user has opened the help view.
  let release, asked;
  const held = new Promise((resolve) => { release = resolve; });
  const seen = new Promise((resolve) => { asked = resolve; });
  await page.route('**/api/portal/org/overview', async (r) => { asked(); await held; await r.continue(); });
  await page.reload();
  await seen;
  await page.click('#rail a[data-view=help]');
  await page.locator('#helpCats').waitFor();
  const answered = page.waitForResponse('**/api/portal/org/overview');
  release();
  await answered;
  await page.waitForFunction(() => P.org !== null);
  assert.equal(await page.locator('#orgTabs').count(), 0);
  assert.equal(await page.locator('#helpCats').isVisible(), true);
  await page.unroute('**/api/portal/org/overview');
  page.check();
});

// The technician schedule in the browser against a running server and a real SMTP peer: the
// week board with its calendar week, a pending ticket dropped on a cell opens the dialog
// whose save mails the affected user, a second booking at the same time warns, dropping an
// appointment on another day moves it and says the customer was told, "Kalenderdatei"
// downloads the file, and apptDialog opens from a ticket; no console error.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { startServer, shot, openConsole, shutDown, until } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
let srv, browser, page, admin, peer, dir, waiting, other;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelkar-sched-smtp-'));
  peer = spawn('/usr/bin/python3', [path.join(here, '../../support/smtp_peer.py'), '--record', path.join(dir, 'record.jsonl'), '--certs', dir], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    peer.stdout.on('data', (c) => { out += c; const m = /PORT (\d+)/.exec(out); if (m) resolve(Number(m[1])); });
    peer.on('exit', (c) => reject(new Error('SMTP-Peer beendet: ' + c)));
  });
  // The server's local times are the console's: both in one zone, as in an office.
  process.env.TZ = 'Europe/Berlin';
  srv = await startServer();
  admin = await srv.setup();
  await srv.ok('PUT', '/api/settings', { smtpHost: '127.0.0.1', smtpPort: port, smtpFrom: 'service@example.test' }, admin);
  const org = (await srv.create(admin, 'Organisation', { displayName: 'Kanzlei Berg' })).id;
  const user = (await srv.create(admin, 'User', { displayName: 'Lena Kraus', email: 'lena@kunde.example', org })).id;
  waiting = (await srv.create(admin, 'Incident', { title: 'Drucker defekt', affectedUser: user, classification: 'cls.print' })).id;
  await srv.ok('POST', '/api/objects/' + waiting + '/task', { task: 'setStatus', args: { status: 'WaitAppt' } }, admin);
  other = (await srv.create(admin, 'Incident', { title: 'Monitor flackert', affectedUser: user, classification: 'cls.print' })).id;
  ({ browser, page } = await openConsole(srv, admin));
});

after(async () => {
  await shutDown(browser, srv);
  if (peer) peer.kill();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const body = () => page.locator('#center .p-body');
const dialogWin = (title) => page.locator('.win', { has: page.locator('.win-text', { hasText: title }) }).last();

async function openBoard() {
  await page.evaluate(() => selectNode('wi.sched.board'));
  await page.waitForFunction(() => { const b = document.querySelector('#center .p-body'); return b && b.querySelector('.sc-grid'); });
}

// The week's cells of the administrator's row, Monday first.
const cells = () => body().locator('.sc-grid tbody tr', { hasText: 'Anna Admin' }).locator('.sc-cell');
// The mails the SMTP peer has taken so far.
const mails = () => (fs.existsSync(path.join(dir, 'record.jsonl')) ? fs.readFileSync(path.join(dir, 'record.jsonl'), 'utf8').trim().split('\n').length : 0);

test('the board, booking by drag and drop, the conflict warning, moving and the file', async () => {
  await openBoard();
  const bar = await body().locator('.sc-week').innerText();
  assert.match(bar, /^KW \d{1,2} · \d\d\.\d\d\. – \d\d\.\d\d\.\d{4}$/);
  assert.equal(await body().locator('.sc-grid thead th').count(), 6);
  assert.equal(await body().locator('.sc-grid thead th').nth(1).innerText().then((t) => t.slice(0, 2)), 'Mo');
  await body().locator('.sc-weekend').check();
  await page.waitForFunction(() => document.querySelectorAll('#center .sc-grid thead th').length === 8);
  await body().locator('.sc-weekend').uncheck();
  await page.waitForFunction(() => document.querySelectorAll('#center .sc-grid thead th').length === 6);
  // Next week, whose every day lies ahead: a time already past is refused.
  await body().locator('.sc-next').click();
  await page.waitForFunction((b) => document.querySelector('#center .sc-week').textContent !== b, bar);
  const pending = body().locator('.sc-pending', { hasText: 'Drucker defekt' });
  await pending.waitFor();

  // Tuesday: the pending ticket opens the dialog for that technician and day.
  await pending.dragTo(cells().nth(1));
  const plan = dialogWin('Termin planen');
  await plan.waitFor();
  const tuesday = await cells().nth(1).getAttribute('data-day');
  assert.equal(await plan.locator('[name=day]').inputValue(), tuesday);
  // The day's first free time is proposed.
  assert.equal(await plan.locator('[name=time]').inputValue(), '08:00');
  await plan.locator('[name=time]').selectOption('09:00');
  assert.ok(await plan.locator('[name=notify]').isChecked());
  assert.match(await plan.locator('[name=workItem] option:checked').innerText(), /Drucker defekt/);
  await plan.locator('[name=minutes]').selectOption('90');
  await plan.locator('button', { hasText: 'Speichern' }).click();
  await page.locator('.toast', { hasText: 'Termin gespeichert – Benachrichtigung an lena@kunde.example' }).waitFor();
  await cells().nth(1).locator('.sc-appt', { hasText: '09:00–10:30' }).waitFor();
  await shot(page, 'schedule-board');

  // The same technician at 10:00 the same day: the page warns.
  await cells().nth(1).dispatchEvent('dblclick');
  const second = dialogWin('Termin planen');
  await second.waitFor();
  await second.locator('[name=workItem]').selectOption(other);
  await second.locator('[name=time]').selectOption('10:00');
  await second.locator('[name=notify]').uncheck();
  await second.locator('button', { hasText: 'Speichern' }).click();
  const warn = dialogWin('Überschneidung');
  await warn.waitFor();
  const text = await warn.locator('.msg-text').innerText();
  assert.match(text, /Der Techniker hat zur selben Zeit bereits:/);
  assert.match(text, /09:00–10:30 Vor Ort: Drucker defekt/);
  await warn.locator('button', { hasText: 'OK' }).click();

  // Onto Thursday, same time: the customer was notified, so again.
  await cells().nth(1).locator('.sc-appt', { hasText: 'Drucker defekt' }).dragTo(cells().nth(3));
  await page.locator('.toast', { hasText: 'Termin verschoben – Kunde benachrichtigt.' }).waitFor();
  await cells().nth(3).locator('.sc-appt', { hasText: '09:00–10:30' }).waitFor();

  // The dialog of an appointment downloads its calendar file.
  await cells().nth(3).locator('.sc-appt').dblclick();
  const edit = dialogWin('Termin bearbeiten');
  await edit.waitFor();
  assert.ok(!(await edit.locator('[name=notify]').isChecked()));
  assert.match(await edit.innerText(), /Benachrichtigt:/);
  const [file] = await Promise.all([page.waitForEvent('download'), edit.locator('button', { hasText: 'Kalenderdatei' }).click()]);
  const thursday = await cells().nth(3).getAttribute('data-day');
  assert.equal(file.suggestedFilename(), 'Termin-' + thursday + '-0900.ics');
  const ics = fs.readFileSync(await file.path(), 'utf8');
  assert.match(ics, /^BEGIN:VCALENDAR\r\n/);
  await edit.locator('button', { hasText: 'Abbrechen' }).click();
  // The customer's mails leave on a job after the answer; the next test counts the peer's
  // mails, so both of this test's must have arrived before it starts.
  await until(() => mails() >= 2, 'die Mails der beiden Benachrichtigungen');
  page.check();
});

test('a new appointment is proposed at the next free time and a past time is refused', async () => {
  const before = mails();
  const now = new Date();
  await page.evaluate((id) => { apptDialog({ workItem: id }); }, other);
  const dlg = dialogWin('Termin planen');
  await dlg.waitFor();
  const proposed = new Date((await dlg.locator('[name=day]').inputValue()) + 'T' + (await dlg.locator('[name=time]').inputValue()) + ':00');
  assert.ok(proposed >= new Date(now.getTime() - 60000), proposed + ' vor ' + now);
  assert.ok(proposed - now < 4 * 86400000, String(proposed));
  assert.ok(proposed.getHours() >= 8 && proposed.getHours() < 18 && proposed.getDay() % 6 !== 0, String(proposed));

  const yesterday = new Date(now.getTime() - 86400000);
  const ymd = yesterday.getFullYear() + '-' + String(yesterday.getMonth() + 1).padStart(2, '0') + '-' + String(yesterday.getDate()).padStart(2, '0');
  await dlg.locator('[name=day]').fill(ymd);
  await dlg.locator('[name=time]').selectOption('09:00');
  page.expect(/400/);
  await dlg.locator('button', { hasText: 'Speichern' }).click();
  await dlg.locator('.err-box, .error', { hasText: 'liegt in der Vergangenheit – bitte einen späteren Zeitpunkt wählen' }).waitFor();
  assert.match(await dlg.innerText(), new RegExp('Der Beginn ' + ymd.slice(8) + '\\.' + ymd.slice(5, 7) + '\\.' + ymd.slice(0, 4) + ' 09:00 liegt in der Vergangenheit'));
  await dlg.locator('button', { hasText: 'Abbrechen' }).click();
  assert.equal(mails(), before);
  page.check();
});

test('apptDialog opens from a ticket and from a grid row', async () => {
  await page.evaluate((id) => { apptDialog({ workItem: id }); }, other);
  const dlg = dialogWin('Termin planen');
  await dlg.waitFor();
  assert.equal(await dlg.locator('[name=workItem]').inputValue(), other);
  await dlg.locator('button', { hasText: 'Abbrechen' }).click();
  await page.evaluate((id) => { apptDialog({ workItem: { id, p: { title: 'Monitor flackert' } } }); }, other);
  const again = dialogWin('Termin planen');
  await again.waitFor();
  assert.equal(await again.locator('[name=workItem]').inputValue(), other);
  await again.locator('button', { hasText: 'Abbrechen' }).click();
  page.check();
});

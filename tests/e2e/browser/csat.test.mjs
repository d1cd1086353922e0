// The satisfaction survey in a real browser: the public vote page from a survey mail loads
// under the server's CSP and its comment form thanks the customer; the console page "csat"
// shows the truncated average, and a follow-up box whose "Erledigt…" posts the dialog's note
// and reloads; no console error.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { startServer, shot, openConsole, shutDown, until } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
let srv, browser, page, admin, peer, dir;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelkar-csat-smtp-'));
  peer = spawn('/usr/bin/python3', [path.join(here, '../../support/smtp_peer.py'), '--record', path.join(dir, 'record.jsonl'), '--certs', dir], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    peer.stdout.on('data', (c) => { out += c; const m = /PORT (\d+)/.exec(out); if (m) resolve(Number(m[1])); });
    peer.on('exit', (c) => reject(new Error('SMTP-Peer beendet: ' + c)));
  });
  srv = await startServer();
  admin = await srv.setup();
  await srv.ok('PUT', '/api/settings', { smtpHost: '127.0.0.1', smtpPort: port, smtpFrom: 'service@example.test' }, admin);
  ({ browser, page } = await openConsole(srv, admin));
});

after(async () => {
  await shutDown(browser, srv);
  if (peer) peer.kill();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const body = () => page.locator('#center .p-body');

// Closes `n` incidents of one user and returns their survey links without the rating digit.
async function surveyed(n) {
  const user = await srv.create(admin, 'User', { displayName: 'Lena Kraus', email: 'lena@kunde.example' });
  // The notifier writes to the affected user too; only the surveys count here.
  const record = path.join(dir, 'record.jsonl');
  const surveys = () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [])
    .filter((m) => m.subject.endsWith('Wie zufrieden waren Sie?'));
  const before = surveys().length;
  for (let i = 0; i < n; i++) {
    const inc = await srv.create(admin, 'Incident', { title: 'Drucker ' + i, affectedUser: user.id, classification: 'cls.print' });
    await srv.ok('POST', '/api/objects/' + inc.id + '/task', { task: 'setStatus', args: { status: 'Closed' } }, admin);
  }
  let mails = [];
  await until(() => (mails = surveys()).length >= before + n, n + ' Umfragen');
  assert.equal(mails.length, before + n);
  return mails.slice(before).map((m) => /(http:\/\/127\.0\.0\.1:8080\/csat\/\S+\?s=)5/.exec(m.body)[1].replace('http://127.0.0.1:8080', srv.url));
}

async function openCsat() {
  await page.evaluate(() => selectNode('rep.csat'));
  await page.waitForFunction(() => { const b = document.querySelector('#center .p-body'); return b && b.querySelector('.kpis'); });
}

test('the vote page loads under the CSP and its form thanks the customer', async () => {
  // The stand-alone page names no icon, so the browser asks for the default one.
  page.expect(/favicon\.ico/);
  const links = await surveyed(3);
  await page.goto(links[0] + '5');
  await page.locator('h1', { hasText: 'Vielen Dank für Ihre Bewertung!' }).waitFor();
  assert.equal(await page.locator('.st').innerText(), '★★★★★');
  await page.locator('textarea[name=comment]').fill('Sehr schnell geholfen.');
  await shot(page, 'csat-vote');
  await page.locator('button', { hasText: 'Absenden' }).click();
  await page.locator('text=Ihre Rückmeldung ist bei uns angekommen.').waitFor();
  await page.goto(links[1] + '5');
  await page.goto(links[2] + '4');
  await page.locator('.st').waitFor();
  page.check();
});

test('the csat page shows the average, and a follow-up is marked done with its note', async () => {
  await page.goto(srv.url + '/');
  await page.locator('#app').waitFor();
  await openCsat();
  const tile = body().locator('.kpi', { hasText: 'Ø Bewertung' });
  assert.equal(await tile.locator('.kpi-v').innerText(), '4,6 / 5');
  assert.match(await body().locator('.cs-recent').innerText(), /Sehr schnell geholfen\./);
  assert.equal(await body().locator('.cs-follow').count(), 0);

  const [low] = await surveyed(1);
  const r = await fetch(low + '1');
  assert.equal(r.status, 200);
  await openCsat();
  const box = body().locator('.cs-follow');
  await box.waitFor();
  assert.match(await box.innerText(), /Nachfassen \(Bewertung 1–2\)/);
  assert.match(await box.innerText(), /★☆☆☆☆/);
  await shot(page, 'csat-page');
  await box.locator('button', { hasText: 'Erledigt…' }).click();
  const dlg = page.locator('.win', { hasText: 'Notiz (was wurde mit dem Kunden besprochen?)' });
  await dlg.locator('textarea[name=note]').fill('angerufen');
  await dlg.locator('button', { hasText: 'Speichern' }).click();
  await page.waitForFunction(() => !document.querySelector('#center .p-body .cs-follow'));
  const id = /\/csat\/([^/]+)\//.exec(low)[1];
  const o = await srv.ok('GET', '/api/objects/' + id, undefined, admin);
  assert.ok(o.history.some((h) => h.what === 'Kundenzufriedenheit nachgefasst: angerufen'), JSON.stringify(o.history));
  page.check();
});

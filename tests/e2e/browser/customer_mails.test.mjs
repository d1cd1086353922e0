// One ticket's life from the portal to "Geschlossen", as the customer and the technician meet
// it, once for each way mails can leave: the demo's support mailbox, an SMTP server, and no
// way at all. The portal promises a mail only where one will leave; every mail of the ticket
// is sent, or the ticket and the list the technician starts from say why; the survey follows
// the solved mail and never asks about an outcome whose mail did not go.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { startServer, launchBrowser, guardedPage, signIn, shot, until, handled, PASSWORD } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const DEMO_PASSWORD = 'Proben-Zugang-1987';
const cleanup = [];
after(async () => { for (const f of cleanup.reverse()) await f(); });

async function smtpPeer() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelkar-mails-smtp-'));
  const proc = spawn('/usr/bin/python3', [path.join(here, '../../support/smtp_peer.py'), '--record', path.join(dir, 'record.jsonl'), '--certs', dir], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (c) => { out += c; const m = /PORT (\d+)/.exec(out); if (m) resolve(Number(m[1])); });
    proc.on('exit', (c) => reject(new Error('SMTP-Peer beendet: ' + c)));
  });
  cleanup.push(() => { proc.kill(); fs.rmSync(dir, { recursive: true, force: true }); });
  const file = path.join(dir, 'record.jsonl');
  return { port, records: () => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []) };
}


// Each way: how the server is set up, and who plays customer and technician.
const WAYS = [
  {
    name: 'the demo sends every mail through its support mailbox',
    async start() {
      const srv = await startServer(['--demo']);
      return { srv, tech: await srv.login('admin', DEMO_PASSWORD), customer: await srv.login('kasse', DEMO_PASSWORD) };
    },
    sent: true, via: 'über Microsoft 365 (Support-Postfach)', note: null,
  },
  {
    name: 'an SMTP server carries every mail, the survey after the solved one',
    async start() {
      const peer = await smtpPeer();
      const srv = await startServer();
      const tech = await srv.setup();
      await srv.ok('PUT', '/api/settings', { smtpHost: '127.0.0.1', smtpPort: peer.port, smtpFrom: 'service@example.test' }, tech);
      return { srv, tech, customer: await customerOf(srv, tech), peer };
    },
    // The technician's answers from the ticket go through the support mailbox alone.
    sent: true, via: 'über SMTP',
    problem: 'Antworten aus dem Ticket an den Kunden können nicht gesendet werden: das Support-Postfach (Microsoft 365) ist nicht eingerichtet.',
    note: / Postausgang · Kanäle einrichten$/,
  },
  {
    name: 'without any way out the portal promises nothing and the console says why',
    async start() {
      const srv = await startServer();
      const tech = await srv.setup();
      return { srv, tech, customer: await customerOf(srv, tech) };
    },
    sent: false,
    problem: 'Es werden keine E-Mails versendet: weder ein SMTP-Server noch das Support-Postfach (Microsoft 365) ist eingerichtet. ' +
      'Benachrichtigungen, Genehmigungsanfragen, Umfragen und Antworten an Kunden bleiben ungesendet im Postausgang.',
    note: / 2 E-Mails der letzten 7 Tage wurden nicht gesendet\. Postausgang · Kanäle einrichten$/,
  },
];

async function customerOf(srv, admin) {
  const org = (await srv.create(admin, 'Organisation', { displayName: 'Bäckerei Test' })).id;
  await srv.create(admin, 'User', { displayName: 'Thomas Brandt', firstName: 'Thomas', userName: 'thomas', email: 'thomas@baeckerei.test', loginEnabled: true, org }, { password: PASSWORD });
  return srv.login('thomas');
}

for (const way of WAYS) {
  test(way.name, async () => {
    const { srv, tech, customer, peer } = await way.start();
    const browser = await launchBrowser([], { viewport: { width: 1440, height: 900 } });
    cleanup.push(async () => { await browser.close(); await srv.stop(); });
    const page = await guardedPage(browser.context);
    const email = (await srv.ok('GET', '/api/session', undefined, customer)).me.email;

    // The customer files the request in the portal.
    await signIn(page, srv, customer);
    await page.goto(srv.url + '/portal/#/offering/ro.incident');
    await page.locator('#reqForm').waitFor();
    await page.fill('#q0', 'Bondrucker druckt nicht');
    await page.fill('#q1', 'Seit heute früh kommt kein Bon mehr.');
    await page.selectOption('#q2', 'cls.print');
    await page.selectOption('#q3', '2');
    await page.click('#reqForm button[type=submit]');
    await page.click('#send');
    const done = await page.locator('.card.done').innerText();
    const number = /Ihre Anfrage (IR\d+) wurde übermittelt/.exec(done)[1];
    const promise = 'Sobald Ihre Anfrage erledigt ist, erhalten Sie eine E-Mail an ' + email + '.';
    if (way.sent) assert.ok(done.includes(promise), done);
    else assert.ok(!/E-Mail/.test(done), done);
    assert.match(done, /Den Status können Sie jederzeit unter „Meine Anfragen“ verfolgen\./);
    page.check();

    // The technician takes it and closes it with a solution.
    const rows = await srv.ok('GET', '/api/query?class=Incident', undefined, tech);
    const id = rows.find((r) => r.displayId === number).id;
    await srv.ok('POST', '/api/objects/' + id + '/task', { task: 'assignToMe' }, tech);
    await srv.ok('POST', '/api/objects/' + id + '/task', { task: 'setStatus', args: { status: 'Closed', resolutionCategory: 'res.fixed', resolutionDescription: 'Treiber neu installiert' } }, tech);

    const tag = '[' + number + ']';
    const ours = async () => ((await srv.ok('GET', '/api/outbox', undefined, tech)) || []).filter((r) => String(r.subject).includes(tag)).reverse();
    const log = async () => ((await srv.ok('GET', '/api/objects/' + id, undefined, tech)).log || []);
    if (way.sent) {
      const mails = await until(async () => { const m = await ours(); return m.some((r) => r.rule === 'csat') && m; }, 'die Umfrage');
      const toCustomer = mails.filter((r) => r.to.includes(email));
      assert.deepEqual(toCustomer.map((r) => r.subject), [tag + ' Ihr Anliegen wurde gelöst: Bondrucker druckt nicht', tag + ' Wie zufrieden waren Sie?']);
      assert.ok(toCustomer[0].at <= toCustomer[1].at, JSON.stringify(toCustomer));
      for (const r of mails) assert.ok(r.status === 'gesendet' || r.status === 'sent', JSON.stringify(r));
      if (peer) {
        const got = peer.records().map((r) => r.subject).filter((s) => s.includes(tag));
        assert.deepEqual(got.filter((s) => !s.includes('zugewiesen')), [tag + ' Ihr Anliegen wurde gelöst: Bondrucker druckt nicht', tag + ' Wie zufrieden waren Sie?']);
      }
      assert.ok((await srv.ok('GET', '/api/objects/' + id, undefined, tech)).p.csatSent);
    } else {
      const entry = await until(async () => (await log()).find((l) => /^Zufriedenheitsumfrage nicht gesendet/.test(l.text)), 'der Vermerk am Ticket');
      assert.equal(entry.text, 'Zufriedenheitsumfrage nicht gesendet: die Mail „' + tag + ' Ihr Anliegen wurde gelöst: Bondrucker druckt nicht“ an ' + email +
        ' ging nicht hinaus (nicht gesendet (kein SMTP-Kanal eingerichtet)).');
      const mails = (await ours()).filter((r) => r.to.includes(email));
      assert.deepEqual(mails.map((r) => [r.subject, r.status]), [[tag + ' Ihr Anliegen wurde gelöst: Bondrucker druckt nicht', 'nicht gesendet (kein SMTP-Kanal eingerichtet)']]);
      assert.equal((await srv.ok('GET', '/api/objects/' + id, undefined, tech)).p.csatSent, undefined);
    }

    // The technician's console: the list they start from, and the ticket's detail pane.
    await signIn(page, srv, tech);
    await page.goto(srv.url + '/');
    await page.locator('#app').waitFor();
    // The note comes from the mail status the list asks for when it opens.
    const status = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/mail/status');
    await page.evaluate(() => selectNode('wi.inc.open'));
    await page.waitForFunction(() => { const g = document.querySelector('#center .v-grid'); return g && !/Wird geladen/.test(g.innerText); });
    if (way.note) {
      const note = await page.locator('.v-mailnote').innerText();
      assert.ok(note.startsWith(way.problem + ' '), note);
      assert.match(note, way.note);
    } else {
      await handled(page, (await status).response());
      assert.equal(await page.locator('.v-mailnote').count(), 0);
    }
    await page.evaluate(() => selectNode('wi.inc.closed'));
    await page.locator('#center .v-grid tr.g-row', { hasText: number }).click();
    const mails = page.locator('#details .tm-notes .tm-list');
    await mails.waitFor();
    const lines = await mails.locator('li').allInnerTexts();
    const solved = lines.find((l) => l.includes('Ihr Anliegen wurde gelöst'));
    if (way.sent) {
      assert.ok(solved.endsWith('Gesendet ' + way.via), solved);
      assert.ok(lines.some((l) => l.includes('Wie zufrieden waren Sie?') && l.includes('Gesendet')), lines.join('\n'));
    } else {
      assert.ok(solved.endsWith('nicht gesendet (kein SMTP-Kanal eingerichtet)'), solved);
      // The assignment mail to the technician did not go either.
      assert.match(await page.locator('#details .tm-head').innerText(), /Benachrichtigungen zu diesem Ticket – 2 nicht gesendet/);
    }
    const problem = page.locator('#details .tm-problem');
    if (way.problem) assert.equal(await problem.innerText(), way.problem);
    else assert.equal(await problem.count(), 0);
    await shot(page, 'customer-mails-' + (way.sent ? (peer ? 'smtp' : 'demo') : 'none'));
    page.check();
  });
}

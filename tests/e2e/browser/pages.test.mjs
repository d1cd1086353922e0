// The centre pane's pages in the browser against a running server: every page key drawn
// without a console error, the not-yet state of pages whose routes are missing, the counts of
// the overviews, settings, lists, channels against a real SMTP peer, the report page, the
// answers of later subsystems fed through page.route, and the support mailbox in sim mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, guardedPage, shot, openConsole, shutDown, until } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const NOT_YET = 'Diese Funktion ist in dieser Version noch nicht verfügbar.';
let srv, browser, page, admin, org;

before(async () => {
  srv = await startServer();
  admin = await srv.setup({ email: 'admin@example.com' });
  org = (await srv.create(admin, 'Organisation', { displayName: 'Kunde A', tenantId: '11111111-2222-4333-8444-555555555555' })).id;
  // Missing routes of later subsystems answer 404/405 on purpose; the mailbox without mode 400.
  ({ browser, page } = await openConsole(srv, admin, [/status of 40[045]/]));
});

after(() => shutDown(browser, srv));

const body = () => page.locator('#center .p-body');
const closeAll = () => page.evaluate(() => { for (const w of WINDOWS.slice()) w.close(true); });

async function open(nodeId) {
  await page.evaluate((id) => selectNode(id), nodeId);
  await page.waitForFunction(() => { const b = document.querySelector('#center .p-body'); return b && (!b.classList.contains('muted') || b.querySelector('.err-box')); });
}

// A folder of our own whose "page" names the key, for pages no default node shows.
async function folderFor(key) {
  const { id } = await srv.ok('POST', '/api/nav', { parent: 'ws.admin', name: 'Test ' + key, kind: 'folder', page: key }, admin);
  const n = (await srv.ok('GET', '/api/session', undefined, admin)).nav.find((x) => x.id === id);
  assert.equal(n.page, key);
  await page.evaluate(() => loadSession());
  return id;
}

test('every page key draws without error; missing routes show the one box and nothing else', async () => {
  const extra = ['overview-library', 'overview-ci', 'overview-customers', 'overview-monitoring', 'disks', 'services', 'perf', 'm365-tenants', 'm365-health'];
  const ids = {};
  for (const k of extra) ids[k] = await folderFor(k);
  await page.evaluate(() => refresh(false));
  await page.locator('#app').waitFor();
  const nav = await page.evaluate(() => S.nav.map((n) => ({ id: n.id, page: n.page || '' })));
  const byPage = {};
  for (const n of nav) if (n.page && !byPage[n.page]) byPage[n.page] = n.id;
  const owned = ['overview-admin', 'overview-workitems', 'overview-authoring', 'overview-reporting', 'overview-network', 'overview-knowledge', 'mps', 'mptemplates', 'settings', 'channels',
    'outbox', 'lists', 'overview-my', 'overview-m365', 'm365-settings', 'identity-security', 'mail-security', 'm365-software', 'm365-updates', 'retention-overview', 'archive-mailboxes',
    'sp-permissions', 'offboarding', 'network-overview', 'backup-overview', 'mailbox', 'remote', 'syssec', 'seclog', 'vault', 'billing', 'maintenance', 'expiries', 'csat', 'qbr',
    'onboarding', 'license-recon', 'schedule'].concat(extra);
  const missing = [];
  // The remote page's own part (direct VNC) is still missing; its policy and helper boxes draw.
  const partial = ['remote'];
  // With the connection switched off, the views across customers name the reason per customer.
  const offBox = ['retention-overview', 'archive-mailboxes'];
  const reports = nav.filter((n) => n.page.startsWith('report:'));
  assert.equal(reports.length, 8);
  for (const key of owned.concat(reports.map((r) => r.page))) {
    const id = ids[key] || byPage[key];
    assert.ok(id, 'kein Knoten für ' + key);
    await open(id).catch((e) => { throw new Error(key + ': ' + e.message); });
    const text = await body().innerText();
    assert.ok(!text.startsWith('Seite nicht gefunden'), key + ': ' + text);
    assert.ok(!text.includes(NOT_YET) || missing.includes(key) || partial.includes(key), key + ': ' + text);
    if (offBox.includes(key)) {
      assert.ok(await body().locator('.err-box').count() >= 1, key + ': ' + text);
      for (const t of await body().locator('.err-box').allInnerTexts()) assert.match(t, /Microsoft-365-Anbindung ist ausgeschaltet/, key);
    } else {
      assert.equal(await body().locator('.err-box').count(), key === 'mailbox' ? 1 : 0, key + ': ' + text);
    }
    if (missing.includes(key)) {
      assert.equal(text.trim(), NOT_YET, key);
      assert.equal(await page.locator('#center h2:visible').count(), 1, key);
      assert.equal(await body().locator('.kpi, table').count(), 0, key);
    }
    if (key === 'remote') await shot(page, 'pages-not-yet');
    if (['overview-workitems', 'overview-admin', 'overview-my', 'overview-network', 'overview-knowledge', 'overview-authoring', 'overview-reporting'].includes(key)) await shot(page, 'pages-' + key);
    page.check();
  }
  // A key of our own that no script knows stays unknown.
  await open(await folderFor('gibt-es-nicht'));
  assert.equal(await body().innerText(), 'Seite nicht gefunden: gibt-es-nicht');
});

// What a technician meets on the first day: every default node opens to something, the
// monitoring workspace's alerts and the help library are found by clicking.
test('every default node opens; Infrastruktur leads to the open alerts, Wissen to the 87 help articles', async () => {
  // A real alert: a managed computer whose disk is full.
  const key = (await srv.ok('GET', '/api/objects/' + org, undefined, admin)).p.agentKey;
  const agent = async (p, b, dev) => {
    const headers = { 'Content-Type': 'application/json' };
    if (dev) Object.assign(headers, { Authorization: 'Bearer ' + dev.token, 'X-Device-ID': dev.device_id });
    const res = await fetch(srv.url + p, { method: 'POST', headers, body: JSON.stringify(b) });
    assert.equal(res.status, 200, p);
    return res.json();
  };
  const dev = await agent('/agent/enroll', { key, hostname: 'VOLL-PC', os: 'Debian GNU/Linux 12', machine_id: 'M-VOLL', version: '2.3.0' });
  await srv.ok('POST', '/api/objects/' + dev.device_id + '/task', { task: 'approveAgent' }, admin);
  for (let i = 0; i < 3; i++) {
    await agent('/agent/report', { hostname: 'VOLL-PC', os: 'Debian GNU/Linux 12', version: '2.3.0', cpu: 5, mem: 40, disks: [{ mount: '/', total: 1000, free: 20, pct: 98 }], services: [] }, dev);
  }
  const open248 = (await srv.ok('GET', '/api/query?class=Alert', undefined, admin)).filter((a) => (a.p || {}).resolutionState !== '255');
  assert.equal(open248.length, 1);
  await page.evaluate(() => refresh(false));
  await page.locator('#app').waitFor();

  // Views draw a list whatever their class; the pages and folders are what may be missing.
  const nodes = await page.evaluate(() => S.nav.filter((n) => n.system && n.kind !== 'view').map((n) => ({ id: n.id, kind: n.kind, page: n.page || '', opens: nodeOpens(n) })));
  assert.ok(nodes.length >= 99, String(nodes.length));
  const notYet = [];
  for (const n of nodes) {
    await page.evaluate((id) => selectNode(id), n.id);
    await page.waitForFunction((id) => {
      if (C.node !== id) return false;
      const c = document.querySelector('#center');
      const b = c.querySelector('.p-body');
      return !b || !b.classList.contains('muted') || b.querySelector('.err-box');
    }, n.id);
    const text = await page.locator('#center').innerText();
    assert.ok(!text.includes('Seite nicht gefunden'), n.id + ': ' + text);
    if (n.page && !n.opens) {
      assert.equal(await body().innerText(), NOT_YET, n.id);
      notYet.push(n.id);
    }
  }
  // The pages of later versions, the security workspace's start page not among them.
  assert.ok(!notYet.includes('wi.sched.board') && !notYet.includes('rep.billing') && !notYet.includes('rep.qbr') && !notYet.includes('comp.fw.iso27001'), notYet.join(' '));
  assert.ok(!notYet.includes('ws.compliance'), notYet.join(' '));
  page.check();

  // The security overview shows what exists, and only that.
  await open('ws.compliance');
  const sec = await body().innerText();
  assert.match(sec, /IT-Sicherheit/);
  assert.match(sec, /Offene Sicherheitsvorfälle/);
  const areas = await body().locator('.gs-tile a').allInnerTexts();
  assert.deepEqual(areas, ['Sicherheitsvorfälle', 'Identität & Zugriff', 'E-Mail-Sicherheit', 'Wechseldatenträger', 'Compliance & Audit', 'Prüfpunkte-Katalog', 'Sicherheitsscore (Scanner)', 'Audit-Snapshots']);
  await shot(page, 'pages-overview-security');

  // Infrastruktur › Überwachung › Offene Warnungen, by clicking.
  await page.locator('#wunderbar .wun', { hasText: 'Infrastruktur' }).click();
  const treeRow = (label) => page.locator('#tree .tree-row', { has: page.locator('.tree-label', { hasText: new RegExp('^' + label + '$') }) });
  // Opened already when the walk above passed it; a click on its twisty would close it again.
  const twisty = treeRow('Überwachung').locator('.twisty');
  if ((await twisty.textContent()) === '▷') await twisty.click();
  await treeRow('Offene Warnungen').click();
  await page.waitForFunction(() => C.node === 'm365.mon.alerts' && document.querySelector('#center .v-count').textContent === '(1)');
  assert.match(await page.locator('#center .v-grid').innerText(), /Freier Speicherplatz|VOLL-PC/);
  await shot(page, 'pages-open-alerts');

  // Wissen: the overview counts the library, its view lists all 87 articles by topic.
  // The workspace button returns to the node last shown there; a newcomer, unlike the walk
  // above, has none.
  await page.evaluate(() => setPref('wsLast.ws.knowledge', undefined));
  await page.locator('#wunderbar .wun', { hasText: 'Wissen' }).click();
  await page.waitForFunction(() => C.node === 'ws.knowledge');
  const kpi = body().locator('.kpi', { has: page.locator('.kpi-l', { hasText: /^Hilfebibliothek$/ }) });
  assert.equal(await kpi.locator('.kpi-v').innerText(), '87');
  await kpi.click();
  await page.waitForFunction(() => C.node === 'kb.help' && document.querySelector('#center .v-count').textContent === '(87)');
  assert.match(await page.locator('#center .v-grid').innerText(), /Outlook/);
  await shot(page, 'pages-help-library');
  page.check();
});

test('overviews count open work as the views do, and network notices per firewall fault', async () => {
  const before = (await srv.ok('GET', '/api/query?class=Incident', undefined, admin)).length;
  const user = (await srv.create(admin, 'User', { displayName: 'Uwe Anwender', email: 'uwe@kunde.de' })).id;
  await srv.create(admin, 'Incident', { title: 'Offen ohne Bearbeiter', affectedUser: user, classification: 'cls.print' });
  const closed = (await srv.create(admin, 'Incident', { title: 'Erledigt', affectedUser: user, classification: 'cls.print' })).id;
  await srv.ok('POST', '/api/objects/' + closed + '/task', { task: 'setStatus', args: { status: 'Closed' } }, admin);
  assert.equal((await srv.ok('GET', '/api/objects/' + closed, undefined, admin)).p.status, 'Closed');
  await open('ws.workitems');
  const kpi = (label) => body().locator('.kpi', { has: page.locator('.kpi-l', { hasText: new RegExp('^' + label + '$') }) });
  // Every incident before these two was open: one more open, the closed one not counted.
  assert.equal(await kpi('Offene Vorfälle').locator('.kpi-v').innerText(), String(before + 1));
  assert.equal(await kpi('Nicht zugewiesen').locator('.kpi-v').getAttribute('class'), 'kpi-v kpi-warn');
  await kpi('Offene Vorfälle').click();
  await page.waitForFunction(() => C.node === 'wi.inc.open');

  // The personal overview: own open incidents only, and the views below the favourites.
  const me = (await srv.ok('GET', '/api/session', undefined, admin)).me.id;
  await srv.create(admin, 'Incident', { title: 'Meins offen', affectedUser: user, classification: 'cls.print', assignedTo: me });
  const mineClosed = (await srv.create(admin, 'Incident', { title: 'Meins zu', affectedUser: user, classification: 'cls.print', assignedTo: me })).id;
  await srv.ok('POST', '/api/objects/' + mineClosed + '/task', { task: 'setStatus', args: { status: 'Closed' } }, admin);
  const fav = await srv.ok('POST', '/api/nav', { parent: 'my.fav', name: 'Fav-Ordner', kind: 'folder' }, admin);
  await srv.ok('POST', '/api/nav', { parent: fav.id, name: 'Fav-Ansicht', kind: 'view', class: 'Incident' }, admin);
  await page.evaluate(() => refresh(false));
  await open('ws.my');
  assert.equal(await kpi('Mir zugewiesene offene Vorfälle').locator('.kpi-v').innerText(), '1');
  assert.equal(await kpi('Favoriten').locator('.kpi-v').innerText(), '1');
  await kpi('Favoriten').click();
  await page.waitForFunction(() => C.node === 'my.fav');

  // The object API keeps the connectors' read-only fields out, so the devices come as the
  // query answers them once a connector has written them.
  const past = new Date(Date.now() - 5 * 86400000).toISOString();
  const later = new Date(Date.now() + 200 * 86400000).toISOString();
  const dev = (id, name, p, orgName) => ({ id, class: 'NetworkDevice', displayName: name, p: Object.assign({ displayName: name }, p), r: orgName ? { org: [{ id: 'o-' + orgName, name: orgName }] } : {} });
  const devices = [
    dev('d1', 'FW-1', { kind: 'firewall', licenseExpiry: past, onlineState: 'online', threatsBlocked: 7, model: 'USG FLEX 100' }, 'Kunde A'),
    dev('d2', 'FW-2', { kind: 'firewall', idpEnabled: true, licenseExpiry: later, onlineState: 'online' }, 'Kunde B'),
    dev('d3', 'AP-1', { kind: 'accesspoint', clients: 12, onlineState: 'offline' }, 'Kunde A'),
  ];
  await page.route('**/api/query?class=NetworkDevice*', (r) => r.fulfill({ json: devices }));
  await open('net.overview');
  assert.equal(await kpi('Firewall-Hinweise').locator('.kpi-v').innerText(), '2');
  assert.equal(await kpi('Bedrohungen geblockt \\(24h\\)').locator('.kpi-v').innerText(), '7');
  assert.equal(await kpi('WLAN-Clients').locator('.kpi-v').innerText(), '12');
  assert.equal(await kpi('Offline').locator('.kpi-v').getAttribute('class'), 'kpi-v kpi-bad');
  const lines = await body().locator('.ptable tbody tr').allInnerTexts();
  assert.equal(lines.length, 2);
  assert.match(lines[0], /^Kunde A\t.*USG FLEX 100\tIDP aus\t7\tabgelaufen\t1 AP \(1 offline\)$/);
  assert.match(lines[1], /^Kunde B\t.*\tIDP aktiv\t0\t\d\d\.\d\d\.\d{4}\t0 AP$/);
  await shot(page, 'pages-network-overview');
  await page.unroute('**/api/query?class=NetworkDevice*');
  page.check();
});

test('settings send an empty number as 0; lists rename, refuse and lock', async () => {
  await open('adm.settings');
  await body().locator('.ptab', { hasText: 'Agent und Überwachung' }).click();
  await body().locator('[data-s=heartbeatInterval]').fill('');
  const put = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith('/api/settings'));
  await body().locator('.set-save').click();
  const sent = (await put).postDataJSON();
  assert.equal(sent.heartbeatInterval, 0);
  assert.deepEqual(sent.incidentPriorityMatrix, [[1, 2, 3], [4, 5, 6], [7, 8, 9]]);
  await page.locator('.toast', { hasText: 'Einstellungen gespeichert.' }).waitFor();
  await shot(page, 'pages-settings');

  await open('lib.lists');
  const pickList = async (label) => {
    await body().locator('.lst-filter').fill(label);
    await body().locator('.lst-name', { hasText: new RegExp('^' + label + '$') }).click();
  };
  await pickList('Ticketstatus');
  assert.match(await body().locator('.lst-right').innerText(), /Systemliste: Einträge können umbenannt/);
  assert.equal(await body().locator('[data-a=add], [data-a=child], [data-a=del]').count(), 0);
  await body().locator('.lst-item').first().click();
  await body().locator('[data-a=up]').click();
  assert.equal(await body().locator('.lst-label').first().inputValue(), 'Offen');
  await body().locator('.lst-label').nth(1).fill('In Arbeit');
  await body().locator('[data-a=ok]').click();
  await body().locator('.info-box', { hasText: 'Liste gespeichert.' }).waitFor();
  const s = await srv.ok('GET', '/api/session', undefined, admin);
  assert.equal(s.lists.find((l) => l.id === 'TicketStatus').items[1].label, 'In Arbeit');
  await shot(page, 'pages-lists');

  await pickList('Vorfallquelle');
  await body().locator('.lst-item', { has: page.locator('input[value="Konsole"]') }).click();
  await body().locator('[data-a=del]').click();
  assert.equal(await body().locator('.lst-msg .err-box').innerText(), 'Systemeinträge können nicht gelöscht werden.');
  await body().locator('.lst-msg').evaluate((e) => { e.innerHTML = ''; });
  await page.evaluate(() => { document.querySelectorAll('.lst-item.sel').forEach((e) => e.classList.remove('sel')); });
  page.check();
});

test('channels: the test mail reaches the SMTP peer; the outbox names its states', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelkar-smtp-'));
  const record = path.join(dir, 'record.jsonl');
  const peer = spawn('/usr/bin/python3', [path.join(here, '../../support/smtp_peer.py'), '--record', record, '--certs', dir], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const port = await new Promise((resolve, reject) => {
      let out = '';
      peer.stdout.on('data', (c) => { out += c; const m = /PORT (\d+)/.exec(out); if (m) resolve(m[1]); });
      peer.on('exit', (c) => reject(new Error('SMTP-Peer beendet: ' + c)));
    });
    await open('adm.notif.channels');
    await body().locator('[data-s=smtpHost]').fill('127.0.0.1');
    await body().locator('[data-s=smtpPort]').fill(port);
    await body().locator('[data-s=smtpFrom]').fill('pelkar@example.com');
    await body().locator('.ch-test').click();
    await body().locator('.ch-msg .info-box, .ch-msg .err-box').waitFor();
    assert.equal(await body().locator('.ch-msg').innerText(), 'Test-E-Mail an admin@example.com gesendet.');
    const got = fs.readFileSync(record, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.equal(got.length, 1);
    assert.match(JSON.stringify(got[0]), /Pelkar: Testnachricht/);
    assert.match(JSON.stringify(got[0]), /admin@example\.com/);
    await shot(page, 'pages-channels');
  } finally {
    peer.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const recs = [
    { at: '2026-03-01T10:00:00Z', to: ['a@example.com', 'b@example.com'], subject: 'Wartet', body: 'Text A', status: 'wartet' },
    { at: '2026-03-01T10:01:00Z', to: ['c@example.com'], subject: 'Raus', body: 'B', status: 'gesendet' },
    { at: '2026-03-01T10:02:00Z', to: ['d@example.com'], subject: 'Kaputt', body: 'C', status: 'Fehler: 550 abgelehnt' },
    { at: '2026-03-01T10:03:00Z', to: ['e@example.com'], subject: 'Alt', body: 'D', status: 'error' },
    { at: '2026-03-01T10:04:00Z', to: ['f@example.com'], subject: 'Nur Log', body: 'E', status: 'logged' },
    // Mails sent at once name their way; the worker's go over SMTP.
    { at: '2026-03-01T10:05:00Z', to: ['g@example.com'], subject: 'Code', body: 'F', status: 'sent', rule: 'portal-code', via: 'm365' },
    { at: '2026-03-01T10:06:00Z', to: ['h@example.com'], subject: 'Umfrage', body: 'G', status: 'error', rule: 'csat', via: 'smtp' },
    { at: '2026-03-01T10:07:00Z', to: ['i@example.com'], subject: 'Ohne', body: 'H', status: 'nicht gesendet (kein SMTP-Kanal eingerichtet)' },
  ];
  await page.route('**/api/outbox', (r) => r.fulfill({ json: recs }));
  await open('adm.notif.outbox');
  const states = await body().locator('tr[data-ob] td:last-child').allInnerTexts();
  assert.deepEqual(states, ['In Warteschlange', 'Gesendet über SMTP', 'Fehler: 550 abgelehnt (über SMTP)', 'Fehler', 'Nur protokolliert',
    'Gesendet über Microsoft 365 (Support-Postfach)', 'Fehler (über SMTP)', 'nicht gesendet (kein SMTP-Kanal eingerichtet)']);
  await body().locator('tr[data-ob]').first().click();
  assert.equal(await body().locator('.ob-text').innerText(), 'Betreff: Wartet\nAn: a@example.com, b@example.com\n\nText A');
  await page.unroute('**/api/outbox');
  page.check();
});

test('drives by free share with their thresholds; stopped services first', async () => {
  const pc = (name, disks, services, health) => ({ id: 'pc-' + name, class: 'WindowsComputer', displayName: name, p: { health: health || 'healthy', inv: { disks, services } }, r: { org: [{ id: org, name: 'Kunde A' }] } });
  const GB = 1024 ** 3;
  await page.route('**/api/query?class=WindowsComputer&inv=1*', (r) => r.fulfill({ json: [
    pc('PC-B', [{ mount: 'C:', total: 100 * GB, free: 15 * GB, pct: 85 }], [{ name: 'Spooler', display: 'Druckwarteschlange', status: 'Running' }]),
    pc('PC-A', [{ mount: 'C:', total: 100 * GB, free: 9.9 * GB, pct: 90.1 }, { mount: 'D:', total: 100 * GB, free: 10 * GB, pct: 90 }], [{ name: 'wuauserv', display: 'Windows Update', status: 'Stopped' }], 'maintenance'),
  ] }));
  await open(await folderFor('disks'));
  const rows = await body().locator('.ptable tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.innerText.trim())));
  assert.deepEqual(rows.map((r) => [r[0], r[1], r[2], r[5], r[7]]), [['Kritisch', 'PC-A', 'C:', '9,9', 'Kunde A'], ['Warnung', 'PC-A', 'D:', '10,0', 'Kunde A'], ['Fehlerfrei', 'PC-B', 'C:', '15,0', 'Kunde A']]);
  await open(await folderFor('services'));
  const svc = await body().locator('.ptable tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.innerText.trim())));
  assert.deepEqual(svc, [['PC-A', 'wuauserv', 'Windows Update', 'Beendet', 'Kunde A'], ['PC-B', 'Spooler', 'Druckwarteschlange', 'Wird ausgeführt', 'Kunde A']]);
  await page.unroute('**/api/query?class=WindowsComputer&inv=1*');
  page.check();
});

test('report page: local dates at midnight, formats, no rows, CSV and print', async () => {
  const p2 = await guardedPage(browser.context);
  await p2.clock.install({ time: new Date('2026-02-28T23:10:00Z') });
  await p2.goto(srv.url + '/');
  await p2.locator('#app').waitFor();
  await p2.evaluate(() => selectNode('rep.timeByOrg'));
  await p2.locator('.rep-out table').waitFor();
  assert.equal(await p2.locator('.rep-from').inputValue(), '2026-03-01');
  assert.equal(await p2.locator('.rep-to').inputValue(), '2026-03-01');
  assert.equal(await p2.locator('.rep-out .p-empty').innerText(), 'Keine Daten im Zeitraum.');
  assert.equal(await p2.locator('.rep-chart').count(), 0);
  assert.deepEqual(await p2.evaluate(() => [repValue(87.5, 'pct'), repValue(null, 'pct'), repValue(1234.5, 'money'), repValue(2.456, 'hours'), repValue('0001-01-01T00:00:00Z', 'date'), repValue('', 'num')]),
    ['87,5 %', '', '1.234,50 €', '2,46', '', '']);

  // A report with rows and a chart, fed as the server would answer it.
  await p2.route('**/api/reports/timeByOrg?*', (r) => (new URL(r.request().url()).searchParams.get('format') === 'csv' ? r.fallback() : r.fulfill({
    json: { id: 'timeByOrg', title: 'Zeit je Kunde', desc: 'Erfasste Zeit', columns: [{ key: 'org', label: 'Kunde' }, { key: 'hours', label: 'Stunden', type: 'hours' }, { key: 'pct', label: 'Anteil', type: 'pct' }, { key: 'amount', label: 'Betrag', type: 'money' }],
      rows: [{ org: 'Kunde A', hours: 3.5, pct: 87.5, amount: 1234.5 }, { org: 'Kunde B', hours: 0.5, pct: null, amount: 50 }], totals: { hours: 4, amount: 1284.5 }, chart: { label: 'org', value: 'hours', unit: 'Std.' } },
  })));
  await p2.locator('.rep-run').click();
  await p2.locator('.rep-chart').waitFor();
  assert.equal(await p2.locator('.rc-line').count(), 2);
  assert.deepEqual(await p2.locator('.rep-table tbody tr').first().locator('td').allInnerTexts(), ['Kunde A', '3,5', '87,5 %', '1.234,50 €']);
  assert.equal(await p2.locator('.rep-table tbody tr').nth(1).locator('td').nth(2).innerText(), '');
  assert.deepEqual(await p2.locator('.rep-sum td').allInnerTexts(), ['Summe', '4', '', '1.284,50 €']);
  assert.match(await p2.locator('.rep-note').innerText(), /Erfasste Zeit · Zeitraum 2026-03-01 bis 2026-03-01/);
  await shot(p2, 'pages-report-chart');

  const [dl] = await Promise.all([p2.waitForEvent('download'), p2.locator('.rep-csv').click()]);
  assert.equal(new URL(dl.url()).searchParams.get('format'), 'csv');
  const file = await dl.path();
  const rows = JSON.parse(execFileSync('/usr/bin/python3', ['-c', 'import csv,json,sys\ntext=open(sys.argv[1],encoding="utf-8-sig",newline="").read()\nd=csv.Sniffer().sniff(text.splitlines()[0],";,")\nprint(json.dumps(list(csv.reader(text.splitlines(), d))))', file], { encoding: 'utf8' }));
  const labels = (await srv.ok('GET', '/api/reports/timeByOrg?from=2026-03-01&to=2026-03-01', undefined, admin)).columns.map((c) => c.label);
  assert.deepEqual(rows[0], labels);

  const [popup] = await Promise.all([p2.waitForEvent('popup'), p2.locator('.rep-print').click()]);
  await popup.waitForLoadState();
  assert.equal(await popup.locator('table.rep-table tbody tr').count(), 2);
  await popup.close();
  p2.check();
  await p2.close();
});

test('pages of later subsystems fed their answers: the edge cases', async () => {
  const tenants = (mode, extra) => ({ mode, clientId: '', tenants: [Object.assign({ id: org, name: 'Kunde A', tenantId: 't-1', domain: 'a.example', users: 5, devices: 3, mailboxes: 4, noncompliant: 1, pendingUpdates: 0, secureScore: 61.5, lastSync: '', status: '', issues: [], connected: true }, extra || {})] });
  let mode = 'off';
  await page.route('**/api/m365/tenants', (r) => r.fulfill({ json: tenants(mode) }));
  await open('ws.m365');
  assert.equal(await body().locator('.m365-setup').count(), 1);
  assert.equal(await body().locator('.kpi').count(), 0);
  assert.match(await body().innerText(), /Noch nicht eingerichtet/);
  const tid = await folderFor('m365-tenants').catch(() => null);
  const tnode = await page.evaluate(() => (S.nav.find((n) => n.page === 'm365-tenants') || {}).id);
  await page.evaluate(() => refresh(false));
  await open(tnode || tid);
  assert.equal(await body().getByText('Alle jetzt abgleichen').count(), 0);
  mode = 'sim';
  await open(tnode || tid);
  assert.equal(await body().getByText('Alle jetzt abgleichen').count(), 1);

  // With a customer chosen, the overview counts that customer's tenant only.
  const two = tenants('sim');
  two.tenants.push(Object.assign({}, two.tenants[0], { id: 'other', name: 'Kunde B', tenantId: 't-2', users: 100 }));
  await page.unroute('**/api/m365/tenants');
  await page.route('**/api/m365/tenants', (r) => r.fulfill({ json: two }));
  const users = () => body().locator('.kpi', { has: page.locator('.kpi-l', { hasText: /^Benutzer$/ }) }).locator('.kpi-v').innerText();
  await open('ws.m365');
  assert.equal(await users(), '105');
  await page.locator('#tenantSel').selectOption(org);
  await page.waitForFunction(() => S.tenant !== '');
  await open('ws.m365');
  assert.equal(await users(), '5');
  await page.locator('#tenantSel').selectOption('');
  await page.waitForFunction(() => S.tenant === '');

  await page.route('**/api/settings', (r) => (r.request().method() === 'GET' ? r.fulfill({ json: { m365Mode: 'sim' } }) : r.fallback()));
  await page.route('**/disconnect*', (r) => r.fulfill({ json: { ok: true, removed: 0 } }));
  await open('adm.m365');
  await body().locator('[data-dis]').first().click();
  await page.locator('.win button', { hasText: 'Trennen + Objekte entfernen' }).click();
  await page.locator('.toast', { hasText: /^Getrennt$/ }).waitFor();
  // A failing connect test keeps the dialog open with the reason.
  await page.route('**/connect', (r) => r.fulfill({ json: { ok: true, connected: false, error: 'AADSTS700016' } }));
  await body().locator('[data-con]').first().click();
  const con = page.locator('.win', { hasText: 'Mit Microsoft 365 verbinden – Kunde A' });
  await con.locator('button', { hasText: 'Verbinden & testen' }).click();
  assert.equal(await con.locator('.err-box').innerText(), 'Gespeichert, aber Verbindungstest fehlgeschlagen: AADSTS700016');
  await closeAll();
  await page.unroute('**/api/settings');

  // Remote support: the script buttons wait for a saved network; the password is never shown.
  let cfg = { orgs: [{ id: org, name: 'Kunde A' }], org, allow: '', port: 0, server: '', consent: true, hasPassword: true, password: 'nie-zeigen' };
  const saved = [];
  await page.route('**/api/rc/direct/config*', (r) => {
    if (r.request().method() === 'POST') { saved.push(r.request().postDataJSON()); cfg = Object.assign({}, cfg, { allow: saved[saved.length - 1].allow }); return r.fulfill({ json: { ok: true } }); }
    return r.fulfill({ json: cfg });
  });
  await page.route('**/api/rc/sessions', (r) => r.fulfill({ json: [{ state: 'waiting', computer: 'PC-9', user: 'kim', created: '2026-03-01T09:00:00Z' }, { state: 'active', computer: 'PC-8', user: 'max' }] }));
  await open('m365.remote');
  assert.equal(await body().locator('.rm-win').isDisabled(), true);
  assert.equal(await body().locator('.rm-mac').isDisabled(), true);
  assert.match(await body().innerText(), /Kundenkennwort: hinterlegt – wird beim Verbinden automatisch verwendet\./);
  assert.doesNotMatch(await body().innerText(), /nie-zeigen|PC-8/);
  assert.equal(await body().locator('.rm-port').inputValue(), '5900');
  await body().locator('.rm-allow').fill('10.8.0.0/24');
  await body().locator('.rm-port').fill('');
  await body().locator('.rm-save').click();
  await page.waitForFunction(() => !document.querySelector('.rm-win').disabled);
  assert.deepEqual(saved, [{ org, allow: '10.8.0.0/24', server: '', port: 5900, consent: true, rotate: false }]);

  const archive = (n) => ({ customers: [{ name: 'Kunde A', total: 2, archived: 1, autoExpand: 1, hold: 0 }].concat(n > 1 ? [{ name: 'Kunde B', total: 1, archived: 0 }] : []),
    mailboxes: [{ org, orgName: 'Kunde A', name: 'Anna', address: 'anna@a.example', type: 'user', archive: true, autoExpand: true }, { org, orgName: 'Kunde A', name: 'Info', address: 'info@a.example', type: 'shared', archive: false, hold: true, holdDuration: 'Unlimited' }] });
  let count = 1;
  await page.route('**/api/archive*', (r) => r.fulfill({ json: archive(count) }));
  await open('sec.archive');
  assert.equal(await body().locator('.ar-list th', { hasText: /^Kunde$/ }).count(), 0);
  assert.match(await body().locator('.ar-list').innerText(), /unbegrenzt/);
  count = 2;
  await open('sec.archive');
  assert.equal(await body().locator('.ar-list th', { hasText: /^Kunde$/ }).count(), 1);

  await page.route('**/api/mail/inbox*', (r) => r.fulfill({ json: { mailbox: 'me@example.com', messages: [{ id: 'm1', fromName: 'Kim', fromAddr: 'kim@a.example', received: '2026-03-01T09:00:00Z', subject: 'RE: Drucker', preview: 'Hallo', isRead: false }] } }));
  await page.route('**/api/mail/message/*', (r) => r.fulfill({ json: { subject: 'RE: Drucker', received: '2026-03-01T09:00:00Z', body: 'Hallo', attachments: null } }));
  await open('wi.mailbox');
  await body().locator('.mb-msg').click();
  await body().locator('[data-a=reply]').click();
  assert.equal(await page.locator('.win [name=subject]').inputValue(), 'AW: Drucker');
  await closeAll();
  await page.unrouteAll({ behavior: 'wait' });
  page.check();
});

test('identity and mail security: thresholds of the key figures, quarantine actions', async () => {
  await page.route('**/api/identity/security?*', (r) => r.fulfill({ json: { mfaCoverage: 94.9, noMfa: [{ id: 'u-1', name: 'Max Ohne' }], admins: 5, risky: [], caEnabled: 2, caMfa: true, caLegacyBlock: false,
    ca: [{ name: 'MFA für alle', state: 'enabled' }, { name: 'Legacy blocken', state: 'reportOnly' }] } }));
  await open('sec.identity');
  const style = (label) => body().locator('.kpi', { has: page.locator('.kpi-l', { hasText: new RegExp('^' + label + '$') }) }).locator('.kpi-v').getAttribute('class');
  assert.equal(await style('MFA-Abdeckung'), 'kpi-v kpi-warn');
  assert.equal(await style('Globale Admins'), 'kpi-v kpi-bad');
  assert.equal(await style('Riskante Benutzer'), 'kpi-v');
  assert.equal(await style('Conditional-Access aktiv'), 'kpi-v');
  const text = await body().innerText();
  assert.match(text, /MFA für alle Benutzer: Richtlinie aktiv/);
  assert.match(text, /Legacy-Authentifizierung blockiert: offen \(Risiko\)/);
  assert.doesNotMatch(text, /Riskante Benutzer\n\s*Benutzer\tRisiko/);

  const acts = [];
  await page.route('**/api/mail/security?*', (r) => r.fulfill({ json: { domain: 'a.example', posture: { spf: { ok: true }, dkim: { ok: false, status: 'nicht signiert' }, dmarc: { ok: true, strong: false, policy: 'none' } },
    traceDelivered: 10, traceBlocked: 2, quarantine: [{ id: 'q1', type: 'Phish', subject: 'Rechnung', sender: 'x@evil.example', recipient: 'a@a.example', received: '2026-03-01T08:00:00Z' }], trace: [] } }));
  await page.route('**/api/mail/quarantine', (r) => { acts.push(r.request().postDataJSON()); return r.fulfill({ json: { ok: true } }); });
  await open('sec.email');
  assert.match(await body().innerText(), /Domäne: a\.example[\s\S]*Quarantäne \(1\)/);
  await body().locator('[data-act=release]').click();
  await page.locator('.toast', { hasText: /^Freigegeben$/ }).waitFor();
  assert.deepEqual(acts, [{ org, id: 'q1', action: 'release' }]);
  await page.unrouteAll({ behavior: 'wait' });
  page.check();
});

test('backup status: states, protected shares, refresh and the connector dialog', async () => {
  const seen = [];
  const posts = [];
  await page.route((u) => u.pathname === '/api/backup', (r) => { seen.push(new URL(r.request().url()).searchParams.get('refresh')); return r.fulfill({ json: { customers: [
    { id: org, name: 'Kunde A', status: 'warning', error: '', connected: true, customerId: 'H-1', lastTested: '2026-02-01T00:00:00Z',
      hornet: { lastBackup: '2026-03-01T02:00:00Z', mailboxes: { protected: 10, total: 10 }, onedrive: { protected: 4, total: 5, failed: 1 }, sharepoint: {}, teams: {}, errors: ['OneDrive von Kim fehlgeschlagen'] } },
    { id: 'o2', name: 'Kunde B', status: 'none', connected: false },
  ] } }); });
  await page.route('**/api/backup/*/connect', (r) => { posts.push([new URL(r.request().url()).pathname, r.request().postDataJSON()]); return r.fulfill({ json: { ok: true } }); });
  await open('sec.backup');
  const rows = await body().locator('.ptable tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.innerText.trim())));
  assert.deepEqual(rows[0].slice(0, 2).concat(rows[0].slice(3, 5)), ['Kunde A', '● Mit Warnungen', '10/10', '4/5 (1 Fehler)']);
  assert.equal(rows[1][1], '⚠ OneDrive von Kim fehlgeschlagen');
  assert.deepEqual([rows[2][1], rows[2][7], rows[2][8]], ['● Keine Sicherung', 'nie', 'Anbinden…']);
  await body().locator('.bk-now').click();
  await until(() => seen.includes('1'), 'neue Abfrage nach „Jetzt abfragen“');
  assert.ok(seen.includes('1'), 'Jetzt abfragen fragt nicht neu ab');
  await body().locator('[data-bk="0"]').waitFor();
  await body().locator('[data-bk="0"]').click();
  const dlg = page.locator('.win', { hasText: 'Hornetsecurity 365 Total Backup – Kunde A' });
  assert.equal(await dlg.locator('[name=apiKey]').getAttribute('placeholder'), '(gespeichert – nur zum Ändern eingeben)');
  assert.equal(await dlg.locator('[name=customerId]').inputValue(), 'H-1');
  await dlg.locator('button', { hasText: 'Trennen' }).click();
  await page.locator('.toast', { hasText: /^Gespeichert$/ }).first().waitFor();
  assert.deepEqual(posts, [['/api/backup/' + org + '/connect', { disconnect: true }]]);
  assert.equal(seen[0], null);
  await page.unrouteAll({ behavior: 'wait' });
  page.check();
});

test('SharePoint permissions: library, a unique folder with a guest, and the unique-only filter', async () => {
  const site = { id: 'site-1', class: 'SharePointSite', displayName: 'Projekte', r: { org: [{ id: org, name: 'Kunde A' }] }, p: {
    fileCount: 6, rootPerms: [{ who: 'Mitglieder', kind: 'Gruppe', role: 'Bearbeiten', inherited: true }],
    folders: [{ id: 'f1', name: 'Verträge', files: 3, unique: true, perms: [{ who: 'gast@extern.example', kind: 'Gast/extern', role: 'Lesen' }], children: [{ id: 'f2', name: 'Alt', files: 1 }] },
      { id: 'f3', name: 'Allgemein', files: 2 }] } };
  const gone = Object.assign({}, site, { id: 'site-2', displayName: 'Entfernt', p: { m365Removed: 'true' } });
  await page.route('**/api/query?class=SharePointSite*', (r) => r.fulfill({ json: [site, gone] }));
  await page.route('**/api/objects/site-1', (r) => r.fulfill({ json: site }));
  await open('m365.sp.perms');
  assert.deepEqual(await body().locator('.sp-site option').allInnerTexts(), ['Kunde A – Projekte']);
  assert.match(await body().locator('.spp-perms').innerText(), /Berechtigungen der Dokumentbibliothek \(werden an Ordner vererbt\)[\s\S]*Mitglieder\tGruppe\tBearbeiten\tvererbt/);
  await body().locator('.tree-row', { hasText: 'Verträge' }).click();
  assert.equal(await body().locator('.spp-perms h3').innerText(), 'Dokumente (Bibliothek) / Verträge');
  assert.match(await body().locator('.spp-perms').innerText(), /Eindeutige Berechtigungen/);
  assert.equal(await body().locator('.spp-perms td.warn').innerText(), 'Gast/extern');
  await body().locator('.sp-uniq').check();
  assert.deepEqual((await body().locator('.tree-label').allInnerTexts()).map((t) => t.replace(/ \(\d+\)$/, '')), ['Dokumente (Bibliothek)', 'Verträge']);
  await page.unroute('**/api/query?class=SharePointSite*');
  await page.unroute('**/api/objects/site-1');
  page.check();
});

test('the support mailbox in sim mode lists the filed mail and files the bakery message', async () => {
  await srv.ok('PUT', '/api/settings', { m365Mode: 'sim', mailHomeTenant: 'b0a0f0e0-1111-4222-8333-444455556666', supportMailbox: 'support@tolvi.example' }, admin);
  // The customer's domain is written by the tenant sync; a contact with the sender's address
  // names the customer just as well.
  const firm = (await srv.create(admin, 'Organisation', { displayName: 'Kanzlei Hartmann & Partner' })).id;
  await srv.create(admin, 'User', { displayName: 'Melanie Sekretariat', email: 'melanie@kanzlei-hartmann.example', org: firm });
  await srv.create(admin, 'Organisation', { displayName: 'Bäckerei Brandt GmbH' });
  await open('wi.mailbox');
  await body().locator('.mb-poll').click();
  await page.locator('.toast', { hasText: /neue E-Mail|Keine neuen/ }).first().waitFor();
  const row = body().locator('.mb-msg', { hasText: 'Drucker im Sekretariat druckt nicht' });
  await row.waitFor();
  const filed = await row.locator('.mb-ticket').innerText();
  const made = (await srv.ok('GET', '/api/query?class=Incident', undefined, admin)).find((r) => r.displayName === 'Drucker im Sekretariat druckt nicht' || (r.p || {}).title === 'Drucker im Sekretariat druckt nicht');
  assert.ok(made, 'kein Vorfall aus der E-Mail');
  assert.equal(filed, made.displayId);
  await shot(page, 'pages-mailbox');
  const bakery = body().locator('.mb-msg', { hasText: 'Kasse 1 lässt sich nicht anmelden' });
  assert.equal(await bakery.locator('.mb-ticket').count(), 0);
  await bakery.click();
  await body().locator('.mb-read [data-a=Incident]').click();
  const toastText = await page.locator('.toast', { hasText: /^Ticket IR\d+ erstellt$/ }).innerText();
  assert.notEqual(toastText, 'Ticket ' + filed + ' erstellt');
  await page.locator('.win .win-text', { hasText: toastText.split(' ')[1] }).waitFor();
  await body().locator('.mb-msg', { hasText: 'Kasse 1' }).locator('.mb-ticket', { hasText: toastText.split(' ')[1] }).waitFor();
  await closeAll();
  page.check();
});

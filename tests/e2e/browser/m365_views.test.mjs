// The Microsoft 365 pages of one customer and across customers in the browser, against a
// server in simulation mode with the law firm synced: each shows the server's real answer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, shot, openConsole, shutDown } from './harness.mjs';

const NOT_YET = 'Diese Funktion ist in dieser Version noch nicht verfügbar.';
const LAW_TENANT = '7a4e9c21-1d3f-4b8a-8e52-6f9d0a1b2c34';
let srv, browser, page, admin, law;

// A long request may come back as a job; its answer is polled like the console does.
async function finished(r) {
  r = await srv.finished(r, admin);
  assert.equal(r.status, 200, r.text);
  return r.json;
}

before(async () => {
  srv = await startServer();
  admin = await srv.setup({ email: 'admin@example.com' });
  await srv.ok('PUT', '/api/settings', { m365Mode: 'sim' }, admin);
  law = (await srv.create(admin, 'Organisation', { displayName: 'Kanzlei Hartmann & Partner', tenantId: LAW_TENANT })).id;
  const rows = await finished(await srv.call('POST', '/api/m365/' + law + '/sync', {}, admin));
  assert.ok(rows[0].summary, JSON.stringify(rows));
  await srv.ok('POST', '/api/backup/' + law + '/connect', { apiKey: 'k', customerId: 'c' }, admin);
  ({ browser, page } = await openConsole(srv, admin));
});

after(() => shutDown(browser, srv));

const body = () => page.locator('#center .p-body');

async function open(nodeId, ready) {
  await page.evaluate((id) => selectNode(id), nodeId);
  await body().locator(ready).first().waitFor();
  const text = await body().innerText();
  assert.ok(!text.includes(NOT_YET), nodeId + ': ' + text);
  assert.equal(await body().locator('.err-box').count(), 0, nodeId + ': ' + text);
  page.check();
  return text;
}

test('identity and mail security of the law firm', async () => {
  const id = await srv.ok('GET', '/api/identity/security?org=' + law, undefined, admin);
  let text = await open('sec.identity', '.kpi');
  assert.match(text, /Globale Admins/);
  assert.match(text, /MFA für alle Benutzer: Richtlinie aktiv/);
  assert.match(text, /Legacy-Authentifizierung blockiert: Ja/);
  for (const p of id.ca) assert.ok(text.includes(p.name), p.name);
  assert.equal(await body().locator('.kpi', { hasText: 'Globale Admins' }).locator('.kpi-v').innerText(), String(id.admins));
  await shot(page, 'm365-views-identity');

  text = await open('sec.email', '.sec-cards');
  assert.match(text, /Quarantäne \(3\)/);
  assert.match(text, /Gewinnbenachrichtigung/);
  const row = body().locator('tr', { hasText: 'Gewinnbenachrichtigung' });
  assert.equal(await row.getByRole('button', { name: 'Freigeben' }).count(), 1);
  assert.equal(await row.getByRole('button', { name: 'Löschen' }).count(), 1);
  await row.getByRole('button', { name: 'Löschen' }).click();
  await page.locator('.toast', { hasText: 'Gelöscht' }).waitFor();
  await body().locator('h3', { hasText: 'Quarantäne (2)' }).waitFor();
  await shot(page, 'm365-views-mail');
  page.check();
});

test('retention, archive and backup of the law firm', async () => {
  let text = await open('sec.retention', '.kpi');
  assert.match(text, /GoBD-konform \(≥ 10 Jahre E-Mail und Dokumente\)/);
  assert.match(text, /GoBD-Aufbewahrung 10 Jahre/);
  assert.match(text, /Exchange \(alle\)/);

  const a = await srv.ok('GET', '/api/archive?org=' + law, undefined, admin);
  text = await open('sec.archive', '.kpi');
  for (const m of a.mailboxes) assert.ok(text.includes(m.address), m.address);
  const bare = a.mailboxes.filter((m) => !m.archive).length;
  assert.equal(await body().getByRole('button', { name: 'Archiv aktivieren' }).count(), bare);

  text = await open('sec.backup', '.kpi');
  assert.match(text, /Kanzlei Hartmann & Partner/);
  assert.match(text, /● Mit Warnungen/);
  assert.match(text, /⚠ .*EWS 503/);
  await shot(page, 'm365-views-backup');
});

test('software and updates across customers', async () => {
  const sw = await srv.ok('GET', '/api/m365/software', undefined, admin);
  assert.ok(sw.length > 0);
  let text = await open('m365.software', 'table');
  assert.match(text, new RegExp(sw.length + ' Produkte'));
  assert.ok(text.includes(sw[0].name), sw[0].name);
  await body().locator('.sw-q').fill(sw[0].name);
  assert.ok(await body().locator('tbody tr').count() >= 1);

  const ups = await srv.ok('GET', '/api/m365/updates', undefined, admin);
  assert.ok(ups.length > 0);
  text = await open('m365.updates', 'table');
  const pending = ups.reduce((s, d) => s + d.pending, 0);
  assert.ok(text.includes(ups.length + ' Geräte · ' + pending + ' ausstehende Updates'), text);
  for (const d of ups) assert.ok(text.includes(d.name), d.name);
});

// The compliance pages in the browser against a running server in simulation mode, with two
// customers connected to the simulator and one without a tenant whose name is markup: the
// overviews, the framework matrix and its mode, one customer's results with evidence,
// snapshot, downloads, coverage and print view, the baseline activation and score pages,
// the audit documents and the policy notes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, shot, openConsole, shutDown, until, PASSWORD } from './harness.mjs';

const LAW = '7a4e9c21-1d3f-4b8a-8e52-6f9d0a1b2c34';
const BAKERY = '3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10';
const MARKUP = '<img src=x onerror=alert(1)>';
const NO_M365 = 'Kein mit Microsoft 365 verbundener Kunde.';
let srv, browser, page, admin, law, bakery, plain;

before(async () => {
  srv = await startServer();
  admin = await srv.setup();
  await srv.ok('PUT', '/api/settings', { m365Mode: 'sim' }, admin);
  law = (await srv.create(admin, 'Organisation', { displayName: 'Kanzlei Hartmann & Partner' })).id;
  bakery = (await srv.create(admin, 'Organisation', { displayName: 'Bäckerei Brandt GmbH' })).id;
  plain = (await srv.create(admin, 'Organisation', { displayName: MARKUP })).id;
  ({ browser, page } = await openConsole(srv, admin));
});

after(() => shutDown(browser, srv));

const body = () => page.locator('#center .p-body');
const win = (title) => page.locator('.win', { has: page.locator('.win-text', { hasText: title }) });
const toastSeen = (text) => page.locator('.toast', { hasText: text }).first().waitFor();
const closeAll = () => page.evaluate(() => { for (const w of WINDOWS.slice()) w.close(true); });

async function open(nodeId, ready) {
  await page.evaluate((id) => selectNode(id), nodeId);
  await page.waitForFunction(() => { const b = document.querySelector('#center .p-body'); return b && !b.classList.contains('muted'); });
  if (ready) await body().locator(ready).first().waitFor();
  assert.equal(await body().locator('.err-box').count(), 0, nodeId + ': ' + (await body().innerText()));
}

async function connect(org, tenant) {
  await srv.ok('POST', '/api/m365/' + org + '/connect', { tenantId: tenant }, admin);
  await until(async () => ((await srv.ok('GET', '/api/m365/tenants', undefined, admin)).tenants || [])
    .some((t) => t.id === org && t.lastSync), 'erster Abgleich');
}

test('without a connected customer both baseline pages say only that', async () => {
  for (const node of ['sec.policies', 'sec.score']) {
    await open(node, '.info-box');
    assert.equal((await body().innerText()).trim(), NO_M365);
  }
  await connect(law, LAW);
  await connect(bakery, BAKERY);
  page.check();
});

test('the compliance overview: tiles, framework heads, the unconnected customer, a row leads to "Nach Kunde"', async () => {
  await open('comp.overview', '.cp-scores');
  const text = await body().innerText();
  assert.match(text, /Compliance & Audit/);
  const tiles = await body().locator('.kpi-l').allInnerTexts();
  assert.deepEqual(tiles, ['Kunden', 'Nicht erfüllte Punkte', 'Offene Nachweise', 'Ø ISO 27001', 'Ø NIS2']);
  assert.equal(await body().locator('.kpi', { hasText: 'Kunden' }).first().locator('.kpi-v').innerText(), '3');
  const heads = await body().locator('.cp-scores thead th').allInnerTexts();
  assert.deepEqual(heads, ['Kunde', 'ISO 27001', 'NIS2', 'BSI IT-Grundschutz', 'CIS', 'NIST', 'DSGVO', 'CIS Microsoft 365 v6', 'DSGVO – TOMs (Art. 32)', 'Letztes Audit']);
  const row = body().locator('.cp-scores tbody tr', { hasText: MARKUP });
  assert.match(await row.innerText(), /\(nicht verbunden\)/);
  assert.equal((await row.locator('td').last().innerText()).trim(), 'nie');
  await shot(page, 'compliance-overview');

  await body().locator('.cp-scores tbody tr', { hasText: 'Bäckerei' }).click();
  await page.waitForFunction((id) => { const s = document.querySelector('#center .cp-org'); return s && s.value === id; }, bakery);
  assert.equal(await page.evaluate(() => C.node), 'comp.customer');
  await body().locator('.cp-head h3', { hasText: 'Bäckerei Brandt GmbH' }).waitFor();
  page.check();
});

test('the ISO 27001 matrix: counts, open filter, and the mode kept per framework', async () => {
  await open('comp.fw.iso27001', '.cp-matrix');
  const bar = await body().locator('.cp-fwbar').innerText();
  assert.match(bar, /ISO\/IEC 27001:2022/);
  assert.match(bar, /122 Prüfpunkte · 3 Kunden/);
  const cols = await body().locator('.cp-matrix thead th[data-col]').allInnerTexts();
  assert.equal(cols.length, 3);
  for (const c of cols) assert.match(c, /\d+ % erfüllt/);
  await shot(page, 'compliance-matrix');

  const rows = body().locator('.cp-matrix tr.cp-mrow');
  const total = await rows.count();
  const openRows = await body().locator('.cp-matrix tr.cp-mrow[data-open="1"]').count();
  assert.equal(total, 122);
  assert.ok(openRows > 0 && openRows < total, openRows + " von " + total);
  await body().locator('.cp-openonly').check();
  assert.equal(await body().locator(".cp-matrix tr.cp-mrow:visible").count(), openRows);
  await body().locator('.cp-openonly').uncheck();
  assert.equal(await body().locator('.cp-matrix tr.cp-mrow:visible').count(), total);

  await body().locator('button', { hasText: 'Je Kunde (Detail)' }).click();
  await body().locator('.cp-back').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('sw.compMode.iso27001')), '"detail"');
  await open('comp.overview', '.cp-scores');
  await open('comp.fw.iso27001', '.cp-rrow');
  assert.equal(await body().locator('.cp-matrix').count(), 0);
  await body().locator('.cp-back').click();
  await body().locator('.cp-matrix').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('sw.compMode.iso27001')), '"matrix"');
  page.check();
});

test('one customer: coverage needs a framework, evidence, snapshot, downloads and an inert print view', async () => {
  await open('comp.customer', '.cp-rrow');
  await body().locator('.cp-org').selectOption(law);
  await body().locator('.cp-head h3', { hasText: 'Kanzlei' }).waitFor();
  const asked = [];
  page.on('request', (r) => { if (r.url().includes('/coverage')) asked.push(r.url()); });
  await body().locator('button', { hasText: 'Abdeckung (alle Controls)' }).click();
  await toastSeen('Bitte zuerst ein Framework wählen (links in der Navigation oder im Auswahlfeld).');
  assert.deepEqual(asked, []);
  await body().locator('.cp-fw').selectOption('iso27001');
  await body().locator('.cp-rrow .muted.small').first().waitFor();
  await body().locator('button', { hasText: 'Abdeckung (alle Controls)' }).click();
  await body().locator('.cp-covsum').waitFor();
  assert.equal((await body().locator('.cp-covsum').innerText()).split('\n')[0], '100 von 100 Controls berücksichtigt – vollständig, keine Lücke.');
  await shot(page, 'compliance-coverage');
  await body().locator('button', { hasText: '← Zurück zu den Prüfpunkten' }).click();

  // Evidence for an organisational check; the dialog starts at "Nachweis vorhanden".
  const risk = body().locator('.cp-rrow', { hasText: 'Risikoanalyse und -behandlung' });
  await risk.dblclick();
  const dlg = win('Nachweis – Risikoanalyse und -behandlung');
  await dlg.waitFor();
  assert.equal(await dlg.locator('select[name=status]').inputValue(), 'manual_done');
  await dlg.locator('textarea[name=note]').fill('Risikoregister 2026 im SharePoint');
  await dlg.locator('button', { hasText: 'Speichern' }).click();
  await toastSeen('Nachweis gespeichert');
  await body().locator('.cp-rrow', { hasText: 'Risikoanalyse und -behandlung' }).filter({ hasText: 'Nachweis vorhanden' }).waitFor();
  await shot(page, 'compliance-customer');

  // A measured technical result is not for editing.
  const res = await srv.ok('GET', '/api/compliance?org=' + law + '&framework=iso27001', undefined, admin);
  const pass = res.results.find((r) => r.kind === 'technical' && r.status === 'pass');
  assert.ok(pass, 'ein erfüllter technischer Prüfpunkt');
  await body().locator('.cp-rrow', { hasText: pass.title }).first().dblclick();
  await page.waitForTimeout(500);
  assert.equal(await page.locator('.win').count(), 0);

  await body().locator('button', { hasText: 'Audit-Snapshot' }).click();
  await win('Pelkar').locator('button', { hasText: 'Ja' }).click();
  await toastSeen('Audit-Snapshot erstellt');

  for (const [label, ext] of [['CSV', '.csv'], ['Nachweis als PDF', '.pdf']]) {
    const [dl] = await Promise.all([page.waitForEvent('download'), body().locator('button', { hasText: label }).first().click()]);
    assert.match(dl.suggestedFilename(), new RegExp('^Compliance-Kanzlei.*iso27001.*\\' + ext + '$'), dl.suggestedFilename());
    assert.equal(await dl.failure(), null);
  }

  // The print view of a customer whose name is markup shows the text and runs nothing.
  await body().locator('.cp-org').selectOption(plain);
  await body().locator('.cp-head h3', { hasText: MARKUP }).waitFor();
  const [popup] = await Promise.all([page.context().waitForEvent('page'), body().locator('button', { hasText: 'Nachweis drucken…' }).click()]);
  const dialogs = [];
  popup.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  await popup.locator('h1', { hasText: 'Compliance-Nachweis' }).waitFor();
  const printed = await popup.locator('body').innerText();
  assert.ok(printed.includes('Kunde: ' + MARKUP), printed.slice(0, 300));
  assert.match(printed, /Abdeckungsmatrix \(Statement of Applicability\) – ISO\/IEC 27001:2022/);
  assert.equal(await popup.locator('img, script').count(), 0);
  assert.equal(await popup.title(), 'Compliance-Nachweis ' + MARKUP);
  await popup.waitForTimeout(500);
  assert.deepEqual(dialogs, []);
  await popup.close();
  page.check();
});

test('the security overview: pending media as the view counts them, the scanner tile, the area tiles', async () => {
  // Media states come from the tenant's device control, which the object API does not write:
  // the one answer is stood in for.
  const media = [
    { id: 'm1', class: 'RemovableMedia', displayName: 'Stick offen', p: { mediaStatus: 'pending' } },
    { id: 'm2', class: 'RemovableMedia', displayName: 'Stick gesperrt', p: { mediaStatus: 'blocked' } },
    { id: 'm3', class: 'RemovableMedia', displayName: 'Stick entfernt', p: { mediaStatus: 'pending', m365Removed: true } },
  ];
  await page.route('**/api/query?class=RemovableMedia*', (r) => r.fulfill({ json: media }));
  await open('ws.compliance', '.cp-scores');
  await page.unroute('**/api/query?class=RemovableMedia*');
  const tile = (label) => body().locator('.kpi', { has: page.locator('.kpi-l', { hasText: label }) });
  assert.equal(await tile('Wechseldatenträger: Freigabe offen').locator('.kpi-v').innerText(), '1');
  assert.equal(await tile('Ø Sicherheitsscore (Scanner)').count(), 0);
  await tile('Wechseldatenträger: Freigabe offen').click();
  await page.waitForFunction(() => C.node === 'sec.media.pending');

  await srv.create(admin, 'WindowsComputer', { displayName: 'PC-01', org: law });
  await srv.ok('POST', '/api/scanner/import', { device: 'PC-01', org: law, tool: 'Prüfscanner', score: 72, findings: [] }, admin);
  await open('ws.compliance', '.cp-scores');
  assert.equal(await tile('Ø Sicherheitsscore (Scanner)').locator('.kpi-v').innerText(), '72 %');
  await shot(page, 'compliance-security');

  const links = await body().locator('.gs-tile a[data-node]').evaluateAll((l) => l.map((a) => a.dataset.node));
  assert.equal(links.length, 8);
  for (const node of links) {
    await open('ws.compliance', '.gs-tile');
    await body().locator('.gs-tile a[data-node="' + node + '"]').click();
    await page.waitForFunction((n) => C.node === n, node);
  }
  page.check();
});

test('the activation page: nothing ticked, one conditional-access variant in report mode, remaining points, readiness; the score page', async () => {
  await open('sec.policies', '.bl-req');
  await body().locator('.bl-org').selectOption(law);
  await page.waitForFunction((id) => document.querySelector('#center .bl-org').value === id && document.querySelector('#center .bl-ready .bl-readyhead'), law);
  await body().locator('button', { hasText: 'Ausgewählte aktivieren…' }).click();
  await toastSeen('Bitte zuerst Einstellungen anhaken.');

  const ready = await srv.ok('GET', '/api/policies/readiness?org=' + law, undefined, admin);
  assert.equal(await body().locator('.bl-ready .bl-readyhead').innerText(), 'Bereit fürs Audit? ' + ready.green + ' von ' + ready.total + ' Punkten grün (' + ready.percent + ' %)');
  await shot(page, 'compliance-activation');

  const pol = await srv.ok('GET', '/api/policies?org=' + law, undefined, admin);
  const ca = pol.requirements.flatMap((r) => r.variants).find((v) => v.id === 'ca-mfa');
  const sent = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/policies/activate')) sent.push(JSON.parse(r.postData())); });
  await body().locator('.bl-row', { hasText: ca.title }).first().locator('button[data-act=on]').click();
  const dlg = win('Aktivieren – Kanzlei Hartmann & Partner');
  await dlg.waitFor();
  assert.equal(await dlg.locator('select[name=mode]').inputValue(), 'report');
  await dlg.locator('button', { hasText: 'Jetzt aktivieren' }).click();
  const box = page.locator('.win', { has: page.locator('.win-text', { hasText: /^Ergebnis – / }) });
  await box.waitFor({ timeout: 60000 });
  assert.equal(await box.locator('.win-text').innerText(), 'Ergebnis – Kanzlei Hartmann & Partner');
  assert.match(await box.locator('.msg-text').innerText(), /^[✓✗] /);
  assert.deepEqual(sent.map((b) => [b.org, b.variants, b.mode]), [[law, ['ca-mfa'], 'report']]);
  await box.locator('button', { hasText: 'OK' }).click();
  await body().locator('.bl-req').first().waitFor();

  await body().locator('button', { hasText: 'Restpunkte bestätigen…' }).click();
  const rest = win('Restpunkte bestätigen – Kanzlei');
  await rest.waitFor();
  for (const c of await rest.locator('input[data-i]').all()) await c.uncheck();
  await rest.locator('button', { hasText: 'Als umgesetzt bestätigen' }).click();
  assert.equal(await rest.locator('.err-box').innerText(), 'Bitte mindestens einen Punkt auswählen.');
  await rest.locator('button', { hasText: 'Abbrechen' }).click();

  // The score page keeps the server's order and hands the customer to the activation page.
  const ov = await srv.ok('GET', '/api/policies/overview', undefined, admin);
  await open('sec.score', '.bl-scores');
  const names = await body().locator('.bl-scores tbody tr td:first-child b').allInnerTexts();
  assert.deepEqual(names, ov.customers.map((c) => c.name));
  await body().locator('.bl-scores tbody tr').first().locator('button', { hasText: 'Öffnen' }).click();
  await page.waitForFunction((id) => C.node === 'sec.policies' && document.querySelector('#center .bl-org') && document.querySelector('#center .bl-org').value === id, ov.customers[0].id);
  page.check();
});

test('audit documents of a fresh customer: tiles, upload, automatic rows, filter, template, approval buttons', async () => {
  await open('comp.docs', '.ad-table');
  await body().locator('.ad-org').selectOption(plain);
  await page.waitForFunction((id) => document.querySelector('#center .ad-org').value === id, plain);
  const kpi = async () => Object.fromEntries(await body().locator('.kpi').evaluateAll((l) => l.map((k) => [k.querySelector('.kpi-l').textContent, Number(k.querySelector('.kpi-v').textContent)])));
  assert.deepEqual(await kpi(), { vorhanden: 0, automatisch: 4, abgelaufen: 0, fehlt: 58 });
  await shot(page, 'compliance-auditdocs');

  const reg = await srv.ok('GET', '/api/auditdocs?org=' + plain, undefined, admin);
  const st = reg.customers[0].status;
  const rowOf = (d) => body().locator('.ad-row').nth(reg.docs.indexOf(d));
  for (const d of reg.docs) {
    const row = rowOf(d);
    const want = d.responsible === 'msp' && !!d.template && st[d.key].status !== 'ok';
    assert.equal(await row.locator('button', { hasText: 'Freigeben' }).count(), want ? 1 : 0, d.key);
    if (d.auto) {
      assert.equal(await row.locator('td').nth(4).innerText(), '⟳ automatisch', d.key);
      assert.equal(await row.locator('button', { hasText: 'Hochladen…' }).count(), 0, d.key);
    }
  }

  const doc = reg.docs.find((d) => d.scope === 'customer' && !d.auto);
  await rowOf(doc).locator('button', { hasText: 'Hochladen…' }).click();
  const up = win('Hochladen – ' + doc.title);
  await up.locator('button', { hasText: 'Hochladen' }).click();
  assert.equal(await up.locator('.err-box').innerText(), 'Bitte eine Datei wählen.');
  await up.locator('input[name=file]').setInputFiles({ name: 'x.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n%%EOF\n') });
  await up.locator('button', { hasText: 'Hochladen' }).click();
  await toastSeen('Dokument hinterlegt.');
  await rowOf(doc).filter({ hasText: '✓ vorhanden' }).waitFor();
  assert.match(await rowOf(doc).innerText(), /Datei: x\.pdf/);

  await body().locator('.ad-missing').check();
  const shown = await body().locator('.ad-row:visible').count();
  assert.equal(shown, 58 - 1);
  assert.equal(await body().locator('.ad-row:visible', { hasText: '⟳ automatisch' }).count(), 0);
  await body().locator('.ad-missing').uncheck();

  const avv = reg.docs.find((d) => d.key === 'avv');
  const [dl] = await Promise.all([page.waitForEvent('download'), rowOf(avv).locator('button', { hasText: 'Vorlage (Word)' }).click()]);
  assert.equal(dl.suggestedFilename(), 'avv.docx');
  page.check();
});

test('policy notes: twelve boxes, the general choice survives rebuilds, no editing for a non-administrator', async () => {
  // The customer box lists the connected customers as they were when it was filled.
  await page.evaluate(() => loadOrgs());
  await page.locator('#tenantSel').selectOption(law);
  await open('comp.notes', '.pn-note');
  assert.equal(await body().locator('.pn-note').count(), 12);
  assert.equal(await body().locator('.pn-org').inputValue(), law);
  await body().locator('.pn-org').selectOption('');
  // The boxes are rebuilt once the general texts arrive; until then the customer's stand.
  await page.waitForFunction(() => document.querySelector('#center .pn-org') && document.querySelector('#center .pn-org').value === '' && document.querySelectorAll('#center .pn-note').length === 12
    && ![...document.querySelectorAll('#center .pn-note h3')].some((h) => h.textContent.includes('Nachweis beim Kunden')));
  assert.equal(await body().locator('.pn-note h3', { hasText: 'Nachweis beim Kunden' }).count(), 0);
  // A rebuild from inside the page (the same body) keeps the general choice.
  await page.evaluate(() => PAGES['policy-notes'](document.querySelector('#center .p-body')));
  assert.equal(await body().locator('.pn-org').inputValue(), '');
  assert.ok(await body().locator('button', { hasText: 'Texte bearbeiten…' }).count() === 12);
  await page.locator('#tenantSel').selectOption('');
  page.check();

  const role = (await srv.create(admin, 'UserRole', { displayName: 'Technik', profile: 'advop', allOrgs: true })).id;
  await srv.create(admin, 'User', { displayName: 'Tom Technik', userName: 'tom', loginEnabled: true, roles: [role] }, { password: PASSWORD });
  const other = await openConsole(srv, await srv.login('tom'));
  try {
    await other.page.evaluate(() => selectNode('comp.notes'));
    await other.page.locator('#center .pn-note').first().waitFor();
    assert.equal(await other.page.locator('#center .pn-note').count(), 12);
    assert.equal(await other.page.locator('#center button', { hasText: 'Texte bearbeiten…' }).count(), 0);
    other.page.check();
  } finally {
    await other.browser.close();
  }
});

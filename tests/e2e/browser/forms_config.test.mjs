// The configuration forms, the object tasks of alerts, monitors, groups and appointments, and
// the detail layouts of the classes with their own, in the browser against a running server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, shot, openConsole, shutDown, until } from './harness.mjs';

let srv, browser, page, admin, pcs;

before(async () => {
  srv = await startServer();
  admin = await srv.setup();
  pcs = [];
  for (const name of ['PC-02', 'PC-01', 'PC-03']) pcs.push((await srv.create(admin, 'WindowsComputer', { displayName: name })).id);
  ({ browser, page } = await openConsole(srv, admin, [/status of 404 .*\/api\/guides\?node=/]));
});

after(() => shutDown(browser, srv));

const win = (title) => page.locator('.win', { has: page.locator('.win-text', { hasText: title }) });
const closeAll = () => page.evaluate(() => { for (const w of WINDOWS.slice()) w.close(true); closeMenus(0); });
const tabsOf = (f) => f.locator('.f-tab').allTextContents();
const get = (id) => srv.ok('GET', '/api/objects/' + id, undefined, admin);
const labels = (rows) => page.evaluate((r) => objectTasks(r).filter((t) => t !== '-').map((t) => t.label), rows);
const run = (row, label, sub) => page.evaluate(([r, l, s]) => {
  const t = objectTasks([r]).find((x) => x.label === l);
  (s ? t.sub.find((x) => x.label === s) : t).action();
}, [row, label, sub]);

test('the tabs of each configuration form', async () => {
  const cases = [
    ['Queue', ['Allgemein', 'Kriterien']],
    ['Group', ['Allgemein', 'Dynamische Mitglieder', 'Explizite Mitglieder']],
    ['Subscription', ['Allgemein', 'Kriterien']],
    ['Workflow', ['Allgemein', 'Kriterien']],
    ['EmailTemplate', []],
    ['Template', ['Allgemein', 'Werte']],
    ['RequestOffering', ['Allgemein', 'Benutzereingabeaufforderungen']],
    ['UserRole', []],
    ['Monitor', ['Allgemein', 'Konfiguration', 'Warnungen', 'Produktwissen']],
    ['ChangeRequest', ['Allgemein', 'Planung', 'Aktivitäten', 'Zugehörige Elemente', 'Ergebnisse']],
    ['ServiceRequest', ['Allgemein', 'Aktivitäten', 'Zugehörige Elemente', 'Ergebnisse', 'Service Level']],
    ['Problem', ['Allgemein', 'Zugehörige Elemente', 'Lösung']],
    ['ReleaseRecord', ['Allgemein', 'Planung', 'Aktivitäten', 'Zugehörige Elemente']],
    ['KnowledgeArticle', ['Allgemein', 'Endbenutzerinhalt', 'Vorschau', 'Analysteninhalt']],
    ['User', ['Allgemein', 'Anmeldung & Rollen']],
    ['Organisation', ['Allgemein', 'Vertrag & Abrechnung']],
  ];
  for (const [cls, tabs] of cases) {
    await page.evaluate((c) => { openForm(null, c, {}); }, cls);
    const label = await page.evaluate((c) => cls(c).label, cls);
    const f = win(label + ' – Neu');
    await f.waitFor();
    assert.deepEqual(await tabsOf(f), tabs, cls);
    await shot(page, 'forms-new-' + cls);
    await closeAll();
  }
  page.check();
});

test('a template: the class choice, its values, its activities and a changed class that clears them', async () => {
  await page.evaluate(() => { openForm(null, 'Template', {}); });
  const f = win('Vorlage – Neu');
  await f.locator('[data-fk=displayName]').fill('Druckerstörung');
  await f.locator('select[data-fk=targetClass]').selectOption('Incident');
  await f.locator('.f-tab', { hasText: 'Werte' }).click();
  await f.locator('select[data-tv=urgency]').selectOption({ index: 1 });
  const urgency = await f.locator('select[data-tv=urgency]').inputValue();
  await f.locator('input[data-tv=title]').fill('Drucker druckt nicht');
  await f.locator('input[data-tv=title]').fill('');
  await f.locator('.f-tab', { hasText: 'Aktivitäten' }).click();
  for (const t of ['Toner prüfen', 'Treiber prüfen']) {
    await f.locator('[data-ta=manual]').click();
    const d = win('Manuelle Aktivität');
    await d.locator('[name=title]').fill(t);
    await d.locator('button', { hasText: 'OK' }).click();
    await d.waitFor({ state: 'detached' });
  }
  await f.locator('.tpl-acts li', { hasText: 'Treiber prüfen' }).click();
  await f.locator('[data-ta=up]').click();
  assert.deepEqual(await f.locator('.tpl-acts li').evaluateAll((l) => l.map((x) => x.firstChild.textContent.trim())), ['Treiber prüfen', 'Toner prüfen']);
  await shot(page, 'forms-template-activities');
  await f.locator('[data-b=ok]').click();
  await f.waitFor({ state: 'detached' });
  const t = (await srv.ok('GET', '/api/query?class=Template&q=' + encodeURIComponent('Druckerstörung'), undefined, admin))[0];
  const o = await get(t.id);
  assert.deepEqual(o.p.values, { urgency });
  assert.deepEqual(o.p.activities.map((a) => a.title), ['Treiber prüfen', 'Toner prüfen']);

  // A saved template keeps its class; on a new one a changed class empties the values.
  await page.evaluate((id) => { openObject(id); }, t.id);
  const saved = win('Vorlage Druckerstörung');
  assert.equal(await saved.locator('select[data-fk=targetClass]').isDisabled(), true);
  await closeAll();
  await page.evaluate(() => { openForm(null, 'Template', { props: { values: { urgency: '1' } } }); });
  const g = win('Vorlage – Neu');
  await g.locator('select[data-fk=targetClass]').selectOption('Problem');
  assert.deepEqual(await page.evaluate(() => WINDOWS.find((w) => w.form && w.form.cls === 'Template').form.edits.p.values), {});
  await closeAll();
  page.check();
});

test('the alert connector: its rules with the template named, a new rule with the defaults', async () => {
  await page.evaluate(() => { openObject('con.om'); });
  const f = win('Connector Warnungs-Connector');
  await f.waitFor();
  await f.locator('.f-tab', { hasText: 'Warnungsweiterleitungsregeln' }).click();
  const tpl = await get('tpl.inc.monitoring');
  await f.locator('.rules [data-rtpl]', { hasText: tpl.displayName }).waitFor();
  await f.locator('.rule-add').click();
  await f.locator('.rules tbody tr').nth(1).locator('[data-rk=severity][value=warning]').check();
  await shot(page, 'forms-connector-rules');
  const sent = page.waitForRequest((r) => r.method() === 'PATCH');
  await f.locator('[data-b=ok]').click();
  const rules = (await sent).postDataJSON().props.rules;
  assert.equal(rules.length, 2);
  assert.deepEqual(rules[1], { name: 'Neue Regel', severity: ['critical', 'warning'], priority: [], template: '', enabled: true });
  await f.waitFor({ state: 'detached' });
  page.check();
});

test('group members, the monitor switch and the overrides of an alert', async () => {
  const grp = (await srv.create(admin, 'Group', {
    displayName: 'Büro', targetClass: 'WindowsComputer', criteria: [{ field: 'displayName', op: 'eq', value: 'PC-02' }], members: [pcs[1], pcs[0]],
  })).id;
  const g = await get(grp);
  assert.ok((await labels([g])).includes('Wartungsmodus für Gruppe…'));
  await run(g, 'Mitglieder anzeigen');
  const m = win('Mitglieder von „Büro“');
  assert.equal(await m.locator('.msg-text').textContent(), 'PC-01\nPC-02');
  await m.locator('button', { hasText: 'OK' }).click();
  const empty = await get((await srv.create(admin, 'Group', { displayName: 'Leer', targetClass: 'User' })).id);
  assert.ok(!(await labels([empty])).includes('Wartungsmodus für Gruppe…'));
  await run(empty, 'Mitglieder anzeigen');
  await win('Mitglieder von „Leer“').locator('.msg-text', { hasText: 'Die Gruppe hat keine Mitglieder.' }).waitFor();
  await closeAll();

  const mons = [];
  for (const n of ['CPU', 'RAM']) mons.push(await get((await srv.create(admin, 'Monitor', { displayName: n, serviceName: 'Spooler', enabled: true })).id));
  assert.ok((await labels(mons)).includes('Deaktivieren'));
  await page.evaluate((rows) => objectTasks(rows).find((t) => t.label === 'Deaktivieren').action(), mons);
  await until(async () => (await Promise.all(mons.map((x) => get(x.id)))).every((o) => o.p.enabled === false), 'Überwachungen deaktiviert');
  assert.ok((await labels([await get(mons[0].id)])).includes('Aktivieren'));

  // An alert as the engine raises it, on the first computer and the first monitor.
  const ref = (o) => ({ id: o.id, name: o.displayName, class: o.class });
  const pc = await get(pcs[1]);
  const alert = { id: 'al-1', class: 'Alert', displayName: 'CPU hoch', p: { resolutionState: '0' }, r: { computer: [ref(pc)], monitor: [ref(mons[0])] } };
  const al = await labels([alert]);
  for (const l of ['Warnung schließen', 'Lösungsstatus festlegen', 'Vorfall erstellen', 'Monitor-Eigenschaften', 'Außerkraftsetzungen', 'Computer öffnen', 'Wartungsmodus starten…']) {
    assert.ok(al.includes(l), l);
  }
  assert.ok(!al.includes('Vorfall öffnen'));
  assert.ok((await labels([Object.assign({}, alert, { r: Object.assign({}, alert.r, { incident: [{ id: 'x', name: 'IR1', class: 'Incident' }] }) })])).includes('Vorfall öffnen'));
  const states = await page.evaluate((r) => objectTasks([r]).find((t) => t.label === 'Lösungsstatus festlegen').sub.map((t) => t.label), alert);
  assert.ok(states.includes('Geschlossen') && states.includes('Neu'));

  await run(alert, 'Außerkraftsetzungen', 'Monitor für diesen Computer deaktivieren');
  await page.locator('.toast', { hasText: 'Monitor für diesen Computer deaktiviert' }).waitFor();
  const ov = (await srv.ok('GET', '/api/query?class=Override', undefined, admin)).find((o) => o.displayName === 'CPU – PC-01 deaktiviert');
  assert.ok(ov, 'keine Außerkraftsetzung');
  const full = await get(ov.id);
  assert.equal(full.p.enabled, 'false');
  assert.deepEqual([full.r.monitor[0].id, full.r.computer[0].id], [mons[0].id, pc.id]);

  await run(alert, 'Außerkraftsetzungen', 'Monitor außer Kraft setzen…');
  const f = win('Außerkraftsetzung – Neu');
  assert.equal(await f.locator('[data-fk=displayName]').inputValue(), 'CPU – PC-01');
  assert.equal(await f.locator('.picker a', { hasText: 'PC-01' }).count(), 1);
  await closeAll();
  page.check();
});

test('appointment tasks with the schedule, and a synchronised computer opens read-only', async () => {
  const appt = { id: 'ap-1', class: 'Appointment', displayName: 'Vor-Ort', p: { status: 'planned' }, r: {} };
  const l = await labels([appt]);
  assert.deepEqual(l.slice(0, 5), ['Bearbeiten / verschieben…', 'Erledigt', 'Absagen', 'Kalenderdatei (.ics)', 'Ticket öffnen']);
  assert.equal(await page.evaluate((r) => objectTasks([r])[0].disabled, appt), false);
  // An appointment the server does not know is refused with the schedule's own words.
  page.expect(/status of 404 .*\/api\/schedule\/ap-1\/status/);
  await run(appt, 'Erledigt');
  await page.locator('.toast-err', { hasText: 'Termin nicht gefunden' }).waitFor();

  const pc = await get(pcs[0]);
  await page.evaluate((o) => { openForm(Object.assign({}, o, { p: Object.assign({}, o.p, { intuneId: 'dev-1' }) }), 'WindowsComputer'); }, pc);
  const f = win('Windows-Computer PC-02');
  await f.locator('.f-ro', { hasText: 'Schreibgeschützt' }).waitFor();
  await shot(page, 'forms-computer-readonly');
  assert.equal(await f.locator('[data-fk=displayName]').getAttribute('readonly'), '');
  await closeAll();
  page.check();
});

test('an unchanged save sends no properties, a cleared picker the empty text', async () => {
  const org = (await srv.create(admin, 'Organisation', { displayName: 'Kunde P' })).id;
  const id = (await srv.create(admin, 'Printer', { displayName: 'HP-Lager', org })).id;
  await page.evaluate((x) => { openObject(x); }, id);
  const f = win('Drucker HP-Lager');
  await f.locator('.picker a', { hasText: 'Kunde P' }).waitFor();
  let sent = page.waitForRequest((r) => r.method() === 'PATCH');
  await f.locator('[data-b=apply]').click();
  assert.deepEqual((await sent).postDataJSON(), { props: {} });
  await page.locator('.toast', { hasText: 'Gespeichert' }).first().waitFor();
  await f.locator('[data-clear=org]').click();
  sent = page.waitForRequest((r) => r.method() === 'PATCH');
  await f.locator('[data-b=ok]').click();
  assert.deepEqual((await sent).postDataJSON(), { props: { org: '' } });
  await f.waitFor({ state: 'detached' });
  assert.deepEqual((await get(id)).r.org || [], []);
  page.check();
});

test('detail layouts: the groups of each class, links only to web addresses', async () => {
  const draw = (o) => page.evaluate((x) => {
    const box = document.createElement('div');
    box.innerHTML = DETAIL_LAYOUTS[x.class](x);
    return {
      groups: [...box.querySelectorAll('.d-gtitle')].map((g) => g.textContent.trim()),
      text: box.textContent,
      links: [...box.querySelectorAll('[data-ext]')].map((a) => a.dataset.ext),
    };
  }, o);
  const cases = [
    [{ class: 'Alert', displayName: 'Platte voll', p: { source: 'PC-01', resolutionState: '255', description: 'C: 3 % frei', ticketId: 'T-7' }, r: {} },
      ['Warnung', 'Beschreibung der Warnung'], ['Geschlossen', 'T-7', 'C: 3 % frei']],
    [{ class: 'Printer', displayName: 'HP-1', p: { shared: true, shareName: 'HP1', devices: { a: { name: 'PC-01', default: true, at: '2026-02-03T10:00:00Z' } } }, r: {} },
      ['Drucker', 'Erfasst auf 1 Gerät(en)'], ['Ja (HP1)', '(Standarddrucker)']],
    [{ class: 'RemovableMedia', displayName: 'Stick', p: { mediaStatus: 'blocked', vendorId: '0781', productId: '5581', computers: { a: { name: 'PC-01' }, b: { name: 'PC-02' } } }, r: {} },
      ['Wechseldatenträger', 'Angeschlossen an 2 Gerät(en)'], ['● Gesperrt', '0781:5581']],
    [{ class: 'SecurityIncident', displayName: 'Phishing', p: {
      secSeverity: 'high', detectedAt: '2026-02-03T10:00:00Z', secStatus: 'investigating', msStatus: 'inProgress', alertUrl: 'javascript:alert(1)', incidentUrl: 'https://security.example/i/1',
      mitre: 'T1566.001, x"><b>', evidence: [{ type: 'URL', value: 'http://böse.example', verdict: 'malicious', remediation: 'blocked' }],
    }, r: {} },
      ['Sicherheitsvorfall', 'Zeitstempel', 'MITRE ATT&CK', 'Evidenz (1)'], ['Hoch', 'In Bearbeitung (Microsoft: In Bearbeitung)', 'Bösartig', 'Blockiert', 'noch keins']],
    [{ class: 'NetworkDevice', displayName: 'FW', p: { kind: 'firewall', vendor: 'Zyxel', firmware: '5.3', firmwareCurrent: false, vpnTunnels: 4, vpnActive: 3, licenseExpiry: '2020-01-01T00:00:00Z' }, r: {} },
      ['Firewall / NGFW – Zyxel', 'Sicherheit & WAN'], ['(Update verfügbar)', '3 / 4', '(abgelaufen)']],
    [{ class: 'NetworkDevice', displayName: 'AP', p: { kind: 'accesspoint', clients: 8, ssids: [{ name: 'Büro', clients: 6 }, { name: 'Gast', clients: 2 }] }, r: {} },
      ['Access Point', 'WLAN / Clients'], ['Büro (6), Gast (2)']],
    [{ class: 'SharePointSite', displayName: 'Team', p: {
      siteUrl: 'https://kunde.sharepoint.example/sites/team', storageUsedGB: 3, storageQuotaGB: 25, access: [{ role: 'owners', group: 'Team', members: ['Anna', 'Uwe'] }],
      folders: [{ name: 'Verträge', files: 4, unique: true, perms: [{ who: 'Anna', role: 'write' }], children: [{ name: '2026', files: 1 }] }],
    }, r: {} },
      ['SharePoint-Website', 'Zugriff (welche Gruppen/Benutzer)', 'Ordnerstruktur'], ['3 GB von 25 GB', 'Team – Besitzer', 'Anna, Uwe', 'eindeutige Berechtigungen', '2026']],
  ];
  for (const [o, groups, texts] of cases) {
    const d = await draw(o);
    assert.deepEqual(d.groups.slice(0, groups.length), groups, o.class);
    for (const t of texts) assert.ok(d.text.includes(t), o.class + ': ' + t);
    for (const u of d.links) assert.match(u, /^https?:\/\//, o.class);
  }
  const sec = await draw(cases[3][0]);
  assert.deepEqual(sec.links, ['https://security.example/i/1', 'https://attack.mitre.org/techniques/T1566/001/']);
  assert.equal((await draw({ class: 'SharePointSite', displayName: 'Leer', p: {}, r: {} })).text.includes('Keine Ordner gelesen.'), true);

  // A printer selected in a view shows its own layout in the pane.
  await srv.create(admin, 'Printer', { displayName: 'HP-Flur', model: 'LaserJet' });
  await page.evaluate(() => selectNode('m365.printer.all'));
  await page.locator('.v-grid tr.g-row', { hasText: 'HP-Flur' }).click();
  await page.locator('#details .d-gtitle', { hasText: 'Drucker' }).waitFor();
  await shot(page, 'forms-details-printer');
  page.check();
});

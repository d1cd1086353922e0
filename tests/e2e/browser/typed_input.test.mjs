// A technician's day on the demo: what is typed into a ticket survives the tasks chosen on it
// and on other windows (saved first when asked, kept when not), a working day that ends before
// it begins is refused in the form and the API, a ticket names one resolution deadline in its
// header, its field and its service-level table, and the sign-in form says how to get in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, guardedPage, shot, signIn, fresh, shutDown, until } from './harness.mjs';

const DEMO_PASSWORD = 'Proben-Zugang-1987';
let srv, browser, page, admin, adminId, kasse;

before(async () => {
  srv = await startServer(['--demo']);
  admin = await srv.login('admin', DEMO_PASSWORD);
  kasse = await srv.login('kasse', DEMO_PASSWORD);
  adminId = (await srv.ok('GET', '/api/session', undefined, admin)).me.id;
  browser = await launchBrowser([], { viewport: { width: 1440, height: 900 } });
  page = await guardedPage(browser.context);
  // The console asks the guides of its nodes; those without any answer 404.
  page.expect(/status of 404 .*\/api\/guides\?node=/);
});

after(() => shutDown(browser, srv));

const win = (title) => page.locator('.win', { has: page.locator('.win-text', { hasText: title }) });
const get = (id) => srv.ok('GET', '/api/objects/' + id, undefined, admin);


async function openConsole() {
  await signIn(page, srv, admin);
  await page.goto(srv.url + '/');
  await page.locator('#app').waitFor();
}

// A request of the bakery's cashier, made in the portal: the portal shows what becomes of it.
async function portalTicket(title) {
  const made = await srv.ok('POST', '/api/portal/submit', { offering: 'ro.incident', answers: { 0: title, 1: 'Seit heute früh', 2: 'cls.print', 3: '2' } }, kasse);
  return made.id;
}

// The ticket's form, its timer held so that saving asks for no working time.
async function form(id, title) {
  await page.evaluate((x) => openObject(x), id);
  const f = win(title);
  await f.locator('.f-timer').click();
  await f.locator('.f-timer.paused').waitFor();
  return f;
}

async function formTask(f, label, item) {
  await f.locator('.f-tasks .task', { has: page.locator('.task-label', { hasText: new RegExp('^' + label + '$') }) }).click();
  await page.locator('.menu .menu-item', { hasText: new RegExp('^' + item) }).click();
}

const question = () => win('Nicht gespeicherte Eingaben');

test('a solution typed on the Lösung tab is saved before Status ändern › Geschlossen closes the ticket, and the portal shows it', async () => {
  const id = await portalTicket('Bondrucker druckt leer');
  await openConsole();
  const f = await form(id, 'Bondrucker druckt leer');
  await f.locator('.f-tab', { hasText: 'Lösung' }).click();
  const category = await f.locator('select[data-fk=resolutionCategory] option:not([value=""])').first().getAttribute('value');
  await f.locator('select[data-fk=resolutionCategory]').selectOption(category);
  await f.locator('textarea[data-fk=resolutionDescription]').fill('Thermopapier falsch herum eingelegt; richtig eingelegt, Testdruck gut.');
  await formTask(f, 'Status ändern', 'Geschlossen');
  await question().waitFor();
  await shot(page, 'typed-input-close-asks');
  await question().locator('button', { hasText: 'Speichern und fortfahren' }).click();
  await page.locator('.toast', { hasText: 'Geschlossen' }).waitFor();
  await until(async () => (await get(id)).p.status === 'Closed', 'geschlossen');
  const closed = await get(id);
  assert.equal(closed.p.resolutionCategory, category);
  assert.equal(closed.p.resolutionDescription, 'Thermopapier falsch herum eingelegt; richtig eingelegt, Testdruck gut.');
  // The closed form shows the solution, read-only.
  await f.locator('.f-ro').waitFor();
  await f.locator('.f-tab', { hasText: 'Lösung' }).click();
  assert.match(await f.locator('[data-field=resolutionDescription] textarea').inputValue(), /Thermopapier/);
  await page.evaluate(() => { for (const w of WINDOWS.slice()) w.close(true); });

  await signIn(page, srv, kasse);
  await page.goto(srv.url + '/portal/#/request/' + encodeURIComponent(id));
  await page.locator('#view h3', { hasText: 'Lösung' }).waitFor();
  assert.match(await page.locator('#view').innerText(), /Thermopapier falsch herum eingelegt/);
  page.check();
});

test('a half-written comment stays through tabs and a declined question, and goes in before Zuweisen › Mir', async () => {
  const id = await portalTicket('Kassenschublade klemmt');
  await openConsole();
  const f = await form(id, 'Kassenschublade klemmt');
  const box = f.locator('textarea.log-text');
  await box.fill('Kunde ruft zurück, sobald die');
  await f.locator('.f-tab', { hasText: 'Lösung' }).click();
  await f.locator('.f-tab', { hasText: 'Allgemein' }).click();
  assert.equal(await box.inputValue(), 'Kunde ruft zurück, sobald die');

  // The ✕ asks for a typed comment as it does for a changed field.
  await f.locator('.win-close').click();
  const closeQ = win('Pelkar').filter({ hasText: 'Die Änderungen wurden nicht gespeichert' });
  await closeQ.locator('button', { hasText: 'Nein' }).click();
  assert.equal(await box.inputValue(), 'Kunde ruft zurück, sobald die');

  // Declined: the task waits, nothing is sent, the text stays.
  await formTask(f, 'Zuweisen', 'Mir');
  await question().locator('button', { hasText: 'Abbrechen' }).click();
  await page.locator('.toast-err', { hasText: 'Bitte zuerst speichern (Übernehmen).' }).waitFor();
  let t = await get(id);
  assert.notEqual((t.r.assignedTo || [])[0] && t.r.assignedTo[0].id, adminId);
  assert.equal(t.log.some((e) => /Kunde ruft zurück/.test(e.text)), false);
  assert.equal(await box.inputValue(), 'Kunde ruft zurück, sobald die');

  await box.fill('Kunde ruft zurück, sobald die Filiale offen ist.');
  await formTask(f, 'Zuweisen', 'Mir');
  await question().locator('button', { hasText: 'Speichern und fortfahren' }).click();
  await page.locator('.toast', { hasText: 'Ihnen zugewiesen' }).waitFor();
  await until(async () => ((await get(id)).r.assignedTo || []).some((u) => u.id === adminId), 'zugewiesen');
  t = await get(id);
  assert.deepEqual(t.log.filter((e) => /Kunde ruft zurück/.test(e.text)).map((e) => e.text), ['Kunde ruft zurück, sobald die Filiale offen ist.']);
  await f.locator('.log-e .log-t', { hasText: 'sobald die Filiale offen ist' }).waitFor();
  assert.equal(await box.inputValue(), '');
  await f.locator('.win-close').click();
  await f.waitFor({ state: 'detached' });
  page.check();
});

test('a task elsewhere keeps what other forms hold; one on the list asks for the open form of its ticket', async () => {
  const a = await portalTicket('Scanner meldet Papierstau');
  const b = await portalTicket('Monitor flackert');
  await openConsole();
  const fa = await form(a, 'Scanner meldet Papierstau');
  await fa.locator('input[data-fk=title]').fill('Scanner meldet Papierstau nach Reinigung');
  await fa.locator('textarea.log-text').fill('Rolle getauscht?');
  const fb = await form(b, 'Monitor flackert');
  await formTask(fb, 'Zuweisen', 'Mir');
  await page.locator('.toast', { hasText: 'Ihnen zugewiesen' }).waitFor();
  await until(async () => ((await get(b)).r.assignedTo || []).some((u) => u.id === adminId), 'B zugewiesen');
  // Every open form was drawn again from the server; A keeps its typed values.
  await fa.locator('.f-timer').waitFor();
  assert.equal(await fa.locator('input[data-fk=title]').inputValue(), 'Scanner meldet Papierstau nach Reinigung');
  assert.equal(await fa.locator('textarea.log-text').inputValue(), 'Rolle getauscht?');
  assert.equal((await get(a)).p.title, 'Scanner meldet Papierstau');

  // The list's task pane runs on A: its form asks first; declined, nothing changes.
  const view = await page.evaluate(() => (S.nav.find((n) => n.name === 'Alle offenen Vorfälle') || {}).id);
  assert.ok(view);
  await fa.locator('.win-min').click();
  await fb.locator('.win-min').click();
  await page.evaluate((x) => selectNode(x), view);
  const row = page.locator('.v-grid tr.g-row', { hasText: 'Scanner meldet Papierstau' });
  await row.click();
  await page.locator('#tasksBody .task-title', { hasText: 'Scanner meldet Papierstau' }).waitFor();
  await page.locator('#tasksBody .task', { has: page.locator('.task-label', { hasText: /^Status ändern$/ }) }).click();
  await page.locator('.menu .menu-item', { hasText: /^In Bearbeitung/ }).click();
  await question().locator('button', { hasText: 'Abbrechen' }).click();
  await page.locator('.toast-err', { hasText: 'Bitte zuerst speichern (Übernehmen).' }).waitFor();
  assert.equal((await get(a)).p.status, 'Open');
  assert.equal(await fa.locator('input[data-fk=title]').inputValue(), 'Scanner meldet Papierstau nach Reinigung');
  // Accepted: the title and the comment are saved, then the status changes.
  await page.locator('#tasksBody .task', { has: page.locator('.task-label', { hasText: /^Status ändern$/ }) }).click();
  await page.locator('.menu .menu-item', { hasText: /^In Bearbeitung/ }).click();
  await question().locator('button', { hasText: 'Speichern und fortfahren' }).click();
  await until(async () => (await get(a)).p.status === 'InProgress', 'in Bearbeitung');
  const t = await get(a);
  assert.equal(t.p.title, 'Scanner meldet Papierstau nach Reinigung');
  assert.ok(t.log.some((e) => e.text === 'Rolle getauscht?'), JSON.stringify(t.log));
  await page.evaluate(() => { for (const w of WINDOWS.slice()) w.close(true); });
  page.check();
});

test('a working day that ends before it begins is refused in the form and the API, and no deadline moves', async () => {
  const open = (await srv.ok('GET', '/api/query?class=Incident', undefined, admin)).filter((i) => i.p.status === 'Open');
  const targets = async () => Promise.all(open.map(async (i) => { const o = await get(i.id); return o.p.targetResolutionTime + ' ' + o.slos.map((s) => s.target).join(' '); }));
  const before = await targets();
  for (const props of [{ end: '07:00' }, { start: '18:00' }, { start: '09:00', end: '09:00' }]) {
    const r = await srv.call('PATCH', '/api/objects/cal.business', { props }, admin);
    assert.equal(r.status, 400, JSON.stringify(props) + ': ' + r.text);
    assert.match(r.json.error, /^Arbeitsende \(HH:MM\) „\d\d:\d\d“ liegt nicht nach Arbeitsbeginn \(HH:MM\) „\d\d:\d\d“/);
  }
  const unknown = await srv.call('PATCH', '/api/objects/cal.business', { p: { end: '07:00' } }, admin);
  assert.equal(unknown.status, 400, unknown.text);
  assert.match(unknown.json.error, /^Unbekannte Angaben in der Anfrage: „p“/);

  await openConsole();
  await page.evaluate(() => openObject('cal.business'));
  const f = win('Geschäftszeiten');
  await f.locator('[data-fk=end]').fill('07:00');
  await f.locator('[data-b=ok]').click();
  page.expect(/status of 400/);
  await f.locator('.err-box', { hasText: 'Arbeitsende (HH:MM) „07:00“ liegt nicht nach Arbeitsbeginn (HH:MM) „08:00“' }).waitFor();
  await shot(page, 'typed-input-calendar-refused');
  assert.equal(await f.locator('[data-fk=end]').inputValue(), '07:00');
  const cal = await get('cal.business');
  assert.equal(cal.p.start + '–' + cal.p.end, '08:00–17:00');
  assert.deepEqual(await targets(), before);
  await page.evaluate(() => { for (const w of WINDOWS.slice()) w.close(true); });
  page.check();
});

test('a ticket names one resolution deadline: header, field and service-level row', async () => {
  const open = (await srv.ok('GET', '/api/query?class=Incident', undefined, admin)).filter((i) => i.p.status === 'Open');
  assert.ok(open.length > 3);
  const minute = (t) => new Date(Math.floor(Date.parse(t) / 60000) * 60000).toISOString();
  // The index of the earliest resolution objective in the ticket's list, -1 without one.
  const earliest = (o) => o.slos.reduce((k, s, i) => (s.metric !== 'response' && (k < 0 || s.target < o.slos[k].target) ? i : k), -1);
  let shown = null;
  for (const i of open) {
    const o = await get(i.id);
    const k = earliest(o);
    if (k < 0) continue;
    shown = shown || o;
    assert.equal(minute(o.p.targetResolutionTime), minute(o.slos[k].target), o.displayId + ': ' + JSON.stringify(o.slos));
  }
  assert.ok(shown, 'kein offener Vorfall mit Lösungsziel');

  await openConsole();
  await page.evaluate((x) => openObject(x), shown.id);
  const f = win(shown.displayId);
  const head = (await f.locator('.f-head-dates').innerText()).match(/Zu lösen bis: (.+)/)[1].trim();
  await f.locator('.f-tab', { hasText: 'Service Level' }).click();
  const field = await f.locator('[data-field=targetResolutionTime] input').inputValue();
  const rows = await f.locator('table.tbl tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  assert.equal(rows.length, shown.slos.length, JSON.stringify(rows));
  assert.equal(field, head);
  assert.equal(rows[earliest(shown)][3], head, JSON.stringify(rows));
  await page.evaluate(() => { for (const w of WINDOWS.slice()) w.close(true); });
  page.check();
});

test('the demo sign-in form names the accounts and their password, and they sign in', async () => {
  await fresh(page, srv.url);
  page.expect(/status of 401/);
  const hint = page.locator('.demo-hint');
  await hint.waitFor();
  const text = await hint.innerText();
  for (const word of ['„admin“', '„technik“', '„support“', '„planung“', '„kasse“', '„leitung“', '„partnerin“', DEMO_PASSWORD]) assert.ok(text.includes(word), text);
  await shot(page, 'typed-input-demo-sign-in');
  await page.fill('#lgUser', 'technik');
  await page.fill('#lgPass', DEMO_PASSWORD);
  await page.click('.connect-form button[type=submit]');
  await page.locator('#app').waitFor();
  const meta = await srv.ok('GET', '/api/meta');
  assert.deepEqual(meta.demo.console, ['admin', 'technik', 'support', 'planung']);
  page.check();
});

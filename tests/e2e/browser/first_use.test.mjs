// What a new user meets in the demo: values without their form refused in the console and the
// API with nothing lost, lists and buttons in view at 1440 × 900 and the portal on a phone,
// German values throughout, the mails of a withdrawn request and a mailbox reply in the outbox
// with their way, counts of the page shown, the portal's question before a draft is dropped,
// a download error inside the portal page, and the performance view's first selection.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, guardedPage, shot, signIn, shutDown, until } from './harness.mjs';

const DEMO_PASSWORD = 'Proben-Zugang-1987';
let srv, browser, page, admin, kasse;
// The page's next confirm() is answered with the first of these; each question is kept.
const answers = [];
const questions = [];

before(async () => {
  srv = await startServer(['--demo']);
  admin = await srv.login('admin', DEMO_PASSWORD);
  kasse = await srv.login('kasse', DEMO_PASSWORD);
  browser = await launchBrowser([], { scrollbars: true, viewport: { width: 1440, height: 900 } });
  page = await guardedPage(browser.context);
  // The console asks the guides of its nodes; those without any answer 404.
  page.expect(/status of 404 .*\/api\/guides\?node=/);
  page.on('dialog', (d) => {
    questions.push(d.message());
    return answers.length && answers.shift() === false ? d.dismiss() : d.accept();
  });
});

after(() => shutDown(browser, srv));

const win = (title) => page.locator('.win', { has: page.locator('.win-text', { hasText: title }) });

async function console_() {
  await page.setViewportSize({ width: 1440, height: 900 });
  await signIn(page, srv, admin);
  await page.goto(srv.url + '/');
  await page.locator('#app').waitFor();
}

async function portal(hash = '') {
  await signIn(page, srv, kasse);
  await page.goto(srv.url + '/portal/' + hash);
  await page.locator('#view h1').first().waitFor();
}

// Opens a nav node and waits until a view has its rows or a page has drawn.
async function open(id) {
  await page.evaluate((x) => selectNode(x), id);
  await page.waitForFunction(() => {
    const b = document.querySelector('#center .p-body');
    if (b) return !b.classList.contains('muted') || !!b.querySelector('.err-box');
    return !!document.querySelector('#center .v-grid table.grid') && document.querySelector('#center .v-count').textContent !== '';
  });
}

test('values without their form are refused with the field named, in the API and the console form, and the deadline stays', async () => {
  const org = (await srv.ok('GET', '/api/query?class=Organisation', undefined, admin))[0].id;
  const user = (await srv.ok('GET', '/api/query?class=User', undefined, admin)).find((u) => u.p && u.p.email).id;
  const cases = [
    ['cal.business', { start: '25:99' }, /^Arbeitsbeginn \(HH:MM\): „25:99“ ist keine Uhrzeit im Format HH:MM/],
    ['cal.business', { end: '17.30' }, /^Arbeitsende \(HH:MM\): „17\.30“/],
    ['cal.business', { workdays: 'Montag bis Freitag' }, /^Arbeitstage \(1=Mo … 7=So\): „Montag bis Freitag“ – erwartet werden Wochentagsnummern/],
    ['cal.business', { workdays: '1,2,8' }, /^Arbeitstage/],
    ['cal.business', { holidays: '2026-12-24\n24.12.2026' }, /^Feiertage \(JJJJ-MM-TT, eine Zeile je Tag\): „24\.12\.2026“ ist kein Datum/],
    ['cal.business', { holidays: '2026-02-30' }, /^Feiertage.*„2026-02-30“/],
    [org, { email: 'keine-adresse' }, /^E-Mail: „keine-adresse“ ist keine gültige E-Mail-Adresse$/],
    [org, { phone: 'abc' }, /^Telefon: „abc“ ist keine Telefonnummer/],
    [org, { billingEmail: 'buchhaltung@' }, /^Rechnungs-E-Mail: „buchhaltung@“/],
    [user, { email: 'pia@' }, /^E-Mail: „pia@“ ist keine gültige E-Mail-Adresse$/],
    [user, { mobile: '0170-ABC' }, /^Mobiltelefon: „0170-ABC“/],
    ['sub.alert', { toAddresses: 'bereitschaft@tolvi.example; kaputt' }, /^An Adressen: „kaputt“ ist keine gültige E-Mail-Adresse$/],
  ];
  for (const [id, props, re] of cases) {
    const before = await srv.ok('GET', '/api/objects/' + id, undefined, admin);
    const r = await srv.call('PATCH', '/api/objects/' + id, { props }, admin);
    assert.equal(r.status, 400, JSON.stringify(props) + ': ' + r.text);
    assert.match(r.json.error, re, JSON.stringify(props));
    const after = await srv.ok('GET', '/api/objects/' + id, undefined, admin);
    for (const k of Object.keys(props)) assert.deepEqual(after.p[k], before.p[k], k);
  }
  const settings = await srv.ok('GET', '/api/settings', undefined, admin);
  for (const [key, value, re] of [['smtpFrom', 'pelkar@', /^Absenderadresse: „pelkar@“ ist keine gültige E-Mail-Adresse$/],
    ['supportMailbox', 'support', /^Support-Postfach: „support“/]]) {
    const r = await srv.call('PUT', '/api/settings', { [key]: value }, admin);
    assert.equal(r.status, 400, key + ': ' + r.text);
    assert.match(r.json.error, re, key);
  }
  assert.equal((await srv.ok('GET', '/api/settings', undefined, admin)).supportMailbox, settings.supportMailbox);
  // A sender may carry a name in front of its address.
  await srv.ok('PUT', '/api/settings', { smtpFrom: 'Pelkar Service <service@tolvi.example>' }, admin);
  await srv.ok('PUT', '/api/settings', { smtpFrom: settings.smtpFrom || '' }, admin);
  const made = await srv.call('POST', '/api/objects', { class: 'Organisation', props: { displayName: 'Neu GmbH', email: 'keine-adresse' } }, admin);
  assert.equal(made.status, 400, made.text);
  // What has the form passes, blanks around it taken away; an empty value clears the field.
  for (const [id, props] of [['cal.business', { start: ' 7:30', end: '24:00', workdays: '1, 2,3,4,5', holidays: '2026-12-24\n\n2027-01-01' }],
    [org, { phone: '+49 (0)30 123-45/6', email: 'info@brandt.example' }], [user, { email: '', mobile: '' }]]) {
    const r = await srv.call('PATCH', '/api/objects/' + id, { props }, admin);
    assert.equal(r.status, 200, JSON.stringify(props) + ': ' + r.text);
  }
  await srv.ok('PATCH', '/api/objects/cal.business', { props: { start: '08:00', end: '17:00' } }, admin);

  const open = (await srv.ok('GET', '/api/query?class=Incident', undefined, admin)).filter((i) => i.p.status === 'Open');
  const inc = open[0].id;
  const targets = async () => (await srv.ok('GET', '/api/objects/' + inc, undefined, admin)).slos.map((s) => s.target + ' ' + (s.problem || ''));
  const before = await targets();
  assert.ok(before.length > 0);

  await console_();
  await page.evaluate(() => openObject('cal.business'));
  const f = win('Geschäftszeiten');
  await f.locator('[data-fk=start]').waitFor();
  await f.locator('[data-fk=start]').fill('25:99');
  await f.locator('[data-fk=workdays]').fill('Montag bis Freitag');
  await f.locator('[data-b=ok]').click();
  page.expect(/status of 400/);
  await f.locator('.err-box', { hasText: /Arbeitstage|Arbeitsbeginn/ }).waitFor();
  await shot(page, 'first-use-calendar-refused');
  // The form stays open with what was typed.
  assert.equal(await f.locator('[data-fk=start]').inputValue(), '25:99');
  assert.equal(await f.locator('[data-fk=workdays]').inputValue(), 'Montag bis Freitag');
  const cal = await srv.ok('GET', '/api/objects/cal.business', undefined, admin);
  assert.equal(cal.p.start, '08:00');
  assert.deepEqual(await targets(), before);
  await page.evaluate(() => { for (const w of WINDOWS.slice()) w.close(true); });
  page.check();
});

test('at 1440 × 900 the key columns, the buttons and the matrix are in view; on a phone the portal fits', async () => {
  await console_();
  await open('wi.inc.open');
  // Each key column lies inside the list's pane, its heading whole: at once, or once the list is
  // scrolled along its visible scroll bar.
  const placed = () => page.evaluate(() => {
    const g = document.querySelector('#center .v-grid');
    const box = g.getBoundingClientRect();
    const out = {};
    for (const th of g.querySelectorAll('th[data-col]')) {
      const r = th.getBoundingClientRect();
      out[th.textContent.replace(/[▲▼]/g, '').trim()] = r.left >= box.left - 1 && r.right <= box.left + g.clientWidth + 1 && th.scrollWidth <= th.clientWidth;
    }
    return out;
  });
  const key = ['Status', 'Priorität', 'Kunde', 'Service Level'];
  const first = await placed();
  await shot(page, 'first-use-open-incidents');
  assert.ok(key.every((k) => k in first), JSON.stringify(first));
  // The wide columns give way, so that the key columns are there at once; what still does not
  // fit is reached along a scroll bar that takes its room.
  assert.deepEqual(key.filter((k) => !first[k]), [], JSON.stringify(first));
  const rest = Object.keys(first).filter((k) => !first[k]);
  if (rest.length) {
    const bar = await page.evaluate(() => { const g = document.querySelector('#center .v-grid'); return g.offsetHeight - g.clientHeight - 1; });
    assert.ok(bar >= 8, 'keine sichtbare Bildlaufleiste: ' + bar);
    await page.evaluate(() => { const g = document.querySelector('#center .v-grid'); g.scrollLeft = g.scrollWidth; });
    const after = await placed();
    for (const k of rest) assert.ok(after[k], k + ' auch nach dem Blättern nicht sichtbar');
  }

  // The next steps of the policy activation: every button whole inside the centre pane.
  await open('sec.policies');
  await page.locator('.bl-next button').first().waitFor();
  const cut = await page.evaluate(() => {
    const pane = document.querySelector('#center').getBoundingClientRect();
    return [...document.querySelectorAll('#center button')].filter((b) => b.checkVisibility()).filter((b) => {
      const r = b.getBoundingClientRect();
      return r.right > pane.right - 1 || b.scrollWidth > b.clientWidth;
    }).map((b) => b.textContent);
  });
  assert.deepEqual(cut, []);
  await shot(page, 'first-use-policies');

  // The compliance matrix scrolls in a box whose scroll bar is on the screen.
  await open('comp.fw.iso27001');
  await page.locator('.cp-matrix').waitFor();
  const m = await page.evaluate(() => {
    const w = document.querySelector('.cp-mwrap');
    const r = w.getBoundingClientRect();
    const th = w.querySelector('th.cp-link').getBoundingClientRect();
    return { wide: w.scrollWidth > w.clientWidth, bottom: r.bottom, bar: w.offsetHeight - w.clientHeight, firstCustomer: th.right <= r.left + w.clientWidth + 1 };
  });
  assert.ok(!m.wide || (m.bottom <= 900 && m.bar >= 8), JSON.stringify(m));
  assert.ok(m.firstCustomer, JSON.stringify(m));
  page.check();

  await page.setViewportSize({ width: 390, height: 844 });
  await portal('#/requests');
  await page.selectOption('#rqScope', 'all');
  await page.locator('#rqList tr[data-id]').first().waitFor();
  await shot(page, 'first-use-portal-phone');
  const phone = await page.evaluate(() => ({
    page: document.documentElement.scrollWidth,
    statuses: [...document.querySelectorAll('#rqList tr[data-id] .status')].map((s) => { const r = s.getBoundingClientRect(); return r.width > 0 && r.left >= 0 && r.right <= 390; }),
    brand: (() => { const b = document.getElementById('brand'); return b.scrollWidth <= b.clientWidth && b.getBoundingClientRect().right <= 390; })(),
  }));
  assert.ok(phone.page <= 390, 'Seite ' + phone.page + ' px breit');
  assert.ok(phone.statuses.length > 0 && phone.statuses.every(Boolean), JSON.stringify(phone.statuses));
  assert.ok(phone.brand, 'Titel abgeschnitten');
  page.check();
});

// The English values the walk met, as whole words.
const ENGLISH = /\b(healthy|clean|medium|high|low|unfamiliarFeatures|enabledForReportingButNotEnforced|Delivered|FilteredAsSpam|Quarantined|Phish)\b/;

test('pages, forms and the portal show German values, decimal commas and the right plural', async () => {
  await console_();
  const texts = {};
  for (const id of ['sec.identity', 'sec.email', 'adm.announcements', 'm365.dev.all', 'sec.protection']) {
    const ok = await page.evaluate((x) => !!navNode(x), id);
    assert.ok(ok, 'kein Knoten ' + id);
    await open(id);
    // Views: the first row's details are part of what the page shows. The row is chosen at its
    // left edge: its middle may fall on a link to a related object, which opens that object's
    // form over the grid.
    if (await page.locator('#center .v-grid tr.g-row').count()) {
      await page.locator('#center .v-grid tr.g-row').first().click({ position: { x: 2, y: 2 } });
      await page.locator('#details .d-field').first().waitFor();
    }
    texts[id] = await page.locator('#center').innerText();
  }
  for (const [id, t] of Object.entries(texts)) {
    const hit = ENGLISH.exec(t);
    assert.equal(hit && t.slice(Math.max(0, hit.index - 60), hit.index + 40), null, id);
  }
  assert.match(texts['sec.identity'], /Nur Bericht/);
  assert.match(texts['sec.identity'], /Mittel/);

  // A computer's form shows its state in the words of its list view.
  const pcs = await srv.ok('GET', '/api/query?class=WindowsComputer', undefined, admin);
  const pc = pcs.find((x) => x.p.health && x.p.defenderState) || pcs.find((x) => x.p.health);
  assert.ok(pc, 'kein Computer mit Integrität');
  await page.evaluate((x) => openObject(x), pc.id);
  const f = win(pc.displayName);
  await f.locator('input').first().waitFor();
  for (const tab of await f.locator('.f-tab').allTextContents()) {
    await f.locator('.f-tab', { hasText: tab }).click();
    const values = await f.locator('input[type=text]').evaluateAll((xs) => xs.map((x) => x.value));
    for (const v of values) assert.doesNotMatch(v, ENGLISH, tab);
  }
  await page.evaluate(() => { for (const w of WINDOWS.slice()) w.close(true); });
  page.check();

  await portal('#/compliance');
  await page.locator('.tile.score').first().waitFor();
  const pcts = await page.locator('.tile.score .pct').allTextContents();
  assert.ok(pcts.length > 0);
  for (const p of pcts) assert.match(p, /^\d+(,\d)? %$/, p);
  await page.goto(srv.url + '/portal/#/help');
  await page.locator('#helpCats .tile').first().waitFor();
  for (const n of await page.locator('#helpCats .tile .muted').allTextContents()) assert.match(n, /^(1 Anleitung|([02-9]|\d\d+) Anleitungen)$/, n);
  page.check();
});

test('a withdrawn request gets no solved mail; a mailbox reply is in the outbox; each row says which way it went', async () => {
  await portal('#/offering/ro.incident');
  await page.locator('#q0').fill('Kartenleser hängt');
  await page.locator('#q1').fill('Seit heute früh liest er keine Karte mehr.');
  await page.locator('#q2').selectOption({ index: 1 });
  await page.locator('#q3').selectOption({ index: 1 });
  await page.locator('#reqForm button[type=submit]').click();
  await page.locator('#send').click();
  await page.locator('.card.done').waitFor();
  const id = await page.locator('.card.done b').textContent();
  await page.locator('.card.done a.primary').click();
  await page.locator('#withdraw').click();
  await page.locator('.toast', { hasText: 'Anfrage zurückgezogen' }).waitFor();
  assert.match(questions.at(-1), /zurückziehen/);
  const rec = (await srv.ok('GET', '/api/portal/requests', undefined, kasse)).find((r) => r.displayId === id);
  assert.equal(rec.open, false);
  const box = await srv.ok('GET', '/api/outbox', undefined, admin);
  const mine = box.filter((r) => (r.subject || '').includes('[' + id + ']'));
  assert.deepEqual(mine.filter((r) => /gelöst/.test(r.subject)).map((r) => r.subject), []);
  page.check();

  // A reply from a ticket leaves through the support mailbox of the simulator.
  const inc = (await srv.ok('GET', '/api/query?class=Incident', undefined, admin)).find((i) => i.p.status === 'Open');
  const subject = 'Rückfrage zum Drucker ' + Date.now();
  await srv.ok('POST', '/api/mail/send', { workItem: inc.id, to: 'kasse@brandt.example', subject, body: 'Ist der Drucker eingeschaltet?' }, admin);
  await console_();
  await open('adm.notif.outbox');
  const rows = await page.locator('#center tr[data-ob]').evaluateAll((trs) => trs.map((tr) => [tr.cells[3].innerText, tr.cells[4].innerText]));
  const reply = rows.find(([s]) => s.startsWith(subject));
  assert.ok(reply, JSON.stringify(rows.slice(0, 5)));
  assert.equal(reply[1], 'Gesendet über Microsoft 365 (Support-Postfach)');
  for (const [s, st] of rows) assert.match(st, /über SMTP|über Microsoft 365|kein SMTP-Kanal|In Warteschlange/, s + ': ' + st);
  await shot(page, 'first-use-outbox');
  page.check();
});

test('the status bar and the page counters count what the page shows', async () => {
  await console_();
  await open('wi.inc.open');
  const shown = () => page.locator('#center .v-grid tr.g-row').count();
  const info = () => page.locator('#stInfo').textContent();
  const n = await shown();
  assert.equal(await info(), n + (n === 1 ? ' Element' : ' Elemente'));
  await page.locator('#center .v-filter').fill('Internet');
  const k = await shown();
  assert.ok(k < n, k + ' von ' + n);
  assert.equal(await info(), k + (k === 1 ? ' Element' : ' Elemente'));
  assert.equal(await page.locator('#center .v-count').textContent(), '(' + k + ')');

  // A page shows no count of the list before it.
  for (const id of ['rep.billing', 'wi.maint.due']) {
    assert.ok(await page.evaluate((x) => !!navNode(x), id), 'kein Knoten ' + id);
    await open(id);
    assert.doesNotMatch(await info(), /Element/, id);
  }
  // The open customers of the month are those the table marks "offen".
  await open('rep.billing');
  await page.locator('#center .bl-table, #center .p-body').first().waitFor();
  const kpi = await page.evaluate(() => {
    const k = [...document.querySelectorAll('#center .kpi')].find((x) => /noch nicht abgeschlossen/.test(x.textContent));
    return k ? parseInt(k.textContent, 10) : null;
  });
  const marked = await page.locator('#center .bl-table tbody tr').evaluateAll((trs) => trs.filter((tr) => tr.cells[5] && tr.cells[5].innerText.trim() === 'offen').length);
  assert.equal(kpi, marked);

  // The ticket a plan makes at once opens with the number and the times its header names.
  await open('wi.maint.due');
  await page.locator('[data-mt-run]').first().click();
  const form = page.locator('.win', { has: page.locator('.win-text', { hasText: /^Dienstanforderung SR\d+/ }) });
  await form.locator('input[aria-label="ID"]').waitFor();
  const number = /^Dienstanforderung (SR\d+)/.exec(await form.locator('.win-text').textContent())[1];
  assert.equal(await form.locator('input[aria-label="ID"]').inputValue(), number);
  assert.match(await form.locator('input[aria-label="Erstellt am"]').inputValue(), /^\d\d\.\d\d\.\d{4} \d\d:\d\d/);
  assert.match(await form.locator('input[aria-label="Zuletzt geändert"]').inputValue(), /^\d\d\.\d\d\.\d{4}/);
  await page.evaluate(() => { for (const w of WINDOWS.slice()) w.close(true); });
  page.check();
});

test('the portal asks before a menu item or Back drops a started request', async () => {
  await page.setViewportSize({ width: 1280, height: 800 });
  await portal('#/catalog');
  await page.goto(srv.url + '/portal/#/offering/ro.incident');
  await page.locator('#q0').fill('Bildschirm flackert');
  questions.length = 0;
  answers.push(false);
  const settled = () => page.waitForFunction(() => location.hash === '#/offering/ro.incident' ? !!document.getElementById('q0')
    : !!document.querySelector('#view h1') && /Meine Anfragen|Servicekatalog/.test(document.querySelector('#view h1').textContent));
  await page.locator('#rail a[data-view=requests]').click();
  await settled();
  assert.deepEqual(questions, ['Ihre Angaben wurden noch nicht gesendet. Formular trotzdem verlassen?']);
  assert.equal(await page.evaluate(() => location.hash), '#/offering/ro.incident');
  assert.equal(await page.locator('#q0').inputValue(), 'Bildschirm flackert');

  answers.push(false);
  await page.goBack();
  await until(() => questions.length === 2, 'zweite Rückfrage');
  await page.waitForFunction(() => location.hash === '#/offering/ro.incident' && !!document.getElementById('q0'));
  assert.equal(await page.locator('#q0').inputValue(), 'Bildschirm flackert');

  // Leaving on purpose leaves; an untouched form is left without a question.
  answers.push(true);
  await page.locator('#rail a[data-view=requests]').click();
  await page.locator('#view h1', { hasText: 'Meine Anfragen' }).waitFor();
  assert.equal(questions.length, 3);
  await page.goto(srv.url + '/portal/#/offering/ro.incident');
  await page.locator('#q0').waitFor();
  await page.locator('#rail a[data-view=catalog]').click();
  await page.locator('#view h1', { hasText: 'Servicekatalog' }).waitFor();
  assert.equal(questions.length, 3);
  page.check();
});

test('a helper download the server cannot give is explained inside the portal page', async () => {
  await portal('#/');
  const tile = page.locator('a.tile.remote');
  await tile.waitFor();
  page.expect(/status of 404/);
  await tile.click();
  // Either the page explains, or the browser has left the portal for the answer's bare text.
  await Promise.race([page.locator('#downloadError').waitFor(), page.waitForURL((u) => !u.pathname.startsWith('/portal'))]);
  assert.equal(new URL(page.url()).pathname, '/portal/');
  const text = await page.locator('#downloadError').innerText();
  assert.match(text, /^Das Hilfe-Programm für die Fernwartung steht gerade nicht zum Herunterladen bereit/);
  assert.doesNotMatch(text, /Server|\.exe/);
  assert.match(srv.log(), /Hilfe-Programm nicht verfügbar/);
  await shot(page, 'first-use-helper-missing');
  page.check();
});

test('the performance view opens with computers that have data', async () => {
  await console_();
  await open('m365.mon.perf');
  await page.locator('.perf-pcs input').first().waitFor();
  await page.waitForFunction(() => document.querySelector('.perf-chart svg, .perf-chart .perf-empty'));
  const ticked = await page.locator('.perf-pcs li').evaluateAll((lis) => lis.filter((li) => li.querySelector('input').checked).map((li) => li.querySelector('label').lastElementChild.textContent.trim()));
  assert.ok(ticked.length > 0 && ticked.length <= 3, ticked.join(', '));
  const pcs = await srv.ok('GET', '/api/query?class=WindowsComputer', undefined, admin);
  const perf = await srv.ok('GET', '/api/perf?hours=6&ids=' + pcs.map((p) => p.id).join(','), undefined, admin);
  for (const name of ticked) {
    const pc = pcs.find((p) => p.displayName === name);
    assert.ok(pc && (perf[pc.id].samples || []).length > 0, name + ' ohne Daten');
  }
  assert.equal(await page.locator('.perf-chart .perf-empty').count(), 0);
  assert.ok(await page.locator('.perf-chart polyline').count() >= ticked.length);
  page.check();
});

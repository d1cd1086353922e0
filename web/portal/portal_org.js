'use strict';
// The organisation portal inside the portal page: the e-mail-code login screens and the area
// behind "#/org". It runs on the frame of portal.js (loaded after this file): papi(), P,
// pDate(), pctClass(), startUp(), showLogin(), loggedOut() and the shared core's esc(), toast()
// and boxes.

// ---- helpers ----

// Minutes as working time: "2 h 05 min" from one hour on, else "45 min"; not a number is 0.
function workTime(minutes) {
  let m = Number(minutes);
  if (!isFinite(m)) m = 0;
  m = Math.round(m);
  if (m >= 60) return Math.floor(m / 60) + ' h ' + String(m % 60).padStart(2, '0') + ' min';
  return m + ' min';
}

// The quota bar: width in whole per cent, at most 100; red from 100, amber above 85.
function quotaBar(used, quota) {
  const pct = Math.min(100, Math.round((Number(used) || 0) / Number(quota) * 100));
  return { width: pct, cls: pct >= 100 ? 'bad' : pct > 85 ? 'warn' : 'ok' };
}

const STATE_CLASS = { ok: 'ok', warn: 'warn', bad: 'bad', info: 'info' };
const stateClass = (s) => STATE_CLASS[String(s || '').toLowerCase()] || 'grey';

// `attrs` are further attributes written by this script (a class, an id), never server data.
const pdfLink = (href, text, attrs) => '<a ' + (attrs ? attrs + ' ' : '') + 'href="' + esc(href) + '" target="_blank" rel="noopener">' + esc(text) + '</a>';
const fileLink = (href, text, attrs) => '<a ' + (attrs ? attrs + ' ' : '') + 'href="' + esc(href) + '" download>' + esc(text) + '</a>';
const ORG = '/api/portal/org/';

// ---- e-mail-code login ----

let codeEmail = '';

function showCodeRequest(error) {
  loggedOut();
  const box = document.getElementById('login');
  box.innerHTML = '<form class="login-box" id="otpForm"><h1>Anmeldung per E-Mail-Code</h1>' +
    '<p>Geben Sie Ihre E-Mail-Adresse ein. Sie erhalten bei jeder Anmeldung einen einmaligen Code per E-Mail (10 Minuten gültig).</p>' +
    (error ? '<div class="err-box" role="alert">' + esc(error) + '</div>' : '') +
    '<label>E-Mail-Adresse<input type="email" id="otpEmail" autocomplete="email" required></label>' +
    '<button type="submit" class="primary">Code anfordern</button><p class="links"><a href="#" id="toPassword">Mit Kennwort anmelden</a></p></form>';
  document.getElementById('otpEmail').value = codeEmail;
  document.getElementById('toPassword').addEventListener('click', (ev) => { ev.preventDefault(); showLogin(); });
  document.getElementById('otpForm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    codeEmail = document.getElementById('otpEmail').value.trim();
    let ans;
    try {
      ans = await papi('POST', '/api/portal/otp/request', { email: codeEmail });
    } catch (e) {
      showCodeRequest(e.message);
      return;
    }
    ans = ans || {};
    if (ans.demoHint) { showCodeRequest('Demo-Modus: ' + ans.demoHint); return; }
    showCodeEntry(ans.message || '', ans.demoCode || '');
  });
  document.getElementById('otpEmail').focus();
}

function showCodeEntry(message, demoCode, error) {
  loggedOut();
  const box = document.getElementById('login');
  box.innerHTML = '<form class="login-box" id="codeForm"><h1>Code eingeben</h1><p>' + esc(message) + '</p><p>Adresse: <b>' + esc(codeEmail) + '</b></p>' +
    (error ? '<div class="err-box" role="alert">' + esc(error) + '</div>' : '') +
    (demoCode ? '<div class="demo-box" id="demoBox"><b>Demo-Modus</b> Ihr Code lautet <b>' + esc(demoCode) + '</b> – er ist bereits eingetragen.</div>' : '') +
    '<label>Code aus der E-Mail<input id="otpCode" inputmode="numeric" autocomplete="one-time-code" maxlength="8" required></label>' +
    '<button type="submit" class="primary">Anmelden</button><p class="links"><a href="#" id="newCode">Neuen Code anfordern</a></p></form>';
  document.getElementById('otpCode').value = demoCode || '';
  document.getElementById('newCode').addEventListener('click', (ev) => { ev.preventDefault(); showCodeRequest(); });
  document.getElementById('codeForm').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const code = document.getElementById('otpCode').value.trim();
    try {
      await papi('POST', '/api/portal/otp/verify', { email: codeEmail, code });
    } catch (e) {
      showCodeEntry(message, '', e.message);
      return;
    }
    P.org = null;
    location.hash = '#/org';
    startUp();
  });
  document.getElementById('otpCode').focus();
}

// ---- the organisation area ----

const ORG_TABS = [['overview', 'Übersicht'], ['tickets', 'Tickets'], ['reports', 'Berichte'], ['notes', 'Sicherheit & Richtlinien'],
  ['review', 'Zugriffsrechte prüfen'], ['remote', 'Fernwartung'], ['data', 'Daten'], ['docs', 'Audit-Dokumente'], ['export', 'Audit-Paket']];
const TAB_OF = { ticket: 'tickets', table: 'data' };
const ORG_VIEWS = {};

async function orgOverview() {
  if (!P.org) P.org = await papi('GET', ORG + 'overview');
  return P.org;
}

// `current` tells whether the address is still the one this view was opened for: an overview
// that comes in after the user moved on must not replace the view now shown.
async function orgArea(el, rest, current) {
  if (!P.home || !P.home.me || P.home.me.orgPortal !== true) {
    el.innerHTML = '<div class="info-box">Der Organisationszugang ist nur nach Anmeldung per E-Mail-Code verfügbar.</div>';
    return;
  }
  const ov = await orgOverview();
  if (!current()) return;
  const i = rest.indexOf('/');
  const tab = (i < 0 ? rest : rest.slice(0, i)) || 'overview';
  const arg = i < 0 ? '' : rest.slice(i + 1);
  const mark = TAB_OF[tab] || tab;
  el.innerHTML = '<h1 id="orgName">' + esc(ov.org) + '</h1><nav class="tabs" id="orgTabs">' +
    ORG_TABS.map(([k, t]) => '<a href="#/org/' + k + '"' + (k === mark ? ' class="active"' : '') + '>' + esc(t) + '</a>').join('') + '</nav><div id="orgBody"></div>';
  const body = document.getElementById('orgBody');
  const fn = ORG_VIEWS[tab];
  if (!fn) { body.innerHTML = '<p>Seite nicht gefunden.</p>'; return; }
  body.innerHTML = '<p class="muted">Wird geladen…</p>';
  try {
    await fn(body, ov, arg);
  } catch (e) {
    if (e && e.status === 401) throw e;
    body.innerHTML = missingRoute(e) ? infoBox(NOT_YET) : errBox(e.message);
  }
}

// Reloads the area with a fresh overview: after approvals, uploads and a confirmed review.
function orgReload() {
  P.org = null;
  route();
}

ORG_VIEWS.overview = async (el, ov) => {
  const c = ov.contract || {};
  const lights = Array.isArray(ov.lights) ? ov.lights : [];
  const todos = Array.isArray(ov.todos) ? ov.todos : [];
  const ready = ov.auditReady || {};
  const counts = ov.counts || {};
  let h = '<div class="buttons"><a class="button primary" href="#/catalog">Störung melden / Anfrage stellen</a> ' + pdfLink(ORG + 'handbook.pdf', 'Gesamtdokumentation (PDF)', 'class="button"') +
    ' ' + fileLink(ORG + 'export', 'Audit-Paket herunterladen (ZIP)', 'class="button"') + ' <a class="button" href="#/org/reports">Berichte</a></div>';
  h += '<h2>Auf einen Blick</h2><div class="tiles">' + lights.map((l) => '<a class="tile light ' + stateClass(l.Status) + '" href="' + esc(l.Link || '#/org') + '"><span>' + esc(l.Title) +
    '</span><b>' + esc(l.Value) + '</b><span class="muted">' + esc(l.Detail) + '</span></a>').join('') +
    '<a class="tile light ' + (Number(ready.ok) === Number(ready.total) ? 'ok' : 'warn') + '" href="#/org/docs"><span>Audit-Bereitschaft</span><b>' + esc(ready.ok) + ' / ' + esc(ready.total) +
    '</b><span class="muted">Pflichtdokumente und Nachweise (ISO 27001) vorhanden' +
    (ov.docsWaiting ? ' · ' + esc(ov.docsWaiting) + (ov.docsWaiting === 1 ? ' Dokument wartet' : ' Dokumente warten') + ' auf Sie' : '') + '</span></a></div>';
  h += '<h2>Für Sie zu tun <span class="badge">' + todos.length + '</span></h2>';
  h += todos.length ? '<ul class="todos">' + todos.map((t) => '<li><span class="dot ' + stateClass(t.Sev) + '"></span><b>' + esc(t.Text) + '</b> <span class="muted">' + esc(t.Detail) +
    '</span> <a href="' + esc(t.Link || '#/org') + '">Öffnen ›</a></li>').join('') + '</ul>' : '<p>Alles erledigt – im Moment ist nichts von Ihnen zu tun. ✓</p>';
  let contract = c.hasContract ? esc(c.type) + (pDate(c.end) ? ' · Laufzeit bis ' + esc(pDate(c.end)) : '') +
    (c.notice ? ' (Kündigungsfrist ' + esc(c.notice) + ' Monate)' : '') : 'Abrechnung nach Aufwand.';
  contract = '<p>' + contract + '</p><p>Arbeitszeit diesen Monat: <b>' + esc(workTime(c.used)) + '</b>';
  if (Number(c.quota) > 0) {
    const bar = quotaBar(c.used, c.quota);
    contract += ' von ' + esc(workTime(c.quota)) + ' Kontingent</p><div class="bar"><div class="bar-fill ' + bar.cls + '" data-width="' + bar.width + '"></div></div>';
  } else contract += '</p>';
  contract += '<p>Support: ' + esc(c.company) + (c.support ? ' · <a href="mailto:' + esc(c.support) + '">' + esc(c.support) + '</a>' : '') + (c.phone ? ' · ' + esc(c.phone) : '') + '</p>';
  const appts = Array.isArray(ov.appointments) ? ov.appointments : [];
  h += '<div class="cards"><div class="card"><h2>Ihr Vertrag</h2>' + contract + '</div><div class="card"><h2>Nächste Termine</h2>' +
    (appts.length ? '<ul>' + appts.map((a) => '<li>' + esc(pDate(a.start, true)) + ' · ' + esc(a.kind) + ' · ' + esc(a.title) + (a.tech ? ' · ' + esc(a.tech) : '') + '</li>').join('') + '</ul>'
      : '<p>Keine geplanten Termine.</p>') + '</div></div>';
  const n = (k) => Number(counts[k]) || 0;
  const num = (v, label, href) => '<a class="tile num" href="' + href + '"><b>' + esc(v) + '</b><span>' + label + '</span></a>';
  h += '<h2>Zahlen</h2><div class="tiles">' + num(ov.openTickets || 0, 'offene Tickets', '#/org/tickets') + num(n('benutzer'), 'Benutzer', '#/org/table/benutzer') +
    num(n('geraete') + n('mobilgeraete'), 'Geräte', '#/org/table/geraete') + num(ov.secOpen || 0, 'offene Sicherheitsvorfälle', '#/org/table/sicherheitsvorfaelle') +
    num(n('aenderungen'), 'Änderungen (Register)', '#/org/table/aenderungen') + num(workTime(ov.minutes), 'Arbeitszeit gesamt', '#/org/table/ticket-protokoll') + '</div>';
  const scores = Array.isArray(ov.scores) ? ov.scores : [];
  h += '<h2>Compliance</h2><div class="tiles">' + scores.map((s) => '<a class="tile score ' + pctClass(s.percent) + '" target="_blank" rel="noopener" href="' +
    esc(ORG + 'compliance.pdf?framework=' + encodeURIComponent(s.id)) + '"><b class="pct">' + esc(deDecimal(s.percent)) + ' %</b><span>' + esc(s.name) + '</span><span class="muted">' +
    esc(s.pass) + ' / ' + esc((Number(s.total) || 0) - (Number(s.na) || 0)) + ' erfüllt · PDF</span></a>').join('') + '</div>';
  if (ov.lastSync) h += '<p class="muted">Letzter Abgleich mit Microsoft 365: ' + esc(pDate(ov.lastSync, true)) + '</p>';
  el.innerHTML = h;
  // The bar's width is set here, not in markup, so no style attribute carries server data.
  el.querySelectorAll('.bar-fill').forEach((b) => { b.style.width = b.dataset.width + '%'; });
};

// ---- tables ----

function tableHtml(t, withBack) {
  const cols = Array.isArray(t.columns) ? t.columns : [];
  const rows = Array.isArray(t.rows) ? t.rows : [];
  const ids = Array.isArray(t.ids) ? t.ids : [];
  let h = (withBack ? '<p><a href="#/org/data">← Alle Daten</a></p>' : '') + '<h2>' + esc(t.title) + ' (' + rows.length + ')</h2>' +
    '<div class="filters"><input type="search" class="tbl-filter" placeholder="Filtern…" aria-label="Filtern…"> ' + '<a class="csv" download>CSV herunterladen</a></div>';
  if (!rows.length) return h + '<p>Keine Einträge.</p>';
  // One string for the whole body: a 24,000-row table is built in one assignment.
  const parts = [];
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i];
    const id = ids[i];
    parts.push('<tr' + (id ? ' data-id="' + esc(id) + '" tabindex="0"' : '') + '>');
    for (let j = 0; j < cols.length; j++) parts.push('<td>' + esc(Array.isArray(r) ? r[j] : r[cols[j]]) + '</td>');
    parts.push('</tr>');
  }
  return h + '<table class="list data"><thead><tr>' + cols.map((c) => '<th>' + esc(c) + '</th>').join('') + '</tr></thead><tbody>' + parts.join('') + '</tbody></table>';
}

// The filter hides rows whose text does not hold the typed text, without a server call.
function wireTable(el, kind) {
  el.querySelector('.csv').href = ORG + 'table/' + encodeURIComponent(kind) + '?format=csv';
  const input = el.querySelector('.tbl-filter');
  const body = el.querySelector('tbody');
  if (body) {
    const trs = Array.from(body.rows);
    const texts = trs.map((tr) => tr.textContent.toLowerCase());
    input.addEventListener('input', () => {
      const q = input.value.trim().toLowerCase();
      for (let i = 0; i < trs.length; i++) trs[i].hidden = q !== '' && !texts[i].includes(q);
    });
  }
  rowLinks(el, (id) => '#/org/ticket/' + encodeURIComponent(id));
}

async function showTable(el, kind, withBack) {
  const t = await papi('GET', ORG + 'table/' + encodeURIComponent(kind));
  el.innerHTML = tableHtml(t, withBack);
  wireTable(el, kind);
}

ORG_VIEWS.tickets = (el) => showTable(el, 'tickets', false);
ORG_VIEWS.table = (el, ov, kind) => showTable(el, kind, true);

ORG_VIEWS.data = async (el, ov) => {
  const counts = ov.counts || {};
  el.innerHTML = '<p>Alle Daten, die Ihr IT-Dienstleister für Ihre Organisation verwaltet – jeweils aktueller Stand. Jede Liste ist im Komplett-Export als CSV enthalten.</p>' +
    '<div class="tiles" id="dataKinds">' + (ov.kinds || []).filter((k) => k.Key !== 'tickets').map((k) => '<a class="tile kind" href="#/org/table/' + encodeURIComponent(k.Key) + '"><b>' +
      esc(k.Title) + '</b><span class="muted">' + (Number(counts[k.Key]) || 0) + ' Einträge</span></a>').join('') + '</div>';
};

ORG_VIEWS.ticket = async (el, ov, id) => {
  const t = await papi('GET', ORG + 'ticket/' + encodeURIComponent(id));
  const log = Array.isArray(t.log) ? t.log : [];
  const mails = Array.isArray(t.mail) ? t.mail : [];
  const files = Array.isArray(t.attachments) ? t.attachments : [];
  let h = '<p><a href="#/org/tickets">← Alle Tickets</a></p><h2>' + esc(t.displayId) + ' · ' + esc(t.title) + '</h2><p>' + esc(t.class) + ' · Status: ' + esc(t.status) +
    ' · erstellt ' + esc(pDate(t.created, true)) + (t.affectedUser ? ' · betrifft ' + esc(t.affectedUser) : '') + (t.assignedTo ? ' · bearbeitet von ' + esc(t.assignedTo) : '') +
    ' · Arbeitszeit: ' + esc(workTime(t.minutes)) + '</p><p class="pre">' + esc(t.description) + '</p>' + (t.resolution ? '<h3>Lösung</h3><p class="pre">' + esc(t.resolution) + '</p>' : '');
  h += '<h3>Verlauf und Arbeitszeit</h3>' + (log.length ? '<table class="list" id="ticketLog"><thead><tr><th>Zeitpunkt</th><th>Von</th><th>Tätigkeit</th><th>Zeit</th></tr></thead><tbody>' +
    log.map((e) => '<tr><td>' + esc(pDate(e.at, true)) + '</td><td>' + esc(e.by) + '</td><td class="pre">' + esc(e.text) + '</td><td>' + (Number(e.minutes) ? esc(workTime(e.minutes)) : '') +
      '</td></tr>').join('') + '</tbody></table>' : '<p>Kein Verlauf.</p>');
  if (mails.length) {
    h += '<h3>E-Mail-Verlauf</h3>' + mails.map((m) => {
      const to = Array.isArray(m.to) ? m.to.join(', ') : String(m.to || '');
      return '<div class="card mail"><p class="muted">' + (m.dir === 'in' ? 'Eingang' : 'Ausgang') + ' · ' + esc(pDate(m.at, true)) + ' · ' +
        esc(m.fromName || m.from || '') + ' → ' + esc(to) + '</p><b>' + esc(m.subject) + '</b><p class="pre">' + esc(m.body) + '</p></div>';
    }).join('');
  }
  if (files.length) {
    h += '<h3>Anhänge</h3><ul>' + files.map((a) => '<li>' + fileLink(ORG + 'file/' + encodeURIComponent(t.id) + '/' + encodeURIComponent(a.id), a.name) + ' (' +
      Math.ceil((Number(a.size) || 0) / 1024) + ' KB)</li>').join('') + '</ul>';
  }
  el.innerHTML = h;
};

// ---- reports ----

ORG_VIEWS.reports = async (el, ov) => {
  const rows = [];
  for (const q of Array.isArray(ov.quarters) ? ov.quarters : []) {
    const key = typeof q === 'string' ? q : q.key || q.Key || '';
    rows.push(['Quartalsbericht ' + key.replace('-', ' '), ORG + 'report.pdf?quarter=' + encodeURIComponent(key)]);
  }
  rows.push(['Gesamtdokumentation', ORG + 'handbook.pdf']);
  rows.push(['ISO 27001 Audit-Übersicht', ORG + 'isomatrix.pdf']);
  for (const s of Array.isArray(ov.scores) ? ov.scores : []) {
    rows.push(['Compliance-Nachweis ' + String(s.name || '').replace('ISO/IEC ', 'ISO '), ORG + 'compliance.pdf?framework=' + encodeURIComponent(s.id)]);
  }
  rows.push(['Sicherheitsnachweis', ORG + 'secproof.pdf']);
  rows.push(['Richtlinien-Hinweise', ORG + 'policynotes.pdf']);
  rows.push(['Fernwartungsprotokoll ' + thisMonth(), ORG + 'remote.pdf?month=' + thisMonth()]);
  el.innerHTML = '<table class="list" id="reportList"><thead><tr><th>Bericht</th><th></th></tr></thead><tbody>' +
    rows.map(([t, href]) => '<tr><td>' + esc(t) + '</td><td>' + pdfLink(href, 'PDF') + '</td></tr>').join('') + '</tbody></table>';
};

// The browser's local month: in Germany the first hours of a month are still the previous
// month in UTC.
function thisMonth() {
  const d = new Date();
  return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0');
}

// ---- security and policies ----

const SEC_AREAS = [['sec.identity', 'Identität & Anmeldung'], ['sec.protection', 'Geräteschutz'], ['sec.email', 'E-Mail-Sicherheit'], ['sec.media', 'Wechseldatenträger'],
  ['sec.incidents', 'Sicherheitsvorfälle'], ['sec.retention', 'Aufbewahrung'], ['sec.archive', 'Archivierung'], ['sec.backup', 'Datensicherung']];
const EVIDENCE = { ok: 'erfüllt', warn: 'offen', fail: 'nicht erfüllt' };

ORG_VIEWS.notes = async (el) => {
  const ans = await papi('GET', ORG + 'policynotes');
  const notes = ans && Array.isArray(ans.notes) ? ans.notes : [];
  const lines = (xs) => (Array.isArray(xs) && xs.length ? '<ul>' + xs.map((x) => '<li>' + esc(x) + '</li>').join('') + '</ul>' : '');
  let h = '<div class="card"><h2>Sicherheitsnachweise</h2><p>' + pdfLink(ORG + 'secproof.pdf', 'Gesamter Sicherheitsnachweis (PDF)') + '</p><p>' +
    SEC_AREAS.map(([k, t]) => pdfLink(ORG + 'secproof.pdf?node=' + encodeURIComponent(k), t)).join(' · ') + '</p></div>' +
    '<p>' + pdfLink(ORG + 'policynotes.pdf', 'Alle Hinweise (PDF)') + '</p>';
  for (const n of notes) {
    h += '<div class="card note"><h2>' + esc(n.title) + ' ' + pdfLink(ORG + 'policynotes.pdf?key=' + encodeURIComponent(n.key), 'PDF') + '</h2>' +
      (n.iso ? '<p class="muted">' + esc(n.iso) + '</p>' : '') + '<h3>Organisatorisch – Ihre Aufgabe</h3><p class="pre">' + esc(n.customer) + '</p>' +
      '<h3>Ihr IT-Dienstleister hält sich an Folgendes</h3>' + lines(n.msp) +
      (Array.isArray(n.tech) && n.tech.length ? '<h3>Technische Umsetzung in Microsoft 365</h3>' + lines(n.tech) : '');
    const ev = Array.isArray(n.evidence) ? n.evidence : [];
    if (ev.length) {
      h += '<h3>Aktueller Stand</h3><ul>' + ev.map((e) => '<li><span class="ev ' + stateClass(e.status === 'fail' ? 'bad' : e.status) + '">' + esc(EVIDENCE[e.status] || 'Info') + '</span> ' +
        esc(e.text) + '</li>').join('') + '</ul>';
    }
    h += '</div>';
  }
  el.innerHTML = h;
};

// ---- access review ----

// The server says "Ja" or "Nein"; a locked account does not keep its access unless ticked.
const reviewLocked = (u) => u.enabled === false || u.enabled === 'Nein';
// The date comes as the server writes it ("30.12.2026"); a time stamp is shown as one.
function reviewSignIn(v) {
  if (!v) return 'nie';
  if (/^\d\d\.\d\d\.\d{4}/.test(String(v))) return String(v);
  return pDate(v, true) || String(v);
}

ORG_VIEWS.review = async (el) => {
  const ans = (await papi('GET', ORG + 'accessreview')) || {};
  const users = Array.isArray(ans.users) ? ans.users : [];
  const last = Array.isArray(ans.history) ? ans.history[0] : null;
  let h = last ? '<p>Letzte Prüfung: ' + esc(pDate(last.at, true)) + ' · ' + esc(last.by) + ' · ' + esc(last.total) + ' Konten · ' + esc(last.remove) + ' zu entfernen' +
    (last.ticket ? ' · ' + esc(last.ticket) : '') + '</p>' : '<p>Noch keine Prüfung durchgeführt.</p>';
  if (!users.length) { el.innerHTML = h + '<p>Keine Benutzer aus Microsoft 365.</p>'; return; }
  h += '<table class="list" id="reviewList"><thead><tr><th>Zugriff bleibt</th><th>Benutzer</th><th>Lizenzen</th><th>Letzte Anmeldung</th><th>Gruppen</th><th>Notiz</th></tr></thead><tbody>' +
    users.map((u, i) => '<tr><td><input type="checkbox" class="keep" data-i="' + i + '"' + (reviewLocked(u) ? '' : ' checked') + ' aria-label="Zugriff bleibt"></td><td><b>' + esc(u.name) + '</b><br><span class="muted">' +
      esc(u.upn) + (u.department ? ' · ' + esc(u.department) : '') + (reviewLocked(u) ? ' · gesperrt' : '') + '</span></td><td>' + esc([].concat(u.licenses || []).join(', ')) + '</td><td class="last' +
      (u.stale ? ' bad" title="Lange keine Anmeldung"' : '"') + '>' + esc(reviewSignIn(u.lastSignIn)) + '</td><td>' + esc([].concat(u.groups || []).join(', ')) +
      '</td><td><input class="note" maxlength="300" data-i="' + i + '" aria-label="Notiz"></td></tr>').join('') + '</tbody></table>' +
    '<div class="buttons"><button type="button" class="primary" id="reviewOk">Prüfung bestätigen</button></div>';
  el.innerHTML = h;
  document.getElementById('reviewOk').addEventListener('click', async (ev) => {
    const keeps = Array.from(el.querySelectorAll('.keep'));
    const notes = Array.from(el.querySelectorAll('.note'));
    const rows = users.map((u, i) => ({ id: u.id, keep: keeps[i].checked, note: notes[i].value }));
    const drop = rows.filter((r) => !r.keep).length;
    if (!confirm('Prüfung von ' + countOf(rows.length, 'Konten') + ' bestätigen?' + (drop ? ' ' + countOf(drop, 'Konten') + (drop === 1 ? ' wird' : ' werden') + ' zur Entfernung gemeldet.' : ''))) return;
    ev.target.disabled = true;
    try {
      const r = (await papi('POST', ORG + 'accessreview', { rows })) || {};
      toast(r.ticket ? 'Bestätigt – Ticket ' + r.ticket + ' angelegt.' : 'Bestätigt – vielen Dank.');
      if (r.warning) toast(r.warning, true);
      orgReload();
    } catch (e) { ev.target.disabled = false; toast(e.message, true); }
  });
};

// ---- remote maintenance ----

ORG_VIEWS.remote = async (el) => {
  const ans = (await papi('GET', ORG + 'remote')) || {};
  const list = Array.isArray(ans.sessions) ? ans.sessions : [];
  const policy = ans.policy;
  const rules = Array.isArray(policy) ? policy : policy ? [policy] : [];
  let h = '<div class="card"><h2>Vereinbarte Regeln</h2>' + (rules.length ? '<ul>' + rules.map((r) => '<li>' + esc(typeof r === 'string' ? r : JSON.stringify(r)) + '</li>').join('') + '</ul>' : '') +
    '</div><div class="filters"><label>Monat <input type="month" id="rmMonth"></label> <a id="rmPdf" target="_blank" rel="noopener">Protokoll (PDF)</a></div>';
  h += list.length ? '<table class="list" id="remoteList"><thead><tr><th>Beginn</th><th>Techniker</th><th>Gerät / Benutzer</th><th>Grund</th><th>Zugriff / Zustimmung</th><th>Dauer</th><th>Ergebnis</th></tr></thead><tbody>' +
    list.map((s) => '<tr><td>' + esc(pDate(s.start, true)) + '</td><td>' + esc(s.technician) + '</td><td>' + esc(s.computer) + (s.user ? ' / ' + esc(s.user) : '') + '</td><td>' + esc(s.reason) +
      (s.ticket ? ' · ' + esc(s.ticket) : '') + (s.emergency ? ' · Notfall außerhalb der Servicezeiten' : '') + '</td><td>' + esc(s.mode) + (s.consent ? ' / ' + esc(s.consent) : '') +
      (s.recording ? ' · aufgezeichnet' : '') + '</td><td>' + esc(s.duration) + ' min</td><td>' + esc(s.result) + '</td></tr>').join('') + '</tbody></table>' : '<p>Noch keine Fernwartungen.</p>';
  el.innerHTML = h;
  const month = document.getElementById('rmMonth');
  const link = document.getElementById('rmPdf');
  const set = () => { link.href = ORG + 'remote.pdf?month=' + encodeURIComponent(month.value || thisMonth()); };
  month.value = thisMonth();
  month.addEventListener('change', set);
  set();
};

// ---- audit documents ----

const RESP_TEXT = { msp: 'Ihr IT-Dienstleister', customer: 'Ihre Organisation' };
const ownDoc = (d) => !d.auto && d.responsible !== 'msp' && d.scope === 'customer';

function docStatus(d) {
  if (d.status === 'ok') return ['ok', '✓ freigegeben / vorhanden'];
  if (d.status === 'auto') return ['ok', '⟳ automatisch'];
  if (d.status === 'expired') return ['warn', '⚠ abgelaufen'];
  if (d.template) return ['warn', '✎ Entwurf liegt bei'];
  return ['bad', '✗ fehlt'];
}

ORG_VIEWS.docs = async (el, ov) => {
  const docs = Array.isArray(ov.documents) ? ov.documents : [];
  const mine = docs.filter(ownDoc);
  // The overview's count of what waits for you, so the to-do, the tile and this page agree.
  const waiting = typeof ov.docsWaiting === 'number' ? ov.docsWaiting : mine.filter((d) => d.status !== 'ok' && d.key !== 'accessreview').length;
  const drafts = mine.filter((d) => d.template && d.status !== 'ok');
  let h = '<p>' + pdfLink(ORG + 'dochint.pdf', 'Leitfaden zu allen Dokumenten (PDF)') + '</p>' +
    (waiting ? '<p id="docsWaiting"><b>' + waiting + '</b> ' + (waiting === 1 ? 'Dokument in Ihrer Verantwortung wartet' : 'Dokumente in Ihrer Verantwortung warten') + ' auf Ihre Freigabe oder Ihre Fassung.</p>' : '') +
    (drafts.length ? '<div class="buttons"><button type="button" id="approveAll" class="primary">Alle offenen Entwürfe freigeben (' + drafts.length + ')</button></div>' : '');
  h += '<table class="list" id="docList"><thead><tr><th>Dokument</th><th>Status</th><th>Zuständig</th><th></th></tr></thead><tbody>' + docs.map((d, i) => {
    const [c, text] = docStatus(d);
    const own = ownDoc(d);
    const links = [pdfLink(ORG + 'dochint.pdf?key=' + encodeURIComponent(d.key), 'Hinweis')];
    if (d.object && d.attachment) links.push(fileLink(ORG + 'file/' + encodeURIComponent(d.object) + '/' + encodeURIComponent(d.attachment), 'Öffnen'));
    if (d.template && d.status !== 'ok') links.push(pdfLink(ORG + 'draft.pdf?key=' + encodeURIComponent(d.key), 'Entwurf ansehen'));
    if (d.template) links.push(fileLink(ORG + 'template/' + encodeURIComponent(d.template) + '?format=docx', 'Word'));
    let actions = '';
    if (own && d.template) actions += '<button type="button" class="approve" data-i="' + i + '">' + (d.status === 'ok' ? 'Neu freigeben' : 'Entwurf freigeben') + '</button> ';
    if (own) actions += '<label class="button upload">Fassung hochladen<input type="file" class="up" data-i="' + i + '" accept=".pdf,.docx,.doc,.xlsx,.jpg,.jpeg,.png" hidden></label>';
    return '<tr data-key="' + esc(d.key) + '"><td><b>' + esc(d.title) + '</b><br><span class="muted">' + esc(d.desc) + (d.auto ? ' · ' + esc(d.auto) : '') + (d.refs ? ' · ' + esc(d.refs) : '') +
      (pDate(d.validUntil) ? ' · gültig bis ' + esc(pDate(d.validUntil)) : '') + '</span>' + (d.fileName ? '<br><span class="muted">Fassung: ' + esc(d.fileName) + (d.by ? ' · ' + esc(d.by) : '') + '</span>' : '') +
      '</td><td class="docstatus ' + c + '">' + esc(text) + '</td><td>' + esc(RESP_TEXT[d.responsible] || 'Gemeinsam') + '</td><td>' + links.join(' · ') + '<div>' + actions + '</div></td></tr>';
  }).join('') + '</tbody></table>';
  el.innerHTML = h;
  el.querySelectorAll('button.approve').forEach((b) => b.addEventListener('click', async () => {
    const d = docs[Number(b.dataset.i)];
    if (!confirm('„' + d.title + '“ in der vorausgefüllten Fassung als Geschäftsführung freigeben?\n\nDie Freigabe wird mit Ihrem Namen und dem Datum gespeichert und ersetzt die Unterschrift.')) return;
    b.disabled = true;
    try {
      await papi('POST', ORG + 'docs/' + encodeURIComponent(d.key) + '/approve', {});
      toast('Freigegeben.');
      orgReload();
    } catch (e) { b.disabled = false; toast(e.message, true); }
  }));
  const all = document.getElementById('approveAll');
  if (all) {
    all.addEventListener('click', async () => {
      if (!confirm('Folgende Entwürfe freigeben?\n\n' + drafts.map((d) => '• ' + d.title).join('\n') + '\n\nIch bestätige, dass ich die Entwürfe gelesen habe und sie für unsere Organisation gelten.')) return;
      all.disabled = true;
      try {
        const r = (await papi('POST', ORG + 'docs/approve-all', { confirm: true })) || {};
        toast((Array.isArray(r.approved) ? r.approved.length : Number(r.approved) || 0) + ' Dokumente freigegeben.');
        orgReload();
      } catch (e) { all.disabled = false; toast(e.message, true); }
    });
  }
  el.querySelectorAll('input.up').forEach((inp) => inp.addEventListener('change', async () => {
    const d = docs[Number(inp.dataset.i)];
    const f = inp.files && inp.files[0];
    if (!f) return;
    const fd = new FormData();
    fd.append('file', f, f.name);
    try {
      await papi('POST', ORG + 'docs/' + encodeURIComponent(d.key) + '/upload', fd);
      toast('Hochgeladen.');
      orgReload();
    } catch (e) { toast(e.message, true); }
  }));
};

// ---- export package ----

ORG_VIEWS.export = async (el, ov) => {
  const kinds = (ov.kinds || []).map((k) => k.Title).join(', ');
  el.innerHTML = '<div class="card"><h2>Audit-Paket</h2><p>Das Audit-Paket enthält alles, was Ihr IT-Dienstleister für Ihre Organisation dokumentiert, in einer ZIP-Datei. ' +
    'Entpacken Sie es und öffnen Sie „00-Start.html“ – von dort erreichen Sie jeden Teil.</p><ul>' +
    '<li>00-Start.html – Übersicht mit Verweisen auf alle Teile</li><li>Gesamtdokumentation und Compliance-Nachweise als PDF</li>' +
    '<li>dokumente/ – Ihre freigegebenen Dokumente und Fassungen</li><li>berichte/ – Quartalsberichte</li><li>listen/ – alle Listen als CSV: ' + esc(kinds) + '</li></ul>' +
    '<div class="buttons">' + fileLink(ORG + 'export', 'Export herunterladen (ZIP)', 'class="button primary" id="exportZip"') + ' ' +
    pdfLink(ORG + 'handbook.pdf', 'Gesamtdokumentation (PDF)', 'class="button"') + ' ' +
    pdfLink(ORG + 'compliance.pdf', 'Compliance-Nachweis (PDF, alle Frameworks)', 'class="button"') + ' ' +
    pdfLink(ORG + 'policynotes.pdf', 'Richtlinien-Hinweise (PDF)', 'class="button"') + '</div></div>';
};

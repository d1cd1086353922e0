'use strict';
// The portal's frame and the self-service views. The shared core gives the server call, the
// toast, escaping and the date format; portal_org.js (loaded before) adds the e-mail-code login
// and the organisation area behind "#/org", built on what this frame offers: papi(), P,
// pDate(), startUp(), showLogin() and the router's "org" route.

// Page state, lost on reload. `org` belongs to the organisation area and is emptied at every
// start-up.
const P = { home: null, lists: {}, org: null };

// A view's load failure after a 401: the login is already shown and stays.
const LOGIN_NEEDED = 'Bitte anmelden';

// The portal's server call. The core's api() reloads the page on a 401; the portal shows its
// own login instead, except for the login itself and the e-mail-code routes, whose 401 carries
// the message the screen shows.
async function papi(method, path, body) {
  try {
    return await api(method, path, body, { noAuthRedirect: true });
  } catch (e) {
    if (e && e.status === 401 && path !== '/api/login' && !path.startsWith('/api/portal/otp/')) {
      showLogin();
      throw new ApiError(LOGIN_NEEDED, 401, true);
    }
    throw e;
  }
}

const $ = (id) => document.getElementById(id);

// Day.month.year, with the time where wanted; nothing for a missing value or one before 2000.
function pDate(t, withTime) {
  if (!t) return '';
  const d = new Date(t);
  if (isNaN(d) || d.getFullYear() < 2000) return '';
  const s = fmtDate(t);
  return withTime ? s : s.slice(0, 10);
}

// The first word of the name that does not end in a full stop, so a leading title is skipped.
function firstName(name) {
  const words = String(name || '').trim().split(/\s+/).filter(Boolean);
  const w = words.find((x) => !x.endsWith('.'));
  return w || String(name || '').trim();
}

function initials(name) {
  return String(name || '').trim().split(/\s+/).filter(Boolean).slice(0, 2).map((w) => w[0].toUpperCase()).join('');
}

// Compliance colours: green from 80 per cent, amber from 50, red below.
const pctClass = (pct) => (Number(pct) >= 80 ? 'ok' : Number(pct) >= 50 ? 'warn' : 'bad');

// ---- login and start-up ----

function loggedOut() {
  P.home = null;
  $('rail').hidden = true;
  $('top').hidden = true;
  $('view').hidden = true;
  $('view').innerHTML = '';
  $('login').hidden = false;
}

function showLogin(error) {
  loggedOut();
  $('login').innerHTML = '<form class="login-box" id="pwForm">' +
    '<h1>Self-Service-Portal</h1>' +
    '<p>Melden Sie sich mit Ihrem Benutzernamen an, um Anfragen zu stellen und deren Status zu verfolgen.</p>' +
    (error ? '<div class="err-box" role="alert">' + esc(error) + '</div>' : '') +
    '<label>Benutzername oder E-Mail<input id="pwUser" autocomplete="username" required></label>' +
    '<label>Kennwort<input id="pwPass" type="password" autocomplete="current-password" required></label>' +
    '<label class="check"><input type="checkbox" id="pwRemember" checked> Angemeldet bleiben</label>' +
    '<button type="submit" class="primary">Anmelden</button>' +
    '<p class="links"><a href="/">Zur Analystenkonsole</a></p>' +
    '<p class="links"><a href="#" id="toCode">Mit E-Mail-Code anmelden</a> – Organisationszugang für freigeschaltete Ansprechpartner</p>' +
    '</form>';
  $('pwForm').addEventListener('submit', (ev) => { ev.preventDefault(); passwordLogin(); });
  $('toCode').addEventListener('click', (ev) => { ev.preventDefault(); showCodeRequest(); });
  $('pwUser').focus();
}

async function passwordLogin() {
  const body = { user: $('pwUser').value.trim(), password: $('pwPass').value, remember: $('pwRemember').checked };
  try {
    let ans = await papi('POST', '/api/login', body);
    if (ans && ans.mfa) {
      const code = prompt('Code aus der Authenticator-App (oder Notfallcode):');
      if (code === null) { showLogin('Anmeldung abgebrochen'); return; }
      ans = await papi('POST', '/api/login', Object.assign({}, body, { code: code.trim() }));
    }
    await startUp();
  } catch (e) {
    showLogin(e.message);
  }
}

async function startUp() {
  let home;
  try {
    home = await papi('GET', '/api/portal/home');
  } catch (e) {
    if (e.message !== LOGIN_NEEDED) showLogin(e.message);
    return;
  }
  P.home = home;
  P.org = null;
  const me = home.me || {};
  const title = (home.company || '') + ' – Self-Service-Portal';
  document.title = title;
  $('brand').textContent = title;
  $('userName').textContent = me.name || '';
  $('userBadge').textContent = initials(me.name);
  setActivityBadge(home.activityCount);
  $('railOrg').hidden = me.orgPortal !== true;
  $('login').hidden = true;
  $('login').innerHTML = '';
  $('rail').hidden = false;
  $('top').hidden = false;
  $('view').hidden = false;
  route();
}

function setActivityBadge(n) {
  const b = $('actBadge');
  b.textContent = String(n || 0);
  b.hidden = !n;
}

function userMenu() {
  const me = (P.home && P.home.me) || {};
  const m = $('userMenu');
  m.innerHTML = '<div class="um-name">' + esc(me.name) + '</div><div>' + esc(me.email) + '</div><div>' + esc(me.org) + '</div>' +
    (me.console ? '<a href="/">Analystenkonsole öffnen</a>' : '') +
    '<button type="button" id="logoutBtn">Abmelden</button>';
  m.hidden = false;
  $('logoutBtn').addEventListener('click', async () => {
    m.hidden = true;
    try { await papi('POST', '/api/logout', {}); } catch (e) { /* the session is left either way */ }
    history.replaceState(null, '', location.pathname);
    showLogin();
  });
}

// ---- router ----

const VIEWS = {};
const RAIL_OF = { offering: 'catalog', request: 'requests', article: 'help', search: '' };
let routeSeq = 0;

function parseHash() {
  const h = location.hash.replace(/^#\/?/, '');
  const i = h.indexOf('/');
  if (i < 0) return { name: h, arg: '' };
  let arg = h.slice(i + 1);
  try { arg = decodeURIComponent(arg); } catch (e) { /* keep it as typed */ }
  return { name: h.slice(0, i), arg };
}

// Each cell of a list names its column, for the phone layout that shows a row as a block.
function labelListCells(root) {
  root.querySelectorAll('table.list').forEach((t) => {
    const heads = [...t.querySelectorAll('thead th')].map((th) => th.textContent.trim());
    t.querySelectorAll('tbody tr').forEach((tr) => [...tr.children].forEach((td, i) => { if (heads[i] && !td.dataset.label) td.dataset.label = heads[i]; }));
  });
}

// What the view shown holds that is not sent yet: a function that answers whether leaving
// would drop it. Set by the view, cleared with every view drawn.
let unsent = null;
let shownHash = location.hash;
// Each history entry of the portal carries its place ("pv"), so that a refused move goes back
// the way it came: forward after Back, back after a link or a typed address.
let shownPlace = 0;
let lastPlace = 0;
function markPlace() {
  const st = history.state;
  if (st && typeof st.pv === 'number') {
    shownPlace = st.pv;
    lastPlace = Math.max(lastPlace, st.pv);
  } else {
    shownPlace = ++lastPlace;
    history.replaceState(Object.assign({}, st, { pv: shownPlace }), '');
  }
}
const DOWNLOAD_FAILED = 'Das Hilfe-Programm für die Fernwartung steht gerade nicht zum Herunterladen bereit. Bitte rufen Sie Ihren IT-Support an – dort kann man Ihnen auch so weiterhelfen.';
const LEAVE_QUESTION = 'Ihre Angaben wurden noch nicht gesendet. Formular trotzdem verlassen?';

// A move to another view (a menu item, a link, Back) first asks when the view holds
// something unsent; staying puts the address of the view back without drawing it again.
function leaveView() {
  if (location.hash === shownHash) return;
  if (unsent && unsent() && !confirm(LEAVE_QUESTION)) {
    const st = history.state;
    if (st && typeof st.pv === 'number' && st.pv < shownPlace) history.forward();
    else history.back();
    return;
  }
  route();
}

async function route() {
  if (!P.home) return;
  unsent = null;
  shownHash = location.hash;
  markPlace();
  document.body.classList.remove('rail-wide');
  $('userMenu').hidden = true;
  const { name, arg } = parseHash();
  const view = name || 'start';
  const mark = view in RAIL_OF ? RAIL_OF[view] : view;
  document.querySelectorAll('#rail a').forEach((a) => a.classList.toggle('active', a.dataset.view === mark));
  const el = $('view');
  window.scrollTo(0, 0);
  const fn = VIEWS[view];
  if (!fn) { el.innerHTML = '<p>Seite nicht gefunden.</p>'; return; }
  const seq = ++routeSeq;
  el.innerHTML = '<p class="muted">Wird geladen…</p>';
  try {
    await fn(el, arg, () => seq === routeSeq);
    if (seq === routeSeq) labelListCells(el);
  } catch (e) {
    if (e && e.message === LOGIN_NEEDED && e.status === 401) return;
    if (seq === routeSeq) el.innerHTML = errBox(e && e.message ? e.message : String(e));
  }
}

// ---- start view ----

// Tile symbols as small drawings: a page must not depend on an emoji font being installed.
const svg = (inner) => '<svg viewBox="0 0 24 24" width="26" height="26" fill="none" stroke="#1f5fae" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + inner + '</svg>';
const TILE_ICONS = {
  key: svg('<circle cx="8" cy="15" r="4"/><path d="M11 12l8-8M16 7l3 3M14 9l2 2"/>'),
  printer: svg('<path d="M7 9V3h10v6"/><rect x="3" y="9" width="18" height="8" rx="1.5"/><path d="M7 14h10v7H7z"/>'),
  box: svg('<path d="M3 7l9-4 9 4-9 4z"/><path d="M3 7v10l9 4 9-4V7M12 11v10"/>'),
  bang: svg('<circle cx="12" cy="12" r="9"/><path d="M12 7v6"/><circle cx="12" cy="16.5" r=".6" fill="#1f5fae"/>'),
  person: svg('<circle cx="12" cy="8" r="4"/><path d="M4 21c0-4.5 3.5-7 8-7s8 2.5 8 7"/>'),
  computer: svg('<rect x="3" y="4" width="18" height="12" rx="1.5"/><path d="M8 20h8M12 16v4"/>'),
  arrow: svg('<path d="M4 12h15M13 6l6 6-6 6"/>'),
  list: svg('<path d="M8 6h12M8 12h12M8 18h12M4 6h.01M4 12h.01M4 18h.01"/>'),
  remote: svg('<rect x="2" y="4" width="14" height="10" rx="1.5"/><path d="M6 18h6M9 14v4M14 12l7 0M18 9l3 3-3 3"/>'),
};

function tileIcon(title) {
  const t = String(title || '').toLowerCase();
  if (t.includes('kennwort') || t.includes('zugriff')) return TILE_ICONS.key;
  if (t.includes('drucker')) return TILE_ICONS.printer;
  if (t.includes('software')) return TILE_ICONS.box;
  if (t.includes('störung') || t.includes('problem')) return TILE_ICONS.bang;
  if (t.includes('mitarbeiter')) return TILE_ICONS.person;
  if (t.includes('hardware') || t.includes('gerät')) return TILE_ICONS.computer;
  return TILE_ICONS.arrow;
}

function offeringTile(r) {
  return '<a class="tile" href="#/offering/' + encodeURIComponent(r.id) + '"><span class="ti-icon">' + tileIcon(r.title) + '</span>' +
    '<b>' + esc(r.title) + '</b><span class="muted">' + esc(r.description) + '</span></a>';
}

function statusMark(r) {
  let c = 'st-open';
  if (!r.open) c = /Failed|Cancelled|Rejected/.test(String(r.status || '')) ? 'st-bad' : 'st-done';
  return '<span class="status ' + c + '">' + esc(r.statusLabel) + '</span>';
}

const isMac = () => /Mac/i.test(navigator.platform || '') || /Macintosh/.test(navigator.userAgent);

function remoteTile() {
  const mac = isMac();
  return '<a class="tile remote" href="/download/helper?os=' + (mac ? 'mac' : 'windows') + '"><span class="ti-icon">' + TILE_ICONS.remote + '</span>' +
    '<b>' + (mac ? 'Fernwartung starten (Mac)' : 'Fernwartung starten') + '</b><span class="muted">' +
    esc(mac ? 'Lädt „Pelkar Fernwartung“ herunter: ZIP öffnen, App starten und dem Support den Code nennen. Beim ersten Start: Systemeinstellungen › Datenschutz & Sicherheit › „Dennoch öffnen“ und die Bildschirmaufnahme erlauben.'
      : 'Lädt das Hilfe-Programm herunter. Danach nennen Sie dem Support den angezeigten Code.') + '</span></a>';
}

VIEWS.start = async (el, arg, current) => {
  const home = P.home;
  const reqs = await papi('GET', '/api/portal/requests');
  if (!current()) return;
  const open = (Array.isArray(reqs) ? reqs : []).filter((r) => r.open);
  const offers = home.offerings || [];
  const tiles = offers.flatMap((o) => o.requests || []).slice(0, 6);
  let h = '<h1>Willkommen, ' + esc(firstName(home.me && home.me.name)) + '</h1>';
  for (const a of home.announcements || []) {
    h += '<div class="announce' + (/high/i.test(a.priority || '') ? ' high' : '') + '"><b>' + esc(a.title) + '</b> ' + esc(a.body) + '</div>';
  }
  h += '<h2>Wie können wir helfen?</h2><div class="tiles" id="startTiles">' + tiles.map(offeringTile).join('') +
    '<a class="tile all" href="#/catalog"><span class="ti-icon">' + TILE_ICONS.list + '</span><b>Gesamten Servicekatalog anzeigen</b><span class="muted">' +
    countOf(offers.length, 'Dienstangebote') + '</span></a>' + remoteTile() + '</div>' +
    '<p class="helper-links">Hilfe-Programm für <a href="/download/helper?os=windows">Windows</a> · <a href="/download/helper?os=mac">Mac</a></p>';
  h += '<h2>Meine offenen Anfragen</h2>';
  if (!open.length) h += '<p>Sie haben keine offenen Anfragen.</p>';
  else {
    h += '<table class="list" id="startOpen"><tbody>' + open.slice(0, 5).map((r) => '<tr data-id="' + esc(r.id) + '" tabindex="0"><td>' + esc(r.displayId) +
      '</td><td>' + esc(r.title) + '</td><td>' + statusMark(r) + '</td><td>' + esc(pDate(r.modified, true)) + '</td></tr>').join('') + '</tbody></table>';
    if (open.length > 5) h += '<p><a href="#/requests" id="allOpen">Alle ' + open.length + ' offenen Anfragen</a></p>';
  }
  if (home.activityCount) {
    h += '<div class="card waiting"><h2>Wartet auf Sie</h2><p>' + esc(countOf(home.activityCount, 'Aktivitäten')) +
      (Number(home.activityCount) === 1 ? ' erfordert' : ' erfordern') + ' Ihre Genehmigung oder Bearbeitung.</p><a href="#/activities">Zu „Meine Aktivitäten“</a></div>';
  }
  el.innerHTML = h;
  rowLinks(el, (id) => '#/request/' + encodeURIComponent(id));
};

// Rows with data-id open their target on click or Enter.
function rowLinks(el, target) {
  el.querySelectorAll('tr[data-id]').forEach((tr) => {
    const go = () => { location.hash = target(tr.dataset.id); };
    tr.addEventListener('click', go);
    tr.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') go(); });
  });
}

// ---- catalogue ----

VIEWS.catalog = async (el, arg) => {
  const offers = P.home.offerings || [];
  if (!offers.length) { el.innerHTML = '<h1>Servicekatalog</h1><p>Es sind noch keine Angebote veröffentlicht.</p>'; return; }
  const shown = arg ? offers.filter((o) => o.id === arg) : offers;
  let h = '<h1>Servicekatalog</h1><div class="split"><nav class="side"><h3>Dienstangebote</h3>' +
    '<a href="#/catalog"' + (arg ? '' : ' class="active"') + '>Alle Angebote</a>' +
    offers.map((o) => '<a href="#/catalog/' + encodeURIComponent(o.id) + '"' + (o.id === arg ? ' class="active"' : '') + '>' + esc(o.title) + '</a>').join('') +
    '</nav><div class="side-main">';
  for (const o of shown) {
    h += '<section class="offer"><h2>' + esc(o.title) + '</h2><p>' + esc(o.description) + '</p>';
    h += (o.requests || []).length ? '<div class="tiles">' + o.requests.map(offeringTile).join('') + '</div>' : '<p>Keine Anforderungsangebote.</p>';
    if ((o.knowledge || []).length) {
      h += '<p>Hilfeartikel: ' + o.knowledge.map((k) => '<a href="#/article/' + encodeURIComponent(k.id) + '">' + esc(k.title) + '</a>').join(' · ') + '</p>';
    }
    h += '</section>';
  }
  el.innerHTML = h + '</div></div>';
};

// ---- request form ----

// The list depth-first, each level indented by two blanks (kept as such in the choice).
function listChoices(listId) {
  return flatList(listId).map((it) => ({ id: it.id, html: '&nbsp;&nbsp;'.repeat(it.depth) + esc(it.label) }));
}

VIEWS.offering = async (el, id, current) => {
  const off = await papi('GET', '/api/portal/offering/' + encodeURIComponent(id));
  if (!current()) return;
  // The answer carries every list as an array of records; the core looks them up by id.
  P.lists = {};
  for (const l of Array.isArray(off.lists) ? off.lists : []) P.lists[l.id] = l;
  S.lists = P.lists;
  const prompts = Array.isArray(off.prompts) ? off.prompts : [];
  const form = { answers: {}, files: [], error: '' };
  // The draft counts as unsent from the first value typed until the request is submitted.
  const filled = (v) => v !== '' && v !== null && v !== undefined;
  unsent = () => {
    if (form.sent) return false;
    const inputs = prompts.map((p, i) => $('q' + i)).filter(Boolean);
    const files = $('files');
    return inputs.some((x) => x.value !== '') || !!(files && files.files && files.files.length) ||
      Object.values(form.answers).some(filled) || form.files.length > 0;
  };
  step1(el, off, prompts, form);
};

function steps(n) {
  return '<ol class="steps">' + ['Angaben', 'Überprüfen', 'Bestätigung'].map((s, i) =>
    '<li' + (i + 1 === n ? ' class="active"' : '') + '><span>' + (i + 1) + '</span> ' + s + '</li>').join('') + '</ol>';
}

function promptField(p, i, value) {
  const id = 'q' + i;
  const v = value === undefined || value === null ? '' : value;
  const t = p.type;
  if (t === 'textarea') return '<textarea id="' + id + '" rows="5">' + esc(v) + '</textarea>';
  if (t === 'list') {
    return '<select id="' + id + '"><option value=""></option>' + listChoices(p.list).map((it) =>
      '<option value="' + esc(it.id) + '"' + (String(it.id) === String(v) ? ' selected' : '') + '>' + it.html + '</option>').join('') + '</select>';
  }
  if (t === 'bool') {
    return '<select id="' + id + '"><option value=""></option><option value="true"' + (v === true ? ' selected' : '') + '>Ja</option><option value="false"' +
      (v === false ? ' selected' : '') + '>Nein</option></select>';
  }
  if (t === 'date') return '<input type="date" id="' + id + '" value="' + esc(v) + '">';
  if (t === 'int') return '<input type="number" id="' + id + '" value="' + esc(v) + '">';
  return '<input type="text" id="' + id + '" value="' + esc(v) + '">';
}

function step1(el, off, prompts, form) {
  let h = '<h1>' + esc(off.title) + '</h1>' + steps(1) + errBox(form.error) +
    '<p class="instructions">' + esc(off.instructions).replace(/\n/g, '<br>') + '</p><form id="reqForm" novalidate>';
  prompts.forEach((p, i) => {
    h += '<div class="field" id="f' + i + '"><label for="q' + i + '">' + esc(p.label) + (p.required ? ' <span class="req">*</span>' : '') + '</label>' +
      promptField(p, i, form.answers[i]) + '<div class="field-err"></div></div>';
  });
  h += '<div class="field"><label for="files">Dateien anhängen (optional)</label><input type="file" id="files" multiple></div>' +
    '<div class="buttons"><button type="submit" class="primary">Weiter</button> <a class="button" href="#/catalog">Abbrechen</a></div></form>';
  el.innerHTML = h;
  if (form.files.length) {
    const dt = new DataTransfer();
    form.files.forEach((f) => dt.items.add(f));
    $('files').files = dt.files;
  }
  $('reqForm').addEventListener('submit', (ev) => {
    ev.preventDefault();
    let first = null;
    prompts.forEach((p, i) => {
      const input = $('q' + i);
      let v = input.value;
      if (p.type === 'bool') v = v === '' ? '' : v === 'true';
      else if (p.type === 'int') v = v === '' ? '' : Number(v);
      form.answers[i] = v;
      const box = $('f' + i);
      const empty = v === '' || v === null;
      box.classList.toggle('invalid', !!(p.required && empty));
      box.querySelector('.field-err').textContent = '';
      if (p.required && empty && first === null) first = i;
    });
    form.files = Array.from($('files').files || []);
    if (first !== null) {
      $('f' + first).querySelector('.field-err').textContent = 'Dieses Feld ist erforderlich.';
      $('q' + first).focus();
      return;
    }
    form.error = '';
    step2(el, off, prompts, form);
  });
}

function answerText(p, v) {
  if (v === '' || v === null || v === undefined) return '–';
  if (v === true) return 'Ja';
  if (v === false) return 'Nein';
  if (p.type === 'list') return listLabel(p.list, v);
  if (p.type === 'date') {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(v));
    return m ? m[3] + '.' + m[2] + '.' + m[1] : String(v);
  }
  return String(v);
}

function step2(el, off, prompts, form) {
  let h = '<h1>' + esc(off.title) + '</h1>' + steps(2) + '<dl class="kv">';
  prompts.forEach((p, i) => { h += '<dt>' + esc(p.label) + '</dt><dd>' + esc(answerText(p, form.answers[i])) + '</dd>'; });
  h += '</dl>';
  if (form.files.length) h += '<p>Dateien: ' + form.files.map((f) => esc(f.name)).join(', ') + '</p>';
  h += '<div class="buttons"><button type="button" id="back">Zurück</button> <button type="button" class="primary" id="send">Absenden</button></div>';
  el.innerHTML = h;
  $('back').addEventListener('click', () => step1(el, off, prompts, form));
  $('send').addEventListener('click', async () => {
    const btn = $('send');
    btn.disabled = true;
    const answers = {};
    prompts.forEach((p, i) => { answers[String(i)] = form.answers[i]; });
    let ans;
    try {
      ans = await papi('POST', '/api/portal/submit', { offering: off.id, answers });
    } catch (e) {
      if (e.message === LOGIN_NEEDED && e.status === 401) return;
      form.error = e.message;
      step1(el, off, prompts, form);
      return;
    }
    for (const f of form.files) {
      const fd = new FormData();
      fd.append('file', f, f.name);
      try {
        await papi('POST', '/api/objects/' + encodeURIComponent(ans.id) + '/attachments', fd);
      } catch (e) {
        toast(f.name + ': ' + e.message, true);
      }
    }
    form.sent = true;
    step3(el, off, ans);
  });
}

function step3(el, off, ans) {
  el.innerHTML = '<h1>' + esc(off.title) + '</h1>' + steps(3) + '<div class="card done"><h2>✓ Ihre Anfrage <b>' + esc(ans.displayId) +
    '</b> wurde übermittelt.</h2><p>' + (ans.mailNote ? esc(ans.mailNote) + ' ' : '') + 'Den Status können Sie jederzeit unter „Meine Anfragen“ verfolgen.</p>' +
    '<div class="buttons"><a class="button primary" href="#/request/' + encodeURIComponent(ans.id) + '">Anfrage anzeigen</a> <a class="button" href="#/">Zur Startseite</a></div></div>';
}

// ---- requests ----

let requestScope = 'open';

VIEWS.requests = async (el, arg, current) => {
  const all = await papi('GET', '/api/portal/requests');
  if (!current()) return;
  const list = Array.isArray(all) ? all : [];
  el.innerHTML = '<h1>Meine Anfragen</h1><div class="filters"><select id="rqScope"><option value="open">Offene Anfragen</option>' +
    '<option value="done">Abgeschlossene Anfragen</option><option value="all">Alle Anfragen</option></select> ' +
    '<input type="search" id="rqFilter" placeholder="ID oder Titel filtern" aria-label="ID oder Titel filtern"> <a href="#/catalog">+ Neue Anfrage</a></div><div id="rqList"></div>';
  $('rqScope').value = requestScope;
  const draw = () => {
    requestScope = $('rqScope').value;
    const q = $('rqFilter').value.trim().toLowerCase();
    const rows = list.filter((r) => (requestScope === 'all' || (requestScope === 'open') === !!r.open) &&
      (!q || (String(r.displayId) + ' ' + String(r.title)).toLowerCase().includes(q)));
    $('rqList').innerHTML = rows.length ? '<table class="list"><thead><tr><th>ID</th><th>Titel</th><th>Typ</th><th>Status</th><th>Erstellt</th><th>Zuletzt geändert</th></tr></thead><tbody>' +
      rows.map((r) => '<tr data-id="' + esc(r.id) + '" tabindex="0"><td>' + esc(r.displayId) + '</td><td>' + esc(r.title) + '</td><td>' + esc(r.classLabel) + '</td><td>' +
        statusMark(r) + '</td><td>' + esc(pDate(r.created, true)) + '</td><td>' + esc(pDate(r.modified, true)) + '</td></tr>').join('') + '</tbody></table>'
      : '<p>Keine Anfragen gefunden.</p>';
    labelListCells($('rqList'));
    rowLinks($('rqList'), (id) => '#/request/' + encodeURIComponent(id));
  };
  $('rqScope').addEventListener('change', draw);
  $('rqFilter').addEventListener('input', draw);
  draw();
};

// A request filed here has its description made of the answers shown under "Ihre Angaben":
// the description is shown only where it says more (written by the support, or filed elsewhere).
function ownWords(r) {
  const d = String(r.description || '').trim();
  if (!d) return false;
  const answers = String(r.userInput || '');
  return !d.split(/\n\n/).every((part) => answers.includes(part.trim()));
}

VIEWS.request = async (el, id, current) => {
  const r = await papi('GET', '/api/portal/requests/' + encodeURIComponent(id));
  if (!current()) return;
  const files = Array.isArray(r.attachments) ? r.attachments : [];
  const log = (Array.isArray(r.log) ? r.log : []).slice().sort((a, b) => String(b.at).localeCompare(String(a.at)));
  let h = '<h1>' + esc(r.displayId) + ' · ' + esc(r.title) + '</h1><dl class="kv">' +
    '<dt>ID</dt><dd>' + esc(r.displayId) + ' (' + esc(r.classLabel) + ')</dd><dt>Status</dt><dd>' + statusMark(r) + '</dd>' +
    '<dt>Erstellt</dt><dd>' + esc(pDate(r.created, true)) + '</dd><dt>Zugewiesen an</dt><dd>' + esc(r.assignedTo || 'Noch nicht zugewiesen') + '</dd></dl>' +
    (ownWords(r) ? '<h3>Beschreibung</h3><p class="pre" id="description">' + esc(r.description) + '</p>' : '');
  if (r.userInput) h += '<h3>Ihre Angaben</h3><p class="pre" id="answers">' + esc(r.userInput) + '</p>';
  if (r.resolution) h += '<h3>Lösung</h3><p class="pre">' + esc(r.resolution) + '</p>';
  if (files.length) {
    h += '<h3>Anhänge</h3><ul id="files">' + files.map((a) => '<li><a href="/api/objects/' + encodeURIComponent(r.id) + '/attachments/' + encodeURIComponent(a.id) + '">' + esc(a.name) + '</a></li>').join('') + '</ul>';
  }
  if (r.open) h += '<div class="buttons"><button type="button" id="withdraw">Anfrage zurückziehen</button></div>';
  h += '<h2>Verlauf und Kommentare</h2>';
  if (r.open) {
    h += '<label for="comment">Kommentar hinzufügen</label><textarea id="comment" rows="3" placeholder="Zusätzliche Informationen für den Support"></textarea>' +
      '<div class="buttons"><button type="button" id="sendComment" class="primary">Kommentar senden</button></div>';
  }
  h += log.length ? '<ul class="log">' + log.map((e) => '<li class="' + (e.kind === 'status' ? 'grey' : '') + '"><span class="muted">' + esc(pDate(e.at, true)) + ' · ' +
    esc(e.by) + '</span><div class="pre">' + esc(e.text) + '</div></li>').join('') + '</ul>' : '<p>Noch keine Einträge.</p>';
  el.innerHTML = h;
  const again = () => route();
  unsent = () => { const c = $('comment'); return !!(c && c.value.trim()); };
  if (r.open) {
    $('withdraw').addEventListener('click', async () => {
      if (!confirm('Anfrage wirklich zurückziehen?')) return;
      try {
        await papi('POST', '/api/portal/requests/' + encodeURIComponent(r.id) + '/cancel', {});
        toast('Anfrage zurückgezogen');
        again();
      } catch (e) { toast(e.message, true); }
    });
    $('sendComment').addEventListener('click', async () => {
      const text = $('comment').value.trim();
      if (!text) { toast('Bitte einen Kommentar eingeben.', true); return; }
      const btn = $('sendComment');
      btn.disabled = true;
      try {
        await papi('POST', '/api/portal/requests/' + encodeURIComponent(r.id) + '/comment', { text });
        toast('Kommentar gesendet');
        again();
      } catch (e) { btn.disabled = false; toast(e.message, true); }
    });
  }
};

// ---- activities ----

VIEWS.activities = async (el, arg, current) => {
  const list = await papi('GET', '/api/portal/activities');
  if (!current()) return;
  const acts = Array.isArray(list) ? list : [];
  setActivityBadge(acts.length);
  if (P.home) P.home.activityCount = acts.length;
  let h = '<h1>Meine Aktivitäten</h1><p>Genehmigungen und Aufgaben, die auf Sie warten.</p>';
  if (!acts.length) { el.innerHTML = h + '<p>Keine offenen Aktivitäten. 👍</p>'; return; }
  acts.forEach((a, i) => {
    const review = a.kind === 'review';
    h += '<div class="card activity" data-i="' + i + '"><h2>' + esc(a.title) + '</h2><p class="muted">' + (review ? 'Genehmigung' : 'Aufgabe') + ' · ' + esc(a.displayId) + ' · ' + esc(pDate(a.created, true)) + '</p>';
    if (a.parent) h += '<p>Gehört zu: <b>' + esc(a.parent) + '</b></p>';
    if (a.description) h += '<h3>Beschreibung</h3><p class="pre">' + esc(a.description) + '</p>';
    if (a.parentDescription) h += '<h3>Anfrage</h3><p class="pre">' + esc(a.parentDescription) + '</p>';
    if (a.parentReason) h += '<h3>Begründung</h3><p class="pre">' + esc(a.parentReason) + '</p>';
    if (pDate(a.scheduledStart) || pDate(a.scheduledEnd)) h += '<h3>Geplant</h3><p>' + esc(pDate(a.scheduledStart, true)) + ' – ' + esc(pDate(a.scheduledEnd, true)) + '</p>';
    h += '<label for="ac' + i + '">Kommentar' + (review ? ' (bei Ablehnung erforderlich)' : '') + '</label><textarea id="ac' + i + '" rows="2"></textarea><div class="buttons">' +
      (review ? '<button type="button" class="primary" data-act="approve">Genehmigen</button> <button type="button" data-act="reject">Ablehnen</button>'
        : '<button type="button" class="primary" data-act="complete">Als erledigt markieren</button>') + '</div></div>';
  });
  el.innerHTML = h;
  unsent = () => [...el.querySelectorAll('.activity textarea')].some((t) => t.value.trim() !== '');
  const done = { approve: 'Genehmigt', reject: 'Abgelehnt', complete: 'Erledigt' };
  el.querySelectorAll('.activity button[data-act]').forEach((b) => b.addEventListener('click', async () => {
    const i = Number(b.closest('.activity').dataset.i);
    const comment = $('ac' + i).value.trim();
    const action = b.dataset.act;
    if (action === 'reject' && !comment) { toast('Bitte begründen Sie die Ablehnung.', true); return; }
    b.disabled = true;
    try {
      await papi('POST', '/api/portal/activities/' + encodeURIComponent(acts[i].id), { action, comment });
      toast(done[action]);
      route();
    } catch (e) { b.disabled = false; toast(e.message, true); }
  }));
};

// ---- help ----

const HELP_ORDER = ['Windows 11', 'Anmeldung & Microsoft 365', 'Outlook', 'Teams', 'Word', 'Excel', 'OneDrive', 'SharePoint & Teams-Dateien', 'Sicherheit'];
const HELP_ICON = { 'Windows 11': 'win', 'Anmeldung & Microsoft 365': 'person', Outlook: 'outlook', Teams: 'teams', Word: 'word', Excel: 'excel', OneDrive: 'onedrive',
  'SharePoint & Teams-Dateien': 'sharepoint', Sicherheit: 'vpn' };

const catOf = (a) => a.category || 'Allgemein';

function orderCategories(names) {
  const known = HELP_ORDER.filter((c) => names.includes(c));
  const rest = names.filter((c) => !HELP_ORDER.includes(c)).sort((a, b) => a.localeCompare(b, 'de'));
  return known.concat(rest);
}

function catIcon(c) {
  return typeof hilfeIcon === 'function' ? hilfeIcon(HELP_ICON[c] || 'datei') : '';
}

const articleLink = (a) => '<li><a href="#/article/' + encodeURIComponent(a.id) + '">' + esc(a.title) + '</a> <span class="muted">' + esc(a.description) + '</span></li>';

VIEWS.help = async (el, arg, current) => {
  const topic = arg.startsWith('thema:') ? arg.slice(6) : '';
  const q = topic ? '' : arg.trim();
  const list = await papi('GET', '/api/portal/articles' + (q ? '?q=' + encodeURIComponent(q) : ''));
  if (!current()) return;
  const arts = Array.isArray(list) ? list : [];
  let h = '<h1>Hilfe & Anleitungen</h1><form id="helpForm" class="filters"><input type="search" id="helpQ" placeholder="Wobei brauchen Sie Hilfe? z. B. Drucker, Abwesenheit, PDF" aria-label="Hilfe durchsuchen"> <button type="submit">Suchen</button></form><div id="helpBody">';
  if (q) {
    h += '<p><a href="#/help">Alle Themen</a></p><p id="hits">' + arts.length + ' Treffer für „' + esc(q) + '“</p>';
    h += arts.length ? '<ul class="articles">' + arts.map(articleLink).join('') + '</ul>' : '<p>Keine Anleitung gefunden. <a href="#/catalog">Zum Servicekatalog</a></p>';
  } else {
    const groups = {};
    arts.forEach((a) => { (groups[catOf(a)] = groups[catOf(a)] || []).push(a); });
    const cats = orderCategories(Object.keys(groups));
    if (topic) {
      h += '<p><a href="#/help">Alle Themen</a></p>';
      const g = groups[topic] || [];
      h += g.length ? '<h2>' + esc(topic) + '</h2><ul class="articles">' + g.map(articleLink).join('') + '</ul>' : '<p>Keine Anleitung gefunden. <a href="#/catalog">Zum Servicekatalog</a></p>';
    } else if (!arts.length) {
      h += '<p>Keine Anleitung gefunden. <a href="#/catalog">Zum Servicekatalog</a></p>';
    } else {
      h += '<div class="tiles" id="helpCats">' + cats.map((c) => '<a class="tile cat" href="#/help/' + encodeURIComponent('thema:' + c) + '">' + catIcon(c) + '<b>' + esc(c) + '</b><span class="muted">' +
        countOf(groups[c].length, 'Anleitungen') + '</span></a>').join('') + '</div>';
      h += cats.map((c) => '<h2>' + esc(c) + '</h2><ul class="articles">' + groups[c].map(articleLink).join('') + '</ul>').join('');
    }
  }
  el.innerHTML = h + '</div>';
  $('helpQ').value = q;
  $('helpForm').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const t = $('helpQ').value.trim();
    location.hash = t ? '#/help/' + encodeURIComponent(t) : '#/help';
  });
};

// Article text: the help library's Markdown renderer escapes raw HTML; without it, plain text.
function articleBody(text) {
  if (typeof hilfeRender === 'function') return hilfeRender(String(text || ''));
  return '<p class="pre">' + esc(text) + '</p>';
}

VIEWS.article = async (el, id, current) => {
  const list = await papi('GET', '/api/portal/articles?id=' + encodeURIComponent(id));
  if (!current()) return;
  const a = Array.isArray(list) ? list[0] : null;
  if (!a) { el.innerHTML = '<p>Artikel nicht gefunden.</p>'; return; }
  // The address is typed by console authors and shown to every employee.
  const url = safeLink(a.url);
  el.innerHTML = '<article class="article"><h1>' + esc(a.title) + '</h1><div class="md">' + articleBody(a.content || a.description) + '</div>' +
    '<p class="muted">aktualisiert ' + esc(pDate(a.modified)) + '</p>' +
    (url ? '<p><a href="' + esc(url) + '" target="_blank" rel="noopener noreferrer" id="moreInfo">Weitere Informationen</a></p>' : '') +
    '<div class="card"><p>Hat das nicht geholfen?</p><div class="buttons"><a class="button primary" href="#/catalog">Anfrage stellen</a> <button type="button" id="printBtn">Drucken</button></div></div></article>';
  $('printBtn').addEventListener('click', () => window.print());
};

// ---- compliance ----

VIEWS.compliance = async (el, arg, current) => {
  const c = await papi('GET', '/api/portal/compliance');
  if (!current()) return;
  el.innerHTML = complianceHtml(c || {});
};

const RESP_LABEL = { msp: 'Ihr IT-Dienstleister', shared: 'Gemeinsam', customer: 'Ihre Organisation' };
const CHECK_STATUS = { pass: 'erfüllt', manual_done: 'erfüllt', fail: 'nicht erfüllt', partial: 'teilweise', na: 'nicht anwendbar', manual_na: 'nicht anwendbar',
  manual_open: 'offen', customer: 'bei Ihnen' };

function scoreTile(s) {
  const pct = Number(s.percent) || 0;
  return '<div class="tile score ' + pctClass(pct) + '"><b class="pct">' + esc(deDecimal(pct)) + ' %</b><span>' + esc(s.name) + '</span><span class="muted">' +
    esc(s.pass) + ' / ' + esc((Number(s.total) || 0) - (Number(s.na) || 0)) + ' erfüllt</span></div>';
}

function complianceHtml(c) {
  const results = Array.isArray(c.results) ? c.results : [];
  let h = '<h1>Sicherheit & Compliance</h1>' + (c.org ? '<p class="muted">' + esc(c.org) + '</p>' : '');
  h += '<div class="tiles">' + (Array.isArray(c.scores) ? c.scores : []).map(scoreTile).join('') + '</div>';
  const ours = results.filter((r) => r.responsible === 'msp');
  const yours = results.filter((r) => r.responsible !== 'msp' && r.kind === 'organizational');
  const card = (title, rows) => '<div class="card"><h2>' + title + '</h2>' + (rows.length ? '<ul>' + rows.map((r) => '<li>' + esc(r.title) + '</li>').join('') + '</ul>' : '<p>–</p>') + '</div>';
  h += '<div class="cards">' + card('Was wir für Sie absichern', ours) + card('Was bei Ihnen liegt (organisatorisch)', yours) + '</div>';
  for (const cat of Array.isArray(c.categories) ? c.categories : []) {
    const rows = results.filter((r) => r.category === cat);
    h += '<h2>' + esc(cat) + '</h2><table class="list"><thead><tr><th>Maßnahme</th><th>Zuständigkeit</th><th>Status</th></tr></thead><tbody>' +
      rows.map((r) => '<tr><td>' + esc(r.title) + '</td><td>' + esc(RESP_LABEL[r.responsible] || r.responsible) + '</td><td class="cs-' + esc(r.status) + '">' +
        esc(CHECK_STATUS[r.status] || r.status) + '</td></tr>').join('') + '</tbody></table>';
  }
  h += '<div class="card"><h2>Nachweise für Ihre Zertifizierung</h2><p>Die Nachweise zu diesen Maßnahmen – Berichte, Richtlinien und Protokolle – stellt Ihnen Ihr IT-Dienstleister für Audits zur Verfügung.</p></div>';
  return h;
}

// ---- search ----

VIEWS.search = async (el, text, current) => {
  const q = text.trim();
  $('search').value = q;
  const arts = await papi('GET', '/api/portal/articles?q=' + encodeURIComponent(q));
  if (!current()) return;
  const low = q.toLowerCase();
  const offers = [];
  for (const o of P.home.offerings || []) {
    for (const r of o.requests || []) {
      if ((String(r.title) + '\n' + String(r.description) + '\n' + String(o.title)).toLowerCase().includes(low)) offers.push(r);
    }
  }
  const list = Array.isArray(arts) ? arts : [];
  el.innerHTML = '<h1>Suche</h1><h2>Anforderungsangebote (' + offers.length + ')</h2>' +
    (offers.length ? '<div class="tiles">' + offers.map(offeringTile).join('') + '</div>' : '<p>Keine Angebote gefunden.</p>') +
    '<h2>Hilfeartikel (' + list.length + ')</h2>' + (list.length ? '<ul class="articles">' + list.map(articleLink).join('') + '</ul>' : '<p>Keine Artikel gefunden.</p>');
};

// ---- organisation ----

VIEWS.org = (el, arg, current) => orgArea(el, arg, current);

// ---- wiring ----

document.addEventListener('DOMContentLoaded', () => {
  $('railToggle').addEventListener('click', () => document.body.classList.toggle('rail-wide'));
  $('searchForm').addEventListener('submit', (ev) => {
    ev.preventDefault();
    location.hash = '#/search/' + encodeURIComponent($('search').value.trim());
  });
  $('userBtn').addEventListener('click', (ev) => {
    ev.stopPropagation();
    if ($('userMenu').hidden) userMenu(); else $('userMenu').hidden = true;
  });
  document.addEventListener('click', (ev) => { if (!$('user').contains(ev.target)) $('userMenu').hidden = true; });
  // A download the server cannot give (the helper program missing beside it) answers with a
  // hint for its administrator; the user stays in the portal and reads what to do instead.
  $('view').addEventListener('click', async (ev) => {
    const a = ev.target.closest && ev.target.closest('a[href^="/download/"], a[href^="/api/objects/"][href*="/attachments/"]');
    if (!a || ev.defaultPrevented || ev.button !== 0 || ev.ctrlKey || ev.metaKey || ev.shiftKey) return;
    ev.preventDefault();
    const old = $('downloadError');
    if (old) old.remove();
    let ok = false;
    try { ok = (await fetch(a.href, { method: 'HEAD', credentials: 'same-origin' })).ok; } catch (e) { ok = false; }
    if (ok) { location.href = a.href; return; }
    let text = DOWNLOAD_FAILED;
    if (!a.getAttribute('href').startsWith('/download/')) {
      // An attachment's refusal is written for the user already ("nicht gefunden", no access).
      let why = '';
      try { const r = await fetch(a.href, { credentials: 'same-origin' }); why = ((await r.json()) || {}).error || ''; } catch (e) { why = ''; }
      text = 'Die Datei kann gerade nicht geöffnet werden' + (why ? ': ' + why : '. Bitte versuchen Sie es später noch einmal.');
    }
    $('view').insertAdjacentHTML('afterbegin', '<div id="downloadError" class="err-box" role="alert">' + esc(text) + '</div>');
    $('downloadError').scrollIntoView({ block: 'nearest' });
  });
  window.addEventListener('hashchange', leaveView);
  window.addEventListener('beforeunload', (ev) => { if (unsent && unsent()) { ev.preventDefault(); ev.returnValue = ''; } });
  startUp();
});

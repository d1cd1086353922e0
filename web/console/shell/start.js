'use strict';
// The console frame's start: its state, the preferences, the navigation tree's data, the
// login with second factor and setup, and the bridge to the desktop window.

const C = {
  ws: 'ws.workitems', node: '', expanded: new Set(), hist: [], histPos: -1, grid: null, rows: [], selection: [],
  view: null, tempCrit: [], detailsOn: true, wunCount: 5, detailReq: 0,
};
let viewReq = 0;
let orgs = [];
let started = false;

const $ = (id) => document.getElementById(id);

// ---- preferences ----

function pref(name, def) {
  try {
    const v = localStorage.getItem(PREF_PREFIX + '.' + name);
    return v === null ? def : JSON.parse(v);
  } catch (e) {
    return def;
  }
}

function setPref(name, value) {
  try {
    if (value === undefined) localStorage.removeItem(PREF_PREFIX + '.' + name);
    else localStorage.setItem(PREF_PREFIX + '.' + name, JSON.stringify(value));
  } catch (e) { /* storage may be off */ }
}

function paneSize(variable) {
  try {
    const v = JSON.parse(localStorage.getItem(PREF_PREFIX + variable));
    return typeof v === 'string' && /^\d+px$/.test(v) ? v : '';
  } catch (e) {
    return '';
  }
}

// ---- the navigation tree ----

function navNode(id) { return S.nav.find((n) => n.id === id) || null; }

function navChildren(id) {
  const kids = S.nav.filter((n) => (n.parent || '') === (id || ''));
  const coll = new Intl.Collator('de');
  return kids.sort((a, b) => (!!b.system - !!a.system) || (a.system ? (a.order || 0) - (b.order || 0) : coll.compare(a.name || '', b.name || '')));
}

function workspaces() {
  const me = S.me || {};
  const profiles = me.profiles || [];
  return S.nav.filter((n) => !n.parent).sort((a, b) => (a.order || 0) - (b.order || 0))
    .filter((n) => n.id !== 'ws.admin' || me.admin || profiles.includes('advop') || profiles.includes('author'));
}

function pathIds(id) {
  const out = [];
  const seen = new Set();
  let n = navNode(id);
  while (n && !seen.has(n.id)) {
    seen.add(n.id);
    out.unshift(n.id);
    n = n.parent ? navNode(n.parent) : null;
  }
  return out;
}

function wsOf(id) { return pathIds(id)[0] || ''; }

const WS_ICON_KEYS = {
  'ws.workitems': 'wsx-tasks', 'ws.m365': 'wsx-infra', 'ws.compliance': 'wsx-security', 'ws.network': 'wsx-network',
  'ws.knowledge': 'wsx-knowledge', 'ws.reporting': 'wsx-reports', 'ws.admin': 'wsx-admin', 'ws.my': 'wsx-my',
};
function wsIcon(n) { return WS_ICON_KEYS[n.id] || n.icon || 'folder'; }

// ---- start ----

function frame(inner) {
  const name = (S.meta && S.meta.name) || 'Pelkar';
  const l = $('login');
  l.hidden = false;
  l.innerHTML = '<div class="connect"><div class="connect-title"></div><div class="connect-body"><div class="connect-head">' +
    '<img src="favicon.svg" width="48" height="48" alt=""><div><h1></h1><div class="muted connect-ver"></div></div></div>' + inner + '</div></div>';
  l.querySelector('.connect-title').textContent = name + ' – Verbindung mit Server herstellen';
  l.querySelector('h1').textContent = name;
  l.querySelector('.connect-ver').textContent = 'Konsole · Version ' + ((S.meta && S.meta.version) || '');
  return l;
}

async function boot() {
  try {
    S.meta = await api('GET', '/api/meta', null, { noAuthRedirect: true });
  } catch (e) {
    return fatal(e.message);
  }
  document.title = S.meta.name + ' – Konsole';
  if (S.meta.setup) return showSetup('');
  try {
    await loadSession();
  } catch (e) {
    if (e.status === 401) return showLogin('');
    if (e.status === 403) return showLogin('Dieses Konto hat keinen Konsolenzugriff.');
    return fatal(e.message);
  }
  if (!S.me.console) {
    return showLogin('Dieses Konto hat keinen Zugriff auf die Konsole. Bitte das Self-Service-Portal verwenden (Extras › Self-Service-Portal).', true);
  }
  startConsole();
}

function fatal(message) {
  document.body.innerHTML = '<div class="fatal">' + errBox(message) + '</div>';
}

async function loadSession() {
  const first = !S.session;
  const s = await api('GET', '/api/session', null, { noAuthRedirect: !started });
  S.session = s;
  S.me = s.me || {};
  S.write = s.write || {};
  S.classes = {};
  for (const c of s.classes || []) S.classes[c.name] = c;
  S.lists = {};
  for (const l of s.lists || []) S.lists[l.id] = l;
  S.nav = s.nav || [];
  S.settings = s.settings || {};
  if (first) S.tenant = S.me.tenant || '';
  return s;
}

// A demo server says which of its accounts to sign in with.
function demoHint() {
  const d = S.meta && S.meta.demo;
  if (!d) return '';
  const names = (list) => {
    const q = (list || []).map((n) => '„' + n + '“');
    return q.length > 1 ? q.slice(0, -1).join(', ') + ' oder ' + q[q.length - 1] : q.join('');
  };
  const pw = d.password ? 'Kennwort „' + d.password + '“.' : 'Kennwort: der Wert von DEMO_PASSWORD, mit dem der Server gestartet wurde.';
  return '<p class="demo-hint" role="note"><b>Demo:</b> an der Konsole als ' + esc(names(d.console)) + ', im Self-Service-Portal als ' + esc(names(d.portal)) + ' anmelden; ' + esc(pw) + '</p>';
}

function showLogin(message, portal, user) {
  const l = frame('<form class="connect-form" autocomplete="on">' +
    '<label>Servername<span class="srv"><input id="lgServer" readonly><button type="button" id="lgChange"' + (host() ? '' : ' disabled') + '>Ändern…</button></span></label>' +
    errBox(message) + (portal ? '<p><a href="/portal/">Zum Portal</a></p>' : '') +
    '<label>Benutzername<input id="lgUser" name="user" autocomplete="username" required></label>' +
    '<label>Kennwort<input id="lgPass" name="password" type="password" autocomplete="current-password" required></label>' +
    '<label class="check"><input id="lgRemember" type="checkbox" checked> Angemeldet bleiben</label>' + demoHint() +
    '<div class="connect-foot"><a href="/portal/">Self-Service-Portal</a><button type="submit" class="default">Verbinden</button></div></form>');
  l.querySelector('#lgServer').value = location.host;
  if (user) l.querySelector('#lgUser').value = user;
  l.querySelector('#lgChange').addEventListener('click', changeServer);
  const form = l.querySelector('form');
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const body = { user: form.querySelector('#lgUser').value, password: form.querySelector('#lgPass').value, remember: form.querySelector('#lgRemember').checked };
    let ans;
    try {
      ans = await api('POST', '/api/login', body, { noAuthRedirect: true });
    } catch (e) {
      return showLogin(e.message, false, body.user);
    }
    if (ans && ans.mfa) return showMfa(body, '');
    await loggedIn(ans);
  });
  (user ? l.querySelector('#lgPass') : l.querySelector('#lgUser')).focus();
}

async function loggedIn(ans) {
  $('login').innerHTML = '';
  if (ans && ans.mfaSetup && typeof mfaEnroll === 'function') {
    await mfaEnroll(true);
    location.reload();
    return;
  }
  boot();
}

function showMfa(login, message) {
  const l = frame('<form class="connect-form"><p class="mfa-for"></p>' + errBox(message) +
    '<label>Code aus der Authenticator-App<input id="mfaCode" inputmode="numeric" maxlength="11" autocomplete="one-time-code"></label>' +
    '<p class="muted">Kein Smartphone zur Hand? Einen der Notfallcodes eingeben (Format XXXXX-XXXXX).</p>' +
    '<div class="connect-foot"><a href="#" id="mfaBack">Zurück</a><button type="submit" class="default">Anmelden</button></div></form>');
  l.querySelector('.mfa-for').textContent = 'Zwei-Faktor-Anmeldung für ' + login.user;
  l.querySelector('#mfaBack').addEventListener('click', (ev) => { ev.preventDefault(); showLogin('', false, login.user); });
  const form = l.querySelector('form');
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const body = Object.assign({}, login, { code: form.querySelector('#mfaCode').value.trim() });
    let ans;
    try {
      ans = await api('POST', '/api/login', body, { noAuthRedirect: true });
    } catch (e) {
      if (String(e.message).includes('Zu viele')) return showLogin(e.message, false, login.user);
      return showMfa(login, e.message);
    }
    await loggedIn(ans);
  });
  l.querySelector('#mfaCode').focus();
}

function showSetup(message) {
  const l = frame('<form class="connect-form"><p>Willkommen. Legen Sie das erste Administratorkonto an. Kunden, Analysten und Computer folgen danach.</p>' + errBox(message) +
    '<label class="req"><span>Firmenname</span><input name="company" required></label>' +
    '<label class="req"><span>Ihr Name</span><input name="name" required></label>' +
    '<label class="req"><span>Benutzername</span><input name="userName" autocomplete="username" required></label>' +
    '<label>E-Mail<input name="email" type="email" autocomplete="email"></label>' +
    '<label class="req"><span>Kennwort (mind. 10 Zeichen)</span><input name="password" type="password" autocomplete="new-password" required></label>' +
    '<div class="connect-foot"><span></span><button type="submit" class="default">Einrichten</button></div></form>');
  const form = l.querySelector('form');
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const body = collectForm(form);
    try {
      await api('POST', '/api/setup', body, { noAuthRedirect: true });
    } catch (e) {
      showSetup(e.message);
      const again = $('login').querySelector('form');
      for (const [k, v] of Object.entries(body)) if (again.elements[k]) again.elements[k].value = v;
      return;
    }
    $('login').innerHTML = '';
    boot();
  });
  form.querySelector('input').focus();
}

async function changeServer() {
  const v = await dialog({
    title: 'Verbindung mit Server herstellen', icon: 'portal',
    html: '<label class="field">Serveradresse<input name="server" placeholder="https://server.example:8443 oder local"></label><p class="muted">„local“ startet den Server auf diesem Computer.</p>',
  });
  if (!v || typeof v !== 'object' || !v.server.trim()) return;
  try {
    await hostRun('setServer', v.server.trim());
    messageBox('Die Konsole verbindet sich beim nächsten Start mit dem neuen Server. Bitte die Konsole schließen und neu öffnen.');
  } catch (e) {
    toast(e.message, true);
  }
}

// ---- the desktop bridge ----

function host() { return typeof window.pelkarHost === 'function' ? window.pelkarHost : null; }

async function hostRun(action, target) {
  const h = host();
  if (!h) throw new Error('Nur in der Desktop-Konsole (pelkar) verfügbar.');
  return h(action, target);
}

function openExternal(url) {
  if (host()) {
    hostRun('open', url).catch((e) => toast(e.message, true));
    return;
  }
  const w = window.open(url, '_blank', 'noopener');
  if (w) w.opener = null;
}

document.addEventListener('DOMContentLoaded', boot);

'use strict';
// The console frame: start-up with login, second factor and setup; the tree, workspaces,
// history, customer filter, search, views, folders and pages; the menu bar and the keys.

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

function errBox(message) { return message ? '<div class="err-box" role="alert">' + esc(message) + '</div>' : ''; }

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

function showLogin(message, portal, user) {
  const l = frame('<form class="connect-form" autocomplete="on">' +
    '<label>Servername<span class="srv"><input id="lgServer" readonly><button type="button" id="lgChange"' + (host() ? '' : ' disabled') + '>Ändern…</button></span></label>' +
    errBox(message) + (portal ? '<p><a href="/portal/">Zum Portal</a></p>' : '') +
    '<label>Benutzername<input id="lgUser" name="user" autocomplete="username" required></label>' +
    '<label>Kennwort<input id="lgPass" name="password" type="password" autocomplete="current-password" required></label>' +
    '<label class="check"><input id="lgRemember" type="checkbox" checked> Angemeldet bleiben</label>' +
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

// ---- the frame ----

function startConsole() {
  started = true;
  $('login').innerHTML = '';
  $('login').hidden = true;
  $('app').hidden = false;
  const root = document.documentElement;
  for (const v of ['--navw', '--taskw', '--detailh']) { const s = paneSize(v); if (s) root.style.setProperty(v, s); }
  C.wunCount = Math.max(0, Math.min(Number(pref('wunCount', 5)) || 0, workspaces().length));
  C.detailsOn = pref('details', true) !== false;
  $('app').classList.toggle('nav-off', pref('navOn', true) === false);
  $('app').classList.toggle('tasks-off', pref('tasksOn', true) === false);
  $('stConn').textContent = 'Verbunden mit ' + location.host;
  $('stUser').textContent = (S.me.name || S.me.userName || '') + (S.me.admin ? ' (Administrator)' : '');
  buildMenubar();
  hSplitter($('sp1'), '--navw', 180);
  hSplitter($('sp2'), '--taskw', 170);
  $('tbBack').addEventListener('click', () => goHist(-1));
  $('tbFwd').addEventListener('click', () => goHist(1));
  $('tbHist').addEventListener('click', histMenu);
  $('tbRefresh').addEventListener('click', () => refresh(false));
  $('gsearch').addEventListener('keydown', (ev) => { if (ev.key === 'Enter' && ev.target.value.trim()) globalSearch(ev.target.value.trim()); });
  $('gsIcon').addEventListener('click', () => { const q = $('gsearch').value.trim(); if (q) globalSearch(q); });
  $('navCollapse').addEventListener('click', () => togglePane('navOn'));
  $('tasksCollapse').addEventListener('click', () => togglePane('tasksOn'));
  $('tiHelp').addEventListener('click', viewHelp);
  $('tenantSel').addEventListener('change', tenantChanged);
  bindGrip();
  document.addEventListener('keydown', onKey);
  loadOrgs();
  const last = pref('lastNode', '');
  selectNode(last && navNode(last) ? last : 'wi.inc.open');
  setInterval(() => {
    if (document.visibilityState !== 'visible' || !C.view) return;
    if (document.activeElement && document.activeElement.closest && document.activeElement.closest('.win')) return;
    refresh(true);
  }, 60000);
}

function togglePane(name) {
  const on = pref(name, true) === false;
  setPref(name, on);
  $('app').classList.toggle(name === 'navOn' ? 'nav-off' : 'tasks-off', !on);
}

function toggleDetails() {
  C.detailsOn = !C.detailsOn;
  setPref('details', C.detailsOn);
  const d = $('center').querySelector('.view');
  if (d) d.classList.toggle('details-off', !C.detailsOn);
}

async function loadOrgs() {
  try {
    const rows = await api('GET', '/api/query?class=Organisation');
    const coll = new Intl.Collator('de');
    orgs = (rows || []).filter((o) => o.p && o.p.tenantId).sort((a, b) => coll.compare(a.displayName || '', b.displayName || ''));
  } catch (e) {
    orgs = [];
  }
  if (S.tenant && !orgs.some((o) => o.id === S.tenant)) S.tenant = '';
  const sel = $('tenantSel');
  sel.innerHTML = '<option value="">Alle</option>' + orgs.map((o) => '<option value="' + esc(o.id) + '">' + esc(o.displayName) + '</option>').join('');
  sel.value = S.tenant;
}

async function tenantChanged() {
  S.tenant = $('tenantSel').value;
  try {
    await api('PUT', '/api/me/tenant', { org: S.tenant });
  } catch (e) {
    toast(e.message, true);
  }
  if (TENANT_WS.includes(C.ws) && C.node) selectNode(C.node, true);
}

// ---- navigation ----

function treeOf(id) {
  return navChildren(id).map((n) => ({ id: n.id, label: n.name, icon: n.icon || (n.kind === 'folder' ? 'folder' : 'view'), children: treeOf(n.id) }));
}

function renderNav() {
  const ws = navNode(C.ws);
  $('navTitle').textContent = ws ? ws.name : '';
  renderTree($('tree'), treeOf(C.ws), {
    selected: C.node, expanded: C.expanded, onSelect: (n) => selectNode(n.id),
    onContext: (n, x, y) => {
      if (typeof tasksForNode !== 'function') return;
      const items = sectionItems(tasksForNode(navNode(n.id)));
      if (items.length) showMenu(items, x, y);
    },
  });
  renderLinks();
  renderWunderbar();
}

function renderLinks() {
  const box = $('navLinks');
  const show = (C.ws === 'ws.monitoring' || C.ws === 'ws.my') && navChildren(C.ws).length > 0;
  box.hidden = !show;
  if (!show) return;
  box.innerHTML = '<a href="#" data-a="toggle">Ansichten ein-/ausblenden…</a><a href="#" data-a="new">Neue Ansicht ▸</a>';
  box.querySelector('[data-a=toggle]').addEventListener('click', (ev) => {
    ev.preventDefault();
    messageBox('Alle Ansichten sind eingeblendet. Persönliche Ansichten legen Sie unter „Mein Arbeitsbereich“ an.');
  });
  box.querySelector('[data-a=new]').addEventListener('click', (ev) => {
    ev.preventDefault();
    const r = ev.target.getBoundingClientRect();
    const can = typeof editView === 'function';
    const make = (cl, parent) => () => editView(null, { class: cl, parent });
    showMenu([
      { label: 'Warnungsansicht…', disabled: !can, action: can && make('Alert', C.ws === 'ws.my' ? 'my.fav' : 'ws.my') },
      { label: 'Statusansicht…', disabled: !can, action: can && make('WindowsComputer', 'my.fav') },
      { label: 'Arbeitsaufgabenansicht…', disabled: !can, action: can && make('Incident', 'my.fav') },
    ], r.left, r.bottom);
  });
}

function renderWunderbar() {
  const list = workspaces();
  const big = $('wunderbar'), mini = $('wun-mini');
  big.innerHTML = '';
  mini.innerHTML = '';
  list.forEach((w, i) => {
    const b = document.createElement('div');
    b.className = 'wun' + (w.id === C.ws ? ' sel' : '');
    b.tabIndex = 0;
    b.setAttribute('role', 'button');
    b.dataset.ws = w.id;
    b.title = w.name;
    if (i < C.wunCount) {
      b.innerHTML = icon(wsIcon(w), 22) + '<span></span>';
      b.querySelector('span').textContent = w.name;
      big.appendChild(b);
    } else {
      b.classList.add('wun-small');
      b.innerHTML = icon(wsIcon(w), 16);
      mini.appendChild(b);
    }
    const go = () => selectWorkspace(w.id);
    b.addEventListener('click', go);
    b.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); go(); } });
  });
  const cfg = document.createElement('div');
  cfg.className = 'wun wun-small wun-cfg';
  cfg.tabIndex = 0;
  cfg.setAttribute('role', 'button');
  cfg.title = 'Schaltflächen konfigurieren';
  cfg.textContent = '▾';
  const open = () => {
    const r = cfg.getBoundingClientRect();
    showMenu([
      { label: 'Mehr Schaltflächen anzeigen', disabled: C.wunCount >= list.length, action: () => setWunCount(C.wunCount + 1) },
      { label: 'Weniger Schaltflächen anzeigen', disabled: C.wunCount <= 0, action: () => setWunCount(C.wunCount - 1) },
      '-',
      ...list.map((w, i) => ({ label: w.name, icon: wsIcon(w), hint: 'Strg+' + (i + 1), checked: w.id === C.ws, action: () => selectWorkspace(w.id) })),
    ], r.left, r.top);
  };
  cfg.addEventListener('click', open);
  cfg.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); open(); } });
  mini.appendChild(cfg);
}

function setWunCount(n) {
  C.wunCount = Math.max(0, Math.min(n, workspaces().length));
  setPref('wunCount', C.wunCount);
  renderWunderbar();
}

function bindGrip() {
  $('wun-grip').addEventListener('mousedown', (ev) => {
    const sy = ev.clientY, start = C.wunCount;
    drag(ev, (mv) => {
      const n = Math.max(0, Math.min(start + Math.trunc((sy - mv.clientY) / 31), workspaces().length));
      if (n !== C.wunCount) { C.wunCount = n; renderWunderbar(); }
    }, () => setPref('wunCount', C.wunCount));
  });
}

function selectWorkspace(id) {
  const last = pref('wsLast.' + id, '');
  selectNode(last && navNode(last) && wsOf(last) === id ? last : id);
}

function selectNode(id, noHist) {
  const n = navNode(id);
  if (!n) return;
  C.ws = wsOf(id);
  C.node = id;
  C.tempCrit = [];
  setPref('lastNode', id);
  setPref('wsLast.' + C.ws, id);
  for (const p of pathIds(id).slice(0, -1)) C.expanded.add(p);
  if (!noHist) {
    C.hist = C.hist.slice(0, C.histPos + 1);
    if (C.hist[C.hist.length - 1] !== id) C.hist.push(id);
    C.histPos = C.hist.length - 1;
  }
  updateHistButtons();
  renderNav();
  renderCrumbs();
  $('tenantBox').hidden = !TENANT_WS.includes(C.ws);
  C.selection = [];
  C.view = null;
  C.grid = null;
  C.rows = [];
  if (n.kind === 'view') loadView(n);
  else if (n.kind === 'page' || (n.kind === 'folder' && n.page)) showPage(n);
  else showFolder(n);
  drawTasks();
}

function drawTasks() {
  if (typeof renderTasks === 'function') renderTasks();
}

function updateHistButtons() {
  $('tbBack').disabled = C.histPos <= 0;
  $('tbFwd').disabled = C.histPos < 0 || C.histPos >= C.hist.length - 1;
}

function goHist(step) {
  const to = C.histPos + step;
  if (to < 0 || to >= C.hist.length) return;
  C.histPos = to;
  selectNode(C.hist[to], true);
}

function pathLabel(id) { return pathIds(id).map((p) => navNode(p).name).join(' › '); }

function histMenu() {
  const r = $('tbHist').getBoundingClientRect();
  const items = [];
  for (let i = C.hist.length - 1; i >= 0 && items.length < 15; i--) {
    const at = i;
    if (!navNode(C.hist[i])) continue;
    items.push({ label: pathLabel(C.hist[i]), checked: i === C.histPos, action: () => { C.histPos = at; selectNode(C.hist[at], true); updateHistButtons(); } });
  }
  showMenu(items.length ? items : [{ label: '(leer)', disabled: true }], r.left, r.bottom);
}

function renderCrumbs() {
  const box = $('crumbs');
  const ws = navNode(C.ws);
  box.innerHTML = '<span class="crumb-ico">' + icon(ws ? wsIcon(ws) : 'folder') + '</span><button type="button" class="crumb-ws" title="Arbeitsbereiche">\\</button>';
  box.querySelector('.crumb-ws').addEventListener('click', (ev) => {
    const r = ev.target.getBoundingClientRect();
    showMenu(workspaces().map((w) => ({ label: w.name, icon: wsIcon(w), checked: w.id === C.ws, action: () => selectWorkspace(w.id) })), r.left, r.bottom);
  });
  for (const id of pathIds(C.node)) {
    const sep = document.createElement('span');
    sep.className = 'crumb-sep';
    sep.textContent = '▶';
    const a = document.createElement('a');
    a.href = '#';
    a.className = 'crumb';
    a.textContent = navNode(id).name;
    a.addEventListener('click', (ev) => { ev.preventDefault(); selectNode(id); });
    box.append(sep, a);
  }
  const end = document.createElement('span');
  end.className = 'crumb-sep';
  end.textContent = '▶';
  box.appendChild(end);
}

// ---- views ----

function viewPrefs(n) { return pref('view.' + n.id, {}) || {}; }

function saveViewPref(n, patch) {
  setPref('view.' + n.id, Object.assign({}, viewPrefs(n), patch));
}

const SEARCH_ROW_CLASSES = ['Alert'];

function loadView(n) {
  C.view = n;
  const vp = viewPrefs(n);
  const columns = vp.columns || (n.columns && n.columns.length ? n.columns : ['displayName']);
  const underMonitoring = n.class === 'WindowsComputer' && wsOf(n.id) === 'ws.monitoring';
  const searchRow = SEARCH_ROW_CLASSES.includes(n.class) || underMonitoring;
  const center = $('center');
  center.innerHTML = '<div class="view' + (C.detailsOn ? '' : ' details-off') + '"><div class="v-head"><h2></h2><span class="v-count muted"></span></div>' +
    '<div class="v-search">' + (searchRow
      ? '<label>Suchen nach: <input type="search" class="v-filter"></label><button type="button" class="v-go">Jetzt suchen</button><button type="button" class="v-clear">Löschen</button>'
      : '<input type="search" class="v-filter" placeholder="Filter"><a href="#" class="v-crit">Kriterien bearbeiten ▾</a>') +
    '</div><div class="v-critbar" hidden></div><div class="v-groupbar" hidden></div><div class="v-grid"></div>' +
    '<div class="v-split" title="Ziehen, um die Höhe zu ändern"></div><div class="v-details"><div class="d-head"><span class="d-title">Details</span>' +
    '<button type="button" class="d-toggle" title="Detailbereich ausblenden">▾</button></div><div class="d-body" id="details"></div></div></div>';
  center.querySelector('h2').textContent = n.name;
  const filter = center.querySelector('.v-filter');
  C.grid = new Grid(center.querySelector('.v-grid'), {
    columns, className: n.class, sort: vp.sort !== undefined ? vp.sort : n.sort, desc: vp.desc !== undefined ? vp.desc : !!n.desc,
    group: vp.group !== undefined ? vp.group : n.group, widths: vp.widths || {}, empty: 'Für diese Ansicht sind keine Elemente vorhanden.',
    onOpen: (r) => { if (typeof openObject === 'function') openObject(r.id); },
    onSelect: (rows) => { C.selection = rows; drawTasks(); showDetails(); },
    onContext: (rows, x, y) => { if (typeof objectTasks === 'function') showMenu(objectTasks(rows), x, y); },
    onSort: (key, desc) => saveViewPref(n, { sort: key, desc }),
    onGroup: (key) => { saveViewPref(n, { group: key }); drawGroupBar(); },
    onColumns: (cols, widths) => saveViewPref(n, { columns: cols, widths }),
    onPersonalize: () => personalize(n),
  });
  C.grid.setRows([]);
  center.querySelector('.v-grid').innerHTML = '<div class="muted pad">Wird geladen…</div>';
  if (searchRow) {
    const apply = () => { C.grid.o.filter = filter.value.trim(); C.grid.render(); };
    center.querySelector('.v-go').addEventListener('click', apply);
    center.querySelector('.v-clear').addEventListener('click', () => { filter.value = ''; apply(); });
    filter.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') apply(); });
  } else {
    filter.addEventListener('input', () => { C.grid.o.filter = filter.value.trim(); C.grid.render(); });
    center.querySelector('.v-crit').addEventListener('click', (ev) => { ev.preventDefault(); editTempCrit(n); });
  }
  center.querySelector('.d-toggle').addEventListener('click', toggleDetails);
  bindDetailSplitter(center.querySelector('.v-split'));
  drawGroupBar();
  fetchView(n, false);
  guideBlock(n);
}

async function fetchView(n, quiet) {
  const mine = ++viewReq;
  let ans;
  try {
    ans = await api('GET', '/api/view/' + encodeURIComponent(n.id) + tenantQS('?'));
  } catch (e) {
    if (mine !== viewReq || C.node !== n.id) return;
    if (!quiet) $('center').querySelector('.v-grid').innerHTML = errBox(e.message);
    return;
  }
  if (mine !== viewReq || C.node !== n.id || !C.grid) return;
  C.rows = (ans && ans.rows) || [];
  const rows = C.rows.filter((r) => C.tempCrit.every((c) => critHolds(r, c)));
  C.grid.setRows(rows);
  C.selection = C.grid.selected();
  const label = rows.length + (rows.length === 1 ? ' Element' : ' Elemente');
  $('center').querySelector('.v-count').textContent = '(' + rows.length + ')';
  $('stInfo').textContent = label;
  drawCritBar(n);
  showDetails();
}

function showDetails() {
  const req = ++C.detailReq;
  const box = $('details');
  if (!box) return;
  if (typeof renderDetails === 'function') renderDetails(box, C.selection, req);
  else box.innerHTML = '';
}

function bindDetailSplitter(sp) {
  sp.addEventListener('mousedown', (ev) => {
    const root = document.documentElement;
    const start = parseInt(getComputedStyle(root).getPropertyValue('--detailh'), 10) || 260;
    const sy = ev.clientY;
    let now = start;
    drag(ev, (mv) => {
      now = Math.round(Math.min(Math.max(start + sy - mv.clientY, 60), window.innerHeight - 220));
      root.style.setProperty('--detailh', now + 'px');
    }, () => {
      try { localStorage.setItem(PREF_PREFIX + '--detailh', JSON.stringify(now + 'px')); } catch (e) { /* storage may be off */ }
    });
  });
}

function drawGroupBar() {
  const bar = $('center').querySelector('.v-groupbar');
  if (!bar || !C.grid) return;
  const g = C.grid.o.group;
  bar.hidden = !g;
  if (!g) return;
  bar.innerHTML = '';
  bar.append('Gruppiert nach: ' + colLabel(C.grid.o.className, g) + ' ');
  const a = document.createElement('a');
  a.href = '#';
  a.textContent = 'Gruppierung aufheben';
  a.addEventListener('click', (ev) => { ev.preventDefault(); C.grid.groupBy(''); });
  bar.appendChild(a);
}

function drawCritBar(n) {
  const bar = $('center').querySelector('.v-critbar');
  if (!bar) return;
  bar.hidden = !C.tempCrit.length;
  if (!C.tempCrit.length) return;
  bar.innerHTML = '';
  bar.append('Kriterien aktiv (' + C.tempCrit.length + ') ');
  const a = document.createElement('a');
  a.href = '#';
  a.textContent = 'Entfernen';
  a.addEventListener('click', (ev) => { ev.preventDefault(); C.tempCrit = []; fetchView(n, false); });
  bar.appendChild(a);
}

// The value a temporary criterion compares: what the server would match, as text.
function critValue(row, f) {
  if (f === 'displayId') return row.displayId || '';
  if (row.r && Array.isArray(row.r[f])) return row.r[f].map((x) => x.id).join(',');
  const v = (row.p || {})[f];
  if (v === null || v === undefined) return '';
  return typeof v === 'object' ? JSON.stringify(v) : String(v);
}

function critHolds(row, c) {
  const v = critValue(row, c.field);
  const want = c.value === '@me' ? S.me.id || '' : String(c.value === undefined || c.value === null ? '' : c.value);
  const isEmpty = (x) => x === '' || x === 'false' || x === '0';
  const eq = () => v.split(',').includes(want) || v.toLowerCase() === want.toLowerCase();
  const contains = () => (v + ' ' + cellValue(row, c.field)).toLowerCase().includes(want.toLowerCase());
  const cmp = () => {
    const a = Number(v), b = Number(want);
    if (v !== '' && !isNaN(a) && want !== '' && !isNaN(b)) return a < b ? -1 : a > b ? 1 : 0;
    return v < want ? -1 : v > want ? 1 : 0;
  };
  switch (c.op) {
    case 'eq': return eq();
    case 'ne': return !eq();
    case 'contains': return contains();
    case 'notcontains': return !contains();
    case 'in': return want.split(',').map((x) => x.trim()).includes(v);
    case 'empty': return isEmpty(v);
    case 'notempty': return !isEmpty(v);
    case 'lt': return v !== '' && cmp() < 0;
    case 'le': return v !== '' && cmp() <= 0;
    case 'gt': return v !== '' && cmp() > 0;
    case 'ge': return v !== '' && cmp() >= 0;
    default: return true;
  }
}

async function editTempCrit(n) {
  let get = null;
  const v = await dialog({
    title: 'Kriterien bearbeiten', icon: 'search', width: 720, height: 420,
    html: '<p class="muted"></p><div class="tc-editor"></div>',
    onOpen: (body) => {
      body.querySelector('p').textContent = 'Zusätzlicher Filter für „' + n.name + '“ (nur für diese Sitzung).';
      get = criteriaEditor(body.querySelector('.tc-editor'), n.class, C.tempCrit);
    },
    buttons: [{ label: 'Anwenden', value: 'apply', default: true }, { label: 'Filter löschen', value: 'clear' }, { label: 'Abbrechen', value: false }],
  });
  if (v === 'apply') C.tempCrit = get();
  else if (v === 'clear') C.tempCrit = [];
  else return;
  fetchView(n, false);
}

async function personalize(n) {
  const vp = viewPrefs(n);
  const current = C.grid ? C.grid.o.columns.slice() : vp.columns || n.columns || ['displayName'];
  const keys = ['displayId', 'displayName', 'created', 'modified', 'slo'];
  for (const c of classesFor(n.class)) for (const f of c.fields || []) if (f.type !== 'json' && !f.hidden && !keys.includes(f.key)) keys.push(f.key);
  const html = '<div class="cols">' + keys.map((k) => '<label class="check"><input type="checkbox" name="' + esc(k) + '"' + (current.includes(k) ? ' checked' : '') + '> ' + esc(colLabel(n.class, k)) + '</label>').join('') + '</div>';
  const v = await dialog({
    title: 'Spalten anpassen', icon: 'list', width: 520, height: 480, html,
    buttons: [{ label: 'OK', value: true, default: true }, { label: 'Zurücksetzen', value: 'reset' }, { label: 'Abbrechen', value: false }],
  });
  if (v === 'reset') setPref('view.' + n.id, undefined);
  else if (v && typeof v === 'object') {
    const cols = current.filter((k) => v[k]).concat(keys.filter((k) => v[k] && !current.includes(k)));
    saveViewPref(n, { columns: cols.length ? cols : ['displayName'] });
  } else return;
  if (C.node === n.id) selectNode(n.id, true);
}

// ---- search, folders, pages ----

async function globalSearch(q) {
  C.view = null;
  C.selection = [];
  const center = $('center');
  center.innerHTML = '<div class="view' + (C.detailsOn ? '' : ' details-off') + '"><div class="v-head"><h2></h2><span class="v-count muted"></span></div><div class="v-grid"></div>' +
    '<div class="v-split"></div><div class="v-details"><div class="d-head"><span class="d-title">Details</span><button type="button" class="d-toggle" title="Detailbereich ausblenden">▾</button></div><div class="d-body" id="details"></div></div></div>';
  center.querySelector('h2').textContent = 'Suchergebnisse für „' + q + '“';
  center.querySelector('.d-toggle').addEventListener('click', toggleDetails);
  bindDetailSplitter(center.querySelector('.v-split'));
  const mine = ++viewReq;
  C.grid = new Grid(center.querySelector('.v-grid'), {
    columns: ['displayId', 'displayName', 'class', 'org', 'modified'], empty: 'Keine Treffer.',
    onOpen: (r) => { if (typeof openObject === 'function') openObject(r.id); },
    onSelect: (rows) => { C.selection = rows; drawTasks(); showDetails(); },
    onContext: (rows, x, y) => { if (typeof objectTasks === 'function') showMenu(objectTasks(rows), x, y); },
  });
  let rows;
  try {
    rows = (await api('GET', '/api/search?q=' + encodeURIComponent(q))) || [];
  } catch (e) {
    if (mine === viewReq) center.querySelector('.v-grid').innerHTML = errBox(e.message);
    return;
  }
  if (mine !== viewReq) return;
  C.rows = rows;
  C.grid.setRows(rows);
  center.querySelector('.v-count').textContent = '(' + rows.length + ')';
  $('stInfo').textContent = rows.length + (rows.length === 1 ? ' Element' : ' Elemente');
  if (rows.length === 1) C.grid.select([rows[0].id]);
}

function showFolder(n) {
  const kids = navChildren(n.id);
  const center = $('center');
  center.innerHTML = '<div class="page"><h2></h2><p class="muted f-count"></p><div class="tiles"></div></div>';
  center.querySelector('h2').textContent = n.name;
  center.querySelector('.f-count').textContent = kids.length + (kids.length === 1 ? ' Element' : ' Elemente');
  const tiles = center.querySelector('.tiles');
  if (!kids.length) tiles.innerHTML = '<p>Dieser Ordner ist leer. Legen Sie über den Aufgabenbereich eine Ansicht an.</p>';
  for (const k of kids) {
    const t = document.createElement('div');
    t.className = 'tile';
    let sub = '';
    if (k.kind === 'view' && k.class) {
      const c = cls(k.class);
      sub = (c ? c.plural || c.label : k.class) + (k.criteria && k.criteria.length ? ' · ' + k.criteria.length + ' Kriterium/en' : '');
    }
    t.innerHTML = icon(k.icon || (k.kind === 'folder' ? 'folder' : 'view'), 32) + '<div><a href="#"></a><div class="muted"></div></div>';
    t.querySelector('a').textContent = k.name;
    t.querySelector('.muted').textContent = sub;
    t.querySelector('a').addEventListener('click', (ev) => { ev.preventDefault(); C.expanded.add(n.id); selectNode(k.id); });
    tiles.appendChild(t);
  }
  guideBlock(n);
}

async function showPage(n, quiet) {
  const center = $('center');
  center.innerHTML = '<div class="page"><h2></h2><div class="p-body muted">Wird geladen…</div></div>';
  center.querySelector('h2').textContent = n.name;
  const body = center.querySelector('.p-body');
  const key = n.page || '';
  const pages = typeof PAGES === 'object' && PAGES ? PAGES : {};
  let draw = null;
  if (key.startsWith('report:')) { if (typeof reportPage === 'function') draw = () => reportPage(body, key.slice(7), n); }
  else if (key.startsWith('comp-fw:')) { if (typeof compFwPage === 'function') draw = () => compFwPage(body, key.slice(8)); }
  else if (typeof pages[key] === 'function') draw = () => pages[key](body, n, !!quiet);
  if (!draw) {
    body.classList.remove('muted');
    // A page of the default tree that this build lacks belongs to a later version; any other
    // key names no page at all.
    if (n.system) body.innerHTML = '<div class="info-box" role="status">' + esc(NOT_YET) + '</div>';
    else body.textContent = 'Seite nicht gefunden: ' + key;
  } else {
    try {
      await draw();
      body.classList.remove('muted');
    } catch (e) {
      if (C.node === n.id) body.innerHTML = errBox(e.message);
    }
  }
  guideBlock(n);
}

// Guides come from another part of the server; until it answers the block simply is not there.
async function guideBlock(n) {
  const ws = wsOf(n.id);
  if (ws !== 'ws.m365' && ws !== 'ws.compliance') return;
  let ans;
  try {
    ans = await api('GET', '/api/guides?node=' + encodeURIComponent(n.id) + tenantQS());
  } catch (e) {
    return;
  }
  const guides = (ans && ans.guides) || [];
  if (!guides.length || C.node !== n.id) return;
  const holder = $('center').firstElementChild;
  if (!holder) return;
  const det = document.createElement('details');
  det.className = 'guide';
  det.open = pref('guideOpen', false) === true;
  det.addEventListener('toggle', () => setPref('guideOpen', det.open));
  const tenant = curTenant();
  det.innerHTML = '<summary>So aktivieren Sie das in Intune / Microsoft 365</summary><div class="g-top"><button type="button" class="g-pdf"></button>' +
    '<span class="muted">Erklärung je Einstellung, Status beim Kunden und Bestätigung zum Unterschreiben – für Kunden und Auditoren.</span></div>';
  det.querySelector('.g-pdf').textContent = 'Nachweis als PDF' + (tenant ? '' : ' (alle Kunden)');
  det.querySelector('.g-pdf').addEventListener('click', () => download('/api/secproof/pdf?node=' + encodeURIComponent(n.id) + tenantQS()));
  const keys = [];
  for (const g of guides) {
    const card = document.createElement('div');
    card.className = 'g-card';
    card.innerHTML = '<b></b><p></p><div><span class="muted">Klickpfad:</span> <span class="g-path"></span></div><div><span class="muted">Berechtigung der App:</span> <span class="g-perm"></span></div>' + (g.license ? '<div><span class="muted">Lizenz:</span> <span class="g-lic"></span></div>' : '');
    card.querySelector('b').textContent = g.title || '';
    card.querySelector('p').textContent = g.what || '';
    card.querySelector('.g-path').textContent = g.path || '';
    card.querySelector('.g-perm').textContent = g.perm || '';
    if (g.license) card.querySelector('.g-lic').textContent = g.license;
    det.appendChild(card);
    if (g.key && !keys.some((k) => k.key === g.key)) keys.push({ key: g.key, title: g.title || g.key });
  }
  const rows = (ans && ans.rows) || [];
  const h = document.createElement('h3');
  h.textContent = 'Status je Mandant';
  det.appendChild(h);
  if (!rows.length) {
    const p = document.createElement('p');
    p.className = 'muted';
    p.textContent = 'Kein verbundener Mandant.';
    det.appendChild(p);
  } else {
    let t = '<table class="g-status"><thead><tr><th>Mandant</th>' + keys.map((k) => '<th>' + esc(k.title) + '</th>').join('') + '</tr></thead><tbody>';
    for (const r of rows) {
      t += '<tr><td>' + esc(r.name || '') + '</td>';
      for (const { key: k } of keys) {
        const it = r.items && r.items[k];
        const txt = !it ? '?' : it.ok === true ? '✓ aktiv' : it.ok === false ? '✗ fehlt' : '? unbekannt';
        t += '<td' + (!it ? ' title="Noch nicht abgeglichen"' : '') + '>' + esc(txt) + (it && it.detail ? '<div class="muted">' + esc(it.detail) + '</div>' : '') + '</td>';
      }
      t += '</tr>';
    }
    det.insertAdjacentHTML('beforeend', t + '</tbody></table>');
  }
  holder.appendChild(det);
}

// ---- refresh, help, menus, keys ----

async function refresh(quiet) {
  if (quiet) {
    if (C.view && C.node === C.view.id) fetchView(C.view, true);
    else if (typeof PAGES === 'object' && C.node) {
      const n = navNode(C.node);
      if (n && (n.page === 'overview-monitoring' || n.page === 'perf')) showPage(n, true);
    }
    return;
  }
  try {
    await loadSession();
  } catch (e) {
    toast(e.message, true);
    return;
  }
  renderWunderbar();
  if (C.node && navNode(C.node)) selectNode(C.node, true);
  else selectNode('wi.inc.open', true);
}

function viewHelp() {
  const n = navNode(C.node);
  dialog({
    title: 'Hilfe', icon: 'question', width: 520, height: 260,
    html: '<h3></h3><p>Wählen Sie links einen Ordner oder eine Ansicht. Doppelklick öffnet ein Element. Im Aufgabenbereich rechts stehen die möglichen Aktionen für das markierte Element, die Ansicht und den Ordner. Rechtsklick in der Liste zeigt dieselben Aufgaben.</p>',
    buttons: [{ label: 'OK', value: 'ok', default: true }],
    onOpen: (body) => { body.querySelector('h3').textContent = n ? n.name : ''; },
  });
}

function shortcutsHelp() {
  const lines = ['F5 – Aktualisieren', 'Strg+1 … Strg+8 – Arbeitsbereich wechseln', 'Alt+Pfeil links/rechts – Zurück/Vorwärts', 'Strg+F – Filter der Ansicht',
    'Eingabetaste – Element öffnen', 'Entf – Element löschen', 'Umschalt+F10 – Kontextmenü', 'Esc – Formular/Dialog schließen'];
  dialog({ title: 'Tastenkombinationen', icon: 'info', width: 460, height: 320, html: '<ul class="plain">' + lines.map((l) => '<li>' + esc(l) + '</li>').join('') + '</ul>', buttons: [{ label: 'OK', value: 'ok', default: true }] });
}

function aboutBox() {
  const name = (S.meta && S.meta.name) || 'Pelkar';
  const html = '<h3></h3><p>Service-Management und Überwachung für Systemhäuser.</p><p class="a-srv"></p><p class="a-me"></p>';
  dialog({
    title: 'Info über ' + name, icon: 'info', width: 460, height: 280, html, buttons: [{ label: 'OK', value: 'ok', default: true }],
    onOpen: (body) => {
      body.querySelector('h3').textContent = name + ' ' + ((S.session && S.session.version) || '');
      body.querySelector('.a-srv').textContent = 'Server: ' + location.host;
      body.querySelector('.a-me').textContent = 'Angemeldet als: ' + (S.me.name || '') + ' (' + (S.me.userName || '') + ')';
    },
  });
}

async function logout() {
  try { await api('POST', '/api/logout', {}); } catch (e) { /* the reload shows the login either way */ }
  location.reload();
}

// Task sections as one menu: their entries, a line between sections.
function sectionItems(sections) {
  const items = [];
  for (const sec of sections || []) {
    const tasks = (sec.tasks || []).map((t) => (t === '-' ? t : { label: t.label, icon: t.icon, disabled: t.disabled, action: t.action, submenu: t.sub }));
    if (!tasks.length) continue;
    if (items.length) items.push('-');
    items.push(...tasks);
  }
  return items;
}

function menuDefs() {
  const admin = !!S.me.admin;
  const paneOn = (name) => pref(name, true) !== false;
  return [
    ['Datei', () => [
      ...(host() ? [{ label: 'Verbindung mit Server herstellen…', action: changeServer }] : []),
      { label: 'Neues Konsolenfenster', disabled: true },
      '-',
      { label: 'Abmelden', action: logout },
      { label: 'Beenden', hint: 'Alt+F4', action: () => window.close() },
    ]],
    ['Sprache', () => [{ label: 'Deutsch', checked: true, action: () => {} }, { label: 'English (in dieser Version nicht enthalten)', disabled: true }]],
    ['Ansicht', () => [
      { label: 'Navigationsbereich', checked: paneOn('navOn'), action: () => togglePane('navOn') },
      { label: 'Aufgabenbereich', checked: paneOn('tasksOn'), action: () => togglePane('tasksOn') },
      { label: 'Detailbereich', checked: C.detailsOn, action: toggleDetails },
      '-',
      { label: 'Aktualisieren', hint: 'F5', icon: 'refresh', action: () => refresh(false) },
      '-',
      { label: 'Fenster', submenu: () => (WINDOWS.length ? WINDOWS.map((w) => ({ label: w.title, action: () => w.restore() })) : [{ label: '(keine geöffneten Formulare)', disabled: true }]) },
    ]],
    ['Wechseln zu', () => workspaces().map((w, i) => ({ label: w.name, icon: wsIcon(w), hint: 'Strg+' + (i + 1), action: () => selectWorkspace(w.id) }))],
    ['Extras', () => [
      { label: 'Self-Service-Portal öffnen', icon: 'portal', action: () => openExternal('/portal/') },
      { label: 'Agent auf einem Computer installieren…', disabled: typeof agentInstallDialog !== 'function', action: () => agentInstallDialog() },
      { label: 'Kennwort ändern…', icon: 'key', disabled: typeof changeOwnPassword !== 'function', action: () => changeOwnPassword() },
      { label: 'Zwei-Faktor-Anmeldung…', icon: 'mfa', disabled: typeof mfaEnroll !== 'function', action: () => mfaEnroll(false) },
      ...(admin ? ['-', { label: 'Optionen…', icon: 'settings', action: () => selectNode('adm.settings') }, { label: 'Alle Daten exportieren (JSON)', icon: 'export', action: () => download('/api/export') }] : []),
    ]],
    ['Aufgaben', () => {
      const items = sectionItems(typeof currentTaskSections === 'function' ? currentTaskSections() : []);
      return items.length ? items : [{ label: '(keine Aufgaben)', disabled: true }];
    }],
    ['Hilfe', () => [
      { label: 'Hilfe zu dieser Ansicht', hint: 'F1', icon: 'question', action: viewHelp },
      { label: 'Tastenkombinationen', action: shortcutsHelp },
      '-',
      { label: 'Info über ' + ((S.meta && S.meta.name) || 'Pelkar'), icon: 'info', action: aboutBox },
    ]],
  ];
}

function buildMenubar() {
  const bar = $('menubar');
  bar.innerHTML = '';
  const defs = menuDefs();
  const open = (el, make) => {
    closeMenus(0);
    el.classList.add('open');
    const r = el.getBoundingClientRect();
    showMenu(make(), r.left, r.bottom);
  };
  for (const [label] of defs) {
    const el = document.createElement('div');
    el.className = 'mb-item';
    el.tabIndex = 0;
    el.setAttribute('role', 'menuitem');
    el.setAttribute('aria-haspopup', 'true');
    el.textContent = label;
    const make = () => menuDefs().find((d) => d[0] === label)[1]();
    el.addEventListener('mousedown', (ev) => {
      ev.preventDefault();
      if (el.classList.contains('open')) closeMenus(0);
      else open(el, make);
    });
    el.addEventListener('mouseenter', () => {
      if (bar.querySelector('.open') && !el.classList.contains('open')) open(el, make);
    });
    el.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' || ev.key === 'ArrowDown') { ev.preventDefault(); open(el, make); }
    });
    bar.appendChild(el);
  }
}

function onKey(ev) {
  if ($('app').hidden) return;
  const inWindow = ev.target && ev.target.closest && ev.target.closest('.win');
  if (ev.key === 'F5') {
    ev.preventDefault();
    refresh(false);
  } else if (ev.key === 'F1') {
    ev.preventDefault();
    viewHelp();
  } else if (ev.altKey && (ev.key === 'ArrowLeft' || ev.key === 'ArrowRight')) {
    ev.preventDefault();
    goHist(ev.key === 'ArrowLeft' ? -1 : 1);
  } else if ((ev.ctrlKey || ev.metaKey) && !ev.altKey && /^[1-8]$/.test(ev.key)) {
    const w = workspaces()[Number(ev.key) - 1];
    if (w) { ev.preventDefault(); selectWorkspace(w.id); }
  } else if ((ev.ctrlKey || ev.metaKey) && (ev.key === 'f' || ev.key === 'F')) {
    ev.preventDefault();
    if (inWindow) return;
    const f = $('center').querySelector('.v-filter');
    if (f) f.focus();
  } else if (ev.key === 'Delete' && !inWindow && C.grid && C.selection.length && ev.target.closest && ev.target.closest('.grid-wrap')) {
    if (typeof runTaskByKey === 'function') { ev.preventDefault(); runTaskByKey('delete'); }
  }
}

// ---- detail pane ----

function dField(label, value, wide) {
  return '<div class="d-field' + (wide ? ' wide' : '') + '"><div class="d-label">' + esc(label) + '</div><div class="d-value selectable">' + value + '</div></div>';
}

function dGroup(title, fields) {
  return fields ? '<div class="d-group"><div class="d-gtitle">' + esc(title) + '</div><div class="d-grid">' + fields + '</div></div>' : '';
}

function dLinks(list) {
  return (list || []).map((x) => '<a href="#" data-open="' + esc(x.id) + '">' + esc(x.name) + '</a>').join(', ');
}

function dValue(o, f) {
  const rels = o.r && o.r[f.key];
  if (f.type === 'user' || f.type === 'ref' || f.type === 'refs') return rels && rels.length ? dLinks(rels) : '';
  const text = cellValue(o, f.key);
  if (!text) return '';
  if (f.type === 'string' && /^https?:\/\//i.test(text)) {
    const u = safeLink(text);
    return u ? '<a href="#" data-ext="' + esc(u) + '">' + esc(text) + '</a>' : esc(text);
  }
  return esc(text);
}

// Links built from object data leave the console only as http or https.
function safeLink(u) {
  try {
    const url = new URL(String(u || ''), location.href);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : '';
  } catch (e) {
    return '';
  }
}

const DETAIL_SKIP = ['id', 'title', 'description', 'displayName'];

function detailGeneric(o) {
  const c = cls(o.class) || { label: o.class, fields: [], kind: '' };
  const wi = c.kind === 'workitem' || c.kind === 'activity';
  let html = '';
  if (wi) {
    html += dGroup('Objekt', dField('Anzeigename', esc(o.displayName)));
    html += dGroup('Arbeitsaufgabe', dField('ID', esc(o.displayId)) + dField('Titel', esc((o.p || {}).title)));
  }
  let fields = '';
  if (!wi) {
    const first = (c.fields || [])[0];
    fields += dField(first ? first.label : 'Name', esc(o.displayName));
  }
  for (const f of c.fields || []) {
    if (f.hidden || f.type === 'json' || f.type === 'text' || DETAIL_SKIP.includes(f.key)) continue;
    if (!wi && f === (c.fields || [])[0]) continue;
    const v = dValue(o, f);
    if (v) fields += dField(f.label || f.key, v);
  }
  const desc = (o.p || {}).description;
  if (desc) fields += dField('Beschreibung', '<div class="pre">' + esc(desc) + '</div>', true);
  html += dGroup(wi ? 'Eigenschaften' : c.label, fields);
  if (Array.isArray(o.slos) && o.slos.length) {
    html += dGroup('Service Level', o.slos.map((s) => dField(s.name || '', esc((SLO_LABELS[s.status] || s.status || '') + ' – Ziel ' + fmtDate(s.target)))).join(''));
  }
  if (c.kind === 'workitem') {
    const has = Array.isArray((o.p || {}).mailThread) && o.p.mailThread.length > 0;
    html += '<div class="d-group"><div class="d-gtitle">E-Mail-Verlauf <button type="button" class="d-mail">' + (has ? 'Antworten' : 'E-Mail senden') + '</button></div><div class="d-thread"></div></div>';
  }
  return html;
}

function detailComputer(o) {
  const p = o.p || {};
  const dot = p.onlineState === 'online' ? 'ok' : p.onlineState === 'offline' ? 'bad' : 'unknown';
  const r = (k) => dLinks(o.r && o.r[k]);
  let f = dField('Status', '<span class="dot ' + dot + '"></span> ' + esc(ONLINE_LABELS[p.onlineState] || 'Unbekannt')) + dField('Integrität', esc(healthLabel(p.health))) + dField('Kunde', r('org')) +
    dField('IP-Adresse', esc(p.ipAddress)) + dField('Betriebssystem', esc(p.os)) + dField('Angemeldeter Benutzer', esc(p.loggedOnUser)) + dField('Primärer Benutzer', r('primaryUser')) +
    dField('Zuletzt gesehen', esc(fmtDate(p.lastSeen))) + dField('Letzter Heartbeat', esc(fmtDate(p.lastHeartbeat))) + dField('Agent', esc(listLabel('AgentState', p.agentState))) +
    dField('Verwaltet durch', esc(p.managedBy));
  if (p.defenderOn !== undefined || p.firewallOn !== undefined) {
    const parts = [p.defenderOn ? 'Defender aktiv' : 'Defender aus', p.firewallOn ? 'Firewall aktiv' : 'Firewall aus'];
    if (p.sigOverdue) parts.push('Signaturen veraltet');
    f += dField('Defender / Firewall', esc(parts.join(', ')));
  }
  let html = dGroup('Computer', f);
  const disks = (p.inv && Array.isArray(p.inv.disks)) ? p.inv.disks : [];
  if (disks.length) {
    html += dGroup('Datenträger', disks.map((d) => {
      const total = Number(d.size || d.total) || 0, free = Number(d.free) || 0;
      return dField(d.mount || d.name || '', esc((total ? Math.round(free * 100 / total) + ' % frei, ' : '') + bytes(free) + ' von ' + bytes(total)));
    }).join(''));
  }
  // The inventory's printer list is the agent's; without one, what Intune's script reported.
  const invPrinters = p.inv && Array.isArray(p.inv.printers) ? p.inv.printers : [];
  const printers = (invPrinters.length ? invPrinters : Array.isArray(p.printers) ? p.printers : []).filter((x) => x && typeof x === 'object');
  if (printers.length) {
    html += dGroup('Drucker' + (invPrinters.length ? '' : ' (Intune-Skript)'), printers.map((x) => dField(x.name || '',
      esc([x.default ? '(Standard)' : '', x.ip || x.port || '', x.driver || ''].filter(Boolean).join(' · ')))).join(''));
  }
  if (p.scanScore !== undefined && p.scanScore !== null && p.scanScore !== '') {
    const score = Number(p.scanScore) || 0;
    const tone = score >= 80 ? 'media-approved' : score >= 50 ? 'media-pending' : 'media-blocked';
    const open = (Array.isArray(p.scanFindings) ? p.scanFindings : []).filter((x) => x && (x.status === 'fail' || x.status === 'warn'));
    html += dGroup('Sicherheitsscore (' + (p.scanTool || '') + ')', dField('Score', '<span class="' + tone + '">' + esc(score + ' %') + '</span>') +
      dField('Erfüllt / Warn / Fehler', esc((p.scanPass || 0) + ' / ' + (p.scanWarn || 0) + ' / ' + (p.scanFail || 0))) + dField('Letzter Scan', dDate(p.scanDate)) +
      (open.length ? open.map((x) => dField(x.status === 'fail' ? 'Fehler' : 'Warnung', esc(x.title || x.name || x.id || ''), true)).join('') : dField('', 'Alle Prüfpunkte erfüllt.', true)));
  }
  return html;
}

// An outside link from object data; anything but http and https stays plain text.
function dExt(url, text) {
  const u = safeLink(url);
  if (!url || !u || !/^https?:\/\//i.test(String(url).trim())) return esc(text || url || '');
  return '<a href="#" data-ext="' + esc(u) + '">' + esc(text || url) + '</a>';
}

// Fields without a value are left out, so a short record stays short.
function dFields(list) {
  return list.filter(([, v]) => v !== '' && v !== undefined && v !== null).map(([l, v, wide]) => dField(l, v, wide)).join('');
}

const dText = (v) => esc(v === null || v === undefined ? '' : String(v));
const dRel = (o, k) => dLinks(o.r && o.r[k]);
const dDate = (v) => esc(fmtDate(v));
const entriesOf = (m) => (m && typeof m === 'object' && !Array.isArray(m) ? Object.values(m) : Array.isArray(m) ? m : []).filter((x) => x && typeof x === 'object');

function detailAlert(o) {
  const p = o.p || {};
  const pc = (o.r && o.r.computer || [])[0];
  const inc = dRel(o, 'incident');
  let html = '<div class="d-ahead">' + classIcon('Alert', 24) + ' <b>' + esc(o.displayName) + '</b></div>';
  html += dGroup('Warnung', dFields([['Quelle', dText(p.source)], ['Vollständiger Pfadname', dText(p.path)], ['Monitor', dRel(o, 'monitor')], ['Erstellt', dDate(p.created || o.created)],
    ['Lösungsstatus', esc(listLabel('ResolutionState', p.resolutionState))], ['Ticket-ID', inc || dText(p.ticketId)]]));
  const explorer = pc ? (typeof healthExplorer === 'function' ? '<a href="#" class="d-health" data-pc="' + esc(pc.id) + '">Integritäts-Explorer öffnen</a>' : '<span class="muted" title="Noch nicht verfügbar">Integritäts-Explorer öffnen</span>') : '';
  html += dGroup('Beschreibung der Warnung', dField('', '<div class="pre">' + esc(p.description) + '</div>', true) + (explorer ? dField('', explorer, true) : ''));
  return html;
}

function detailPrinter(o) {
  const p = o.p || {};
  let html = dGroup('Drucker', dFields([['Name', esc(o.displayName)], ['Modell', dText(p.model)], ['Kunde', dRel(o, 'org')], ['IP-Adresse', dText(p.ipAddress)], ['Anschluss', dText(p.portName)],
    ['Treiber', dText(p.driver)], ['Treiberversion', dText(p.driverVersion)], ['Verbindung', dText(p.connectionType)],
    ['Freigegeben', p.shared ? 'Ja' + (p.shareName ? ' (' + esc(p.shareName) + ')' : '') : 'Nein'], ['Quelle', dText(p.source)], ['Zuletzt gesehen', dDate(p.lastSeen)]]));
  const devs = entriesOf(p.devices);
  if (devs.length) {
    html += dGroup('Erfasst auf ' + devs.length + ' Gerät(en)', devs.map((d) => dField(d.name || '', esc((d.default ? '(Standarddrucker) ' : '') + fmtDate(d.at)))).join(''));
  }
  return html;
}

const MEDIA_STATUS = { approved: '● Freigegeben', blocked: '● Gesperrt', pending: '● Freigabe ausstehend' };

function detailMedia(o) {
  const p = o.p || {};
  const st = MEDIA_STATUS[p.mediaStatus] || MEDIA_STATUS.pending;
  const vp = [p.vendorId, p.productId].filter(Boolean).join(':');
  let html = dGroup('Wechseldatenträger', dFields([['Status', '<span class="media-' + esc(p.mediaStatus || 'pending') + '">' + esc(st) + '</span>'], ['Bezeichnung', esc(o.displayName)], ['Kunde', dRel(o, 'org')],
    ['Hersteller', dText(p.vendor)], ['Produkt', dText(p.product)], ['Seriennummer', dText(p.serialNumber)], ['VID/PID', esc(vp)], ['Hardware-ID', dText(p.hardwareId)],
    ['Größe (GB)', dText(p.sizeGB)], ['Zuerst gesehen', dDate(p.firstSeen)], ['Zuletzt gesehen', dDate(p.lastSeen)],
    ['Freigegeben von', dText(p.approvedBy)], ['Freigegeben am', dDate(p.approvedAt)], ['Intune-Richtlinie', dText(p.intuneConfigId)]]));
  const pcs = entriesOf(p.computers);
  if (pcs.length) html += dGroup('Angeschlossen an ' + pcs.length + ' Gerät(en)', pcs.map((d) => dField(d.name || '', dDate(d.at))).join(''));
  return html;
}

const SEC_SEVERITY = { high: ['Hoch', 'sev-high'], medium: ['Mittel', 'sev-medium'], low: ['Niedrig', 'sev-low'], informational: ['Information', 'sev-info'] };
const SEC_STATUS = { new: 'Neu', investigating: 'In Bearbeitung', resolved: 'Geschlossen' };
const MS_STATUS = { new: 'Neu', inProgress: 'In Bearbeitung', resolved: 'Gelöst' };
const VERDICTS = { malicious: 'Bösartig', suspicious: 'Verdächtig', noThreatsFound: 'Unbedenklich' };
const REMEDIATIONS = { remediated: 'Behoben', prevented: 'Verhindert', blocked: 'Blockiert', notFound: 'Nicht gefunden', none: '–' };

// A technique id such as T1566.001 names its page; anything else is shown as text.
function mitreLink(id) {
  const t = String(id).trim();
  if (!/^T\d{4}(\.\d{3})?$/i.test(t)) return esc(t);
  return dExt('https://attack.mitre.org/techniques/' + t.toUpperCase().replace('.', '/') + '/', t);
}

function detailSecurity(o) {
  const p = o.p || {};
  const sev = SEC_SEVERITY[p.secSeverity];
  const st = (SEC_STATUS[p.secStatus] || listLabel('SecStatus', p.secStatus) || '') + (p.msStatus ? ' (Microsoft: ' + (MS_STATUS[p.msStatus] || p.msStatus) + ')' : '');
  const portal = [p.alertUrl ? dExt(p.alertUrl, 'Warnung') : '', p.incidentUrl ? dExt(p.incidentUrl, 'Vorfall') : ''].filter(Boolean).join(' · ');
  const tickets = dRel(o, 'ticket');
  let html = dGroup('Sicherheitsvorfall', dFields([
    ['Schweregrad', sev ? '<span class="' + sev[1] + '">' + esc(sev[0]) + '</span>' : dText(p.secSeverity)], ['Status', esc(st)], ['Titel', esc(o.displayName)],
    ['Kategorie', dText(p.category)], ['Dienst', dText(p.serviceSource)], ['Erkennungsquelle', dText(p.detectionSource)], ['Kunde', dRel(o, 'org')],
    ['Gerät', dRel(o, 'device') || dText(p.deviceName)], ['Betroffener Benutzer', dText(p.affectedUser)], ['Bedrohung', dText(p.threatName)], ['Einstufung', dText(p.determination)],
    ['Microsoft-Vorfall', p.incidentName || p.incidentExternalId ? esc((p.incidentName || '') + (p.incidentExternalId ? ' #' + p.incidentExternalId : '')) : ''],
    ['Defender-Portal', portal], ['Windows-Ereignis-ID', dText(p.eventId)], ['Ticket', tickets || 'noch keins']]));
  html += dGroup('Zeitstempel', dFields([['Erkannt am', dDate(p.detectedAt)], ['Erste Aktivität', dDate(p.firstActivity)], ['Letzte Aktivität', dDate(p.lastActivity)],
    ['Zuletzt aktualisiert', dDate(p.lastUpdate)], ['Gelöst am', dDate(p.resolvedAt)]]));
  if (p.description) html += dGroup('Beschreibung (Microsoft)', dField('', '<div class="pre">' + esc(p.description) + '</div>', true));
  if (p.recommendations) html += dGroup('Empfohlene Maßnahmen', dField('', '<div class="pre">' + esc(p.recommendations) + '</div>', true));
  const mitre = String(p.mitre || '').split(/[\s,;]+/).filter(Boolean);
  if (mitre.length) html += dGroup('MITRE ATT&CK', dField('', mitre.map(mitreLink).join(', '), true));
  const ev = Array.isArray(p.evidence) ? p.evidence.filter((e) => e && typeof e === 'object') : [];
  if (ev.length) {
    html += '<div class="d-group"><div class="d-gtitle">Evidenz (' + ev.length + ')</div><table class="tbl"><thead><tr><th>Typ</th><th>Wert</th><th>Bewertung</th><th>Behebung</th></tr></thead><tbody>' +
      ev.map((e) => '<tr><td>' + dText(e.type) + '</td><td class="selectable">' + dText(e.value) + '</td><td>' + esc(VERDICTS[e.verdict] || e.verdict || '') + '</td><td>' +
        esc(REMEDIATIONS[e.remediation] || e.remediation || '') + '</td></tr>').join('') + '</tbody></table></div>';
  }
  if (p.defenderAction) html += dGroup('Reaktion von Microsoft Defender', dField('Aktion', dText(p.defenderAction)));
  return html;
}

const NET_KINDS = { firewall: 'Firewall / NGFW', accesspoint: 'Access Point', switch: 'Switch', gateway: 'Gateway' };

function detailNetwork(o) {
  const p = o.p || {};
  const dot = p.onlineState === 'online' ? 'ok' : p.onlineState === 'offline' ? 'bad' : 'unknown';
  const fw = p.firmware ? esc(p.firmware) + (p.firmwareCurrent === false ? ' <span class="warn">(Update verfügbar)</span>' : '') : '';
  let html = dGroup([NET_KINDS[p.kind] || listLabel('NetKind', p.kind) || 'Netzwerkgerät', p.vendor].filter(Boolean).join(' – '), dFields([
    ['Status', '<span class="dot ' + dot + '"></span> ' + esc(ONLINE_LABELS[p.onlineState] || 'Unbekannt')], ['Name', esc(o.displayName)], ['Kunde', dRel(o, 'org')], ['Standort', dText(p.site)],
    ['Modell', dText(p.model)], ['Firmware', fw], ['IP-Adresse', dText(p.ipAddress)], ['MAC', dText(p.macAddress)], ['Seriennummer', dText(p.serialNumber)],
    ['Verwaltung', dText(p.controller)], ['Zuletzt gesehen', dDate(p.lastSeen)]]));
  if (p.kind === 'firewall') {
    const exp = p.licenseExpiry ? new Date(p.licenseExpiry) : null;
    const past = exp && !isNaN(exp) && exp < new Date();
    html += dGroup('Sicherheit & WAN', dFields([['IDP/ADP', p.idpEnabled === undefined ? '' : p.idpEnabled ? 'Aktiv' : 'Inaktiv'], ['Bedrohungen geblockt (24h)', dText(p.threatsBlocked)],
      ['VPN-Tunnel aktiv', p.vpnTunnels !== undefined || p.vpnActive !== undefined ? esc((p.vpnActive || 0) + ' / ' + (p.vpnTunnels || 0)) : ''], ['WAN', dText(p.wanStatus)],
      ['Durchsatz', p.throughputMbps !== undefined ? esc(p.throughputMbps + ' Mbit/s') : ''], ['Lizenz', dText(p.licenseName)],
      ['Lizenz läuft ab', p.licenseExpiry ? (past ? '<span class="bad-text">' + dDate(p.licenseExpiry) + ' (abgelaufen)</span>' : dDate(p.licenseExpiry)) : '']]));
  } else if (p.kind === 'accesspoint' || p.kind === 'switch') {
    const ssids = p.kind === 'accesspoint' && Array.isArray(p.ssids) ? p.ssids.filter((x) => x && typeof x === 'object') : [];
    html += dGroup('WLAN / Clients', dFields([['Verbundene Clients', dText(p.clients)],
      ['SSIDs', ssids.map((x) => esc(x.name) + ' (' + esc(x.clients || 0) + ')').join(', ')]]));
  }
  return html;
}

const SP_ROLES = { owners: 'Besitzer', members: 'Mitglieder' };

function spFolders(list, depth) {
  if (!Array.isArray(list) || depth > 8) return '';
  return '<ul class="sp-tree">' + list.filter((x) => x && typeof x === 'object').map((f) => {
    const perms = Array.isArray(f.perms) ? f.perms.filter((x) => x && typeof x === 'object').map((x) => [x.who, x.role, x.inherited ? 'vererbt' : 'eindeutig'].filter(Boolean).join(' – ')).join('\n') : '';
    return '<li' + (f.unique ? ' class="sp-unique" title="' + esc(perms) + '"' : '') + '>' + (f.unique ? '🔒 ' : '') + esc(f.name) + ' <span class="muted">(' + esc(f.files || 0) + ' Dateien)' +
      (f.unique ? ' eindeutige Berechtigungen' : '') + '</span>' + spFolders(f.children, depth + 1) + '</li>';
  }).join('') + '</ul>';
}

function detailSharePoint(o) {
  const p = o.p || {};
  let html = dGroup('SharePoint-Website', dFields([['Name', esc(o.displayName)], ['URL', p.siteUrl ? dExt(p.siteUrl) : ''], ['Kunde', dRel(o, 'org')], ['Typ', dText(p.template)],
    ['Microsoft-365-Gruppe', dText(p.groupName)], ['Sichtbarkeit', dText(p.privacy)], ['Ordner / Dateien', esc((p.folderCount || 0) + ' / ' + (p.fileCount || 0))],
    ['Belegt', esc((p.storageUsedGB || 0) + ' GB von ' + (p.storageQuotaGB || 0) + ' GB')]]));
  const access = Array.isArray(p.access) ? p.access.filter((x) => x && typeof x === 'object') : [];
  html += dGroup('Zugriff (welche Gruppen/Benutzer)', access.length ? access.map((a) => dField((a.group || '') + ' – ' + (SP_ROLES[a.role] || a.role || ''),
    esc(Array.isArray(a.members) ? a.members.join(', ') : ''))).join('') : dField('', '<span class="muted">Keine Gruppenberechtigungen gelesen.</span>', true));
  const folders = Array.isArray(p.folders) ? p.folders : [];
  html += dGroup('Ordnerstruktur', dField('', folders.length ? spFolders(folders, 0) : '<span class="muted">Keine Ordner gelesen.</span>', true));
  return html;
}

const DETAIL_LAYOUTS = {
  WindowsComputer: detailComputer, Alert: detailAlert, Printer: detailPrinter, RemovableMedia: detailMedia, SecurityIncident: detailSecurity,
  NetworkDevice: detailNetwork, SharePointSite: detailSharePoint,
};

async function renderDetails(box, selection, req) {
  const title = box.closest('.v-details') && box.closest('.v-details').querySelector('.d-title');
  const setTitle = (t) => { if (title) title.textContent = t; };
  if (!selection || !selection.length) {
    setTitle('Details');
    box.innerHTML = '<div class="muted pad">Wählen Sie ein Element aus, um Details anzuzeigen.</div>';
    return;
  }
  if (selection.length > 1) {
    setTitle(selection.length + ' Elemente ausgewählt');
    box.innerHTML = '';
    return;
  }
  const row = selection[0];
  setTitle(row.displayName || '');
  let o;
  try {
    o = await api('GET', '/api/objects/' + encodeURIComponent(row.id));
  } catch (e) {
    if (req === C.detailReq) box.innerHTML = errBox(e.message);
    return;
  }
  // A slower answer for a row selected earlier is dropped.
  if (req !== C.detailReq) return;
  box.innerHTML = (DETAIL_LAYOUTS[o.class] || detailGeneric)(o);
  box.dataset.id = o.id;
  box.querySelectorAll('[data-open]').forEach((a) => a.addEventListener('click', (ev) => { ev.preventDefault(); if (typeof openObject === 'function') openObject(a.dataset.open); }));
  box.querySelectorAll('[data-ext]').forEach((a) => a.addEventListener('click', (ev) => { ev.preventDefault(); openExternal(a.dataset.ext); }));
  box.querySelectorAll('.d-health').forEach((a) => a.addEventListener('click', (ev) => { ev.preventDefault(); healthExplorer(a.dataset.pc); }));
  const thread = box.querySelector('.d-thread');
  if (thread) renderMailThread(thread, o, true);
  const mail = box.querySelector('.d-mail');
  if (mail) mail.addEventListener('click', () => ticketMailReply(o, '', !(Array.isArray(o.p.mailThread) && o.p.mailThread.some((m) => m.dir === 'in'))));
}

// ---- mail history ----

const Q_SEP = /^\s*-{2,}\s*(original message|ursprüngliche nachricht|originalnachricht|weitergeleitete nachricht|forwarded message)/i;
const Q_FWD = /^\s*anfang der weitergeleiteten nachricht/i;
const Q_ON_FULL = /^\s*(am|on)\s.{4,160}?(schrieb|wrote).{0,120}:\s*$/i;
const Q_ON_START = /^\s*(am|on)\s.{4,160}$/i;
const Q_ON_END = /(schrieb|wrote).{0,160}:\s*$/i;
const Q_FROM = /^\s*\*{0,2}(von|from)\s*:/i;
const Q_HEADER = /^\s*\*{0,2}(von|from|gesendet|sent|an|to|datum|date|betreff|subject)\s*:/i;
const Q_BAR8 = /^\s*_{8,}\s*$/;
const Q_BAR20 = /^\s*_{20,}\s*$/;

function quoteStart(lines) {
  const headerWithin = (i, n) => {
    for (let k = i + 1; k <= i + n && k < lines.length; k++) if (Q_HEADER.test(lines[k])) return true;
    return false;
  };
  for (let i = 0; i < lines.length; i++) {
    const l = lines[i].length > 2000 ? lines[i].slice(0, 2000) : lines[i];
    if (Q_SEP.test(l) || Q_FWD.test(l) || Q_ON_FULL.test(l)) return i;
    if (Q_ON_START.test(l) && i + 1 < lines.length && Q_ON_END.test(lines[i + 1].slice(0, 2000))) return i;
    if (Q_FROM.test(l) && headerWithin(i, 4)) return i > 0 && Q_BAR8.test(lines[i - 1]) ? i - 1 : i;
    if (Q_BAR20.test(l) && headerWithin(i, 3)) return i;
  }
  return -1;
}

function tidyText(lines) {
  return lines.map((l) => l.replace(/[ \t\u00a0]+$/, '')).join('\n').replace(/\n{3,}/g, '\n\n').trim();
}

// Splits a mail body into the sender's own text and the quoted history below it.
function splitQuote(body) {
  const lines = String(body || '').replace(/\r\n?/g, '\n').split('\n');
  const at = quoteStart(lines);
  const own = at < 0 ? lines.slice() : lines.slice(0, at);
  const quoted = at < 0 ? [] : lines.slice(at);
  while (own.length && (/^\s*$/.test(own[own.length - 1]) || /^>/.test(own[own.length - 1]))) own.pop();
  return { own: tidyText(own), quoted: tidyText(quoted) };
}

const FWD_SUBJECT = /^\s*(wg|fw|fwd|weitergeleitet)\s*:/i;

function renderMailThread(box, o, compact) {
  const thread = (Array.isArray((o.p || {}).mailThread) ? o.p.mailThread : []).slice();
  box.innerHTML = '';
  if (!thread.length) {
    box.innerHTML = '<div class="muted pad">Noch keine E-Mails zu diesem Ticket. „Neue E-Mail“ verschickt aus dem Support-Postfach; Antworten des Kunden werden alle 2 Minuten automatisch zugeordnet.</div>';
    return;
  }
  thread.sort((a, b) => String(b.at || '').localeCompare(String(a.at || '')));
  const bar = document.createElement('div');
  bar.className = 'mt-bar';
  bar.innerHTML = '<a href="#" data-a="open">Alle aufklappen</a> <a href="#" data-a="close">Alle zuklappen</a> <span class="muted"></span>';
  bar.querySelector('span').textContent = thread.length + (thread.length === 1 ? ' E-Mail' : ' E-Mails');
  box.appendChild(bar);
  const base = '/api/objects/' + encodeURIComponent(o.id) + '/attachments/';
  thread.forEach((m, i) => {
    const sent = m.dir === 'out';
    const parts = splitQuote(m.body);
    const det = document.createElement('details');
    det.className = 'mt-mail' + (sent ? ' out' : ' in');
    det.open = i === 0;
    const atts = Array.isArray(m.attachments) ? m.attachments : [];
    const sum = document.createElement('summary');
    const preview = parts.own.replace(/\s+/g, ' ').slice(0, 140);
    sum.innerHTML = '<span class="mt-dir"></span> <span class="mt-at muted"></span> <span class="mt-who"></span> <span class="mt-n muted"></span> <b class="mt-subj"></b> <span class="mt-prev muted"></span>';
    sum.querySelector('.mt-dir').textContent = sent ? '➜' : '✉';
    sum.querySelector('.mt-at').textContent = fmtDate(m.at);
    sum.querySelector('.mt-who').textContent = sent ? 'An: ' + (m.to || '') : m.fromName || m.from || '';
    sum.querySelector('.mt-n').textContent = atts.length ? '📎 ' + atts.length : '';
    sum.querySelector('.mt-subj').textContent = m.subject || '(ohne Betreff)';
    sum.querySelector('.mt-prev').textContent = preview;
    det.appendChild(sum);
    const body = document.createElement('div');
    body.className = 'mt-body';
    const head = document.createElement('div');
    head.className = 'mt-head muted';
    head.textContent = ['Von: ' + (m.fromName ? m.fromName + ' <' + (m.from || '') + '>' : m.from || ''), 'An: ' + (m.to || ''), m.cc ? 'Cc: ' + m.cc : ''].filter(Boolean).join('\n');
    body.appendChild(head);
    if (!compact && !sent) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = 'Antworten';
      b.addEventListener('click', () => ticketMailReply(o, m.msgId || ''));
      body.appendChild(b);
    }
    const own = document.createElement('div');
    own.className = 'mt-own pre selectable';
    own.textContent = parts.own ? parts.own.slice(0, compact ? 3000 : 20000) : '(kein eigener Text)';
    body.appendChild(own);
    if (atts.length) {
      const ul = document.createElement('ul');
      ul.className = 'mt-atts';
      for (const a of atts) {
        const li = document.createElement('li');
        if (a && typeof a === 'object' && a.id) {
          const link = document.createElement('a');
          link.href = base + encodeURIComponent(a.id);
          link.download = '';
          link.textContent = a.name || a.id;
          li.appendChild(link);
        } else li.textContent = typeof a === 'string' ? a : (a && a.name) || '';
        ul.appendChild(li);
      }
      body.appendChild(ul);
    }
    if (FWD_SUBJECT.test(m.subject || '') && parts.quoted) {
      const q = document.createElement('details');
      q.className = 'mt-quote';
      q.innerHTML = '<summary>Weitergeleitete Nachricht anzeigen</summary><div class="pre selectable"></div>';
      q.querySelector('div').textContent = parts.quoted.slice(0, 12000);
      body.appendChild(q);
    }
    det.appendChild(body);
    box.appendChild(det);
  });
  bar.querySelectorAll('a').forEach((a) => a.addEventListener('click', (ev) => {
    ev.preventDefault();
    box.querySelectorAll('details.mt-mail').forEach((d) => { d.open = a.dataset.a === 'open'; });
  }));
}

const NOT_YET = 'Diese Funktion ist in dieser Version noch nicht verfügbar.';
const missingRoute = (e) => e && (e.status === 404 || e.status === 405) && !e.serverError;

function replySubject(ticket, source, isNew) {
  const title = (ticket.p || {}).title || ticket.displayName || '';
  let s = isNew || !source ? title : 'AW: ' + String(source.subject || title).replace(/^\s*(aw|re|wg|fw)\s*:\s*/i, '');
  const tag = '[' + (ticket.displayId || '') + ']';
  if (ticket.displayId && !s.includes(tag)) s += ' ' + tag;
  return s;
}

async function ticketMailReply(ticket, msgId, isNew) {
  const thread = Array.isArray((ticket.p || {}).mailThread) ? ticket.p.mailThread : [];
  const received = thread.filter((m) => m.dir === 'in');
  let source = null;
  if (!isNew) source = msgId ? received.find((m) => m.msgId === msgId) || null : received[received.length - 1] || null;
  let to = source ? source.from || '' : (ticket.p || {}).mailFrom || '';
  const au = ticket.r && Array.isArray(ticket.r.affectedUser) ? ticket.r.affectedUser[0] : null;
  if (!to && au) {
    to = au.email || '';
    if (!to) {
      try { to = ((await api('GET', '/api/objects/' + encodeURIComponent(au.id))).p || {}).email || ''; } catch (e) { to = ''; }
    }
  }
  const atts = (ticket.attachments || []).slice();
  const ticked = new Set();
  const id = ticket.displayId || '';
  const drawAtts = (body) => {
    const box = body.querySelector('.mr-atts');
    box.innerHTML = atts.map((a) => '<label class="check"><input type="checkbox" data-att="' + esc(a.id) + '"' + (ticked.has(a.id) ? ' checked' : '') + '> ' + esc(a.name) + '</label>').join('');
    box.querySelectorAll('[data-att]').forEach((c) => c.addEventListener('change', () => { if (c.checked) ticked.add(c.dataset.att); else ticked.delete(c.dataset.att); }));
  };
  const html = '<label>An <input type="text" name="to" class="mr-to"></label><label>Cc <input type="text" name="cc" placeholder="weitere Empfänger, durch Komma getrennt"></label>' +
    '<label>Betreff <input type="text" name="subject" class="mr-subj"></label><label>Nachricht <textarea name="body" rows="8"></textarea></label>' +
    (source ? '<div class="mr-quote"><div class="muted"></div><div class="pre selectable"></div></div>' : '') +
    '<div class="mr-atts"></div><input type="file" class="mr-file" hidden multiple><button type="button" class="mr-add">Datei hinzufügen…</button>' +
    '<div class="muted">Versand aus dem Support-Postfach. Die Ticketnummer [' + esc(id) + '] steht im Betreff, damit Antworten automatisch zugeordnet werden. Signatur (Analyst + Kunde mit Servicerufnummer) wird angehängt.</div>';
  let sentAtts = 0;
  const v = await dialog({
    title: (source || !isNew ? 'Antworten – ' : 'Neue E-Mail – ') + id, width: 720, height: 620, html,
    buttons: [{ label: 'Abbrechen', value: false }, { label: 'Senden', value: true, default: true }],
    onOpen: (body) => {
      body.querySelector('.mr-to').value = to;
      body.querySelector('.mr-subj').value = replySubject(ticket, source, isNew);
      if (source) {
        body.querySelector('.mr-quote .muted').textContent = 'Zitat wird angehängt: Nachricht von ' + (source.fromName || source.from || '') + ' vom ' + fmtDate(source.at);
        body.querySelector('.mr-quote .pre').textContent = String(source.body || '').slice(0, 3000);
      }
      drawAtts(body);
      const file = body.querySelector('.mr-file');
      body.querySelector('.mr-add').addEventListener('click', () => file.click());
      file.addEventListener('change', async () => {
        for (const f of file.files) {
          const fd = new FormData();
          fd.append('file', f);
          try {
            const a = await api('POST', '/api/objects/' + encodeURIComponent(ticket.id) + '/attachments', fd);
            if (a && a.id) { atts.push({ id: a.id, name: a.name || f.name }); ticked.add(a.id); }
          } catch (e) { toast(e.message, true); }
        }
        file.value = '';
        drawAtts(body);
      });
    },
    validate: async (body) => {
      const d = collectForm(body);
      if (!d.to.trim() || !d.body.trim()) throw new Error('Empfänger und Nachricht sind erforderlich.');
      const att = [...ticked];
      try {
        await api('POST', '/api/mail/send', { to: d.to.trim(), cc: d.cc.trim(), subject: d.subject, body: d.body, replyTo: source ? source.msgId || '' : '', workItem: ticket.id, attachments: att });
      } catch (e) {
        throw new Error(missingRoute(e) ? NOT_YET : e.message);
      }
      sentAtts = att.length;
      return true;
    },
  });
  if (v === undefined || v === false) return;
  toast('Gesendet' + (sentAtts ? ' (' + sentAtts + ' Anhang/Anhänge)' : ''));
  if (typeof openForms === 'object' && openForms[ticket.id]) openForms[ticket.id].reload();
  if (C.node) selectNode(C.node, true);
}

async function pollSupportMailbox() {
  let a;
  try {
    a = await api('POST', '/api/mail/poll');
  } catch (e) {
    toast(missingRoute(e) ? NOT_YET : e.message, true);
    return;
  }
  a = a || {};
  toast(a.read ? a.read + ' neue E-Mail(s): ' + (a.created || 0) + ' Ticket(s) angelegt, ' + (a.assigned || 0) + ' zugeordnet' : 'Keine neuen E-Mails');
  if (typeof afterChange === 'function') afterChange();
}

document.addEventListener('DOMContentLoaded', boot);

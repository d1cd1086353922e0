'use strict';
// The frame: panes, the customer filter, the tree, workspaces, history and breadcrumbs.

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

// ---- customer filter ----

const TENANT_WS = ['ws.m365', 'ws.compliance', 'ws.network'];

function curTenant() {
  const ws = typeof C !== 'undefined' && C ? C.ws : '';
  return TENANT_WS.includes(ws) ? S.tenant || '' : '';
}

function tenantQS(prefix) {
  const t = curTenant();
  return t ? (prefix === undefined ? '&' : prefix) + 'org=' + encodeURIComponent(t) : '';
}

function tenantDefault(orgs, fallback) {
  const t = S.tenant;
  return t && (orgs || []).some((o) => (o && typeof o === 'object' ? o.id : o) === t) ? t : fallback;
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
  // The count belongs to the node shown: a page without rows of its own shows none.
  $('stInfo').textContent = '';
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

'use strict';
// Refresh, help, the menu bar and the keys.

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

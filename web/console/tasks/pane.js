'use strict';
// The task pane: what can be done with the current view and its folder, and how a task runs;
// the view and folder editors and the CSV export.

const FOLDER_CREATE = {
  'wi.incident': [['Incident', 'Vorfall erstellen'], ['Incident', 'Vorfall aus Vorlage erstellen…', true]],
  'wi.sr': [['ServiceRequest', 'Dienstanforderung erstellen'], ['ServiceRequest', 'Dienstanforderung aus Vorlage erstellen…', true]],
  'wi.change': [['ChangeRequest', 'Änderungsanforderung erstellen…', true], ['ChangeRequest', 'Leere Änderungsanforderung erstellen']],
  'wi.problem': [['Problem', 'Problem erstellen']],
  'wi.release': [['ReleaseRecord', 'Releasedatensatz erstellen…', true]],
  'ci.computers': [['WindowsComputer', 'Computer erstellen']],
  'ci.printers': [['Printer', 'Drucker erstellen']],
  'ci.software': [['SoftwareItem', 'Software erstellen']],
  'ci.services': [['BusinessService', 'Geschäftsdienst erstellen']],
  'ci.users': [['User', 'Benutzer erstellen']],
  'ci.orgs': [['Organisation', 'Kunde erstellen']],
};

const VIEW_COLUMNS = {
  Incident: ['displayId', 'title', 'assignedTo', 'status', 'priority', 'affectedUser', 'org', 'slo', 'modified'],
  ServiceRequest: ['displayId', 'title', 'status', 'priority', 'assignedTo', 'affectedUser', 'org', 'created'],
  ChangeRequest: ['displayId', 'title', 'status', 'category', 'assignedTo', 'scheduledStart', 'org'],
  Problem: ['displayId', 'title', 'status', 'priority', 'assignedTo', 'knownError', 'modified'],
  WindowsComputer: ['health', 'displayName', 'org', 'ipAddress', 'os', 'lastHeartbeat'],
  Alert: ['severity', 'source', 'displayName', 'resolutionState', 'created', 'org'],
};
const viewColumns = (c) => VIEW_COLUMNS[c] || ['displayId', 'displayName', 'created'];

// ---- the pane ----

function drawTaskSections(box, sections) {
  if (!box) return;
  box.innerHTML = '';
  const live = (sections || []).filter((s) => (s.tasks || []).some((t) => t !== '-'));
  if (!live.length) { box.innerHTML = '<div class="muted pad">Keine Aufgaben verfügbar.</div>'; return; }
  const collapsed = pref('tasksCollapsed', {}) || {};
  for (const s of live) {
    const el = document.createElement('div');
    el.className = 'task-sec' + (collapsed[s.key] ? ' collapsed' : '');
    const head = document.createElement('div');
    head.className = 'task-head';
    head.innerHTML = '<span class="task-title"></span><span class="task-arrow">' + (collapsed[s.key] ? '▼' : '▲') + '</span>';
    head.querySelector('.task-title').textContent = s.title;
    head.addEventListener('click', () => {
      const now = pref('tasksCollapsed', {}) || {};
      now[s.key] = !now[s.key];
      setPref('tasksCollapsed', now);
      el.classList.toggle('collapsed', !!now[s.key]);
      head.querySelector('.task-arrow').textContent = now[s.key] ? '▼' : '▲';
    });
    el.appendChild(head);
    const list = document.createElement('div');
    list.className = 'task-list';
    for (const t of s.tasks) {
      if (t === '-') { const sep = document.createElement('div'); sep.className = 'task-sep'; list.appendChild(sep); continue; }
      const e = document.createElement('div');
      e.className = 'task' + (t.disabled ? ' disabled' : '') + (t.bold ? ' bold' : '');
      e.tabIndex = t.disabled ? -1 : 0;
      e.setAttribute('role', 'button');
      if (t.disabled) e.setAttribute('aria-disabled', 'true');
      e.innerHTML = '<span class="task-ico">' + (t.icon ? icon(t.icon) : '') + '</span><span class="task-label"></span>' + (t.sub ? '<span class="task-sub">▶</span>' : '');
      e.querySelector('.task-label').textContent = t.label;
      const run = () => {
        if (t.disabled) return;
        if (t.sub) {
          const r = e.getBoundingClientRect();
          showMenu(sectionItems([{ tasks: typeof t.sub === 'function' ? t.sub() : t.sub }]), r.left + 16, r.bottom);
        } else if (t.action) t.action();
      };
      e.addEventListener('click', run);
      e.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); run(); } });
      list.appendChild(e);
    }
    el.appendChild(list);
    box.appendChild(el);
  }
}

function renderTasks() {
  drawTaskSections(document.getElementById('tasksBody'), currentTaskSections());
}

function currentTaskSections() {
  const out = [];
  const sel = C.selection || [];
  if (sel.length) {
    out.push({ title: sel.length === 1 ? sel[0].displayName || '' : sel.length + ' Elemente ausgewählt', key: 'sel', tasks: objectTasks(sel) });
  }
  const n = C.node ? navNode(C.node) : null;
  if (n) out.push(...tasksForNode(n));
  return out.filter((s) => s.tasks && s.tasks.some((t) => t !== '-'));
}

function runTaskByKey(key) {
  const t = objectTasks(C.selection || []).find((x) => x !== '-' && x.key === key);
  if (t && !t.disabled && t.action) t.action();
}

// ---- running tasks ----

// The open forms of the objects keep what is typed in them: a task reloads them, and one
// that closes a ticket leaves its form read-only. Each asks to save its input first.
async function saveTypedInput(ids) {
  for (const id of ids) {
    const f = typeof openForms === 'object' ? openForms[id] : null;
    if (f && typeof f.hasInput === 'function' && f.hasInput() && !(await f.offerSave())) return false;
  }
  return true;
}

async function doTask(ids, task, args, message) {
  if (!(await saveTypedInput(ids))) return null;
  let last = null;
  for (const id of ids) {
    try {
      last = await api('POST', '/api/objects/' + encodeURIComponent(id) + '/task', { task, args: args || {} });
    } catch (e) {
      toast(e.message, true);
      afterChange();
      return null;
    }
  }
  if (message) toast(message);
  afterChange();
  return last;
}

async function afterChange() {
  if (C.view && C.node === C.view.id) await fetchView(C.view, true);
  else if (C.node && navNode(C.node) && !C.view) {
    const n = navNode(C.node);
    if (n.kind === 'page' || (n.kind === 'folder' && n.page)) showPage(n, true);
  }
  renderTasks();
  for (const w of WINDOWS.slice()) if (typeof w.reload === 'function') w.reload();
}

function newObject(className, o) {
  o = o || {};
  if (!S.write[className]) { toast('Keine Berechtigung zum Erstellen.', true); return Promise.resolve(null); }
  const go = (template) => openForm(null, className, { template: template || o.template || '', props: o.props, rels: o.rels });
  if (o.askTemplate) return chooseTemplate(className).then((t) => (t ? go(t) : null));
  return Promise.resolve(go(''));
}

// ---- node tasks ----

const canAuthor = () => !!S.me.admin || (S.me.profiles || []).includes('author') || (S.me.profiles || []).includes('advop');

function folderOf(n) {
  if (n.kind === 'view' || n.kind === 'page') return navNode(n.parent) || n;
  return n;
}

function tasksForNode(n) {
  if (!n) return [];
  const out = [];
  const folder = folderOf(n);
  const creates = (FOLDER_CREATE[folder.id] || []).map(([c, label, ask]) => ({ c, label, ask }));
  if (n.kind === 'view') {
    const own = !n.system && (n.owner === S.me.id || canAuthor());
    const inMy = wsOf(n.id) === 'ws.my';
    const tasks = [];
    if (n.class && S.write[n.class] && !creates.some((x) => x.c === n.class)) tasks.push({ label: classLabel(n.class) + ' erstellen', icon: 'new', action: () => newObject(n.class) });
    if (own) {
      tasks.push({ label: 'Ansicht bearbeiten…', icon: 'edit', action: () => editView(n) }, {
        label: 'Ansicht löschen', icon: 'delete', action: async () => {
          if (!(await confirmBox('Ansicht „' + n.name + '“ löschen?'))) return;
          try { await api('DELETE', '/api/nav/' + encodeURIComponent(n.id)); } catch (e) { toast(e.message, true); return; }
          await refreshSession();
          selectNode(n.parent);
        },
      });
    }
    tasks.push({ label: 'Aktualisieren', icon: 'refresh', action: () => refresh(false) },
      { label: 'Spalten anpassen…', icon: 'columns', action: () => personalize(n) },
      { label: 'Zu „Mein Arbeitsbereich“ hinzufügen', icon: 'favorite', disabled: inMy, action: () => addToMy(n) },
      { label: 'Ansicht als CSV exportieren', icon: 'export', action: () => exportView(n) });
    out.push({ title: n.name, key: 'view', tasks });
  } else if (n.kind === 'page') {
    out.push({ title: n.name, key: 'page', tasks: [{ label: 'Aktualisieren', icon: 'refresh', action: () => refresh(false) }] });
  }
  const ft = creates.map((x) => ({ label: x.label, icon: 'new', disabled: !S.write[x.c], action: () => newObject(x.c, { askTemplate: !!x.ask }) }));
  if (folder.id === 'ci.computers' || folder.id === 'adm.devices') ft.push({ label: 'Agent installieren…', icon: 'agent', action: () => agentInstallDialog() });
  if (folder.id === 'ws.authoring' || folder.id === 'auth.mpo') {
    ft.push({ label: 'Windows-Dienst überwachen…', icon: 'monitor', disabled: !S.write.Monitor || typeof serviceMonitorWizard !== 'function', action: () => serviceMonitorWizard() });
  }
  if (folder.kind === 'folder' || !folder.kind) {
    const may = wsOf(folder.id) === 'ws.my' || canAuthor();
    if (may) ft.push({ label: 'Ansicht erstellen…', icon: 'view', action: () => editView(null, folder.id) }, { label: 'Ordner erstellen…', icon: 'folder', action: () => createFolder(folder.id) });
    if (!folder.system && folder.parent) {
      ft.push({
        label: 'Ordner löschen', icon: 'delete', action: async () => {
          if (!(await confirmBox('Ordner „' + folder.name + '“ löschen?'))) return;
          try { await api('DELETE', '/api/nav/' + encodeURIComponent(folder.id)); } catch (e) { toast(e.message, true); return; }
          await refreshSession();
          selectNode(folder.parent);
        },
      });
    }
  }
  if (ft.length) out.push({ title: folder.name, key: 'folder', tasks: ft });
  return out;
}

async function refreshSession() {
  try { await loadSession(); } catch (e) { toast(e.message, true); }
}

const VIEW_CLASSES = [['Incident'], ['ServiceRequest'], ['ChangeRequest'], ['Problem'], ['ReleaseRecord'], ['Activity', 'Aktivität (alle)'], ['ManualActivity'], ['ReviewActivity'],
  ['WorkItem', 'Arbeitsaufgabe (alle)'], ['WindowsComputer'], ['User'], ['Organisation'], ['Printer'], ['BusinessService'], ['KnowledgeArticle'], ['Alert']];

function groupChoices(className) {
  const seen = new Set();
  const out = [];
  for (const c of classesFor(className)) {
    for (const f of c.fields || []) {
      if (!['enum', 'user', 'ref'].includes(f.type) || seen.has(f.key)) continue;
      seen.add(f.key);
      out.push(f);
    }
  }
  return out;
}

async function editView(n, parent) {
  const editing = !!n;
  let className = editing ? n.class : 'Incident';
  let crit = editing ? (n.criteria || []).slice() : [];
  let ed = null;
  const drawEditor = (body) => {
    ed = criteriaEditor(body.querySelector('.ve-crit'), className, crit);
    const g = body.querySelector('[name=group]');
    const cur = editing ? n.group || '' : '';
    g.innerHTML = '<option value=""></option>' + groupChoices(className).map((f) => '<option value="' + esc(f.key) + '"' + (f.key === cur ? ' selected' : '') + '>' + esc(f.label) + '</option>').join('');
  };
  const v = await dialog({
    title: editing ? 'Ansicht bearbeiten: ' + n.name : 'Ansicht erstellen', width: 720, height: 560,
    html: '<label>Name <input type="text" name="name" value="' + esc(editing ? n.name : '') + '"></label><label>Klasse <select name="class"' + (editing ? ' disabled' : '') + '>' +
      VIEW_CLASSES.map(([c, l]) => '<option value="' + c + '"' + (c === className ? ' selected' : '') + '>' + esc(l || classLabel(c)) + '</option>').join('') + '</select></label>' +
      '<div class="ve-crit"></div><label>Gruppieren nach <select name="group"></select></label>',
    onOpen: (body) => {
      drawEditor(body);
      body.querySelector('[name=class]').addEventListener('change', (ev) => { className = ev.target.value; crit = []; drawEditor(body); });
    },
    validate: (body) => { if (!body.querySelector('[name=name]').value.trim()) throw new Error('Name fehlt'); return true; },
    collect: (body) => Object.assign(collectForm(body), { criteria: ed && ed.value ? ed.value() : crit }),
  });
  if (!v || typeof v !== 'object') return;
  const where = editing ? n.parent : parent;
  const body = {
    parent: where, name: v.name.trim(), kind: 'view', class: className, criteria: v.criteria || [],
    columns: editing && n.columns && n.columns.length ? n.columns : viewColumns(className), group: v.group || '', icon: (cls(className) || {}).icon || 'view',
  };
  let ans;
  try {
    ans = editing ? await api('PUT', '/api/nav/' + encodeURIComponent(n.id), body) : await api('POST', '/api/nav', body);
  } catch (e) {
    toast(e.message, true);
    return;
  }
  await refreshSession();
  C.expanded.add(where);
  selectNode((ans && ans.id) || (editing ? n.id : where));
}

async function createFolder(parent) {
  const v = await dialog({
    title: 'Ordner erstellen', width: 420, height: 200, html: '<label>Name <input type="text" name="name"></label>',
    validate: (body) => { if (!body.querySelector('[name=name]').value.trim()) throw new Error('Name fehlt'); return true; },
  });
  if (!v || typeof v !== 'object') return;
  let ans;
  try { ans = await api('POST', '/api/nav', { parent, name: v.name.trim(), kind: 'folder' }); } catch (e) { toast(e.message, true); return; }
  await refreshSession();
  C.expanded.add(parent);
  selectNode((ans && ans.id) || parent);
}

async function addToMy(n) {
  const vp = viewPrefs(n);
  try {
    await api('POST', '/api/nav', {
      parent: 'my.fav', name: n.name, kind: 'view', class: n.class, criteria: n.criteria || [], columns: vp.columns || n.columns || viewColumns(n.class),
      group: n.group || '', icon: n.icon || (cls(n.class) || {}).icon || 'view',
    });
  } catch (e) {
    toast(e.message, true);
    return;
  }
  await refreshSession();
  toast('Zu „Mein Arbeitsbereich“ hinzugefügt');
  renderNav();
}

// A spreadsheet takes a cell that starts with a formula sign as a formula; the quote keeps
// it text. Numbers and dates are shown as such and stay as they are.
function csvCell(v, plain) {
  let s = String(v === null || v === undefined ? '' : v);
  if (!plain && /^[=+\-@\t\r]/.test(s)) s = "'" + s;
  if (/[;"\r\n]/.test(s)) s = '"' + s.replace(/"/g, '""') + '"';
  return s;
}

function csvText(className, columns, rows) {
  const plain = (c) => {
    if (c === 'created' || c === 'modified' || c === 'deletedAt') return true;
    const f = field(className, c);
    return !!f && (f.type === 'int' || f.type === 'date');
  };
  const lines = [columns.map((c) => csvCell(colLabel(className, c), false)).join(';')];
  for (const r of rows) lines.push(columns.map((c) => csvCell(cellValue(r, c), plain(c))).join(';'));
  return '\ufeff' + lines.join('\r\n') + '\r\n';
}

function exportView(n) {
  if (!C.grid) return;
  const text = csvText(C.grid.o.className, C.grid.o.columns, C.grid.visible());
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = ((n && n.name) || 'Ansicht') + '.csv';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

'use strict';
// Views, search, folders and pages in the centre pane.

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
    const apply = () => { C.grid.o.filter = filter.value.trim(); C.grid.render(); showCount(); };
    center.querySelector('.v-go').addEventListener('click', apply);
    center.querySelector('.v-clear').addEventListener('click', () => { filter.value = ''; apply(); });
    filter.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') apply(); });
  } else {
    filter.addEventListener('input', () => { C.grid.o.filter = filter.value.trim(); C.grid.render(); showCount(); });
    center.querySelector('.v-crit').addEventListener('click', (ev) => { ev.preventDefault(); editTempCrit(n); });
  }
  center.querySelector('.d-toggle').addEventListener('click', toggleDetails);
  bindDetailSplitter(center.querySelector('.v-split'));
  drawGroupBar();
  fetchView(n, false);
  guideBlock(n);
  if (MAIL_NOTE_CLASSES.includes(n.class)) mailNote(center.querySelector('.v-head'));
}

// The lists of tickets say when mails to customers cannot leave or did not: the technician
// starts the day here, not in the outbox.
const MAIL_NOTE_CLASSES = ['Incident', 'ServiceRequest', 'ChangeRequest', 'Problem', 'ReviewActivity', 'ManualActivity'];
async function mailNote(head) {
  let st;
  try {
    st = await api('GET', '/api/mail/status');
  } catch (e) {
    return;
  }
  if (!st || !head.isConnected || (!st.problem && !st.unsent)) return;
  const box = document.createElement('div');
  box.className = 'warn-box v-mailnote';
  const unsent = st.unsent ? st.unsent + (st.unsent === 1 ? ' E-Mail der letzten 7 Tage wurde' : ' E-Mails der letzten 7 Tage wurden') + ' nicht gesendet.' : '';
  box.innerHTML = esc([st.problem, unsent].filter(Boolean).join(' ')) + ' <a href="#" data-node="adm.notif.outbox">Postausgang</a>' +
    (st.smtp && st.mailbox ? '' : ' · <a href="#" data-node="adm.notif.channels">Kanäle einrichten</a>');
  box.querySelectorAll('a[data-node]').forEach((a) => a.addEventListener('click', (ev) => { ev.preventDefault(); selectNode(a.dataset.node); }));
  head.after(box);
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
  showCount();
  drawCritBar(n);
  showDetails();
}

// The view's counter and the status bar count the rows the grid shows, its filter applied.
function showCount() {
  if (!C.grid) return;
  const k = C.grid.visible().length;
  const count = $('center').querySelector('.v-count');
  if (count) count.textContent = '(' + k + ')';
  $('stInfo').textContent = k + (k === 1 ? ' Element' : ' Elemente');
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
  $('stInfo').textContent = center.querySelector('.f-count').textContent;
  const tiles = center.querySelector('.tiles');
  if (!kids.length) tiles.innerHTML = '<p>Dieser Ordner ist leer. Legen Sie über den Aufgabenbereich eine Ansicht an.</p>';
  for (const k of kids) {
    const t = document.createElement('div');
    t.className = 'tile';
    let sub = '';
    if (k.kind === 'view' && k.class) {
      const c = cls(k.class);
      sub = (c ? c.plural || c.label : k.class) + (k.criteria && k.criteria.length ? ' · ' + countOf(k.criteria.length, 'Kriterien') : '');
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

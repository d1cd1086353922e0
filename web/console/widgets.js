'use strict';
// The console's widgets: menus, windows, dialogs, the tree, the grid list, the object picker,
// the criteria editor and the pane splitter. They keep nothing beyond what is on screen.

// ---- menus ----

const openMenus = [];

function dropMenus(level) {
  while (openMenus.length > level) openMenus.pop().remove();
}

function closeMenus(level) {
  level = level || 0;
  dropMenus(level);
  if (level === 0) document.querySelectorAll('#menubar .open').forEach((e) => e.classList.remove('open'));
}

function showMenu(items, x, y, level) {
  level = level || 0;
  // The menu bar marks its open title before it asks for the menu; keep that mark.
  dropMenus(level);
  const m = document.createElement('div');
  m.className = 'menu';
  m.setAttribute('role', 'menu');
  for (const it of items || []) {
    if (it === '-') {
      const sep = document.createElement('div');
      sep.className = 'menu-sep';
      sep.setAttribute('role', 'separator');
      m.appendChild(sep);
      continue;
    }
    const e = document.createElement('div');
    e.className = 'menu-item' + (it.disabled ? ' disabled' : '');
    e.setAttribute('role', 'menuitem');
    if (it.disabled) e.setAttribute('aria-disabled', 'true');
    const ic = it.checked ? '<span class="menu-check">✓</span>' : it.icon ? icon(it.icon) : '';
    e.innerHTML = '<span class="menu-ico">' + ic + '</span><span class="menu-label"></span><span class="menu-hint"></span><span class="menu-sub">' + (it.submenu ? '▶' : '') + '</span>';
    e.querySelector('.menu-label').textContent = it.label;
    e.querySelector('.menu-hint').textContent = it.hint || '';
    e.addEventListener('mouseenter', () => {
      if (it.disabled) return;
      if (it.submenu) {
        const r = e.getBoundingClientRect();
        const sub = typeof it.submenu === 'function' ? it.submenu() : it.submenu;
        showMenu(sub, r.right, r.top, level + 1);
      } else closeMenus(level + 1);
    });
    e.addEventListener('click', (ev) => {
      ev.stopPropagation();
      if (it.disabled || it.submenu) return;
      closeMenus(0);
      if (it.action) it.action();
    });
    m.appendChild(e);
  }
  m.style.left = '0px';
  m.style.top = '0px';
  document.body.appendChild(m);
  // offsetWidth rounds down; a fractional width would end past the margin.
  const size = m.getBoundingClientRect();
  const w = Math.ceil(size.width), h = Math.ceil(size.height);
  m.style.left = Math.max(0, Math.min(x, window.innerWidth - w - 2)) + 'px';
  m.style.top = Math.max(0, Math.min(y, window.innerHeight - h - 2)) + 'px';
  openMenus.push(m);
  return m;
}

document.addEventListener('mousedown', (ev) => {
  if (!openMenus.length) return;
  if (ev.target.closest && (ev.target.closest('.menu') || ev.target.closest('#menubar'))) return;
  closeMenus(0);
}, true);

document.addEventListener('keydown', (ev) => {
  if (ev.key === 'Escape' && openMenus.length) {
    closeMenus(0);
    ev.stopImmediatePropagation();
    ev.preventDefault();
  }
}, true);

// ---- windows ----

const WINDOWS = [];
let winOpened = 0;
let winZ = 600;

function windowLayer() {
  let l = document.getElementById('windows');
  if (!l) {
    l = document.createElement('div');
    l.id = 'windows';
    document.body.appendChild(l);
  }
  return l;
}

function activateWindow(win) {
  for (const w of WINDOWS) w.el.classList.toggle('inactive', w !== win);
  const z = ++winZ;
  if (win.cover) win.cover.style.zIndex = z;
  else win.el.style.zIndex = z;
}

function createWindow(o) {
  o = o || {};
  const pw = window.innerWidth, ph = window.innerHeight;
  const w = Math.min(o.width || 900, pw - 20), h = Math.min(o.height || 640, ph - 20);
  const el = document.createElement('div');
  el.className = 'win' + (o.modal ? ' modal' : '');
  el.setAttribute('role', 'dialog');
  el.style.width = w + 'px';
  el.style.height = h + 'px';
  let left = (pw - w) / 2, top = (ph - h) / 2;
  if (!o.modal) {
    const step = (winOpened++ % 8) * 24;
    left += step - 80;
    top += step - 60;
  }
  // Cascaded or not, the whole window stays on the screen; what it holds scrolls inside it.
  el.style.left = Math.max(10, Math.min(left, pw - w - 10)) + 'px';
  el.style.top = Math.max(10, Math.min(top, ph - h - 10)) + 'px';
  el.innerHTML = '<div class="win-title"><span class="win-ico">' + (o.icon ? icon(o.icon) : '') + '</span><span class="win-text"></span>' +
    (o.modal ? '' : '<button type="button" class="win-btn win-min" title="Minimieren">&#8211;</button><button type="button" class="win-btn win-max" title="Maximieren">&#9633;</button>') +
    '<button type="button" class="win-btn win-close" title="Schließen">&#10005;</button></div><div class="win-body"></div><div class="win-grip"></div>';
  const titleText = el.querySelector('.win-text');
  const body = el.querySelector('.win-body');
  if (typeof o.body === 'string') body.innerHTML = o.body;
  else if (o.body) body.appendChild(o.body);
  const win = {
    el, body, minimized: false, title: o.title || '',
    setTitle(t) { win.title = t; titleText.textContent = t; el.setAttribute('aria-label', t); },
    close(force) {
      if (!force && o.beforeClose && o.beforeClose() === false) return false;
      const i = WINDOWS.indexOf(win);
      if (i < 0) return true;
      WINDOWS.splice(i, 1);
      (win.cover || el).remove();
      if (o.onClose) o.onClose();
      if (WINDOWS.length) activateWindow(WINDOWS[WINDOWS.length - 1]);
      return true;
    },
    restore() { win.minimized = false; el.style.display = ''; activateWindow(win); el.focus({ preventScroll: true }); },
  };
  win.setTitle(o.title || '');
  if (o.modal) {
    win.cover = document.createElement('div');
    win.cover.className = 'win-cover';
    win.cover.appendChild(el);
    windowLayer().appendChild(win.cover);
  } else windowLayer().appendChild(el);
  WINDOWS.push(win);
  activateWindow(win);

  el.addEventListener('mousedown', () => activateWindow(win));
  el.querySelector('.win-close').addEventListener('click', () => win.close());
  const max = el.querySelector('.win-max');
  const toggleMax = () => { if (!o.modal) el.classList.toggle('max'); };
  if (max) max.addEventListener('click', toggleMax);
  const min = el.querySelector('.win-min');
  if (min) min.addEventListener('click', () => { win.minimized = true; el.style.display = 'none'; });
  const bar = el.querySelector('.win-title');
  bar.addEventListener('dblclick', toggleMax);
  bar.addEventListener('mousedown', (ev) => {
    if (ev.button !== 0 || ev.target.closest('button') || el.classList.contains('max')) return;
    const sx = ev.clientX - el.offsetLeft, sy = ev.clientY - el.offsetTop;
    drag(ev, (mv) => {
      const x = Math.min(Math.max(mv.clientX - sx, 80 - el.offsetWidth), window.innerWidth - 80);
      const y = Math.min(Math.max(mv.clientY - sy, 0), window.innerHeight - 30);
      el.style.left = x + 'px';
      el.style.top = y + 'px';
    });
  });
  el.querySelector('.win-grip').addEventListener('mousedown', (ev) => {
    const sw = el.offsetWidth, sh = el.offsetHeight, sx = ev.clientX, sy = ev.clientY;
    drag(ev, (mv) => {
      el.style.width = Math.max(360, sw + mv.clientX - sx) + 'px';
      el.style.height = Math.max(200, sh + mv.clientY - sy) + 'px';
    });
  });
  el.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && !openMenus.length) {
      ev.stopPropagation();
      win.close();
    }
  });
  // A window opened from the keyboard (Enter in a list) takes the focus, so that Esc reaches
  // it; dialogs move it on to their first field.
  el.tabIndex = -1;
  el.focus({ preventScroll: true });
  return win;
}

// Follows the mouse until the button is released; `done` runs once at the end.
function drag(ev, move, done) {
  ev.preventDefault();
  const up = () => {
    document.removeEventListener('mousemove', move);
    document.removeEventListener('mouseup', up);
    document.body.classList.remove('dragging');
    if (done) done();
  };
  document.body.classList.add('dragging');
  document.addEventListener('mousemove', move);
  document.addEventListener('mouseup', up);
}

// ---- dialogs ----

function collectForm(el) {
  const out = {};
  el.querySelectorAll('[name]').forEach((f) => {
    if (f.type === 'checkbox') out[f.name] = f.checked;
    else if (f.type === 'radio') { if (f.checked) out[f.name] = f.value; else if (!(f.name in out)) out[f.name] = ''; }
    else if ('value' in f) out[f.name] = String(f.value);
  });
  return out;
}

function showErr(body, message) {
  let box = body.querySelector(':scope > .err-box');
  if (!box) {
    box = document.createElement('div');
    box.className = 'err-box';
    box.setAttribute('role', 'alert');
    body.insertBefore(box, body.firstChild);
  }
  box.textContent = String(message);
}

function dialog(o) {
  o = o || {};
  return new Promise((resolve) => {
    let settled = false;
    const settle = (v) => { if (!settled) { settled = true; resolve(v); } };
    const content = document.createElement('div');
    content.className = 'dlg-content';
    if (o.html) content.innerHTML = o.html;
    const row = document.createElement('div');
    row.className = 'dlg-buttons';
    const wrap = document.createElement('div');
    wrap.className = 'dlg';
    wrap.append(content, row);
    const win = createWindow({ title: o.title, icon: o.icon, width: o.width || 460, height: o.height || 260, modal: true, body: wrap, onClose: () => settle(undefined) });
    const buttons = o.buttons || [{ label: 'OK', value: true, default: true }, { label: 'Abbrechen', value: false }];
    let defBtn = null;
    for (const b of buttons) {
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.textContent = b.label;
      if (b.default) { btn.classList.add('default'); defBtn = btn; }
      btn.addEventListener('click', async () => {
        if (b.value !== false && b.value !== undefined && b.value !== null && o.validate) {
          try {
            if ((await o.validate(content, b.value)) === false) return;
          } catch (e) {
            showErr(content, e && e.message ? e.message : e);
            return;
          }
        }
        let result = b.value;
        if (b.value === true) {
          const got = b.collect ? b.collect(content) : collectForm(content);
          result = got === undefined || got === null || (typeof got === 'object' && !Object.keys(got).length) ? true : got;
        }
        settle(result);
        win.close(true);
      });
      row.appendChild(btn);
    }
    content.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter' || !defBtn) return;
      const t = ev.target;
      if (t.tagName === 'TEXTAREA' || t.tagName === 'BUTTON') return;
      ev.preventDefault();
      defBtn.click();
    });
    if (o.onOpen) o.onOpen(content, win);
    setTimeout(() => {
      const first = [...content.querySelectorAll('input, textarea, select')].find((f) => f.type !== 'checkbox' && f.type !== 'radio' && f.type !== 'hidden' && !f.readOnly && !f.disabled);
      (first || defBtn || win.el).focus();
    }, 30);
  });
}

function confirmBox(text, title) {
  return dialog({
    title: title || 'Pelkar', icon: 'question', height: 200,
    html: '<div class="msg-row">' + icon('question', 32) + '<div class="msg-text">' + esc(text) + '</div></div>',
    buttons: [{ label: 'Ja', value: 'yes', default: true }, { label: 'Nein', value: 'no' }],
  }).then((v) => v === 'yes');
}

function messageBox(text, title, ic) {
  ic = ic || 'info';
  return dialog({
    title: title || 'Pelkar', icon: ic, width: 520, height: 220,
    html: '<div class="msg-row">' + icon(ic, 32) + '<div class="msg-text selectable">' + esc(text) + '</div></div>',
    buttons: [{ label: 'OK', value: 'ok', default: true }],
  }).then(() => undefined);
}

// ---- tree ----

function renderTree(container, nodes, o) {
  o = o || {};
  const expanded = o.expanded || new Set();
  const visible = [];
  const ul = document.createElement('ul');
  ul.className = 'tree';
  ul.setAttribute('role', 'tree');
  const draw = (list, parent, depth) => {
    for (const n of list) {
      const li = document.createElement('li');
      li.setAttribute('role', 'treeitem');
      const kids = n.children && n.children.length;
      const open = kids && expanded.has(n.id);
      if (kids) li.setAttribute('aria-expanded', open ? 'true' : 'false');
      const rowEl = document.createElement('div');
      rowEl.className = 'tree-row' + (n.id === o.selected ? ' sel' : '');
      rowEl.style.paddingLeft = 4 + depth * 16 + 'px';
      rowEl.tabIndex = n.id === o.selected ? 0 : -1;
      rowEl.dataset.id = n.id;
      rowEl.innerHTML = '<span class="twisty">' + (kids ? (open ? '◢' : '▷') : '') + '</span>' + icon(n.icon) + '<span class="tree-label"></span>';
      rowEl.querySelector('.tree-label').textContent = n.label;
      if (n.id === o.selected) li.setAttribute('aria-selected', 'true');
      visible.push({ n, rowEl });
      li.appendChild(rowEl);
      parent.appendChild(li);
      if (open) {
        const g = document.createElement('ul');
        g.setAttribute('role', 'group');
        li.appendChild(g);
        draw(n.children, g, depth + 1);
      }
    }
  };
  draw(nodes, ul, 0);
  container.innerHTML = '';
  container.appendChild(ul);
  const redraw = (sel) => { renderTree(container, nodes, Object.assign({}, o, { selected: sel === undefined ? o.selected : sel })); };
  const toggle = (n) => {
    if (!(n.children && n.children.length)) return;
    if (expanded.has(n.id)) expanded.delete(n.id); else expanded.add(n.id);
    redraw();
  };
  for (const { n, rowEl } of visible) {
    rowEl.querySelector('.twisty').addEventListener('click', (ev) => { ev.stopPropagation(); toggle(n); });
    rowEl.addEventListener('click', () => { if (o.onSelect) o.onSelect(n); });
    rowEl.addEventListener('dblclick', () => toggle(n));
    rowEl.addEventListener('contextmenu', (ev) => {
      ev.preventDefault();
      if (o.onSelect) o.onSelect(n);
      if (o.onContext) o.onContext(n, ev.clientX, ev.clientY);
    });
    rowEl.addEventListener('keydown', (ev) => {
      const i = visible.findIndex((v) => v.n === n);
      let target = null;
      if (ev.key === 'ArrowDown') target = visible[i + 1];
      else if (ev.key === 'ArrowUp') target = visible[i - 1];
      else if (ev.key === 'ArrowRight' && n.children && n.children.length && !expanded.has(n.id)) { expanded.add(n.id); redraw(); focusSel(container); }
      else if (ev.key === 'ArrowLeft' && expanded.has(n.id)) { expanded.delete(n.id); redraw(); focusSel(container); }
      else return;
      ev.preventDefault();
      if (target && o.onSelect) { o.onSelect(target.n); focusSel(container); }
    });
  }
}

function focusSel(container) {
  const s = container.querySelector('.tree-row.sel');
  if (s) s.focus();
}

// ---- grid ----

const COL_WIDTHS = {
  displayId: 70, title: 300, displayName: 260, status: 110, priority: 70, health: 110, severity: 90, assignedTo: 140,
  affectedUser: 150, org: 180, modified: 125, created: 125, lastHeartbeat: 125, slo: 95, resolutionState: 150,
  source: 160, repeatCount: 90, description: 260, os: 230, ipAddress: 110, email: 210,
};
const SEVERITY_GROUPS = ['Kritisch', 'Warnung', 'Information'];

// The width a column heading needs in the grid's font.
let gridMeasure = null;
function gridLabelWidth(text) {
  if (!gridMeasure) {
    gridMeasure = document.createElement('canvas').getContext('2d');
    gridMeasure.font = getComputedStyle(document.body).font || '12px sans-serif';
  }
  return Math.ceil(gridMeasure.measureText(String(text || '')).width);
}

class Grid {
  constructor(container, o) {
    this.el = container;
    this.o = Object.assign({ icons: true, columns: ['displayName'], rows: [], widths: {}, empty: 'Für diese Ansicht sind keine Elemente vorhanden.' }, o || {});
    this.rows = [];
    this.sel = new Set();
    this.anchor = null;
    this.collapsed = new Set();
    this.shown = [];
    this.setRows(this.o.rows || []);
  }

  setRows(rows) {
    this.rows = rows || [];
    const ids = new Set(this.rows.map((r) => r.id));
    for (const id of [...this.sel]) if (!ids.has(id)) this.sel.delete(id);
    if (this.anchor && !ids.has(this.anchor)) this.anchor = null;
    this.render();
  }

  selected() { return this.rows.filter((r) => this.sel.has(r.id)); }

  select(ids) {
    this.sel = new Set(ids || []);
    this.anchor = ids && ids.length ? ids[ids.length - 1] : null;
    this.paintSel();
    this.report();
  }

  report() { if (this.o.onSelect) this.o.onSelect(this.selected()); }

  visible() {
    const { filter, sort, desc, columns } = this.o;
    let rows = this.rows;
    if (filter) {
      const f = String(filter).toLowerCase();
      rows = rows.filter((r) => String(r.displayId || '').toLowerCase().includes(f) || columns.some((c) => cellValue(r, c).toLowerCase().includes(f)));
    }
    if (sort) {
      const keyed = rows.map((r) => [sortValue(r, sort), r]);
      keyed.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0) * (desc ? -1 : 1));
      rows = keyed.map((k) => k[1]);
    }
    return rows;
  }

  width(c) { return (this.o.widths && this.o.widths[c]) || COL_WIDTHS[c] || 140; }

  // The widths drawn: the set ones, shrunk where the pane is narrower than their sum, so that
  // the columns on the right stay in view; a column never gets narrower than its heading (a
  // text column keeps room for a readable title), and one the user sized keeps its width.
  // What still does not fit scrolls.
  // The key column keeps its longest number whole ("IR5088", not "IR5…"), and a title keeps
  // room for over thirty characters: the other columns give way first.
  fitted() {
    const cols = this.o.columns;
    const w = cols.map((c) => this.width(c));
    const id = cols.indexOf('displayId');
    if (id >= 0 && !(this.o.widths && this.o.widths.displayId)) {
      w[id] = Math.max(w[id], Math.min(160, this.rows.reduce((m, r) => Math.max(m, gridLabelWidth(cellValue(r, 'displayId'))), 0) + 24));
    }
    const avail = this.el.clientWidth - (this.o.icons ? 24 : 0) - 2;
    const total = w.reduce((a, b) => a + b, 0);
    if (!(avail > 0) || total <= avail) return w;
    // A heading of several words may take two lines ("Betroffener / Benutzer"): a column gives
    // way down to its longest word.
    const head = (c) => Math.max(...String(colLabel(this.o.className, c)).split(/\s+/).map(gridLabelWidth)) + 30;
    const mins = cols.map((c, i) => {
      if (this.o.widths && this.o.widths[c] || c === 'displayId') return w[i];
      const floor = c === 'title' || c === 'displayName' || c === 'description' ? 220 : 50;
      return Math.min(w[i], Math.max(floor, head(c)));
    });
    const room = w.reduce((a, x, i) => a + x - mins[i], 0);
    if (room <= 0) return w;
    const k = Math.min(1, (total - avail) / room);
    return w.map((x, i) => Math.floor(x - (x - mins[i]) * k));
  }

  fit() {
    const table = this.el.querySelector('table.grid');
    if (!table) return;
    const w = this.fitted();
    const cols = table.querySelectorAll('col');
    const off = this.o.icons ? 1 : 0;
    w.forEach((x, i) => { if (cols[i + off]) cols[i + off].style.width = x + 'px'; });
    table.style.width = (w.reduce((a, b) => a + b, 0) + (this.o.icons ? 24 : 0)) + 'px';
  }

  render() {
    const o = this.o;
    const rows = this.visible();
    const cols = o.columns;
    let html = '<table class="grid" role="grid"><colgroup>' + (o.icons ? '<col style="width:24px">' : '');
    for (const c of cols) html += '<col style="width:' + this.width(c) + 'px">';
    html += '</colgroup><thead><tr>' + (o.icons ? '<th class="g-ico"></th>' : '');
    for (const c of cols) {
      const mark = o.sort === c ? (o.desc ? ' ▼' : ' ▲') : '';
      html += '<th data-col="' + esc(c) + '" title="' + esc(colLabel(o.className, c)) + '"><span class="g-label">' + esc(colLabel(o.className, c)) + '</span><span class="g-sort">' + mark + '</span><span class="g-resize"></span></th>';
    }
    html += '</tr></thead><tbody>';
    const span = cols.length + (o.icons ? 1 : 0);
    this.shown = [];
    if (!rows.length) {
      html += '<tr class="g-empty"><td colspan="' + span + '">' + esc(o.empty) + '</td></tr>';
    } else if (o.group) {
      const groups = new Map();
      for (const r of rows) {
        const v = cellValue(r, o.group) || '(leer)';
        if (!groups.has(v)) groups.set(v, []);
        groups.get(v).push(r);
      }
      let keys = [...groups.keys()];
      if (o.group === 'severity') {
        const rank = (k) => { const i = SEVERITY_GROUPS.indexOf(k); return i < 0 ? SEVERITY_GROUPS.length : i; };
        keys = keys.map((k, i) => [k, i]).sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1]).map((x) => x[0]);
      }
      const label = colLabel(o.className, o.group);
      for (const k of keys) {
        const list = groups.get(k);
        html += '<tr class="g-group" data-group="' + esc(k) + '"><td colspan="' + span + '">' + (this.collapsed.has(k) ? '▷ ' : '◢ ') + esc(label) + ': ' + esc(k) + ' (' + list.length + ')</td></tr>';
        if (!this.collapsed.has(k)) for (const r of list) html += this.rowHtml(r);
      }
    } else {
      for (const r of rows) html += this.rowHtml(r);
    }
    html += '</tbody></table>';
    this.el.innerHTML = html;
    this.el.classList.add('grid-wrap');
    this.el.tabIndex = 0;
    this.fit();
    if (!this.resizer && typeof ResizeObserver === 'function') {
      let last = this.el.clientWidth;
      this.resizer = new ResizeObserver(() => { if (this.el.clientWidth !== last) { last = this.el.clientWidth; this.fit(); } });
      this.resizer.observe(this.el);
    }
    this.bind();
  }

  rowHtml(r) {
    this.shown.push(r);
    const o = this.o;
    let h = '<tr class="g-row' + (this.sel.has(r.id) ? ' sel' : '') + '" data-i="' + (this.shown.length - 1) + '" aria-selected="' + this.sel.has(r.id) + '">';
    if (o.icons) h += '<td class="g-ico">' + rowIcon(r) + '</td>';
    for (const c of o.columns) h += this.cellHtml(r, c);
    return h + '</tr>';
  }

  cellHtml(r, c) {
    const v = cellValue(r, c);
    const p = r.p || {};
    let inner = esc(v), style = '';
    if (c === 'health') inner = stateIcon(p.health) + ' ' + inner;
    else if (c === 'slo') style = r.slo === 'breached' ? 'crit' : r.slo === 'warning' ? 'warn' : '';
    else if (c === 'priority' && r.class === 'Incident' && Number(p.priority) > 0 && Number(p.priority) <= 2) style = 'crit bold';
    else if (c === 'offline') { const off = p.offline === true; inner = off ? 'Ja' : 'Nein'; style = off ? 'crit' : ''; }
    else if (c === 'online') inner = '<span class="dot ' + (p.onlineState === 'online' ? 'on' : p.onlineState === 'offline' ? 'off' : '') + '"></span>' + inner;
    else if (r.r && Array.isArray(r.r[c]) && r.r[c].length) {
      inner = r.r[c].map((x) => '<a href="#" class="objlink" data-id="' + esc(x.id) + '">' + esc(x.name) + '</a>').join(', ');
    }
    return '<td' + (style ? ' class="' + style + '"' : '') + ' title="' + esc(c === 'offline' ? inner : v) + '">' + inner + '</td>';
  }

  paintSel() {
    this.el.querySelectorAll('tr.g-row').forEach((tr) => {
      const on = this.sel.has(this.shown[+tr.dataset.i].id);
      tr.classList.toggle('sel', on);
      tr.setAttribute('aria-selected', on);
    });
  }

  rangeTo(id) {
    const ids = this.shown.map((r) => r.id);
    const a = ids.indexOf(this.anchor), b = ids.indexOf(id);
    if (a < 0 || b < 0) return [id];
    return ids.slice(Math.min(a, b), Math.max(a, b) + 1);
  }

  press(r, ev) {
    if (ev.button === 2 && this.sel.has(r.id)) return;
    if (ev.shiftKey && this.anchor) this.sel = new Set(this.rangeTo(r.id));
    else if (ev.ctrlKey || ev.metaKey) {
      if (this.sel.has(r.id)) this.sel.delete(r.id); else this.sel.add(r.id);
      this.anchor = r.id;
    } else {
      this.sel = new Set([r.id]);
      this.anchor = r.id;
    }
    this.paintSel();
    this.report();
  }

  bind() {
    const o = this.o;
    const tbody = this.el.querySelector('tbody');
    tbody.addEventListener('mousedown', (ev) => {
      const tr = ev.target.closest('tr.g-row');
      if (tr) this.press(this.shown[+tr.dataset.i], ev);
    });
    tbody.addEventListener('click', (ev) => {
      const a = ev.target.closest('a.objlink');
      if (a) { ev.preventDefault(); if (typeof openObject === 'function') openObject(a.dataset.id); return; }
      const g = ev.target.closest('tr.g-group');
      if (g) {
        const k = g.dataset.group;
        if (this.collapsed.has(k)) this.collapsed.delete(k); else this.collapsed.add(k);
        this.render();
      }
    });
    tbody.addEventListener('dblclick', (ev) => {
      const tr = ev.target.closest('tr.g-row');
      if (tr && o.onOpen) o.onOpen(this.shown[+tr.dataset.i]);
    });
    tbody.addEventListener('contextmenu', (ev) => {
      if (!ev.target.closest('tr.g-row')) return;
      ev.preventDefault();
      if (o.onContext) o.onContext(this.selected(), ev.clientX, ev.clientY);
    });
    this.el.querySelectorAll('thead th[data-col]').forEach((th) => {
      const c = th.dataset.col;
      th.addEventListener('click', (ev) => {
        if (ev.target.classList.contains('g-resize')) return;
        this.sortBy(c, o.sort === c ? !o.desc : false);
      });
      th.addEventListener('contextmenu', (ev) => {
        ev.preventDefault();
        showMenu([
          { label: 'Aufsteigend sortieren', action: () => this.sortBy(c, false) },
          { label: 'Absteigend sortieren', action: () => this.sortBy(c, true) },
          '-',
          { label: 'Nach dieser Spalte gruppieren', checked: o.group === c, action: () => this.groupBy(o.group === c ? '' : c) },
          { label: 'Gruppierung aufheben', disabled: !o.group, action: () => this.groupBy('') },
          '-',
          { label: 'Spalten…', action: () => { if (o.onPersonalize) o.onPersonalize(); } },
        ], ev.clientX, ev.clientY);
      });
      th.querySelector('.g-resize').addEventListener('mousedown', (ev) => {
        ev.stopPropagation();
        const col = this.el.querySelectorAll('col')[[...th.parentNode.children].indexOf(th)];
        const start = parseInt(col.style.width, 10) || this.width(c), sx = ev.clientX;
        const table = this.el.querySelector('table.grid');
        const rest = (parseInt(table.style.width, 10) || 0) - start;
        let now = start;
        drag(ev, (mv) => { now = Math.max(40, start + mv.clientX - sx); col.style.width = now + 'px'; table.style.width = (rest + now) + 'px'; }, () => {
          o.widths = Object.assign({}, o.widths, { [c]: now });
          if (o.onColumns) o.onColumns(o.columns, o.widths);
        });
      });
    });
    this.el.onkeydown = (ev) => this.key(ev);
  }

  sortBy(c, desc) {
    this.o.sort = c;
    this.o.desc = desc;
    this.render();
    if (this.o.onSort) this.o.onSort(c, desc);
  }

  groupBy(c) {
    this.o.group = c;
    this.render();
    if (this.o.onGroup) this.o.onGroup(c);
  }

  key(ev) {
    const ids = this.shown.map((r) => r.id);
    const at = ids.indexOf(this.anchor);
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      ev.preventDefault();
      const next = Math.min(Math.max(at + (ev.key === 'ArrowDown' ? 1 : -1), 0), ids.length - 1);
      if (next < 0) return;
      if (ev.shiftKey && this.anchor) this.sel = new Set(this.rangeTo(ids[next]));
      else this.sel = new Set([ids[next]]);
      this.anchor = ids[next];
      this.paintSel();
      const tr = this.el.querySelector('tr.g-row[data-i="' + next + '"]');
      if (tr) tr.scrollIntoView({ block: 'nearest' });
      this.report();
    } else if (ev.key === 'Enter' && at >= 0) {
      ev.preventDefault();
      if (this.o.onOpen) this.o.onOpen(this.shown[at]);
    } else if ((ev.ctrlKey || ev.metaKey) && (ev.key === 'a' || ev.key === 'A')) {
      ev.preventDefault();
      this.sel = new Set(ids);
      this.paintSel();
      this.report();
    } else if (ev.key === 'ContextMenu' || (ev.shiftKey && ev.key === 'F10')) {
      ev.preventDefault();
      const tr = this.el.querySelector('tr.g-row[data-i="' + Math.max(at, 0) + '"]');
      if (tr && this.o.onContext) {
        const r = tr.getBoundingClientRect();
        this.o.onContext(this.selected(), r.left + 40, r.bottom);
      }
    }
  }
}

// ---- object picker ----

const PSEUDO_CLASS_LABELS = { CI: 'Konfigurationselement', WorkItem: 'Arbeitsaufgabe' };

function pickObjects(className, o) {
  o = o || {};
  const c = cls(className);
  const label = PSEUDO_CLASS_LABELS[className] || (c && c.label) || 'Objekt';
  const several = classesFor(className);
  const multi = several.length > 1 && !c;
  const cols = className === 'User' ? ['displayName', 'userName', 'email', 'org'] : className === 'WindowsComputer' ? ['displayName', 'org', 'ipAddress', 'os'] : ['displayName', 'class', 'org'];
  let grid = null;
  const html = '<div class="pick">' + (multi ? '<select class="pick-class"><option value="">Alle</option>' + several.map((k) => '<option value="' + esc(k.name) + '">' + esc(k.plural || k.label) + '</option>').join('') + '</select>' : '') +
    '<input type="search" class="pick-q" placeholder="Nach Objekten suchen…"><button type="button" class="pick-go">Suchen</button></div>' +
    '<div class="pick-grid"></div><div class="muted">' + (o.multi ? 'Mehrfachauswahl mit Strg oder Umschalt.' : 'Doppelklick wählt aus.') + '</div>';
  return dialog({
    title: o.title || label + ' auswählen', icon: 'search', width: 720, height: 520, html,
    buttons: [{ label: 'OK', value: 'ok', default: true }, { label: 'Abbrechen', value: false }],
    onOpen: (body) => {
      const q = body.querySelector('.pick-q');
      const sel = body.querySelector('.pick-class');
      let seq = 0;
      const search = async () => {
        const mine = ++seq;
        let qs = 'class=' + encodeURIComponent((sel && sel.value) || className) + '&q=' + encodeURIComponent(q.value.trim()) + '&limit=500';
        if (o.criteria && o.criteria.length) qs += '&criteria=' + encodeURIComponent(JSON.stringify(o.criteria));
        try {
          const rows = await api('GET', '/api/query?' + qs);
          if (mine === seq) grid.setRows(rows || []);
        } catch (e) {
          if (mine === seq) showErr(body, e.message);
        }
      };
      grid = new Grid(body.querySelector('.pick-grid'), { columns: cols, className, empty: 'Keine Objekte gefunden.', onOpen: () => { body.closest('.dlg').querySelector('.dlg-buttons button.default').click(); } });
      body.querySelector('.pick-go').addEventListener('click', search);
      q.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); ev.stopPropagation(); search(); } });
      if (sel) sel.addEventListener('change', search);
      search();
    },
  }).then((v) => {
    if (v !== 'ok' || !grid) return undefined;
    const rows = grid.selected();
    if (!rows.length) return undefined;
    return o.multi ? rows : rows[0];
  });
}

// ---- criteria editor ----

const CRIT_OPS = [['eq', 'ist gleich'], ['ne', 'ist ungleich'], ['contains', 'enthält'], ['notcontains', 'enthält nicht'], ['in', 'ist einer von (Komma)'],
  ['lt', 'ist kleiner als'], ['le', 'ist kleiner/gleich'], ['gt', 'ist größer als'], ['ge', 'ist größer/gleich'], ['empty', 'ist leer'], ['notempty', 'ist nicht leer']];
const SLO_CHOICES = [['breached', 'Verletzt'], ['warning', 'Warnung'], ['active', 'Aktiv'], ['met', 'Erfüllt']];

function criteriaEditor(container, className, criteria) {
  const fields = [{ key: 'displayId', label: 'ID' }, { key: 'createdDate', label: 'Erstellt am', type: 'date' }];
  const seen = new Set(['displayId', 'createdDate']);
  const classes = classesFor(className);
  for (const c of classes) for (const f of c.fields || []) {
    if (f.type === 'json' || f.type === 'text' || seen.has(f.key)) continue;
    seen.add(f.key);
    fields.push(f);
  }
  if (className === 'WorkItem' || classes.some((c) => c.kind === 'workitem')) fields.push({ key: '@slo', label: 'Service Level-Status' });
  const list = (criteria || []).map((c) => ({ field: c.field, op: c.op || 'eq', value: c.value === undefined || c.value === null ? '' : String(c.value) }));
  const fieldOf = (k) => fields.find((f) => f.key === k) || { key: k, label: k };
  const opts = (pairs, cur) => pairs.map(([v, l]) => '<option value="' + esc(v) + '"' + (v === cur ? ' selected' : '') + '>' + esc(l) + '</option>').join('');

  const valueInput = (c) => {
    const f = fieldOf(c.field);
    if (c.op === 'empty' || c.op === 'notempty') return null;
    let choices = null;
    if (f.key === '@slo') choices = SLO_CHOICES;
    else if (f.type === 'enum') choices = flatList(f.list).map((it) => [String(it.id), '\u00a0'.repeat(it.depth * 3) + it.label]);
    else if (f.type === 'bool') choices = [['true', 'Ja'], ['false', 'Nein']];
    else if (f.type === 'user' || f.type === 'ref' || f.type === 'refs') {
      choices = [['@me', '[Ich]']];
      if (c.value && c.value !== '@me') choices.push([c.value, c.name || c.value]);
      choices.push(['@pick', 'Objekt auswählen…']);
    }
    if (choices) {
      const s = document.createElement('select');
      if (!c.value && choices.length) c.value = choices[0][0];
      s.innerHTML = opts(choices, c.value);
      s.addEventListener('change', async () => {
        if (s.value !== '@pick') { c.value = s.value; return; }
        const picked = await pickObjects(f.ref || 'User', {});
        if (picked) { c.value = picked.id; c.name = picked.displayName; }
        draw();
      });
      return s;
    }
    const i = document.createElement('input');
    i.type = 'text';
    if (f.type === 'date' && !c.value) c.value = '@today';
    if (f.type === 'date') i.placeholder = '@today, @today-7 oder JJJJ-MM-TT';
    i.value = c.value;
    i.addEventListener('input', () => { c.value = i.value; });
    return i;
  };

  const draw = () => {
    container.innerHTML = '';
    container.classList.add('crit-editor');
    if (!list.length) {
      const n = document.createElement('div');
      n.className = 'muted';
      n.textContent = 'Keine Kriterien – alle Objekte der Klasse.';
      container.appendChild(n);
    }
    list.forEach((c, i) => {
      const row = document.createElement('div');
      row.className = 'crit-row';
      const fs = document.createElement('select');
      fs.innerHTML = opts(fields.map((f) => [f.key, f.label || f.key]), c.field);
      fs.addEventListener('change', () => { c.field = fs.value; c.value = ''; draw(); });
      const os = document.createElement('select');
      os.innerHTML = opts(CRIT_OPS, c.op);
      os.addEventListener('change', () => { c.op = os.value; draw(); });
      const rm = document.createElement('button');
      rm.type = 'button';
      rm.className = 'crit-rm';
      rm.title = 'Entfernen';
      rm.textContent = '✕';
      rm.addEventListener('click', () => { list.splice(i, 1); draw(); });
      row.append(fs, os);
      const v = valueInput(c);
      if (v) row.appendChild(v);
      row.appendChild(rm);
      container.appendChild(row);
    });
    const add = document.createElement('button');
    add.type = 'button';
    add.textContent = 'Kriterium hinzufügen';
    add.addEventListener('click', () => {
      list.push({ field: (fields[1] || fields[0]).key, op: 'eq', value: '' });
      draw();
    });
    container.appendChild(add);
  };
  draw();
  return () => list.map((c) => ({ field: c.field, op: c.op, value: c.op === 'empty' || c.op === 'notempty' ? '' : c.value || '' }));
}

// ---- splitter ----

const PREF_PREFIX = 'sw';

function hSplitter(el, variable, min) {
  min = min || 120;
  const right = variable === '--taskw';
  el.addEventListener('mousedown', (ev) => {
    const root = document.documentElement;
    const start = parseInt(getComputedStyle(root).getPropertyValue(variable), 10) || 0;
    const sx = ev.clientX;
    let now = start;
    drag(ev, (mv) => {
      const delta = (mv.clientX - sx) * (right ? -1 : 1);
      now = Math.round(Math.min(Math.max(start + delta, min), window.innerWidth / 2));
      root.style.setProperty(variable, now + 'px');
    }, () => {
      try { localStorage.setItem(PREF_PREFIX + variable, JSON.stringify(now + 'px')); } catch (e) { /* storage may be off */ }
    });
  });
}

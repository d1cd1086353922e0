'use strict';
// The grid list: columns fitted to the pane, sorting, grouping, column sizes, the selection by
// mouse and keys, links to related objects and the context menus of rows and headings.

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

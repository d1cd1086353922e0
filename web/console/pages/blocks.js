'use strict';
// The centre pane's pages: the table of pages by key and the building blocks they share. A
// page fetches afresh on every visit and keeps nothing once it is left.

const PAGES = {};

// ---- building blocks ----

const deNum = (v, max) => Number(v).toLocaleString('de-DE', { minimumFractionDigits: 0, maximumFractionDigits: max === undefined ? 2 : max });
const deMoney = (v) => Number(v).toLocaleString('de-DE', { minimumFractionDigits: 2, maximumFractionDigits: 2 }) + ' €';

// The shell writes the node's name as heading; a page with a heading of its own replaces it,
// one without keeps the node's.
function pageTitle(body, title) {
  const h = body.parentElement && body.parentElement.querySelector(':scope > h2');
  if (!h) return;
  if (title === null) h.hidden = true;
  else if (title !== undefined) h.textContent = title;
}

// A page whose route belongs to a subsystem this build does not carry yet: only the heading
// and the one box, so that no figure suggests data that is not there.
function notYetPage(body, title) {
  pageTitle(body, title);
  body.innerHTML = infoBox(NOT_YET);
}

// GET for a page of a later subsystem; null when the route is missing and the page says so.
async function pageData(body, title, path) {
  try {
    return await api('GET', path);
  } catch (e) {
    if (missingRoute(e)) { notYetPage(body, title); return null; }
    throw e;
  }
}

function goNode(id) {
  const n = navNode(id);
  if (!n) return;
  if (n.parent) C.expanded.add(n.parent);
  selectNode(id);
}

function ovHeader(ic, title, sub) {
  return '<div class="ov-head">' + icon(ic, 48) + '<div><h2>' + esc(title) + '</h2><div class="muted">' + esc(sub || '') + '</div></div></div>';
}

// tiles: {icon, title, text, links: [{label, node} | {label, action}]}
function gettingStarted(title, subtitle, tiles) {
  const html = '<div class="gs-box"><div class="gs-head">' + icon('info', 24) + '<div><b>' + esc(title) + '</b><div class="muted small">' + esc(subtitle || '') +
    '</div></div><button type="button" class="gs-toggle" title="Ein-/ausblenden">▲</button></div><div class="gs-tiles">' +
    tiles.map((t, i) => '<div class="gs-tile">' + icon(t.icon || 'info', 32) + '<div><b>' + esc(t.title) + '</b><p class="muted">' + esc(t.text || '') + '</p>' +
      (t.links || []).map((l, j) => '<a href="#" data-gs="' + i + ':' + j + '">' + esc(l.label) + '</a>').join('<br>') + '</div></div>').join('') + '</div></div>';
  const bind = (root) => {
    const boxEl = root.querySelector('.gs-box');
    const tog = boxEl.querySelector('.gs-toggle');
    tog.addEventListener('click', () => {
      const tilesEl = boxEl.querySelector('.gs-tiles');
      tilesEl.hidden = !tilesEl.hidden;
      tog.textContent = tilesEl.hidden ? '▼' : '▲';
    });
    boxEl.querySelectorAll('[data-gs]').forEach((a) => a.addEventListener('click', (ev) => {
      ev.preventDefault();
      const [i, j] = a.dataset.gs.split(':').map(Number);
      const l = tiles[i].links[j];
      if (l.node) goNode(l.node);
      else if (l.action) l.action();
    }));
  };
  return { html, bind };
}

// items: {value, label, style ('ok' | 'warn' | 'bad'), node}
// A tile counting one thing names it in the singular ("1 Kunde").
const kpiLabel = (k) => (Number(k.value) === 1 && String(k.value).trim() === '1' && SINGULAR[k.label] ? SINGULAR[k.label] : k.label);
function kpis(items) {
  return '<div class="kpis">' + items.map((k, i) => '<div class="kpi' + (k.node ? ' kpi-link' : '') + '" data-kpi="' + i + '"><div class="kpi-v' + (k.style ? ' kpi-' + k.style : '') + '">' +
    esc(k.value) + '</div><div class="kpi-l">' + esc(kpiLabel(k)) + '</div></div>').join('') + '</div>';
}

function bindKpis(root, items) {
  root.querySelectorAll('[data-kpi]').forEach((el) => {
    const k = items[Number(el.dataset.kpi)];
    if (k && k.node) el.addEventListener('click', () => goNode(k.node));
  });
}

// The customer selection applies where the console filters by customer; customers themselves
// are never filtered by it.
function q(className, criteria) {
  let qs = 'class=' + encodeURIComponent(className);
  if (criteria && criteria.length) qs += '&criteria=' + encodeURIComponent(JSON.stringify(criteria));
  if (className !== 'Organisation') qs += tenantQS();
  return api('GET', '/api/query?' + qs).then((rows) => rows || []);
}

// parts: {html, bind}
function overviewPage(body, header, parts) {
  pageTitle(body, null);
  body.innerHTML = header + parts.map((p) => p.html).join('');
  for (const p of parts) if (p.bind) p.bind(body);
}

const kpiPart = (title, items) => ({ html: (title ? '<div class="ov-box"><h3>' + esc(title) + '</h3>' : '<div class="ov-box">') + kpis(items) + '</div>', bind: (root) => bindKpis(root, items) });
const createLink = (label, className, props) => ({ label, action: () => newObject(className, props ? { props } : undefined) });
const crit = (field, op, value) => ({ field, op, value });

// A small table with escaped cells; `cells` may hold markup only through the `html` marker.
function table(cols, rows, empty, opts) {
  opts = opts || {};
  let h = '<table class="ptable' + (opts.cls ? ' ' + opts.cls : '') + '"><thead><tr>' + cols.map((c) => '<th>' + esc(c) + '</th>').join('') + '</tr></thead><tbody>';
  if (!rows.length) h += '<tr class="p-empty"><td colspan="' + cols.length + '">' + esc(empty || 'Keine Daten.') + '</td></tr>';
  rows.forEach((r, i) => {
    const attrs = opts.rowAttr ? opts.rowAttr(i) : '';
    h += '<tr' + attrs + '>' + r.map((c) => (c && typeof c === 'object' && 'html' in c ? '<td' + (c.cls ? ' class="' + c.cls + '"' : '') + '>' + c.html + '</td>' : '<td>' + esc(c) + '</td>')).join('') + '</tr>';
  });
  return h + '</tbody></table>';
}
const cell = (text, c) => ({ html: esc(text), cls: c });

function openOnDblClick(root, ids) {
  root.querySelectorAll('tr[data-row]').forEach((tr) => tr.addEventListener('dblclick', () => openObject(ids[Number(tr.dataset.row)])));
}


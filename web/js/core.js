'use strict';
// The base of every console script: shared state, the one server call, formats, class and
// list access, symbols, the customer filter and the bridge to the desktop window.

const S = { meta: null, session: null, classes: {}, lists: {}, nav: [], me: {}, write: {}, settings: {}, tenant: '' };

// A failed call: the server's message, its status, and whether the answer carried a JSON
// "error" at all. Without one the route is missing (the file server's 404/405), which pages
// tell apart from a refusal.
class ApiError extends Error {
  constructor(message, status, serverError) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.serverError = !!serverError;
  }
}

async function api(method, path, body, opts) {
  opts = opts || {};
  const init = { method, credentials: 'same-origin', headers: { 'X-Requested-With': 'Pelkar' } };
  if (body instanceof FormData) init.body = body;
  else if (body !== undefined && body !== null) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  let data = null;
  try {
    const text = await res.text();
    data = text ? JSON.parse(text) : null;
  } catch (e) {
    data = null;
  }
  const obj = data && typeof data === 'object' ? data : {};
  if (res.status === 401 && obj.reauth === true && !opts.noReauth && typeof reauthDialog === 'function') {
    const ok = await reauthDialog();
    if (!ok) throw new ApiError('Abgebrochen', 401, false);
    return api(method, path, body, Object.assign({}, opts, { noReauth: true }));
  }
  if (res.status === 403 && obj.mfaSetup === true && typeof mfaEnroll === 'function') {
    await mfaEnroll(true);
    location.reload();
    throw new ApiError('Zwei-Faktor-Anmeldung eingerichtet', 403, true);
  }
  // Without the re-authentication dialog a "reauth" answer is a refusal like any other: a
  // reload would only throw away the user's work and come back to the same answer.
  const reauthRefused = obj.reauth === true && typeof reauthDialog !== 'function';
  if (res.status === 401 && !opts.noAuthRedirect && !reauthRefused && S.me && S.me.id) {
    S.me = {};
    location.reload();
    throw new ApiError('Sitzung abgelaufen', 401, typeof obj.error === 'string');
  }
  if (res.status < 200 || res.status > 299) {
    const has = typeof obj.error === 'string' && obj.error !== '';
    throw new ApiError(has ? obj.error : 'Fehler ' + res.status, res.status, has);
  }
  // Work that outlives the request comes back as a job: follow it until its own answer.
  if (res.status === 202 && typeof obj.job === 'string' && obj.job !== '') {
    if (opts.jobPoll) return { [JOB_RUNNING]: true, progress: obj.progress };
    return followJob(obj, opts);
  }
  return data;
}

const JOB_RUNNING = Symbol('jobRunning');
const JOB_POLL_MS = 2000;

// Polls the job every 2 s, with its progress in the status bar, and settles as the route
// itself would have: with the final body, or with the final error.
async function followJob(first, opts) {
  const info = document.getElementById('stInfo');
  const before = info ? info.textContent : '';
  const show = (p) => { if (info && typeof p === 'string' && p !== '') info.textContent = p; };
  show(first.progress);
  try {
    for (;;) {
      await new Promise((r) => setTimeout(r, JOB_POLL_MS));
      const ans = await api('GET', '/api/jobs/' + encodeURIComponent(first.job), undefined, Object.assign({}, opts, { jobPoll: true }));
      if (!ans || ans[JOB_RUNNING] !== true) return ans;
      show(ans.progress);
    }
  } finally {
    if (info) info.textContent = before;
  }
}

function toast(message, isError) {
  let box = document.getElementById('toasts');
  if (!box) {
    box = document.createElement('div');
    box.id = 'toasts';
    document.body.appendChild(box);
  }
  const t = document.createElement('div');
  t.className = 'toast' + (isError ? ' toast-err' : '');
  t.setAttribute('role', isError ? 'alert' : 'status');
  t.textContent = String(message);
  box.appendChild(t);
  setTimeout(() => t.remove(), isError ? 7000 : 3500);
}

function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

// ---- formats ----

const pad2 = (n) => String(n).padStart(2, '0');

function fmtDate(t, short) {
  if (short === undefined) short = true;
  if (!t || String(t).startsWith('0001')) return '';
  const d = new Date(t);
  if (isNaN(d)) return '';
  const s = pad2(d.getDate()) + '.' + pad2(d.getMonth() + 1) + '.' + d.getFullYear() + ' ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  return short ? s : s + ':' + pad2(d.getSeconds());
}

function toLocalInput(t) {
  if (!t || String(t).startsWith('0001')) return '';
  const d = new Date(t);
  if (isNaN(d)) return '';
  return String(d.getFullYear()).padStart(4, '0') + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + 'T' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}

function fromLocalInput(v) {
  if (!v) return '';
  const d = new Date(v);
  return isNaN(d) ? '' : d.toISOString();
}

function ago(t) {
  if (!t || String(t).startsWith('0001')) return '';
  const d = new Date(t);
  if (isNaN(d)) return '';
  const secs = (Date.now() - d.getTime()) / 1000;
  const a = Math.abs(secs);
  let n, unit;
  if (a < 60) { n = a; unit = 'Sek.'; }
  else if (a < 3600) { n = a / 60; unit = 'Min.'; }
  else if (a < 86400) { n = a / 3600; unit = 'Std.'; }
  else { n = a / 86400; unit = 'Tg.'; }
  return (secs >= 0 ? 'vor ' : 'in ') + Math.round(n) + ' ' + unit;
}

function dur(secs) {
  secs = Math.floor(Number(secs) || 0);
  if (secs <= 0) return '';
  const days = Math.floor(secs / 86400);
  const hours = Math.floor((secs % 86400) / 3600);
  const mins = Math.floor((secs % 3600) / 60);
  if (days >= 1) return days + ' Tage ' + hours + ' Std.';
  return hours + ' Std. ' + mins + ' Min.';
}

function bytes(n) {
  n = Number(n) || 0;
  if (n === 0) return '';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (Math.abs(n) >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  // German notation: a decimal comma, no thousands separator below the next unit.
  return (i >= 3 ? String(Math.round(n * 10) / 10).replace('.', ',') : String(Math.round(n))) + ' ' + units[i];
}

function hm(minutes) {
  const m = Math.round(Number(minutes) || 0);
  const sign = m < 0 ? '-' : '';
  const a = Math.abs(m);
  return sign + Math.floor(a / 60) + ':' + pad2(a % 60) + ' Std.';
}

// ---- classes and lists ----

const PSEUDO_COLS = {
  displayId: 'ID', displayName: 'Name', created: 'Erstellt am', modified: 'Zuletzt geändert', class: 'Klasse',
  slo: 'Service Level', deletedBy: 'Gelöscht von', deletedAt: 'Gelöscht am', online: 'Status',
};
const ONLINE_LABELS = { online: 'Online', offline: 'Offline', unknown: 'Unbekannt' };
const SLO_LABELS = { breached: 'Verletzt', warning: 'Warnung', active: 'Aktiv', met: 'Erfüllt' };
const HEALTH_LABELS = { healthy: 'Fehlerfrei', warning: 'Warnung', critical: 'Kritisch', maintenance: 'Wartungsmodus', unknown: 'Nicht überwacht', disabled: 'Deaktiviert' };

function cls(name) { return S.classes[name] || null; }

function classesFor(name) {
  const all = Object.values(S.classes);
  if (!name) return all;
  if (name === 'WorkItem') return all.filter((c) => c.kind === 'workitem');
  if (name === 'Activity') return ['ManualActivity', 'ReviewActivity'].map(cls).filter(Boolean);
  if (name === 'CI') return all.filter((c) => c.kind === 'ci');
  const c = cls(name);
  return c ? [c] : [];
}

function field(className, key) {
  for (const c of classesFor(className)) {
    const f = (c.fields || []).find((x) => x.key === key);
    if (f) return f;
  }
  return null;
}

function colLabel(className, key) {
  if (PSEUDO_COLS[key]) return PSEUDO_COLS[key];
  const f = field(className, key);
  return f && f.label ? f.label : key;
}

function listItems(listId) {
  const l = S.lists[listId];
  return l && Array.isArray(l.items) ? l.items : [];
}

function flatList(listId) {
  const out = [];
  const walk = (items, depth) => {
    for (const it of items || []) {
      out.push({ id: it.id, label: it.label, depth, system: !!it.system });
      walk(it.children, depth + 1);
    }
  };
  walk(listItems(listId), 0);
  return out;
}

function listLabel(listId, value) {
  if (value === null || value === undefined || value === '') return '';
  const v = String(value);
  const hit = flatList(listId).find((it) => String(it.id) === v);
  return hit ? hit.label : v;
}

function classLabel(name) {
  const c = cls(name);
  return c && c.label ? c.label : name || '';
}

function cellValue(row, key) {
  const p = row.p || {};
  switch (key) {
    case 'displayId': return row.displayId || '';
    case 'displayName': return row.displayName || '';
    case 'created': return fmtDate(row.created);
    case 'modified': return fmtDate(row.modified);
    case 'class': return classLabel(row.class);
    case 'online': return ONLINE_LABELS[p.onlineState] || 'Unbekannt';
    case 'deletedBy': return row.deletedBy || '';
    case 'deletedAt': return fmtDate(row.deletedAt);
    case 'slo': return SLO_LABELS[row.slo] || '';
    case 'id': if (row.displayId) return row.displayId; break;
    default: break;
  }
  if (row.r && Array.isArray(row.r[key])) return row.r[key].map((x) => x.name).join(', ');
  const v = p[key];
  const f = field(row.class, key);
  if (!f) {
    if (v === null || v === undefined) return '';
    return typeof v === 'object' ? JSON.stringify(v) : String(v);
  }
  switch (f.type) {
    case 'enum': return listLabel(f.list, v);
    case 'bool': return v === true ? 'Ja' : v === false ? 'Nein' : '';
    case 'date': return fmtDate(v);
    case 'int': return v === null || v === undefined || v === '' ? '' : String(Math.trunc(Number(v)));
    case 'user': case 'ref': case 'refs': case 'json': return '';
    default: break;
  }
  if (v === null || v === undefined) return '';
  if (key === 'health') return HEALTH_LABELS[v] || String(v);
  if (key === 'targetClass') return classLabel(v);
  return typeof v === 'object' ? JSON.stringify(v) : String(v);
}

const HEALTH_RANK = { critical: 4, warning: 3, maintenance: 2, healthy: 1 };
const SEVERITY_RANK = { critical: 3, warning: 2, info: 1 };

function sortValue(row, key) {
  const p = row.p || {};
  if (key === 'displayId') {
    const digits = String(row.displayId || '').replace(/\D/g, '');
    return digits ? Number(digits) : 0;
  }
  if (key === 'created' || key === 'modified') return new Date(row[key] || 0).getTime() || 0;
  if (key === 'health') return HEALTH_RANK[p.health] || 0;
  if (key === 'severity') return SEVERITY_RANK[p.severity] || 0;
  const f = field(row.class, key);
  if (f && f.type === 'date') return new Date(p[key] || 0).getTime() || 0;
  if (f && f.type === 'int') return Number(p[key]) || 0;
  if (f && f.type === 'enum' && (f.list === 'Impact' || f.list === 'Urgency')) return Number(p[key]) || 0;
  return cellValue(row, key).toLowerCase();
}

// ---- symbols ----

// Each symbol is drawn for a 16 x 16 box; strokes and fills use a few fixed tones so that they
// read on the light panes and on the selection colour alike.
const B = '#2b6cc4', D = '#1f4e8c', G = '#2e8b37', R = '#c4281c', Y = '#d79b00', K = '#5d6673';
const box = (c, extra) => '<rect x="2.5" y="2.5" width="11" height="11" rx="1.5" fill="#fff" stroke="' + c + '"/>' + (extra || '');
const circ = (c, extra) => '<circle cx="8" cy="8" r="6" fill="' + c + '"/>' + (extra || '');
const doc = (c, extra) => '<path d="M3.5 1.5h6l3 3v10h-9z" fill="#fff" stroke="' + c + '"/>' + (extra || '');
const person = (c) => '<circle cx="8" cy="5" r="3" fill="' + c + '"/><path d="M2.5 14.5c0-3.5 2.5-5 5.5-5s5.5 1.5 5.5 5z" fill="' + c + '"/>';
const screen = (c) => '<rect x="1.5" y="2.5" width="13" height="9" rx="1" fill="#fff" stroke="' + c + '"/><path d="M5 14.5h6M8 11.5v3" stroke="' + c + '"/>';
const shield = (c, inner) => '<path d="M8 1.5l5.5 2v4c0 3.5-2.5 6-5.5 7-3-1-5.5-3.5-5.5-7v-4z" fill="' + c + '" stroke="' + D + '"/>' + (inner || '');
const check = '<path d="M4.5 8.5l2.3 2.3 4.7-5" fill="none" stroke="#fff" stroke-width="1.8"/>';
const cross = '<path d="M5.5 5.5l5 5M10.5 5.5l-5 5" stroke="#fff" stroke-width="1.8"/>';
const bang = '<path d="M8 4.5v4.5" stroke="#fff" stroke-width="1.8"/><circle cx="8" cy="11.5" r="1" fill="#fff"/>';
const lines = (c) => '<path d="M5.5 6h5M5.5 8.5h5M5.5 11h3.5" stroke="' + c + '"/>';
const arrow = (c, d) => '<path d="' + d + '" fill="none" stroke="' + c + '" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round"/>';
const glyph = (c, t) => '<text x="8" y="12" font-size="10" font-weight="bold" text-anchor="middle" fill="' + c + '" font-family="sans-serif">' + t + '</text>';

const ICONS = {
  incident: circ(R, bang),
  request: doc(B, '<path d="M6 9h4M8 7v4" stroke="' + B + '" stroke-width="1.4"/>'),
  change: arrow(B, 'M3 6h9l-2.5-2.5M13 10H4l2.5 2.5'),
  problem: '<path d="M8 1.5l6.5 12.5h-13z" fill="' + Y + '"/>' + '<path d="M8 6v4" stroke="#fff" stroke-width="1.6"/><circle cx="8" cy="12" r=".9" fill="#fff"/>',
  release: '<path d="M8 1.5c3 2 4 5 3 9H5c-1-4 0-7 3-9z" fill="' + B + '"/><path d="M5 10.5l-2 3h3M11 10.5l2 3h-3" fill="' + R + '"/><circle cx="8" cy="6" r="1.3" fill="#fff"/>',
  activity: box(G, '<path d="M5 8.5l2 2 4-4.5" fill="none" stroke="' + G + '" stroke-width="1.5"/>'),
  manual: person(B) + '<path d="M10.5 12.5l2-2 1.5 1.5-2 2z" fill="' + Y + '"/>',
  review: circ(G, check),
  knowledge: '<path d="M2 3.5c2-1 4-1 6 .5 2-1.5 4-1.5 6-.5v10c-2-1-4-1-6 .5-2-1.5-4-1.5-6-.5z" fill="#fff" stroke="' + D + '"/><path d="M8 4v10" stroke="' + D + '"/>',
  computer: screen(D) + '<rect x="3" y="4" width="10" height="6" fill="' + B + '" opacity=".35"/>',
  user: person(B),
  org: '<rect x="2.5" y="4.5" width="6" height="10" fill="#fff" stroke="' + D + '"/><rect x="8.5" y="1.5" width="5" height="13" fill="' + B + '" stroke="' + D + '"/><path d="M4 7h3M4 9.5h3M4 12h3" stroke="' + D + '"/>',
  printer: '<rect x="4.5" y="1.5" width="7" height="4" fill="#fff" stroke="' + K + '"/><rect x="1.5" y="5.5" width="13" height="6" rx="1" fill="' + K + '"/><rect x="4.5" y="9.5" width="7" height="5" fill="#fff" stroke="' + K + '"/>',
  network: '<circle cx="8" cy="3.5" r="2" fill="' + B + '"/><circle cx="3.5" cy="12.5" r="2" fill="' + B + '"/><circle cx="12.5" cy="12.5" r="2" fill="' + B + '"/><path d="M8 5.5v3M8 8.5L3.5 10.5M8 8.5l4.5 2" stroke="' + D + '"/>',
  sharepoint: circ('#038387', glyph('#fff', 'S')),
  usb: '<rect x="5.5" y="1.5" width="5" height="4" fill="#fff" stroke="' + K + '"/><rect x="4" y="5.5" width="8" height="9" rx="1.5" fill="' + K + '"/>',
  software: box(B, '<rect x="2.5" y="2.5" width="11" height="3" fill="' + B + '"/>'),
  service: '<circle cx="8" cy="8" r="4.5" fill="none" stroke="' + K + '" stroke-width="2.5" stroke-dasharray="2.2 1.3"/><circle cx="8" cy="8" r="1.6" fill="' + K + '"/>',
  folder: '<path d="M1.5 3.5h5l1.5 1.5h6.5v8.5h-13z" fill="#f2c94c" stroke="#b8860b"/>',
  view: box(B, '<path d="M2.5 6h11M6 6v7.5" stroke="' + B + '"/>'),
  template: doc(K, '<path d="M5.5 7h5M5.5 9.5h5" stroke="' + K + '" stroke-dasharray="1.5 1"/>'),
  queue: '<rect x="1.5" y="3" width="13" height="3" fill="' + B + '"/><rect x="1.5" y="7" width="13" height="3" fill="' + B + '" opacity=".7"/><rect x="1.5" y="11" width="13" height="3" fill="' + B + '" opacity=".4"/>',
  group: '<circle cx="5.5" cy="5" r="2.3" fill="' + B + '"/><circle cx="10.5" cy="5" r="2.3" fill="' + D + '"/><path d="M1 13.5c0-3 2-4.5 4.5-4.5S10 10.5 10 13.5zM6 13.5c0-3 2-4.5 4.5-4.5s4.5 1.5 4.5 4.5z" fill="' + D + '"/>',
  offering: '<path d="M2 6.5h12v8H2z" fill="' + B + '"/><path d="M1.5 4h13v2.5h-13z" fill="' + D + '"/><path d="M8 4v10.5" stroke="#fff"/>',
  reqoffering: doc(G, '<path d="M5.5 9l2 2 3-4" fill="none" stroke="' + G + '" stroke-width="1.4"/>'),
  announcement: '<path d="M2 6h3l6-3.5v11L5 10H2z" fill="' + Y + '"/><path d="M5 10l1 4h2l-1-4" fill="' + K + '"/>',
  slo: '<circle cx="8" cy="8.5" r="6" fill="#fff" stroke="' + D + '"/><path d="M8 8.5V4.5M8 8.5l3 2" stroke="' + D + '" stroke-width="1.4"/>',
  calendar: '<rect x="1.5" y="2.5" width="13" height="12" fill="#fff" stroke="' + D + '"/><rect x="1.5" y="2.5" width="13" height="3" fill="' + R + '"/><path d="M4 8h2M7 8h2M10 8h2M4 11h2M7 11h2" stroke="' + D + '"/>',
  subscription: '<path d="M8 2a4 4 0 0 1 4 4v3l1.5 2.5h-11L4 9V6a4 4 0 0 1 4-4z" fill="' + Y + '"/><circle cx="8" cy="13.5" r="1.5" fill="' + K + '"/>',
  mail: '<rect x="1.5" y="3.5" width="13" height="9" fill="#fff" stroke="' + D + '"/><path d="M1.5 3.5L8 9l6.5-5.5" fill="none" stroke="' + D + '"/>',
  workflow: '<rect x="1" y="2" width="5" height="4" fill="' + B + '"/><rect x="10" y="10" width="5" height="4" fill="' + G + '"/>' + arrow(D, 'M3.5 6v6h5M7 10.5l1.7 1.5L7 13.5'),
  role: person(K) + '<circle cx="12" cy="11.5" r="2.5" fill="' + Y + '"/>',
  security: shield(B, check),
  connector: '<path d="M2 8h3M11 8h3" stroke="' + K + '" stroke-width="2"/><rect x="5" y="4.5" width="3" height="7" fill="' + B + '"/><rect x="8" y="4.5" width="3" height="7" fill="' + D + '"/>',
  monitor: screen(D) + arrow(G, 'M3.5 8.5h2l1.5-3 2 5 1.5-2h2'),
  rule: doc(D, '<path d="M5 7h6M5 9.5h6M5 12h4" stroke="' + D + '"/>'),
  override: doc(Y, '<path d="M5 12l1-3 4.5-4.5 2 2L8 11z" fill="' + Y + '"/>'),
  alert: '<path d="M8 1.5l6.5 12.5h-13z" fill="' + R + '"/><path d="M8 6v4" stroke="#fff" stroke-width="1.6"/><circle cx="8" cy="12" r=".9" fill="#fff"/>',
  critical: circ(R, cross),
  warning: '<path d="M8 1.5l6.5 12.5h-13z" fill="' + Y + '"/><path d="M8 6v4" stroke="#fff" stroke-width="1.6"/><circle cx="8" cy="12" r=".9" fill="#fff"/>',
  healthy: circ(G, check),
  info: circ(B, '<path d="M8 7v5" stroke="#fff" stroke-width="1.8"/><circle cx="8" cy="4.8" r="1.1" fill="#fff"/>'),
  unknown: circ('#9aa3ad', glyph('#fff', '?')),
  maintenance: '<path d="M11 1.5a3.5 3.5 0 0 0-3.3 4.6L1.8 12a1.5 1.5 0 0 0 2.2 2.2l5.9-5.9A3.5 3.5 0 0 0 14.5 5l-2 2-2-.5-.5-2 2-2z" fill="' + K + '"/>',
  disabled: '<circle cx="8" cy="8" r="5.5" fill="none" stroke="' + K + '" stroke-width="2"/><path d="M4 12l8-8" stroke="' + K + '" stroke-width="2"/>',
  edit: '<path d="M2 14l1-4 8-8 3 3-8 8z" fill="' + Y + '" stroke="' + K + '"/><path d="M2 14l1-4 3 3z" fill="' + K + '"/>',
  delete: '<path d="M3.5 4.5h9l-1 10h-7z" fill="' + K + '"/><path d="M2 3.5h12M6 3.5v-2h4v2" stroke="' + K + '" stroke-width="1.4" fill="none"/>',
  refresh: arrow(G, 'M13 8a5 5 0 1 1-1.5-3.5M12 1.5v3.5H8.5'),
  add: circ(G, '<path d="M8 4.5v7M4.5 8h7" stroke="#fff" stroke-width="1.8"/>'),
  create: doc(B, '<path d="M8 7v5M5.5 9.5h5" stroke="' + G + '" stroke-width="1.6"/>'),
  assign: person(B) + arrow(G, 'M10 12h5M13 10l2 2-2 2'),
  status: '<rect x="2" y="9" width="3" height="5" fill="' + G + '"/><rect x="6.5" y="6" width="3" height="8" fill="' + Y + '"/><rect x="11" y="3" width="3" height="11" fill="' + R + '"/>',
  escalate: arrow(R, 'M8 14V3M3.5 7.5L8 3l4.5 4.5'),
  link: '<path d="M6.5 9.5l3-3" stroke="' + B + '" stroke-width="1.6"/><rect x="1.5" y="7.5" width="6" height="4" rx="2" transform="rotate(-45 4.5 9.5)" fill="none" stroke="' + B + '" stroke-width="1.5"/><rect x="8.5" y="4.5" width="6" height="4" rx="2" transform="rotate(-45 11.5 6.5)" fill="none" stroke="' + B + '" stroke-width="1.5"/>',
  ping: '<circle cx="8" cy="8" r="2" fill="' + B + '"/><path d="M4.5 4.5a5 5 0 0 0 0 7M11.5 4.5a5 5 0 0 1 0 7M2.5 2.5a8 8 0 0 0 0 11M13.5 2.5a8 8 0 0 1 0 11" fill="none" stroke="' + B + '"/>',
  rdp: screen(D) + arrow(B, 'M5 9l3-3 3 3'),
  question: circ(B, glyph('#fff', '?')),
  search: '<circle cx="6.5" cy="6.5" r="4.2" fill="#fff" stroke="' + K + '" stroke-width="1.6"/><path d="M9.7 9.7l4.5 4.5" stroke="' + K + '" stroke-width="2.2"/>',
  tasks: '<path d="M2 4l1.5 1.5L6 3M2 8.5L3.5 10 6 7.5M2 13l1.5 1.5L6 12" fill="none" stroke="' + G + '" stroke-width="1.3"/><path d="M8 4.5h6M8 9h6M8 13.5h6" stroke="' + K + '" stroke-width="1.3"/>',
  health: '<path d="M8 14S1.5 10 1.5 5.5A3.3 3.3 0 0 1 8 4a3.3 3.3 0 0 1 6.5 1.5C14.5 10 8 14 8 14z" fill="' + R + '"/><path d="M3 8h2.5l1-2 2 4 1-2H13" fill="none" stroke="#fff" stroke-width="1.2"/>',
  perf: arrow(B, 'M1.5 13.5l4-5 3 2.5 6-7') + '<path d="M1.5 14.5h13" stroke="' + K + '"/>',
  disk: '<rect x="1.5" y="4.5" width="13" height="7" rx="1.5" fill="' + K + '"/><circle cx="11.5" cy="8" r="1" fill="' + G + '"/><path d="M3.5 8h5" stroke="#fff"/>',
  archive: '<rect x="1.5" y="2.5" width="13" height="3.5" fill="' + Y + '" stroke="#b8860b"/><rect x="2.5" y="6" width="11" height="8" fill="#f2c94c" stroke="#b8860b"/><path d="M6 8.5h4" stroke="#b8860b" stroke-width="1.4"/>',
  report: doc(D, '<rect x="5" y="9" width="1.6" height="3" fill="' + B + '"/><rect x="7.3" y="7" width="1.6" height="5" fill="' + G + '"/><rect x="9.6" y="8" width="1.6" height="4" fill="' + R + '"/>'),
  list: '<path d="M5 4h9M5 8h9M5 12h9" stroke="' + K + '" stroke-width="1.4"/><circle cx="2.5" cy="4" r="1.1" fill="' + B + '"/><circle cx="2.5" cy="8" r="1.1" fill="' + B + '"/><circle cx="2.5" cy="12" r="1.1" fill="' + B + '"/>',
  settings: '<circle cx="8" cy="8" r="4.5" fill="none" stroke="' + K + '" stroke-width="3" stroke-dasharray="2.4 1.13"/><circle cx="8" cy="8" r="3.2" fill="' + K + '"/><circle cx="8" cy="8" r="1.4" fill="#fff"/>',
  channel: '<path d="M2 3.5h12v7H7l-3 3v-3H2z" fill="' + B + '"/>' + '<path d="M4.5 6h7M4.5 8h4.5" stroke="#fff"/>',
  outbox: '<path d="M1.5 9.5h4l1 2h3l1-2h4v5h-13z" fill="' + K + '"/>' + arrow(G, 'M8 8V1.5M5.5 4L8 1.5 10.5 4'),
  deleted: '<path d="M3.5 4.5h9l-1 10h-7z" fill="#9aa3ad"/><path d="M2 3.5h12M6 3.5v-2h4v2" stroke="#9aa3ad" stroke-width="1.4" fill="none"/>' + arrow('#fff', 'M6 8.5l4 4M10 8.5l-4 4'),
  mp: '<path d="M8 1.5l6 3v7l-6 3-6-3v-7z" fill="' + Y + '" stroke="#b8860b"/><path d="M2 4.5l6 3 6-3M8 7.5v7" fill="none" stroke="#b8860b"/>',
  attach: '<path d="M10.5 4.5L5 10a1.8 1.8 0 0 0 2.5 2.5l6-6a3 3 0 0 0-4.3-4.3L3 8.5a4.2 4.2 0 0 0 6 6l4.5-4.5" fill="none" stroke="' + K + '" stroke-width="1.3"/>',
  timer: '<circle cx="8" cy="9" r="5.5" fill="#fff" stroke="' + K + '" stroke-width="1.4"/><path d="M8 9V5.5M6 1.5h4" stroke="' + K + '" stroke-width="1.4"/>',
  back: circ(B, arrow('#fff', 'M11.5 8h-7M7.5 5l-3 3 3 3')),
  fwd: circ(B, arrow('#fff', 'M4.5 8h7M8.5 5l3 3-3 3')),
  portal: '<circle cx="8" cy="8" r="6.5" fill="#fff" stroke="' + B + '"/><path d="M1.5 8h13M8 1.5c-3 3.5-3 9.5 0 13M8 1.5c3 3.5 3 9.5 0 13" fill="none" stroke="' + B + '"/>',
  key: '<circle cx="5" cy="8" r="3.5" fill="' + Y + '"/><circle cx="4.3" cy="8" r="1.1" fill="#fff"/><path d="M8 8h6.5M12 8v2.5M14 8v2" stroke="' + Y + '" stroke-width="1.8"/>',
  approve: circ(G, check),
  reject: circ(R, cross),
  open: '<path d="M1.5 3.5h5l1.5 1.5h6.5v2" fill="#f2c94c" stroke="#b8860b"/><path d="M1.5 13.5l2.5-6h11.5l-2.5 6z" fill="#f2c94c" stroke="#b8860b"/>',
  export: '<path d="M2.5 8.5v6h11v-6" fill="none" stroke="' + K + '" stroke-width="1.4"/>' + arrow(B, 'M8 10.5V1.5M5 4.5l3-3 3 3'),
  m365: '<rect x="1.5" y="1.5" width="6" height="6" fill="#f25022"/><rect x="8.5" y="1.5" width="6" height="6" fill="#7fba00"/><rect x="1.5" y="8.5" width="6" height="6" fill="#00a4ef"/><rect x="8.5" y="8.5" width="6" height="6" fill="#ffb900"/>',
  mobile: '<rect x="4" y="1" width="8" height="14" rx="1.5" fill="' + K + '"/><rect x="5" y="2.5" width="6" height="9.5" fill="#fff"/><circle cx="8" cy="13.5" r=".8" fill="#fff"/>',
  mailbox: '<path d="M1.5 8.5l2-6h9l2 6v6h-13z" fill="#fff" stroke="' + D + '"/><path d="M1.5 8.5h4l1 2h3l1-2h4" fill="none" stroke="' + D + '"/>',
  license: doc(Y, '<circle cx="8" cy="9" r="2.3" fill="' + Y + '"/><path d="M6.8 11l-.8 3 2-1 2 1-.8-3" fill="' + Y + '"/>'),
  app: '<rect x="1.5" y="1.5" width="5.5" height="5.5" rx="1" fill="' + B + '"/><rect x="9" y="1.5" width="5.5" height="5.5" rx="1" fill="' + G + '"/><rect x="1.5" y="9" width="5.5" height="5.5" rx="1" fill="' + Y + '"/><rect x="9" y="9" width="5.5" height="5.5" rx="1" fill="' + R + '"/>',
  policy: doc(D, '<path d="M8 6.5l3 1v2c0 1.8-1.3 3-3 3.5-1.7-.5-3-1.7-3-3.5v-2z" fill="' + B + '"/>'),
  shield: shield(B),
  update: circ(G, arrow('#fff', 'M8 11.5v-7M5 7.5l3-3 3 3')),
  remote: screen(D) + '<path d="M10 4l3 3-3 3" fill="none" stroke="' + G + '" stroke-width="1.5"/>',
  lock: '<rect x="3" y="7" width="10" height="7.5" rx="1" fill="' + Y + '"/><path d="M5 7V5a3 3 0 0 1 6 0v2" fill="none" stroke="' + K + '" stroke-width="1.6"/>',
  unlock: '<rect x="3" y="7" width="10" height="7.5" rx="1" fill="' + G + '"/><path d="M5 7V5a3 3 0 0 1 6 0" fill="none" stroke="' + K + '" stroke-width="1.6"/>',
  sync: arrow(B, 'M2.5 7a5.5 5.5 0 0 1 10-2.5M13 2v3h-3M13.5 9a5.5 5.5 0 0 1-10 2.5M3 14v-3h3'),
  power: '<path d="M5 4a5.5 5.5 0 1 0 6 0" fill="none" stroke="' + R + '" stroke-width="1.8"/><path d="M8 1.5v6" stroke="' + R + '" stroke-width="1.8"/>',
  wipe: '<path d="M9 1.5l5.5 5.5-6 6H5l-3-3z" fill="' + R + '" opacity=".85"/><path d="M2 14.5h12" stroke="' + K + '" stroke-width="1.4"/>',
  mfa: '<rect x="4" y="1" width="8" height="14" rx="1.5" fill="' + D + '"/><rect x="5" y="2.5" width="6" height="9.5" fill="#fff"/><path d="M6 7.5l1.5 1.5 2.5-3" fill="none" stroke="' + G + '" stroke-width="1.4"/>',
  laps: '<circle cx="5" cy="8" r="3.5" fill="' + D + '"/><circle cx="4.3" cy="8" r="1.1" fill="#fff"/><path d="M8 8h6.5M12 8v2.5M14 8v2" stroke="' + D + '" stroke-width="1.8"/>' + arrow(G, 'M9.5 3.5a3 3 0 0 1 4 0'),
};

// The workspaces have drawings of their own: the large buttons show them at 22 px. The tree's
// node keys ("ws-…") share the workspace key of the same area.
const WS_ICONS = {
  'wsx-tasks': '<rect x="2" y="1.5" width="12" height="13.5" rx="1.5" fill="#fff" stroke="' + D + '"/><rect x="5.5" y=".5" width="5" height="2.5" rx="1" fill="' + K + '"/><path d="M4 6.5l1.3 1.3L7.5 5.5M4 11l1.3 1.3L7.5 10" fill="none" stroke="' + G + '" stroke-width="1.3"/><path d="M9 7h3.5M9 11.5h3.5" stroke="' + K + '" stroke-width="1.3"/>',
  'wsx-infra': '<rect x="2" y="1.5" width="12" height="4" rx="1" fill="' + D + '"/><rect x="2" y="6.5" width="12" height="4" rx="1" fill="' + B + '"/><rect x="2" y="11.5" width="12" height="3.5" rx="1" fill="' + D + '"/><circle cx="11.5" cy="3.5" r=".9" fill="#7fba00"/><circle cx="11.5" cy="8.5" r=".9" fill="#7fba00"/><circle cx="11.5" cy="13.2" r=".9" fill="' + Y + '"/>',
  'wsx-security': shield(B, '<path d="M8 4.5a2 2 0 0 1 2 2V8H6V6.5a2 2 0 0 1 2-2z" fill="none" stroke="#fff" stroke-width="1.2"/><rect x="5.5" y="8" width="5" height="4" rx=".6" fill="#fff"/>'),
  'wsx-network': '<circle cx="8" cy="8" r="6.5" fill="#fff" stroke="' + D + '"/><circle cx="8" cy="8" r="1.8" fill="' + B + '"/><circle cx="3.8" cy="5" r="1.3" fill="' + G + '"/><circle cx="12.2" cy="5" r="1.3" fill="' + G + '"/><circle cx="8" cy="13" r="1.3" fill="' + G + '"/><path d="M8 8L3.8 5M8 8l4.2-3M8 8v5" stroke="' + D + '"/>',
  'wsx-knowledge': '<path d="M2 3.5c2-1 4-1 6 .5 2-1.5 4-1.5 6-.5v10c-2-1-4-1-6 .5-2-1.5-4-1.5-6-.5z" fill="' + B + '" stroke="' + D + '"/><path d="M8 4v10" stroke="#fff"/><path d="M3.5 6h3M3.5 8.5h3M9.5 6h3M9.5 8.5h3" stroke="#fff"/>',
  'wsx-reports': '<path d="M1.5 14.5h13" stroke="' + K + '" stroke-width="1.4"/><rect x="2.5" y="8" width="2.8" height="6" fill="' + B + '"/><rect x="6.6" y="4" width="2.8" height="10" fill="' + G + '"/><rect x="10.7" y="6" width="2.8" height="8" fill="' + Y + '"/>',
  'wsx-admin': '<circle cx="6.5" cy="6.5" r="4" fill="none" stroke="' + K + '" stroke-width="2.6" stroke-dasharray="2.1 1.05"/><circle cx="6.5" cy="6.5" r="2.6" fill="' + K + '"/><circle cx="6.5" cy="6.5" r="1.1" fill="#fff"/><path d="M9.5 9.5l4.5 4.5" stroke="' + D + '" stroke-width="2.4" stroke-linecap="round"/>',
  'wsx-my': person(B) + '<path d="M12 9.5l.9 1.8 2 .3-1.45 1.4.35 2-1.8-.95-1.8.95.35-2-1.45-1.4 2-.3z" fill="' + Y + '"/>',
};
WS_ICONS['ws-workitems'] = WS_ICONS['wsx-tasks'];
WS_ICONS['ws-ci'] = WS_ICONS['wsx-infra'];
WS_ICONS['ws-compliance'] = WS_ICONS['wsx-security'];
WS_ICONS['ws-reporting'] = WS_ICONS['wsx-reports'];
WS_ICONS['ws-admin'] = WS_ICONS['wsx-admin'];
WS_ICONS['ws-library'] = WS_ICONS['wsx-knowledge'];
WS_ICONS['ws-authoring'] = '<path d="M2 14l1-4 7.5-7.5 3 3L6 13z" fill="' + B + '" stroke="' + D + '"/><path d="M2 14l1-4 3 3z" fill="' + D + '"/><path d="M9 14.5h5.5" stroke="' + K + '" stroke-width="1.4"/>';
Object.assign(ICONS, WS_ICONS);

function icon(name, size, title) {
  size = size || 16;
  const body = ICONS[name] || ICONS.view;
  const a11y = title ? ' role="img" aria-label="' + esc(title) + '"><title>' + esc(title) + '</title>' : ' aria-hidden="true">';
  return '<svg class="ico" width="' + size + '" height="' + size + '" viewBox="0 0 16 16"' + a11y + body + '</svg>';
}

function classIcon(className, size) {
  const c = cls(className);
  return icon(c && c.icon ? c.icon : 'view', size);
}

function stateIcon(state, size) {
  return icon(HEALTH_LABELS[state] ? state : 'unknown', size, healthLabel(state));
}

function healthLabel(state) { return HEALTH_LABELS[state] || HEALTH_LABELS.unknown; }

function rowIcon(row, size) {
  const p = row.p || {};
  if (row.class === 'Alert') return icon(p.severity === 'critical' ? 'critical' : p.severity === 'warning' ? 'warning' : 'info', size);
  if (row.class === 'WindowsComputer') return icon(HEALTH_LABELS[p.health] ? p.health : 'unknown', size);
  return classIcon(row.class, size);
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

// ---- downloads and the desktop bridge ----

function download(url) {
  const a = document.createElement('a');
  a.href = url;
  a.download = '';
  a.rel = 'noopener';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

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

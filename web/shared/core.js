'use strict';
// The client core every page of this server builds on: shared state, the one server call
// (with its job following), the toast, escaping, formats, and class and list access.
//
// The console loads it first; a portal page may load it too and reuse api(), ApiError, esc(),
// toast(), the error and note boxes, safeLink(), the formats and the class and list helpers.
// api() asks for a second confirmation or a second factor only where the page defines
// reauthDialog() and mfaEnroll() (the console's security dialogs); without them such an answer
// is an ordinary refusal. Everything shaped by
// the console's frame (its state C, windows, menus, the customer filter) lives below console/.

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

// A route this version does not have yet answers from the file server, without a JSON error;
// pages show the not-yet text instead of a refusal.
const NOT_YET = 'Diese Funktion ist in dieser Version noch nicht verfügbar.';
const missingRoute = (e) => e && (e.status === 404 || e.status === 405) && !e.serverError;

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

// The boxes a page shows in place of its content: a failure (nothing for no message) and a note.
function errBox(message) { return message ? '<div class="err-box" role="alert">' + esc(message) + '</div>' : ''; }
const infoBox = (text) => '<div class="info-box" role="status">' + esc(text) + '</div>';

// An address from stored data becomes a link only as an absolute http or https address: any
// other scheme (javascript:, data:) or a relative path gives nothing.
function safeLink(u) {
  const typed = String(u || '').trim();
  if (!/^https?:\/\//i.test(typed)) return '';
  try {
    const url = new URL(typed);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : '';
  } catch (e) {
    return '';
  }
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

// German words for the values of Microsoft 365 and of our own enumerations that pages show
// as they come (states, levels, actions): the interface is German throughout. A value without
// an entry is shown as it is.
const DE_WORDS = {
  // risk levels and priorities
  high: 'Hoch', medium: 'Mittel', low: 'Niedrig', none: 'Keine', informational: 'Information',
  // conditional-access policy states
  enabled: 'aktiv', enabledForReportingButNotEnforced: 'Nur Bericht', disabled: 'aus', reportOnly: 'Nur Bericht',
  // risk details of risky users
  unfamiliarFeatures: 'Ungewohnte Anmeldeeigenschaften', adminConfirmedSigninCompromised: 'Kompromittierung vom Administrator bestätigt',
  adminConfirmedUserCompromised: 'Kompromittierung vom Administrator bestätigt', anonymizedIPAddress: 'Anonymisierte IP-Adresse',
  leakedCredentials: 'Kompromittierte Anmeldedaten', unlikelyTravel: 'Unmöglicher Ortswechsel', maliciousIPAddress: 'Schädliche IP-Adresse',
  passwordSpray: 'Kennwort-Spray-Angriff', adminDismissedAllRiskForUser: 'Risiko vom Administrator verworfen', userPerformedSecuredPasswordReset: 'Kennwort sicher zurückgesetzt',
  // message trace and quarantine
  Delivered: 'Zugestellt', FilteredAsSpam: 'Als Spam gefiltert', Quarantined: 'In Quarantäne', Failed: 'Fehlgeschlagen', Pending: 'Ausstehend',
  Expanded: 'Erweitert', GettingStatus: 'Status wird ermittelt', Resolved: 'Aufgelöst',
  Phish: 'Phishing', HighConfPhish: 'Phishing (hohe Sicherheit)', Malware: 'Schadsoftware', Spam: 'Spam', Bulk: 'Massen-E-Mail', TransportRule: 'Transportregel',
  Quarantine: 'Quarantäne', MoveToJmf: 'In Junk-E-Mail verschieben', Delete: 'Löschen', Redirect: 'Umleiten', AddXHeader: 'X-Header hinzufügen', ModifySubject: 'Betreff ändern', NoAction: 'Keine Aktion',
};
function deWord(v) {
  if (v === null || v === undefined) return '';
  const s = String(v);
  return Object.prototype.hasOwnProperty.call(DE_WORDS, s) ? DE_WORDS[s] : s;
}
// String fields that hold an enumeration: the German label of each stored value.
const FIELD_WORDS = {
  health: HEALTH_LABELS,
  defenderState: { clean: 'Keine Bedrohung', fullScanPending: 'Vollständige Überprüfung ausstehend', rebootPending: 'Neustart ausstehend',
    manualStepsPending: 'Manuelle Schritte ausstehend', offlineScanPending: 'Offlineüberprüfung ausstehend', critical: 'Kritisch' },
};
// A number as German text: decimal comma, thousands with a point, at most `max` decimals.
function deDecimal(v, max) {
  const n = Number(v);
  if (!isFinite(n)) return '';
  return n.toLocaleString('de-DE', { minimumFractionDigits: 0, maximumFractionDigits: max === undefined ? 1 : max });
}
// "1 Anleitung", "2 Anleitungen": the count with the plural given, or its singular for one.
const SINGULAR = {
  Anleitungen: 'Anleitung', Artikel: 'Artikel', Benutzer: 'Benutzer', Computer: 'Computer', Dateien: 'Datei', Dienstanforderungen: 'Dienstanforderung',
  Einträge: 'Eintrag', Elemente: 'Element', Geräte: 'Gerät', Kunden: 'Kunde', Lizenzen: 'Lizenz', Pläne: 'Plan', Stunden: 'Stunde', Tickets: 'Ticket',
  Vorfälle: 'Vorfall', Warnungen: 'Warnung', Berichte: 'Bericht', Nachrichten: 'Nachricht', Anfragen: 'Anfrage', Prüfpunkte: 'Prüfpunkt',
  Kriterien: 'Kriterium', Konten: 'Konto', Aktivitäten: 'Aktivität', Dienstangebote: 'Dienstangebot',
};
function countOf(n, plural) {
  const k = Number(n) || 0;
  return deDecimal(k, 2) + ' ' + (k === 1 && SINGULAR[plural] ? SINGULAR[plural] : plural);
}
function fieldWord(key, v) {
  if (v === null || v === undefined) return '';
  const words = FIELD_WORDS[key];
  return words && Object.prototype.hasOwnProperty.call(words, String(v)) ? words[String(v)] : String(v);
}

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
  // A value from outside the list (a synchronised one) still reads in German.
  return hit ? hit.label : deWord(v);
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
  if (FIELD_WORDS[key]) return fieldWord(key, v);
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

// ---- downloads ----

function download(url) {
  const a = document.createElement('a');
  a.href = url;
  a.download = '';
  a.rel = 'noopener';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

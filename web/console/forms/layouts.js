'use strict';
// The form layouts of work items, configuration items and the administration's objects.

// ---- layouts ----

function generalIncident(form) {
  const rel = form.val('parent') || (form.rel('parent')[0]) ? F(form, 'parent') : form.rel('problem').length ? F(form, 'problem') : '';
  return row('1fr 1fr', [F(form, 'affectedUser'), F(form, 'contactMethod')]) + F(form, 'title') + F(form, 'description', { rows: 4 }) +
    row('1fr 1fr', [F(form, 'classification'), F(form, 'source')]) + row('1fr 1fr 90px', [F(form, 'impact'), F(form, 'urgency'), F(form, 'priority')]) +
    row('1fr 1fr', [F(form, 'supportGroup'), F(form, 'assignedTo')]) + row('1fr 1fr', [F(form, 'primaryOwner'), F(form, 'escalated')]) + rel +
    row('1fr 1fr', [F(form, 'affectedServices'), F(form, 'affectedItems')]) + actionLog(form);
}

function billingSection(form) {
  const p = Object.assign({}, form.o.p, form.edits.p);
  const score = Number(p.csatScore) || 0;
  const rating = score ? '★'.repeat(score) + '☆'.repeat(Math.max(0, 5 - score)) + ' ' + score + ' von 5' : p.csatSent ? 'Umfrage gesendet, noch keine Antwort' : '–';
  return sec('Abrechnung & Kundenzufriedenheit', F(form, 'notBillable') + '<div>Bewertung des Kunden: ' + esc(rating) + '</div>' + (p.csatComment ? F(form, 'csatComment', { ro: true, rows: 2 }) : ''));
}

function resolutionIncident(form) {
  const entries = (form.o.log || []).filter((e) => e.minutes > 0);
  const total = form.o.p.timeWorked || entries.reduce((s, e) => s + e.minutes, 0);
  return row('1fr 1fr', [F(form, 'resolutionCategory'), F(form, 'resolvedBy', { ro: true })]) + F(form, 'resolutionDescription', { rows: 4 }) +
    row('1fr 1fr', [F(form, 'resolvedDate'), F(form, 'closedDate')]) +
    sec('Arbeitszeit', '<table class="tbl"><thead><tr><th>Datum</th><th>Analyst</th><th>Minuten</th><th>Kommentar</th></tr></thead><tbody>' +
      entries.map((e) => '<tr><td>' + esc(fmtDate(e.at)) + '</td><td>' + esc(e.by) + '</td><td>' + esc(e.minutes) + '</td><td>' + esc(e.text) + '</td></tr>').join('') +
      '</tbody></table><div>Gesamt: ' + esc(hm(total)) + '</div>') + billingSection(form);
}

LAYOUTS.Incident = (form) => [
  bindTab('Allgemein', generalIncident, wireActionLog), activitiesTab(), relatedTab(), form.isNew ? null : mailTab(),
  bindTab('Lösung', resolutionIncident), sloTab(), form.isNew ? null : historyTab(),
];

function generalTicket(form, skip) {
  const keys = (form.c.fields || []).filter((f) => !f.hidden && f.type !== 'json' && !(form.isNew && f.ro) && !skip.includes(f.key)).map((f) => f.key);
  const short = keys.filter((k) => { const t = form.field(k).type; return t !== 'text' && t !== 'refs'; });
  const long = keys.filter((k) => !short.includes(k));
  let html = '';
  for (let i = 0; i < short.length; i += 2) html += row('1fr 1fr', [F(form, short[i]), short[i + 1] ? F(form, short[i + 1]) : '<div></div>']);
  for (const k of long) html += F(form, k, { rows: 3 });
  return html;
}

const SR_RESULTS = ['implementationResults', 'notes', 'completedDate', 'closedDate'];
const BILLING = ['notBillable', 'csatScore', 'csatComment', 'csatSent'];
const hasValue = (form, k) => { const f = form.field(k); if (!f) return false; if (f.type === 'user' || f.type === 'ref' || f.type === 'refs') return form.rel(k).length > 0; const v = form.val(k); return v !== undefined && v !== null && v !== ''; };

LAYOUTS.ServiceRequest = (form) => [
  bindTab('Allgemein', (f) => generalTicket(f, SR_RESULTS.concat(BILLING, ['maintenancePlan'], ['userInput', 'offering'].filter((k) => !hasValue(f, k)))) + actionLog(f), wireActionLog),
  activitiesTab(), relatedTab(), form.isNew ? null : mailTab(),
  bindTab('Ergebnisse', (f) => fieldsGrid(f, SR_RESULTS, { notes: { rows: 4 } }) + (hasValue(f, 'maintenancePlan') ? F(f, 'maintenancePlan') : '') + billingSection(f)), sloTab(), form.isNew ? null : historyTab(),
];

const PR_KNOWN = ['knownError', 'errorDescription', 'workaround'];
const PR_RESOLUTION = ['resolutionCategory', 'resolutionDescription', 'autoResolveIncidents', 'resolvedBy', 'resolvedDate', 'closedDate'];

LAYOUTS.Problem = (form) => [
  bindTab('Allgemein', (f) => generalTicket(f, PR_KNOWN.concat(PR_RESOLUTION, BILLING)) + sec('Bekannter Fehler', fieldsGrid(f, PR_KNOWN)) + actionLog(f), wireActionLog), relatedTab(),
  bindTab('Lösung', (f) => fieldsGrid(f, PR_RESOLUTION, { resolutionDescription: { rows: 5 } })), form.isNew ? null : historyTab(),
];

LAYOUTS.KnowledgeArticle = (form) => [
  bindTab('Allgemein', (f) => row('1fr 1fr', ['<div class="f-field"><label class="f-label">Artikel-ID</label><input type="text" readonly aria-label="Artikel-ID" value="' + esc(f.o.displayId) + '"></div>',
    f.isNew ? '<div></div>' : '<div class="f-field"><label class="f-label">Zuletzt geändert</label><input type="text" readonly aria-label="Zuletzt geändert" value="' + esc(fmtDate(f.o.modified)) + '"></div>']) +
    generalTicket(f, ['id', 'lastModified', 'endUserContent', 'analystContent'])),
  bindTab('Endbenutzerinhalt', (f) => F(f, 'endUserContent', { rows: 18, label: 'Endbenutzerinhalt' })),
  bindTab('Vorschau', (f) => '<div class="kb-preview"></div><div class="muted">Auszeichnung: # Überschrift, **fett**, *kursiv*, - Liste, [Text](https://…)</div>', (f, root) => {
    const box = root.querySelector('.kb-preview');
    const text = String(f.val('endUserContent') || '');
    if (typeof hilfeRender === 'function') box.innerHTML = hilfeRender(text);
    else { box.classList.add('pre'); box.textContent = text; }
  }),
  bindTab('Analysteninhalt', (f) => F(f, 'analystContent', { rows: 18, label: 'Analysteninhalt' })), form.isNew ? null : historyTab(),
];

// Short fields two to a row, texts and lists across the width, in the order given.
function fieldsGrid(form, keys, opts) {
  const have = keys.filter((k) => { const f = form.field(k); return f && !f.hidden && f.type !== 'json' && !(form.isNew && f.ro); });
  const long = (k) => { const t = form.field(k).type; return t === 'text' || t === 'refs'; };
  let html = '';
  let pend = [];
  const flush = () => { if (pend.length) html += row('1fr 1fr', [pend[0], pend[1] || '<div></div>']); pend = []; };
  for (const k of have) {
    if (long(k)) { flush(); html += F(form, k, Object.assign({ rows: 3 }, opts && opts[k])); continue; }
    pend.push(F(form, k, opts && opts[k]));
    if (pend.length === 2) flush();
  }
  flush();
  return html;
}

const keysBut = (form, skip) => (form.c.fields || []).map((f) => f.key).filter((k) => !skip.includes(k));

const CR_PLAN = ['scheduledStart', 'scheduledEnd', 'actualStart', 'actualEnd', 'implementationPlan', 'riskAssessment', 'backoutPlan', 'testPlan'];
const CR_RESULTS = ['implementationResults', 'postReview'];

LAYOUTS.ChangeRequest = (form) => [
  bindTab('Allgemein', (f) => generalTicket(f, CR_PLAN.concat(CR_RESULTS)) + actionLog(f, true), wireActionLog),
  bindTab('Planung', (f) => fieldsGrid(f, CR_PLAN, { implementationPlan: { rows: 5 }, riskAssessment: { rows: 5 }, backoutPlan: { rows: 5 }, testPlan: { rows: 5 } })),
  activitiesTab(), relatedTab(), bindTab('Ergebnisse', (f) => fieldsGrid(f, CR_RESULTS, { implementationResults: { rows: 6 }, postReview: { rows: 6 } })),
  form.isNew ? null : historyTab(),
];

const RR_PLAN = ['scheduledStart', 'scheduledEnd', 'implementationPlan', 'testPlan'];

LAYOUTS.ReleaseRecord = (form) => [
  bindTab('Allgemein', (f) => generalTicket(f, RR_PLAN)), bindTab('Planung', (f) => fieldsGrid(f, RR_PLAN, { implementationPlan: { rows: 6 }, testPlan: { rows: 6 } })),
  activitiesTab(), relatedTab(), form.isNew ? null : historyTab(),
];

const DECISIONS = { approved: 'Genehmigt', rejected: 'Abgelehnt' };

LAYOUTS.ReviewActivity = (form) => [
  bindTab('Allgemein', (f) => {
    const revs = Array.isArray(f.o.p.reviewers) ? f.o.p.reviewers : [];
    const mine = revs.find((r) => r.user === S.me.id && !r.decision);
    const canVote = !f.isNew && mine && f.o.p.status === 'InProgress';
    return fieldsGrid(f, keysBut(f, [])) + sec('Prüfer', '<table class="tbl"><thead><tr><th>Prüfer</th><th>Muss abstimmen</th><th>Veto</th><th>Entscheidung</th><th>Datum</th><th>Kommentar</th></tr></thead><tbody>' +
      revs.map((r) => '<tr><td>' + esc(r.user === '@manager' ? '[Vorgesetzter des betroffenen Benutzers]' : r.name || r.user) + '</td><td>' + (r.mustVote ? 'Ja' : 'Nein') + '</td><td>' + (r.veto ? 'Ja' : 'Nein') +
        '</td><td>' + esc(DECISIONS[r.decision] || 'Nicht abgestimmt') + '</td><td>' + esc(fmtDate(r.at || r.decidedAt)) + '</td><td>' + esc(r.comment) + '</td></tr>').join('') + '</tbody></table>' +
      (canVote ? '<div class="btn-row"><button type="button" data-vote="approved">Genehmigen…</button><button type="button" data-vote="rejected">Ablehnen…</button></div>' : ''));
  }, (f, root) => {
    root.querySelectorAll('[data-vote]').forEach((b) => b.addEventListener('click', () => voteDialog(f.o, b.dataset.vote)));
  }),
  form.isNew ? null : historyTab(),
];

const PC_GENERAL = ['displayName', 'dnsName', 'domain', 'ipAddress', 'os', 'osVersion', 'manufacturer', 'model', 'serialNumber', 'cpu', 'cores', 'ramMB', 'assetTag', 'purchaseDate', 'warrantyEnd',
  'assetStatus', 'location', 'primaryUser', 'org', 'managedBy', 'intuneId', 'compliance', 'encrypted', 'defenderOn', 'firewallOn'];

function pcDisks(form) {
  const p = form.o.p;
  const disks = (p.inv && Array.isArray(p.inv.disks)) ? p.inv.disks : [];
  let html = '<table class="tbl"><thead><tr><th>Laufwerk</th><th>Frei</th><th>Gesamt</th><th>Frei %</th></tr></thead><tbody>';
  for (const d of disks) {
    const total = Number(d.size || d.total) || 0, free = Number(d.free) || 0;
    const pct = total ? (free * 100) / total : 0;
    const cl = !total ? '' : pct < 10 ? ' class="bad"' : pct < 15 ? ' class="warn"' : '';
    html += '<tr><td>' + esc(d.mount || d.name) + '</td><td>' + esc(bytes(free)) + '</td><td>' + esc(bytes(total)) + '</td><td' + cl + '>' + (total ? Math.round(pct) + ' %' : '') + '</td></tr>';
  }
  html += '</tbody></table>';
  if (!disks.length) html = '<div class="muted pad">Keine Datenträger inventarisiert.</div>';
  const up = Number(p.uptimeSec) || 0;
  const svcs = (p.inv && Array.isArray(p.inv.services)) ? p.inv.services : [];
  return sec('Datenträger', html) + sec('Betrieb', '<div>Betriebszeit: ' + esc(up ? Math.floor(up / 86400) + ' Tage ' + Math.floor((up % 86400) / 3600) + ' Std.' : '–') + '</div>') +
    sec('Überwachte Dienste', svcs.length ? '<ul class="refs ro">' + svcs.map((s) => '<li>' + esc(s.name || s.displayName) + ' <span class="muted">' + esc(s.state || s.status || '') + '</span></li>').join('') + '</ul>' : '<div class="muted">–</div>');
}

// The agent reports a program as one text, its name and version separated by the last blank
// (the name alone when it has no version: then the last word holds no digit); Microsoft 365
// hands over objects.
function softwareEntry(a) {
  if (a && typeof a === 'object') return { name: a.name || a.displayName || '', version: a.version || '', publisher: a.publisher || '' };
  const text = String(a === undefined || a === null ? '' : a).trim();
  const cut = text.lastIndexOf(' ');
  if (cut < 0 || !/\d/.test(text.slice(cut + 1))) return { name: text, version: '', publisher: '' };
  return { name: text.slice(0, cut).trim(), version: text.slice(cut + 1), publisher: '' };
}

function pcSoftware(form) {
  const apps = (Array.isArray(form.o.p.apps) ? form.o.p.apps : (form.o.p.inv && Array.isArray(form.o.p.inv.software) ? form.o.p.inv.software : [])).map(softwareEntry);
  return '<input type="search" class="sw-filter" placeholder="Filtern…" aria-label="Software filtern"><table class="tbl sw-list"><thead><tr><th>Name</th><th>Version</th><th>Hersteller</th></tr></thead><tbody>' +
    apps.map((a) => '<tr><td>' + esc(a.name) + '</td><td>' + esc(a.version) + '</td><td>' + esc(a.publisher) + '</td></tr>').join('') + '</tbody></table>' +
    (apps.length ? '' : '<div class="muted pad">Keine Software inventarisiert.</div>');
}

function wireSoftware(form, root) {
  const inp = root.querySelector('.sw-filter');
  inp.addEventListener('input', () => {
    const q = inp.value.trim().toLowerCase();
    root.querySelectorAll('.sw-list tbody tr').forEach((tr) => { tr.hidden = q !== '' && !tr.textContent.toLowerCase().includes(q); });
  });
}

function pcMonitoring(form) {
  const p = form.o.p;
  const alerts = form.o.alerts || [];
  const maint = p.maintenanceUntil && new Date(p.maintenanceUntil) > new Date();
  return row('1fr 1fr', [F(form, 'health', { ro: true }), F(form, 'agentState')]) + row('1fr 1fr', [F(form, 'lastHeartbeat'), F(form, 'agentVersion')]) +
    sec('Wartungsmodus', maint ? '<div>Bis ' + esc(fmtDate(p.maintenanceUntil)) + (p.maintenanceReason ? ' – ' + esc(p.maintenanceReason) : '') + '</div>' : '<div class="muted">Nicht im Wartungsmodus.</div>') +
    sec('Warnungen', alerts.length ? '<ul class="refs ro">' + alerts.map((a) => '<li><a href="#" data-open="' + esc(a.id) + '">' + esc(a.name || a.displayName) + '</a> <span class="muted">' + esc(listLabel('AlertSeverity', a.severity || '')) + '</span></li>').join('') + '</ul>'
      : '<div class="muted">Keine offenen Warnungen.</div>') +
    '<div class="btn-row"><button type="button" data-mon="health"' + (typeof healthExplorer === 'function' ? '' : ' disabled') + '>Integritäts-Explorer</button>' +
    '<button type="button" data-mon="perf"' + (typeof perfWindow === 'function' ? '' : ' disabled') + '>Leistungsansicht</button></div>';
}

LAYOUTS.WindowsComputer = (form) => [
  bindTab('Allgemein', (f) => fieldsGrid(f, PC_GENERAL)),
  form.isNew ? null : bindTab('Datenträger & Betrieb', pcDisks), form.isNew ? null : bindTab('Software', pcSoftware, wireSoftware),
  form.isNew ? null : bindTab('Überwachung', pcMonitoring, (f, root) => {
    const on = (k, fn) => { const b = root.querySelector('[data-mon=' + k + ']'); if (b) b.addEventListener('click', fn); };
    on('health', () => healthExplorer(f.o.id));
    on('perf', () => perfWindow(f.o.id));
  }),
  form.isNew ? null : relatedTab(), form.isNew ? null : historyTab(),
];

const USER_LOGIN = ['userName', 'loginEnabled', 'supportMailbox', 'roles', 'upn', 'entraId', 'accountEnabled', 'licenses', 'mfaRegistered', 'mfaMethods', 'lastSignIn', 'memberOf', 'mailbox'];

LAYOUTS.User = (form) => [
  bindTab('Allgemein', (f) => fieldsGrid(f, keysBut(f, USER_LOGIN))),
  bindTab('Anmeldung & Rollen', (f) => fieldsGrid(f, USER_LOGIN, { roles: { ro: !S.me.admin } }) +
    (f.isNew && S.me.admin ? '<div class="f-field"><label class="f-label">Kennwort (mind. 10 Zeichen)</label><input type="password" data-fk="password" data-pw="1" autocomplete="new-password" aria-label="Kennwort"></div>' : '')),
  form.isNew ? null : bindTab('Arbeitsaufgaben', (f) => workItemsList(f.o.workItems)), form.isNew ? null : historyTab(),
];

const ORG_CONTRACT = ['hourlyRate', 'contractMinutes', 'contractType', 'monthlyFee', 'contractStart', 'contractEnd', 'noticeMonths', 'billingEmail', 'buyerReference', 'buyerVatId', 'serviceNumber'];

LAYOUTS.Organisation = (form) => [
  bindTab('Allgemein', (f) => fieldsGrid(f, keysBut(f, ORG_CONTRACT.concat(['agentKey'])))),
  bindTab('Vertrag & Abrechnung', (f) => fieldsGrid(f, ORG_CONTRACT)),
  form.isNew ? null : bindTab('Agent', (f) => F(f, 'agentKey', { ro: true }) + '<button type="button" class="ag-open">Agent-Installationsbefehl anzeigen</button>', (f, root) => {
    root.querySelector('.ag-open').addEventListener('click', () => agentInstallDialog(f.o));
  }),
  form.isNew ? null : bindTab('Arbeitsaufgaben', (f) => workItemsList(f.o.workItems)), form.isNew ? null : historyTab(),
];

LAYOUTS.Alert = () => [bindTab('Allgemein', (f) => fieldsGrid(f, keysBut(f, []), { description: { ro: true, rows: 5 } })), historyTab()];

const MON_CONFIG = ['warn', 'crit', 'samples', 'serviceName', 'metric', 'operator'];
const MON_ALERTS = ['generateAlert', 'alertPriority', 'autoResolve'];

function monitorConfig(form) {
  const t = form.val('target');
  if (t === 'service') return fieldsGrid(form, ['serviceName', 'samples']);
  if (t === 'healthservice') return '<div class="note">Dieser Monitor überwacht den Heartbeat des Agents; es gibt keine Schwellenwerte.</div>';
  const op = String(form.val('operator') || '');
  const dir = op.startsWith('<') ? 'Der Zustand verschlechtert sich, wenn der Wert unter den Schwellenwert fällt.' : 'Der Zustand verschlechtert sich, wenn der Wert über den Schwellenwert steigt.';
  return fieldsGrid(form, ['metric', 'operator', 'warn', 'crit', 'samples']) + '<div class="note">' + esc(dir) + '</div>';
}

LAYOUTS.Monitor = (form) => [
  bindTab('Allgemein', (f) => fieldsGrid(f, keysBut(f, MON_CONFIG.concat(MON_ALERTS, ['knowledge'])))), bindTab('Konfiguration', monitorConfig),
  bindTab('Warnungen', (f) => fieldsGrid(f, MON_ALERTS) + (f.o.alerts && f.o.alerts.length ? sec('Offene Warnungen', workItemsList(f.o.alerts)) : '')),
  bindTab('Produktwissen', (f) => F(f, 'knowledge', { rows: 16, label: 'Produktwissen' })), form.isNew ? null : historyTab(),
];

// A changed class makes the class-bound settings meaningless; they start again empty.
function classGeneral(classes, clears) {
  return bindTab('Allgemein', (f) => F(f, 'displayName') + classSelect(f, 'targetClass', classes) + fieldsGrid(f, keysBut(f, ['displayName', 'targetClass'])), (f, root) => {
    const sel = root.querySelector('select[data-fk=targetClass]');
    if (sel && clears) sel.addEventListener('change', () => { f.setEdit(clears, clears === 'values' ? {} : []); });
  });
}

LAYOUTS.Queue = (form) => [classGeneral(WI_CLASSES, 'criteria'), criteriaTab(), form.isNew ? null : historyTab()];

LAYOUTS.Group = (form) => [
  classGeneral(['WindowsComputer', 'User', 'Printer', 'BusinessService']), criteriaTab('Dynamische Mitglieder'),
  bindTab('Explizite Mitglieder', (f) => F(f, 'members', { label: 'Explizite Mitglieder' })), form.isNew ? null : historyTab(),
];

const SUB_RECIPIENTS = ['toAssigned', 'toAffected', 'toReviewers', 'toAddresses'];

LAYOUTS.Subscription = (form) => [
  bindTab('Allgemein', (f) => F(f, 'displayName') + classSelect(f, 'targetClass', ALL_CLASSES) + fieldsGrid(f, keysBut(f, ['displayName', 'targetClass'].concat(SUB_RECIPIENTS))) + sec('Empfänger', fieldsGrid(f, SUB_RECIPIENTS))),
  criteriaTab(), form.isNew ? null : historyTab(),
];

LAYOUTS.Workflow = (form) => [classGeneral(WI_CLASSES), criteriaTab(), form.isNew ? null : historyTab()];

LAYOUTS.EmailTemplate = (form) => [
  bindTab('Allgemein', (f) => F(f, 'displayName') + classSelect(f, 'targetClass', ALL_CLASSES) + fieldsGrid(f, keysBut(f, ['displayName', 'targetClass']), { body: { rows: 12 } }) +
    '<div class="note">Platzhalter: {{Feldname}} setzt eine Eigenschaft des Objekts ein, zum Beispiel {{displayId}}, {{title}}, {{status}}, {{assignedTo}}, {{affectedUser}}.</div>'),
  form.isNew ? null : historyTab(),
];

LAYOUTS.UserRole = (form) => [bindTab('Allgemein', (f) => fieldsGrid(f, keysBut(f, []))), form.isNew ? null : historyTab()];

'use strict';
// The centre pane's pages: the building blocks they share, the workspace overviews, the
// administration pages, the report page and the pages over the data of other subsystems. A
// page fetches afresh on every visit and keeps nothing once it is left.

const PAGES = {};

// ---- building blocks ----

const deNum = (v, max) => Number(v).toLocaleString('de-DE', { minimumFractionDigits: 0, maximumFractionDigits: max === undefined ? 2 : max });
const deMoney = (v) => Number(v).toLocaleString('de-DE', { minimumFractionDigits: 2, maximumFractionDigits: 2 }) + ' €';
const infoBox = (text) => '<div class="info-box" role="status">' + esc(text) + '</div>';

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
function kpis(items) {
  return '<div class="kpis">' + items.map((k, i) => '<div class="kpi' + (k.node ? ' kpi-link' : '') + '" data-kpi="' + i + '"><div class="kpi-v' + (k.style ? ' kpi-' + k.style : '') + '">' +
    esc(k.value) + '</div><div class="kpi-l">' + esc(k.label) + '</div></div>').join('') + '</div>';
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

// ---- the overviews ----

PAGES['overview-admin'] = async (body) => {
  const gs = gettingStarted('Erste Schritte', 'Erforderliche Konfigurationsaufgaben', [
    { icon: 'subscription', title: 'Benachrichtigungen einrichten', text: 'Kanäle, Abonnements und Vorlagen für E-Mail und Webhook.', links: [{ label: 'Kanäle', node: 'adm.notif.channels' }, { label: 'Abonnements', node: 'adm.notif.subs' }, { label: 'Vorlagen', node: 'adm.notif.tpl' }] },
    { icon: 'connector', title: 'Connectors erstellen', text: 'Computer über den Agent anbinden.', links: [{ label: 'Connectors', node: 'adm.connectors' }, { label: 'Agent installieren…', action: () => agentInstallDialog() }] },
    { icon: 'user', title: 'Benutzerkonten importieren', text: 'Benutzer aus Microsoft 365 übernehmen und Rollen zuweisen.', links: [{ label: 'Connectors', node: 'adm.connectors' }, { label: 'Benutzerrollen', node: 'adm.sec.roles' }] },
    { icon: 'slo', title: 'Service Level Management', text: 'Kalender, Ziele und Zeiten festlegen.', links: [{ label: 'Kalender', node: 'adm.slm.cal' }, { label: 'Service Level-Ziele', node: 'adm.slm.slo' }, { label: 'Einstellungen', node: 'adm.settings' }] },
    { icon: 'mp', title: 'Management Packs', text: 'Überwachungsinhalte im Überblick.', links: [{ label: 'Management Packs', node: 'adm.mp' }] },
    { icon: 'workflow', title: 'Workflows', text: 'Automatische Abläufe für Arbeitsaufgaben.', links: [{ label: 'Workflows', node: 'adm.workflows' }] },
  ]);
  overviewPage(body, ovHeader('ws-admin', 'Verwaltungsübersicht', 'Konfiguration des Systems'), [gs]);
};

// Open incidents are those the navigation's open views show: every status but "Closed".
const OPEN_INCIDENT = crit('status', 'ne', 'Closed');
const firstAssignee = (r) => (r.r && Array.isArray(r.r.assignedTo) && r.r.assignedTo[0]) || null;

PAGES['overview-workitems'] = async (body) => {
  const [inc, sr, cr, ra] = await Promise.all([
    q('Incident', [OPEN_INCIDENT]),
    q('ServiceRequest', [crit('status', 'in', 'New,Submitted,InProgress,OnHold')]),
    q('ChangeRequest', [crit('status', 'in', 'New,Submitted,InProgress,OnHold')]),
    q('ReviewActivity', [crit('status', 'eq', 'InProgress')]),
  ]);
  const me = S.me.id;
  const unassigned = inc.filter((r) => !firstAssignee(r)).length;
  const breached = inc.filter((r) => r.slo === 'breached').length;
  const warned = inc.filter((r) => r.slo === 'warning').length;
  const items = [
    { value: inc.length, label: 'Offene Vorfälle', node: 'wi.inc.open' },
    { value: inc.filter((r) => (firstAssignee(r) || {}).id === me).length, label: 'Mir zugewiesen', node: 'wi.inc.mine' },
    { value: unassigned, label: 'Nicht zugewiesen', style: unassigned ? 'warn' : '' },
    { value: breached, label: 'Service Level verletzt', style: breached ? 'bad' : '' },
    { value: warned, label: 'Service Level-Warnung', style: warned ? 'warn' : '' },
    { value: sr.length, label: 'Offene Dienstanforderungen' },
    { value: cr.length, label: 'Offene Änderungen', node: 'wi.cr.open' },
    { value: ra.length, label: 'Laufende Prüfungen' },
  ];
  const gs = gettingStarted('Arbeitsaufgaben', 'Vorfälle, Anforderungen, Änderungen und Probleme', [
    { icon: 'incident', title: 'Vorfallverwaltung', text: 'Störungen erfassen und lösen.', links: [createLink('Vorfall erstellen', 'Incident'), { label: 'Offene Vorfälle', node: 'wi.inc.open' }] },
    { icon: 'request', title: 'Dienstanforderungserfüllung', text: 'Anfragen der Benutzer bearbeiten.', links: [createLink('Dienstanforderung erstellen', 'ServiceRequest')] },
    { icon: 'change', title: 'Änderungsverwaltung', text: 'Änderungen planen und genehmigen.', links: [createLink('Änderungsanforderung erstellen', 'ChangeRequest'), { label: 'Offene Änderungen', node: 'wi.cr.open' }] },
    { icon: 'problem', title: 'Problemverwaltung', text: 'Ursachen wiederkehrender Vorfälle finden.', links: [createLink('Problem erstellen', 'Problem')] },
  ]);
  overviewPage(body, ovHeader('ws-workitems', 'Übersicht über Arbeitsaufgaben', 'Aktueller Stand der Arbeitsaufgaben'), [kpiPart('Aktueller Stand', items), gs]);
};

PAGES['overview-authoring'] = async (body) => {
  const wizard = typeof serviceMonitorWizard === 'function';
  const gs = gettingStarted('Erstellung', 'Überwachung anpassen', [
    { icon: 'monitor', title: 'Windows-Dienst überwachen', text: 'Einen Dienst auf Computern überwachen.', links: (wizard ? [{ label: 'Windows-Dienst überwachen…', action: () => serviceMonitorWizard() }] : []).concat([{ label: 'Management Pack-Vorlagen', node: 'auth.templates' }]) },
    { icon: 'override', title: 'Außerkraftsetzungen', text: 'Schwellenwerte einzelner Monitore anpassen.', links: [{ label: 'Außerkraftsetzungen', node: 'auth.overrides' }, { label: 'Monitore', node: 'auth.monitors' }] },
    { icon: 'group', title: 'Gruppen', text: 'Computer zu Gruppen zusammenfassen.', links: [createLink('Gruppe erstellen', 'Group', { targetClass: 'WindowsComputer' }), { label: 'Gruppen', node: 'auth.groups' }] },
  ]);
  overviewPage(body, ovHeader('ws-authoring', 'Erstellungsübersicht', 'Management Pack-Objekte erstellen und anpassen'), [gs]);
};

PAGES['overview-reporting'] = async (body) => {
  const reports = (await api('GET', '/api/reports')) || [];
  const tiles = reports.map((r) => ({ icon: 'report', title: r.title, text: r.desc, links: [{ label: 'Bericht ausführen', node: 'rep.' + r.id }] }));
  overviewPage(body, ovHeader('ws-reporting', 'Berichtsübersicht', 'Auswertungen über Arbeitsaufgaben und Überwachung'), [gettingStarted('Verfügbare Berichte', reports.length + ' Berichte', tiles)]);
};

PAGES['overview-network'] = async (body) => {
  const [pc, sites] = await Promise.all([q('ProviderContract'), q('NetworkSite')]);
  const items = [
    { value: pc.filter((r) => (r.p || {}).kind === 'internet').length, label: 'Internetanschlüsse', node: 'net.internet' },
    { value: sites.length, label: 'Standorte / Doku', node: 'net.sites' },
    { value: pc.filter((r) => (r.p || {}).kind === 'phone').length, label: 'Telefonanlagen', node: 'net.phone' },
  ];
  const gs = gettingStarted('Netzwerk dokumentieren', 'Anschlüsse, Standorte und Telefonie', [
    { icon: 'network', title: 'Internetanschlüsse', text: 'Verträge der Anbieter.', links: [{ label: 'Internet (Anbieter)', node: 'net.internet' }, createLink('Internetanschluss erfassen', 'ProviderContract', { kind: 'internet' })] },
    { icon: 'org', title: 'Standorte', text: 'Netzpläne und Dokumentation je Standort.', links: [{ label: 'Standorte', node: 'net.sites' }, createLink('Standort erfassen', 'NetworkSite')] },
    { icon: 'mobile', title: 'Telefonanlagen', text: 'Telefonie-Verträge und Anlagen.', links: [{ label: 'Telefonanlagen', node: 'net.phone' }, createLink('Telefonanlage erfassen', 'ProviderContract', { kind: 'phone' })] },
  ]);
  overviewPage(body, ovHeader('network', 'Netzwerk', 'Anschlüsse, Standorte und Geräte'), [kpiPart('', items), gs]);
};

// The categories a view selects with "eq" or "in"; null when it names none.
function viewCategories(n) {
  const c = n && (n.criteria || []).find((x) => x.field === 'category' && (x.op === 'eq' || x.op === 'in'));
  return c ? String(c.value || '').split(',').map((v) => v.trim()) : null;
}

PAGES['overview-knowledge'] = async (body) => {
  const kb = await q('KnowledgeArticle');
  const of = (cats) => kb.filter((r) => cats.includes((r.p || {}).category));
  const draft = (list) => list.filter((r) => (r.p || {}).status !== 'published').length;
  const admin = of(['kc.admin']), cust = of(['kc.customer']);
  const items = [
    { value: admin.length, label: 'Administration', node: 'kb.admin.all' },
    { value: draft(admin), label: 'Admin – nicht freigegeben', node: 'kb.admin.draft' },
    { value: cust.length, label: 'Kunden', node: 'kb.cust.all' },
    { value: draft(cust), label: 'Kunden – nicht freigegeben', node: 'kb.cust.draft' },
  ];
  // The help library's count follows its view, whose categories are the library's topics.
  const help = viewCategories(navNode('kb.help'));
  if (help) items.push({ value: of(help).length, label: 'Hilfebibliothek', node: 'kb.help' });
  const gs = gettingStarted('Wissen', 'Artikel für Technik und Kunden', [
    { icon: 'knowledge', title: 'Administration', text: 'Interne Anleitungen.', links: [createLink('Artikel erstellen', 'KnowledgeArticle', { category: 'kc.admin', status: 'draft' })] },
    { icon: 'org', title: 'Kunden', text: 'Artikel für das Self-Service-Portal.', links: [createLink('Artikel erstellen', 'KnowledgeArticle', { category: 'kc.customer', status: 'draft' })] },
  ].concat(help ? [{ icon: 'knowledge', title: 'Hilfebibliothek', text: 'Anleitungen für die Mitarbeiter der Kunden, nach Themen.', links: [{ label: 'Hilfebibliothek', node: 'kb.help' }] }] : []));
  overviewPage(body, ovHeader('knowledge', 'Wissen', 'Wissensartikel'), [kpiPart('', items), gs]);
};

// Whether a node leads to something this build has: a view, a registered page, or a folder
// holding such a page.
function nodeOpens(n) {
  if (!n) return false;
  if (n.kind === 'view') return true;
  const key = n.page || '';
  if (key.startsWith('report:')) return typeof reportPage === 'function';
  if (key.startsWith('comp-fw:')) return typeof compFwPage === 'function';
  if (key) return typeof PAGES[key] === 'function';
  return navChildren(n.id).some((c) => c.kind !== 'view' && nodeOpens(c));
}

// The security workspace's start page over what exists of it; the compliance figures join
// with the script that brings them.
const SEC_AREAS = [
  ['sec.inc.open', 'shield', 'Sicherheitsvorfälle', 'Defender- & Windows-Ereignisse, daraus Tickets erstellen'],
  ['sec.identity', 'user', 'Identität & Zugriff', 'MFA, Conditional Access, riskante Benutzer, Admins'],
  ['sec.email', 'mail', 'E-Mail-Sicherheit', 'SPF/DKIM/DMARC, Defender for Office 365, Quarantäne'],
  ['sec.media.pending', 'usb', 'Wechseldatenträger', 'Freigabe ausstehend / freigegeben – Steuerung über Intune'],
  ['sec.compliance', 'ws-compliance', 'Compliance & Audit', 'ISO 27001, NIS2, IT-Grundschutz, CIS/NIST, DSGVO'],
  ['comp.catalog', 'list', 'Prüfpunkte-Katalog', 'Alle Kontrollen mit Zuständigkeit'],
  ['sec.score', 'shield', 'Sicherheitsscore (Scanner)', 'Tiefenbefunde je Gerät aus dem eigenen Scan-Programm'],
  ['comp.audits', 'shield', 'Audit-Snapshots', 'Datierte, unveränderbare Nachweise'],
];

PAGES['overview-security'] = async (body) => {
  const attempt = (p) => p.catch(() => null);
  const [media, incidents, scanned] = await Promise.all([
    attempt(q('RemovableMedia', [crit('mediaStatus', 'ne', 'approved'), crit('m365Removed', 'ne', 'true')])),
    attempt(q('SecurityIncident', [crit('secStatus', 'ne', 'resolved')])),
    attempt(q('WindowsComputer', [crit('scanDate', 'notempty')])),
  ]);
  const link = (id) => (nodeOpens(navNode(id)) ? id : undefined);
  const open = incidents || [];
  const high = open.some((r) => (r.p || {}).secSeverity === 'high');
  const pending = (media || []).length;
  const items = [
    { value: open.length, label: 'Offene Sicherheitsvorfälle', node: link('sec.inc.open'), style: high ? 'bad' : open.length ? 'warn' : '' },
    { value: pending, label: 'Wechseldatenträger: Freigabe offen', node: link('sec.media.pending'), style: pending ? 'warn' : '' },
  ];
  const scores = (scanned || []).map((r) => (r.p || {}).scanScore).filter((v) => v !== undefined && v !== null && v !== '' && isFinite(Number(v))).map(Number);
  if (scores.length) {
    const avg = Math.round(scores.reduce((a, b) => a + b, 0) / scores.length);
    items.push({ value: avg + ' %', label: 'Ø Sicherheitsscore (Scanner)', node: link('sec.score'), style: avg >= 80 ? 'ok' : avg >= 50 ? 'warn' : 'bad' });
  }
  const tiles = SEC_AREAS.filter(([id]) => link(id)).map(([id, ic, title, text]) => ({ icon: ic, title, text, links: [{ label: 'Öffnen', node: id }] }));
  overviewPage(body, ovHeader('ws-compliance', 'IT-Sicherheit', 'Sicherheitslage, Compliance und Nachweise je Kunde'), [kpiPart('', items), gettingStarted('Sicherheitsbereiche', '', tiles)]);
};

PAGES['overview-library'] = async (body) => {
  const gs = gettingStarted('Bibliothek', 'Listen, Vorlagen und Kataloge', [
    { icon: 'list', title: 'Listen anpassen', text: 'Auswahllisten bearbeiten.', links: [{ label: 'Listen', node: 'lib.lists' }] },
    { icon: 'template', title: 'Vorlagen erstellen', text: 'Vorlagen für Arbeitsaufgaben.', links: [{ label: 'Vorlagen', node: 'lib.templates' }, createLink('Vorlage erstellen', 'Template', { targetClass: 'Incident' })] },
    { icon: 'reqoffering', title: 'Servicekatalog', text: 'Angebote für das Portal.', links: [{ label: 'Anforderungsangebote', node: 'lib.cat.ro' }, { label: 'Serviceangebote', node: 'lib.cat.so' }] },
    { icon: 'group', title: 'Warteschlangen und Gruppen', text: 'Arbeitsaufgaben bündeln.', links: [{ label: 'Warteschlangen', node: 'lib.queues' }, { label: 'Gruppen', node: 'lib.groups' }] },
    { icon: 'knowledge', title: 'Wissen', text: 'Wissensartikel verfassen.', links: [createLink('Artikel erstellen', 'KnowledgeArticle')] },
  ]);
  overviewPage(body, ovHeader('ws-library', 'Bibliotheksübersicht', 'Bausteine der Arbeitsaufgaben'), [gs]);
};

PAGES['overview-ci'] = async (body) => {
  const [pcs, users, org] = await Promise.all([q('WindowsComputer'), q('User'), q('Organisation')]);
  const items = [{ value: pcs.length, label: 'Windows-Computer' }, { value: users.length, label: 'Benutzer' }, { value: org.length, label: 'Kunden', node: 'ci.org.all' }];
  const gs = gettingStarted('Infrastruktur', 'Computer, Benutzer und Kunden', [
    { icon: 'computer', title: 'Computer anbinden', text: 'Agent auf den Computern installieren.', links: [{ label: 'Agent installieren…', action: () => agentInstallDialog() }] },
    { icon: 'org', title: 'Kunden', text: 'Kunden anlegen.', links: [createLink('Kunde erstellen', 'Organisation')] },
    { icon: 'user', title: 'Benutzer', text: 'Benutzer anlegen.', links: [createLink('Benutzer erstellen', 'User')] },
  ]);
  overviewPage(body, ovHeader('ws-ci', 'Infrastruktur', 'Konfigurationselemente'), [kpiPart('', items), gs]);
};

PAGES['overview-customers'] = async (body) => {
  const org = await q('Organisation');
  const conn = org.filter((o) => (o.p || {}).tenantId).length;
  const items = [
    { value: org.length, label: 'Kunden', node: 'ci.org.all' },
    { value: conn, label: 'Mit Microsoft 365 verbunden', node: 'cust.connected' },
    { value: org.length - conn, label: 'Ohne Anbindung', node: 'cust.disconnected', style: org.length - conn ? 'warn' : '' },
  ];
  const gs = gettingStarted('Kunden', 'Anbindung und Service Level', [
    { icon: 'org', title: 'Alle Kunden', text: 'Kundenstamm pflegen.', links: [{ label: 'Alle Kunden', node: 'ci.org.all' }, { label: 'Mit Microsoft 365 verbunden', node: 'cust.connected' }] },
    { icon: 'm365', title: 'Microsoft 365', text: 'Mandanten der Kunden anbinden.', links: [{ label: 'Microsoft 365-Anbindung', node: 'adm.m365' }] },
    { icon: 'slo', title: 'Service Level', text: 'Ziele je Kunde.', links: [{ label: 'Service Level-Ziele', node: 'adm.slm.slo' }] },
  ]);
  overviewPage(body, ovHeader('org', 'Kunden', 'Kunden und ihre Anbindung'), [kpiPart('', items), gs]);
};

const MON_STATES = [['healthy', 'Fehlerfrei'], ['warning', 'Warnung'], ['critical', 'Kritisch'], ['maintenance', 'Wartungsmodus'], ['unknown', 'Nicht überwacht']];

PAGES['overview-monitoring'] = async (body) => {
  const [pcs, alerts] = await Promise.all([q('WindowsComputer'), q('Alert', [crit('resolutionState', 'ne', '255')])]);
  const counts = {};
  for (const [k] of MON_STATES) counts[k] = 0;
  for (const r of pcs) { const h = (r.p || {}).health; counts[h in counts ? h : 'unknown']++; }
  const total = pcs.length || 1;
  const bar = '<div class="stack">' + MON_STATES.map(([k, l]) => (counts[k] ? '<span class="st-' + k + '" style="width:' + (100 * counts[k] / total).toFixed(2) + '%" title="' + esc(l) + '"></span>' : '')).join('') + '</div>' +
    '<div class="mon-legend">' + MON_STATES.map(([k, l]) => '<span>' + stateIcon(k) + ' ' + esc(l) + ': <b>' + counts[k] + '</b></span>').join('') + '</div>';
  const sev = (s) => alerts.filter((a) => ((a.p || {}).severity === s)).length;
  const info = alerts.length - sev('critical') - sev('warning');
  const newest = alerts.slice().sort((a, b) => new Date((b.p || {}).created || b.created || 0) - new Date((a.p || {}).created || a.created || 0)).slice(0, 8);
  const ids = newest.map((a) => a.id);
  const alertsHtml = '<div class="mon-legend"><span>' + icon('critical') + ' Kritisch: <b>' + sev('critical') + '</b></span><span>' + icon('warning') + ' Warnung: <b>' + sev('warning') + '</b></span><span>' + icon('info') + ' Information: <b>' + info + '</b></span></div>' +
    table(['Quelle', 'Name', 'Erstellt'], newest.map((a) => [(a.p || {}).source || '', a.displayName || '', fmtDate((a.p || {}).created || a.created)]), 'Keine aktiven Warnungen.', { rowAttr: (i) => ' data-row="' + i + '"' });
  overviewPage(body, ovHeader('monitor', 'Überwachungsübersicht', 'Integrität der Computer und aktive Warnungen'), [
    { html: '<div class="ov-box"><h3>Computerintegrität</h3>' + bar + '</div>' },
    { html: '<div class="ov-box mon-alerts"><h3>Aktive Warnungen</h3>' + alertsHtml + '</div>', bind: (root) => openOnDblClick(root.querySelector('.mon-alerts'), ids) },
  ]);
};

PAGES['overview-my'] = async (body) => {
  const [inc, ra] = await Promise.all([
    q('Incident', [crit('assignedTo', 'eq', '@me'), OPEN_INCIDENT]),
    q('ReviewActivity', [crit('status', 'eq', 'InProgress')]),
  ]);
  const me = S.me.id;
  const reviewers = (a) => { const v = (a.p || {}).reviewers || a.reviewers; return Array.isArray(v) ? v : []; };
  const waiting = ra.filter((a) => reviewers(a).some((rv) => rv.user === me && !rv.decision)).length;
  // The caller's favourites are every view below the folder, however deep.
  const below = (id) => navChildren(id).flatMap((n) => [n].concat(below(n.id)));
  const favs = below('my.fav').filter((n) => n.kind === 'view').length;
  const items = [
    { value: inc.length, label: 'Mir zugewiesene offene Vorfälle', node: 'wi.inc.mine' },
    { value: waiting, label: 'Auf meine Genehmigung wartend' },
    { value: favs, label: 'Favoriten', node: 'my.fav' },
  ];
  overviewPage(body, ovHeader('wsx-my', 'Mein Arbeitsbereich', S.me.name || ''), [kpiPart('', items)]);
};

// ---- management packs ----

PAGES.mps = async (body) => {
  const lists = await Promise.all(['Template', 'Monitor', 'Rule', 'Override'].map((c) => q(c).catch(() => [])));
  const packs = new Map();
  for (const o of lists.flat()) {
    const name = (o.p || {}).mp || 'Nicht versiegeltes Standard-Management Pack';
    if (!packs.has(name)) packs.set(name, []);
    packs.get(name).push(o);
  }
  const coll = new Intl.Collator('de');
  const names = [...packs.keys()].sort(coll.compare);
  const rows = names.map((n) => {
    const objs = packs.get(n);
    const classes = [...new Set(objs.map((o) => o.class))].map((c) => { const k = cls(c); return k ? k.plural || k.label : c; });
    const last = objs.reduce((m, o) => (o.modified && o.modified > m ? o.modified : m), '');
    return [n, '1.0.' + objs.length, /Nicht versiegelt|Benutzerdefiniert/.test(n) ? 'Nein' : 'Ja', String(objs.length), classes.join(', '), fmtDate(last)];
  });
  pageTitle(body, 'Management Packs');
  body.innerHTML = table(['Name', 'Version', 'Versiegelt', 'Objekte', 'Inhalt', 'Zuletzt geändert'], rows, 'Keine Management Packs.');
};

PAGES.mptemplates = async (body) => {
  pageTitle(body, 'Management Pack-Vorlagen');
  const wizard = typeof serviceMonitorWizard === 'function';
  body.innerHTML = table(['Vorlage', 'Beschreibung'], [['Windows-Dienst', 'Überwacht einen Windows-Dienst auf den Computern einer Gruppe.'], ['Leistungsschwellenwert (Außerkraftsetzung)', 'Passt den Schwellenwert eines Leistungsmonitors an.']], '', { rowAttr: (i) => ' data-t="' + i + '"' }) +
    '<p><button type="button" class="mpt-wiz"' + (wizard ? '' : ' disabled') + '>Assistent für Windows-Dienst starten…</button></p><p class="mpt-note muted"></p>';
  const run = (i) => {
    if (i === 0) { if (wizard) serviceMonitorWizard(); return; }
    goNode('auth.monitors');
    toast('Monitor markieren und im Aufgabenbereich „Außerkraftsetzen“ wählen.');
  };
  body.querySelectorAll('tr[data-t]').forEach((tr) => tr.addEventListener('dblclick', () => run(Number(tr.dataset.t))));
  body.querySelector('.mpt-wiz').addEventListener('click', () => run(0));
};

// ---- settings ----

const PRIO_WORDS = ['Hoch', 'Mittel', 'Niedrig'];
const matrixHtml = (key, m) => {
  const v = Array.isArray(m) && m.length === 3 ? m : [[1, 2, 3], [4, 5, 6], [7, 8, 9]];
  return '<table class="matrix" data-matrix="' + key + '"><tr><th></th>' + PRIO_WORDS.map((w) => '<th>Dringlichkeit ' + w + '</th>').join('') + '</tr>' +
    PRIO_WORDS.map((w, r) => '<tr><th>Auswirkung ' + w + '</th>' + [0, 1, 2].map((c) => '<td><input type="number" min="1" max="9" data-r="' + r + '" data-c="' + c + '" value="' + esc((v[r] || [])[c]) + '"></td>').join('') + '</tr>').join('') + '</table>';
};
const readMatrix = (root, key) => [0, 1, 2].map((r) => [0, 1, 2].map((c) => Number(root.querySelector('[data-matrix="' + key + '"] [data-r="' + r + '"][data-c="' + c + '"]').value) || 0));

// f: [key, label, kind ('num' | 'text' | 'yesno' | 'select' | 'password'), note, options]
const sField = (s, f) => {
  const [key, label, kind, note, options] = f;
  const v = s[key] === undefined || s[key] === null ? '' : s[key];
  let input;
  if (kind === 'yesno') input = '<select data-s="' + key + '" data-k="text"><option value="on"' + (v !== 'off' ? ' selected' : '') + '>Ja</option><option value="off"' + (v === 'off' ? ' selected' : '') + '>Nein</option></select>';
  else if (kind === 'select') input = '<select data-s="' + key + '" data-k="text">' + options.map(([o, l]) => '<option value="' + esc(o) + '"' + (String(v) === o ? ' selected' : '') + '>' + esc(l) + '</option>').join('') + '</select>';
  else input = '<input type="' + (kind === 'num' ? 'number' : kind === 'password' ? 'password' : 'text') + '" data-s="' + key + '" data-k="' + (kind === 'num' ? 'num' : 'text') + '" value="' + esc(v) + '">';
  return '<label class="s-field"><span>' + esc(label) + '</span>' + input + (note ? '<span class="muted small">' + esc(note) + '</span>' : '') + '</label>';
};

// Every field of the page: numbers as numbers (empty as 0), the rest as text.
function readFields(root) {
  const out = {};
  root.querySelectorAll('[data-s]').forEach((el) => {
    out[el.dataset.s] = el.dataset.k === 'num' ? (el.value.trim() === '' ? 0 : Number(el.value)) : String(el.value);
  });
  return out;
}

function tabs(root, list) {
  root.innerHTML = '<div class="ptabs">' + list.map((t, i) => '<button type="button" class="ptab' + (i ? '' : ' active') + '" data-tab="' + i + '">' + esc(t[0]) + '</button>').join('') + '</div>' +
    list.map((t, i) => '<div class="ptab-body" data-tb="' + i + '"' + (i ? ' hidden' : '') + '>' + t[1] + '</div>').join('');
  root.querySelectorAll('.ptab').forEach((b) => b.addEventListener('click', () => {
    root.querySelectorAll('.ptab').forEach((x) => x.classList.toggle('active', x === b));
    root.querySelectorAll('.ptab-body').forEach((x) => { x.hidden = x.dataset.tb !== b.dataset.tab; });
  }));
}

PAGES.settings = async (body) => {
  pageTitle(body, 'Einstellungen');
  const s = Object.assign({ vatRate: 19, paymentDays: 14, invoiceNextNo: 1, invoicePrefix: 'RE-' }, (await api('GET', '/api/settings')) || {});
  const rt = s.incidentResolutionTimes && typeof s.incidentResolutionTimes === 'object' ? s.incidentResolutionTimes : {};
  const fields = (list) => list.map((f) => sField(s, f)).join('');
  const t1 = matrixHtml('incidentPriorityMatrix', s.incidentPriorityMatrix) +
    '<h4>Zielzeit der Lösung (Minuten)</h4><div class="rt-grid">' + [1, 2, 3, 4, 5, 6, 7, 8, 9].map((p) => '<label class="s-field"><span>Prio ' + p + '</span><input type="number" data-rt="' + p + '" value="' + esc(rt[String(p)] === undefined ? '' : rt[String(p)]) + '"></label>').join('') + '</div>' +
    fields([['incidentCloseDays', 'Gelöste Vorfälle schließen nach (Tagen)', 'num']]);
  const t2 = matrixHtml('problemPriorityMatrix', s.problemPriorityMatrix);
  const t3 = fields([['companyName', 'Firmenname (Kopfzeile im Portal)', 'text'], ['portalUrl', 'Adresse des Self-Service-Portals', 'text', 'für Links in E-Mails'],
    ['defaultHourlyRate', 'Standard-Stundensatz (€)', 'num'], ['attachmentMaxKB', 'Max. Dateigröße für Anhänge (KB)', 'num']]) +
    '<h4>Betrieb als Dienstleister</h4>' + fields([['csatMode', 'Kundenzufriedenheit nach Ticketabschluss abfragen', 'yesno'], ['expiryTickets', 'Vorfall 30 Tage vor Ablauf (Zertifikate, Token, Verträge) anlegen', 'yesno']]) +
    '<h4>Rechnungssteller (E-Rechnung / XRechnung)</h4>' + fields([['sellerStreet', 'Straße und Hausnummer', 'text'], ['sellerZip', 'PLZ', 'text'], ['sellerCity', 'Ort', 'text'],
      ['sellerVatId', 'USt-IdNr.', 'text'], ['sellerTaxNo', 'Steuernummer', 'text'], ['sellerRegister', 'Handelsregister (optional)', 'text'], ['sellerContact', 'Ansprechpartner', 'text'],
      ['sellerPhone', 'Telefon', 'text'], ['sellerEmail', 'E-Mail (Absender der Rechnung)', 'text'], ['sellerIban', 'IBAN', 'text'], ['sellerBic', 'BIC', 'text'],
      ['invoicePrefix', 'Präfix Rechnungsnummer', 'text', 'z. B. RE-'], ['invoiceNextNo', 'Nächste laufende Nummer', 'num'], ['paymentDays', 'Zahlungsziel (Tage)', 'num'],
      ['vatRate', 'Umsatzsteuer (%)', 'num', '0 = Kleinunternehmer § 19 UStG']]);
  const t4 = fields([['agentApproval', 'Neue Agents:', 'select', '', [['auto', 'Automatisch genehmigen'], ['review', 'Manuell genehmigen (Ausstehende Verwaltung)'], ['reject', 'Ablehnen']]],
    ['heartbeatInterval', 'Heartbeat-Intervall (Sekunden)', 'num'], ['heartbeatMissed', 'Anzahl fehlender Heartbeats bis Warnung', 'num'], ['alertCloseDays', 'Geschlossene Warnungen löschen nach (Tagen)', 'num']]);
  body.innerHTML = '<div class="set-tabs"></div><div class="set-msg"></div><button type="button" class="default set-save">Speichern</button>';
  tabs(body.querySelector('.set-tabs'), [['Vorfall', t1], ['Problem', t2], ['Allgemein', t3], ['Agent und Überwachung', t4]]);
  body.querySelector('.set-save').addEventListener('click', async () => {
    const out = readFields(body);
    out.incidentPriorityMatrix = readMatrix(body, 'incidentPriorityMatrix');
    out.problemPriorityMatrix = readMatrix(body, 'problemPriorityMatrix');
    const times = {};
    body.querySelectorAll('[data-rt]').forEach((el) => { if (el.value.trim() !== '') times[el.dataset.rt] = Number(el.value); });
    out.incidentResolutionTimes = times;
    const msg = body.querySelector('.set-msg');
    try {
      await api('PUT', '/api/settings', out);
      msg.innerHTML = '';
      for (const k of ['incidentPriorityMatrix', 'problemPriorityMatrix', 'incidentResolutionTimes', 'companyName', 'portalUrl', 'attachmentMaxKB']) S.settings[k] = out[k];
      toast('Einstellungen gespeichert.');
    } catch (e) {
      msg.innerHTML = errBox(e.message);
    }
  });
};

// ---- notification channels and outbox ----

PAGES.channels = async (body) => {
  pageTitle(body, 'Benachrichtigungskanäle');
  const s = (await api('GET', '/api/settings')) || {};
  body.innerHTML = table(['Kanal', 'Aktiviert', 'Beschreibung'], [
    ['E-Mail-Benachrichtigungskanal', s.smtpHost ? 'Ja' : 'Nein (nur Postausgang)', 'Versand über SMTP'],
    ['Webhook (Teams, Slack, eigene Systeme)', s.webhookUrl ? 'Ja' : 'Nein', 'JSON-POST bei jedem Ereignis'],
  ]) + '<div class="ch-fields">' + [['smtpHost', 'SMTP-Server', 'text'], ['smtpPort', 'Port', 'num'], ['smtpUser', 'Benutzername', 'text'], ['smtpPass', 'Kennwort', 'password'],
    ['smtpFrom', 'Absenderadresse', 'text'], ['webhookUrl', 'Webhook-URL', 'text']].map((f) => sField(s, f)).join('') + '</div>' +
    '<p class="muted">Ohne SMTP-Server werden Nachrichten nur im Postausgang protokolliert. Port 465 = TLS, sonst STARTTLS wenn angeboten.</p>' +
    '<div class="ch-msg"></div><button type="button" class="default ch-save">Speichern</button> <button type="button" class="ch-test">Test-E-Mail an mich senden</button>';
  const msg = body.querySelector('.ch-msg');
  const save = async () => { await api('PUT', '/api/settings', readFields(body.querySelector('.ch-fields'))); };
  body.querySelector('.ch-save').addEventListener('click', async () => {
    try { await save(); msg.innerHTML = infoBox('Gespeichert.'); } catch (e) { msg.innerHTML = errBox(e.message); }
  });
  body.querySelector('.ch-test').addEventListener('click', async () => {
    try {
      await save();
      // The test mail goes out at once and is not put into the outbox: report the sending.
      const a = (await api('POST', '/api/settings/test-mail')) || {};
      msg.innerHTML = infoBox('Test-E-Mail an ' + (a.to || '') + ' gesendet.');
    } catch (e) { msg.innerHTML = errBox(e.message); }
  });
};

const OUTBOX_STATES = { sent: 'Gesendet', gesendet: 'Gesendet', logged: 'Nur protokolliert', queued: 'In Warteschlange', wartet: 'In Warteschlange' };
function outboxStatus(r) {
  const st = String(r.status || '');
  if (st === 'error') return r.error ? 'Fehler: ' + r.error : 'Fehler';
  return OUTBOX_STATES[st] || st;
}
const outboxIcon = (r) => { const st = String(r.status || ''); return st === 'error' || st.startsWith('Fehler') ? 'critical' : st === 'sent' || st === 'gesendet' ? 'healthy' : st === 'logged' ? 'info' : 'timer'; };

PAGES.outbox = async (body) => {
  pageTitle(body, 'Postausgang');
  const recs = (await api('GET', '/api/outbox')) || [];
  const to = (r) => (Array.isArray(r.to) ? r.to.join(', ') : r.to || '');
  body.innerHTML = table(['', 'Zeit', 'An', 'Betreff', 'Status'], recs.map((r) => [{ html: icon(outboxIcon(r)) }, fmtDate(r.at), to(r), r.subject || '', outboxStatus(r)]), 'Keine Nachrichten.', { cls: 'ob-list', rowAttr: (i) => ' data-ob="' + i + '" tabindex="0"' }) +
    '<pre class="ob-text selectable"></pre>';
  const text = body.querySelector('.ob-text');
  body.querySelectorAll('tr[data-ob]').forEach((tr) => tr.addEventListener('click', () => {
    body.querySelectorAll('tr[data-ob]').forEach((x) => x.classList.toggle('sel', x === tr));
    const r = recs[Number(tr.dataset.ob)];
    text.textContent = 'Betreff: ' + (r.subject || '') + '\nAn: ' + to(r) + '\n\n' + (r.body || '');
  }));
};

// ---- selection lists ----

PAGES.lists = async (body) => {
  const coll = new Intl.Collator('de');
  const all = () => Object.values(S.lists).sort((a, b) => coll.compare(a.label || a.id, b.label || b.id));
  body.innerHTML = '<div class="lst"><div class="lst-left"><input type="search" class="lst-filter" placeholder="Liste filtern" aria-label="Liste filtern"><div class="lst-names"></div></div><div class="lst-right"></div></div>';
  const names = body.querySelector('.lst-names');
  const right = body.querySelector('.lst-right');
  let cur = null;
  const drawNames = () => {
    const f = body.querySelector('.lst-filter').value.toLowerCase();
    names.innerHTML = all().filter((l) => (l.label || l.id).toLowerCase().includes(f)).map((l) => '<div class="lst-name' + (cur && cur.id === l.id ? ' sel' : '') + '" data-l="' + esc(l.id) + '">' + esc(l.label || l.id) + '</div>').join('');
    names.querySelectorAll('[data-l]').forEach((el) => el.addEventListener('click', () => edit(S.lists[el.dataset.l])));
  };
  body.querySelector('.lst-filter').addEventListener('input', drawNames);
  const edit = (list) => {
    cur = list;
    drawNames();
    pageTitle(body, list.label || list.id);
    // The editor works on a copy until "OK".
    let items = JSON.parse(JSON.stringify(list.items || []));
    let sel = null;
    const locked = !!list.locked;
    // Where an item lives: its level and index in it.
    const find = (arr, it) => {
      for (let i = 0; i < arr.length; i++) {
        if (arr[i] === it) return { arr, i };
        const sub = find(arr[i].children || [], it);
        if (sub) return sub;
      }
      return null;
    };
    const draw = () => {
      const rows = [];
      const walk = (arr, depth) => arr.forEach((it) => { rows.push({ it, depth }); walk(it.children || [], depth + 1); });
      walk(items, 0);
      right.innerHTML = '<p class="muted">' + (locked ? 'Systemliste: Einträge können umbenannt, aber nicht hinzugefügt oder gelöscht werden.' : 'Einträge mit Schloss sind Systemeinträge und können nicht gelöscht werden.') + '</p>' +
        '<div class="lst-items">' + rows.map((r, i) => '<div class="lst-item' + (r.it === sel ? ' sel' : '') + '" data-i="' + i + '" style="padding-left:' + (r.depth * 18 + 4) + 'px">' + (r.it.system ? icon('key', 14, 'Systemeintrag') : '<span class="ico-pad"></span>') +
          '<input type="text" class="lst-label" value="' + esc(r.it.label) + '" aria-label="Bezeichnung"></div>').join('') + '</div><div class="lst-msg"></div><div class="lst-btns">' +
        (locked ? '' : '<button type="button" data-a="add">Hinzufügen</button><button type="button" data-a="child">Untergeordneten Eintrag hinzufügen</button><button type="button" data-a="del">Löschen</button>') +
        '<button type="button" data-a="up">Nach oben</button><button type="button" data-a="down">Nach unten</button><span class="sp"></span><button type="button" class="default" data-a="ok">OK</button><button type="button" data-a="cancel">Abbrechen</button></div>';
      right.querySelectorAll('.lst-item').forEach((el) => {
        const it = rows[Number(el.dataset.i)].it;
        el.addEventListener('mousedown', () => { sel = it; right.querySelectorAll('.lst-item').forEach((x) => x.classList.toggle('sel', x === el)); });
        el.querySelector('input').addEventListener('input', (ev) => { it.label = ev.target.value; });
        el.querySelector('input').addEventListener('focus', () => { sel = it; right.querySelectorAll('.lst-item').forEach((x) => x.classList.toggle('sel', x === el)); });
      });
      right.querySelectorAll('[data-a]').forEach((b) => b.addEventListener('click', () => act(b.dataset.a)));
    };
    const msg = (text, bad) => { right.querySelector('.lst-msg').innerHTML = bad ? errBox(text) : infoBox(text); };
    const act = async (a) => {
      if (a === 'cancel') { edit(S.lists[list.id] || list); return; }
      if (a === 'ok') {
        try {
          const ans = await api('PUT', '/api/lists/' + encodeURIComponent(list.id), { items });
          if (ans && Array.isArray(ans.items)) S.lists[list.id] = Object.assign({}, list, { items: ans.items });
          else await loadSession();
          edit(S.lists[list.id] || list);
          msg('Liste gespeichert.');
        } catch (e) { msg(e.message, true); }
        return;
      }
      const fresh = { id: '', label: 'Neuer Eintrag' };
      if (a === 'add' && !sel) { items.push(fresh); sel = fresh; draw(); return; }
      if (!sel) { msg('Bitte einen Eintrag markieren.', true); return; }
      const at = find(items, sel);
      if (!at) return;
      if (a === 'add') { at.arr.splice(at.i + 1, 0, fresh); sel = fresh; }
      else if (a === 'child') { (sel.children = sel.children || []).push(fresh); sel = fresh; }
      else if (a === 'del') {
        if (sel.system) { msg('Systemeinträge können nicht gelöscht werden.', true); return; }
        at.arr.splice(at.i, 1);
        sel = null;
      } else if (a === 'up' || a === 'down') {
        const j = at.i + (a === 'up' ? -1 : 1);
        if (j < 0 || j >= at.arr.length) return;
        [at.arr[at.i], at.arr[j]] = [at.arr[j], at.arr[at.i]];
      }
      draw();
    };
    draw();
  };
  drawNames();
  const first = all()[0];
  if (first) edit(first);
};

// ---- drives, services, performance ----

async function inventoryRows() {
  return api('GET', '/api/query?class=WindowsComputer&inv=1' + tenantQS()).then((r) => r || []);
}
const orgName = (r) => ((r.r && r.r.org && r.r.org[0]) || {}).name || '';
const inv = (r, k) => { const i = r.inv || (r.p || {}).inv || {}; return Array.isArray(i[k]) ? i[k] : []; };

function diskState(free) { return free < 10 ? ['critical', 'Kritisch'] : free < 15 ? ['warning', 'Warnung'] : ['healthy', 'Fehlerfrei']; }

PAGES.disks = async (body) => {
  const pcs = await inventoryRows();
  const rows = [];
  for (const pc of pcs) {
    for (const d of inv(pc, 'disks')) rows.push({ pc, d, free: 100 - (Number(d.pct) || 0) });
  }
  rows.sort((a, b) => a.free - b.free);
  body.innerHTML = table(['Zustand', 'Computer', 'Laufwerk', 'Größe', 'Frei', 'Frei %', '', 'Kunde'], rows.map(({ pc, d, free }) => {
    const [st, label] = diskState(free);
    const ic = (pc.p || {}).health === 'maintenance' ? 'maintenance' : st;
    const color = free < 10 ? '#c4281c' : free < 15 ? '#d79b00' : '#2b6cc4';
    return [{ html: icon(ic) + ' ' + esc(label) }, pc.displayName || '', d.mount || d.name || '', bytes(d.total || d.size), bytes(d.free), free.toFixed(1).replace('.', ','),
      { html: '<div class="dbar"><span style="width:' + Math.max(0, Math.min(100, 100 - free)).toFixed(1) + '%;background:' + color + '"></span></div>' }, orgName(pc)];
  }), 'Keine Daten.');
};

const SVC_STATES = { Running: 'Wird ausgeführt', Stopped: 'Beendet' };
PAGES.services = async (body) => {
  const pcs = await inventoryRows();
  const rows = [];
  for (const pc of pcs) for (const s of inv(pc, 'services')) rows.push({ pc, s });
  const coll = new Intl.Collator('de');
  rows.sort((a, b) => ((b.s.status === 'Stopped') - (a.s.status === 'Stopped')) || coll.compare(a.pc.displayName || '', b.pc.displayName || ''));
  body.innerHTML = table(['Computer', 'Dienst', 'Anzeigename', 'Status', 'Kunde'], rows.map(({ pc, s }) => [pc.displayName || '', s.name || '', s.display || s.displayName || '', SVC_STATES[s.status] || s.status || '', orgName(pc)]),
    'Keine überwachten Dienste. Unter Erstellung › „Windows-Dienst überwachen…“ anlegen.');
};

PAGES.perf = async (body, n, quiet) => {
  if (typeof perfPanel !== 'function') { body.innerHTML = infoBox(NOT_YET); return; }
  const pcs = await q('WindowsComputer');
  await perfPanel(body, pcs, pcs.slice(0, 3).map((r) => r.id), quiet);
};

// ---- reports ----

function localDay(d) { return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()); }

function repValue(v, type) {
  if (v === undefined || v === null || v === '') return '';
  switch (type) {
    case 'money': return deMoney(v);
    case 'pct': return deNum(v, 1) + ' %';
    case 'hours': case 'num': return deNum(v, 2);
    case 'date': return fmtDate(v);
    default: return typeof v === 'object' ? JSON.stringify(v) : String(v);
  }
}

function reportHtml(rep, note) {
  const cols = rep.columns || [];
  const rows = rep.rows || [];
  let h = '<h3 class="rep-title">' + esc(rep.title) + '</h3><p class="muted rep-note">' + esc(note) + '</p>';
  if (rep.chart && rows.length) {
    const vk = rep.chart.value, lk = rep.chart.label;
    const top = rows.slice(0, 15);
    const max = Math.max(1, ...top.map((r) => Number(r[vk]) || 0));
    h += '<div class="rep-chart">' + top.map((r) => '<div class="rc-line"><span class="rc-label">' + esc(r[lk]) + '</span><span class="rc-bar"><span style="width:' +
      (100 * Math.max(0, Number(r[vk]) || 0) / max).toFixed(2) + '%"></span></span><span class="rc-val">' + esc(deNum(Number(r[vk]) || 0) + (rep.chart.unit ? ' ' + rep.chart.unit : '')) + '</span></div>').join('') + '</div>';
  }
  const align = (c) => (c.type && c.type !== 'date' ? ' class="num"' : '');
  h += '<table class="ptable rep-table"><thead><tr>' + cols.map((c) => '<th' + align(c) + '>' + esc(c.label) + '</th>').join('') + '</tr></thead><tbody>';
  if (!rows.length) h += '<tr class="p-empty"><td colspan="' + Math.max(1, cols.length) + '">Keine Daten im Zeitraum.</td></tr>';
  for (const r of rows) h += '<tr>' + cols.map((c) => '<td' + align(c) + '>' + esc(repValue(r[c.key], c.type)) + '</td>').join('') + '</tr>';
  h += '</tbody>';
  if (rep.totals) {
    h += '<tfoot><tr class="rep-sum">' + cols.map((c, i) => (i === 0 ? '<td>Summe</td>' : '<td' + (c.type ? ' class="num"' : '') + '>' + esc(repValue(rep.totals[c.key], c.type)) + '</td>')).join('') + '</tr></tfoot>';
  }
  return h + '</table>';
}

async function reportPage(body, id, n) {
  pageTitle(body, n.name);
  const now = new Date();
  const first = new Date(now.getFullYear(), now.getMonth(), 1);
  let orgList = [];
  try { orgList = await q('Organisation'); } catch (e) { orgList = []; }
  const coll = new Intl.Collator('de');
  orgList.sort((a, b) => coll.compare(a.displayName || '', b.displayName || ''));
  body.innerHTML = '<div class="rep-bar"><label>Von <input type="date" class="rep-from"></label><label>Bis <input type="date" class="rep-to"></label><label>Kunde <select class="rep-org"><option value="">(alle)</option>' +
    orgList.map((o) => '<option value="' + esc(o.id) + '">' + esc(o.displayName) + '</option>').join('') + '</select></label>' +
    '<button type="button" class="default rep-run">Ausführen</button><button type="button" class="rep-csv">Als CSV exportieren</button><button type="button" class="rep-print">Drucken…</button></div><div class="rep-out">Wird ausgeführt…</div>';
  const from = body.querySelector('.rep-from'), to = body.querySelector('.rep-to'), org = body.querySelector('.rep-org'), out = body.querySelector('.rep-out');
  from.value = localDay(first);
  to.value = localDay(now);
  const params = () => 'from=' + encodeURIComponent(from.value) + '&to=' + encodeURIComponent(to.value) + '&org=' + encodeURIComponent(org.value);
  let seq = 0;
  const run = async () => {
    const mine = ++seq;
    out.textContent = 'Wird ausgeführt…';
    try {
      const rep = (await api('GET', '/api/reports/' + encodeURIComponent(id) + '?' + params())) || {};
      if (mine !== seq) return;
      if (!rep.title) rep.title = n.name;
      const orgText = org.value ? ' · ' + org.options[org.selectedIndex].text : '';
      out.innerHTML = reportHtml(rep, (rep.desc || '') + ' · Zeitraum ' + from.value + ' bis ' + to.value + orgText);
    } catch (e) {
      if (mine === seq) out.innerHTML = errBox(e.message);
    }
  };
  body.querySelector('.rep-run').addEventListener('click', run);
  body.querySelector('.rep-csv').addEventListener('click', () => download('/api/reports/' + encodeURIComponent(id) + '?' + params() + '&format=csv'));
  body.querySelector('.rep-print').addEventListener('click', () => {
    const w = window.open('', '_blank');
    if (!w) { toast('Druckfenster wurde blockiert.', true); return; }
    const d = w.document;
    d.title = (out.querySelector('.rep-title') || {}).textContent || n.name;
    const style = d.createElement('style');
    style.textContent = 'body{font:12px sans-serif;margin:16px}table{border-collapse:collapse;width:100%}th,td{border:1px solid #999;padding:3px 6px;text-align:left}.num{text-align:right}' +
      '.rc-line{display:flex;gap:8px;align-items:center}.rc-label{width:180px}.rc-bar{flex:1;background:#eee;height:10px}.rc-bar span{display:block;height:10px;background:#2b6cc4}.muted{color:#555}';
    d.head.appendChild(style);
    d.body.innerHTML = out.innerHTML;
    w.focus();
    w.print();
  });
  await run();
}

// ---- network ----

const DAY = 86400000;
function licenceNotice(p, now) {
  if (!p.licenseExpiry) return false;
  const t = new Date(p.licenseExpiry).getTime();
  return !isNaN(t) && t - now < 60 * DAY;
}
const truthy = (v) => v === true || v === 'true';

PAGES['network-overview'] = async (body) => {
  const devs = await q('NetworkDevice');
  const kind = (k) => devs.filter((d) => (d.p || {}).kind === k);
  const fws = kind('firewall'), aps = kind('accesspoint');
  const now = Date.now();
  const sum = (list, k) => list.reduce((s, d) => s + (Number((d.p || {})[k]) || 0), 0);
  const offline = devs.filter((d) => (d.p || {}).onlineState === 'offline').length;
  const notices = fws.filter((d) => licenceNotice(d.p || {}, now)).length + fws.filter((d) => !truthy((d.p || {}).idpEnabled)).length;
  const items = [
    { value: fws.length, label: 'Firewalls', node: 'net.firewalls' },
    { value: aps.length, label: 'Access Points', node: 'net.aps' },
    { value: sum(aps, 'clients'), label: 'WLAN-Clients' },
    { value: offline, label: 'Offline', style: offline ? 'bad' : 'ok', node: 'net.all' },
    { value: sum(fws, 'threatsBlocked'), label: 'Bedrohungen geblockt (24h)' },
    { value: notices, label: 'Firewall-Hinweise', style: notices ? 'warn' : '' },
  ];
  const groups = new Map();
  for (const d of devs) {
    const o = (d.r && d.r.org && d.r.org[0]) || null;
    const k = o ? o.name || o.id : '—';
    if (!groups.has(k)) groups.set(k, []);
    groups.get(k).push(d);
  }
  const coll = new Intl.Collator('de');
  const rows = [...groups.keys()].sort(coll.compare).map((k) => {
    const list = groups.get(k);
    const fw = list.find((d) => (d.p || {}).kind === 'firewall');
    const fp = (fw && fw.p) || {};
    const ap = list.filter((d) => (d.p || {}).kind === 'accesspoint');
    let lic = cell('–');
    if (fw && fp.licenseExpiry) {
      const t = new Date(fp.licenseExpiry).getTime();
      lic = t < now ? cell('abgelaufen', 'bad') : t - now < 60 * DAY ? cell(fmtDate(fp.licenseExpiry).slice(0, 10), 'warn') : cell(fmtDate(fp.licenseExpiry).slice(0, 10));
    }
    return [k, fw ? { html: '<span class="dot ' + (fp.onlineState === 'online' ? 'on' : 'off') + '"></span> ' + esc(fp.model || fw.displayName || '') } : '–',
      fw ? (truthy(fp.idpEnabled) ? 'IDP aktiv' : 'IDP aus') : '–', fw ? String(Number(fp.threatsBlocked) || 0) : '–', lic,
      ap.length + ' AP' + (ap.some((d) => (d.p || {}).onlineState === 'offline') ? ' (' + ap.filter((d) => (d.p || {}).onlineState === 'offline').length + ' offline)' : '')];
  });
  overviewPage(body, ovHeader('network', 'Netzwerk', 'Firewalls, Access Points und Switches'), [kpiPart('', items),
    { html: '<div class="ov-box"><h3>Netzwerk je Kunde</h3>' + table(['Kunde', 'Firewall (Zyxel)', 'IDP/ADP', 'Bedrohungen', 'Lizenz', 'WLAN'], rows, 'Keine Netzwerkgeräte.') + '</div>' },
    { html: '<p class="muted">Live-Quellen: Zyxel-Firewalls über die Nebula Control Center API, TP-Link Access Points und Switches über die Omada-Controller-API; die Zugangsdaten liegen beim Kunden. Die Demonstration zeigt Beispielgeräte.</p>' }]);
};

// ---- Microsoft 365 ----

const M365_PERMS = 'Microsoft Graph – Anwendungsberechtigungen (nur lesend für die Infrastruktur): User.Read.All, Group.Read.All, GroupMember.Read.All, Directory.Read.All, Device.Read.All, ' +
  'AuditLog.Read.All, Policy.Read.All, UserAuthenticationMethod.Read.All, Organization.Read.All, Reports.Read.All, ServiceHealth.Read.All, DeviceManagementManagedDevices.Read.All, ' +
  'DeviceManagementConfiguration.Read.All, DeviceManagementApps.Read.All, DeviceManagementScripts.Read.All, Sites.Read.All, SecurityAlert.Read.All, SecurityIncident.Read.All, ' +
  'SecurityEvents.Read.All, BitlockerKey.Read.All, DeviceLocalCredential.Read.All.\nZusätzlich für das Offboarding: User.ReadWrite.All, UserAuthenticationMethod.ReadWrite.All, ' +
  'GroupMember.ReadWrite.All, LicenseAssignment.ReadWrite.All, DeviceManagementManagedDevices.PrivilegedOperations.All (Rolle Benutzeradministrator).\n' +
  'Für die Freigabe von Wechseldatenträgern: DeviceManagementConfiguration.ReadWrite.All.\nFür Exchange Online: Anwendungsberechtigung Exchange.ManageAsApp mit der Rolle ' +
  'Exchange-Administrator (für die Aufbewahrung: Compliance-Administrator).\nOptional Defender for Endpoint: Machine.Read.All und Vulnerability.Read.All.';

const lastSync = (t) => (t && !String(t).startsWith('0001') ? fmtDate(t) : 'nie');
const refreshCaches = () => { if (typeof loadOrgs === 'function') loadOrgs(); };

// The per-tenant sync belongs to the Microsoft 365 script; until it is there the buttons stay
// disabled rather than failing when pressed.
const syncButton = (id) => ({ html: '<button type="button" data-sync="' + esc(id) + '"' + (typeof syncOrg === 'function' ? '' : ' disabled') + '>Abgleich</button>' });
function bindSync(root) {
  root.querySelectorAll('[data-sync]').forEach((b) => b.addEventListener('click', () => { if (typeof syncOrg === 'function') syncOrg(b.dataset.sync); }));
}

PAGES['overview-m365'] = async (body) => {
  const a = await pageData(body, 'Microsoft 365', '/api/m365/tenants');
  if (!a) return;
  pageTitle(body, null);
  const head = ovHeader('m365', 'Microsoft 365', 'Benutzer, Geräte und Postfächer Ihrer Kunden');
  if (a.mode === 'off') {
    body.innerHTML = head + '<div class="ov-box m365-setup"><h3>Noch nicht eingerichtet</h3><p>Verbinden Sie Pelkar mit Microsoft 365, um Benutzer, Postfächer, Lizenzen und Intune-Geräte Ihrer Kunden zu sehen und zu verwalten – ohne Agent.</p>' +
      '<button type="button" class="default m365-go">Microsoft 365 einrichten…</button></div>';
    body.querySelector('.m365-go').addEventListener('click', () => goNode('adm.m365'));
    return;
  }
  const t = curTenant();
  const ts = (a.tenants || []).filter((x) => x.tenantId && (!t || x.id === t));
  const sum = (k) => ts.reduce((s, x) => s + (Number(x[k]) || 0), 0);
  const nc = sum('noncompliant'), pu = sum('pendingUpdates');
  const items = [
    { value: ts.length, label: 'Verbundene Mandanten' }, { value: sum('users'), label: 'Benutzer', node: 'm365.u.all' }, { value: sum('devices'), label: 'Geräte', node: 'm365.dev.all' },
    { value: nc, label: 'Nicht konforme Geräte', style: nc ? 'bad' : '' }, { value: pu, label: 'Ausstehende Updates', style: pu ? 'warn' : '' }, { value: sum('mailboxes'), label: 'Postfächer', node: 'm365.mbx.all' },
  ];
  const issues = ts.flatMap((x) => (x.issues || []).map((i) => [x.name || '', i.title || '', i.impact || '']));
  const parts = [kpiPart('', items)];
  if (issues.length) parts.push({ html: '<div class="ov-box"><h3>Microsoft-Dienststörungen</h3>' + table(['Kunde', 'Störung', 'Auswirkung'], issues) + '</div>' });
  parts.push({
    html: '<div class="ov-box m365-tenants"><h3>Mandanten</h3><p class="muted">' + (a.mode === 'sim' ? 'Simulationsmodus (Testdaten)' : 'Live') + '</p>' +
      table(['Kunde', 'Domäne', 'Benutzer', 'Geräte', 'Score', 'Letzter Abgleich', ''], ts.map((x) => [x.name || '', x.domain || '', String(x.users || 0), String(x.devices || 0),
        x.secureScore === null || x.secureScore === undefined ? '' : deNum(x.secureScore, 1) + ' %', lastSync(x.lastSync), syncButton(x.id)]), 'Keine verbundenen Mandanten.') + '</div>',
    bind: bindSync,
  });
  overviewPage(body, head, parts);
};

PAGES['m365-tenants'] = async (body, n) => {
  const title = 'Microsoft 365-Mandanten';
  const a = await pageData(body, title, '/api/m365/tenants');
  if (!a) return;
  pageTitle(body, title);
  const ts = a.tenants || [];
  const shortStatus = (s) => (/Fehler|Hinweis/.test(s || '') ? String(s).split(' – ')[0].slice(0, 40) : '');
  body.innerHTML = '<p>Modus: ' + esc(a.mode === 'sim' ? 'Simulation (Testdaten)' : a.mode === 'live' ? 'Live' : 'Aus') + '</p><div class="p-bar"><button type="button" class="mt-set">Einstellungen</button>' +
    (a.mode !== 'off' ? '<button type="button" class="mt-all">Alle jetzt abgleichen</button>' : '') + '<span class="mt-msg muted"></span></div>' +
    table(['Kunde', 'Mandanten-ID / Domäne', 'Benutzer', 'Geräte', 'Postf.', 'Score', 'Letzter Abgleich', ''], ts.map((x) => [x.name || '', x.tenantId ? x.tenantId + (x.domain ? ' / ' + x.domain : '') : 'keine Mandanten-ID',
      String(x.users || 0), String(x.devices || 0), String(x.mailboxes || 0), x.secureScore === null || x.secureScore === undefined ? '' : deNum(x.secureScore, 1) + ' %',
      lastSync(x.lastSync) + (shortStatus(x.status) ? ' · ' + shortStatus(x.status) : ''), x.tenantId ? syncButton(x.id) : '']), 'Keine Kunden.', { rowAttr: (i) => ' data-row="' + i + '"' }) +
    (a.mode === 'live' && a.clientId ? '<h3>Administratorzustimmung</h3>' + ts.filter((x) => x.consentUrl).map((x) => '<div>' + esc(x.name) + ': <a href="#" data-consent="' + esc(x.consentUrl) + '">Zustimmung erteilen ↗</a></div>').join('') : '');
  openOnDblClick(body, ts.map((x) => x.id));
  body.querySelector('.mt-set').addEventListener('click', () => goNode('adm.m365'));
  bindSync(body);
  body.querySelectorAll('[data-consent]').forEach((l) => l.addEventListener('click', (ev) => { ev.preventDefault(); openExternal(l.dataset.consent); }));
  const all = body.querySelector('.mt-all');
  if (all) all.addEventListener('click', async () => {
    const msg = body.querySelector('.mt-msg');
    msg.textContent = 'Abgleich aller Mandanten gestartet …';
    try {
      const ans = (await api('POST', '/api/m365/all/sync', {})) || [];
      const list = Array.isArray(ans) ? ans : [];
      toast(list.filter((x) => !x.error).length + '/' + list.length + ' Mandanten abgeglichen');
      refreshCaches();
      await PAGES['m365-tenants'](body, n);
    } catch (e) { msg.textContent = ''; toast(e.message, true); }
  });
};

PAGES['m365-health'] = async (body) => {
  const title = 'Dienststatus und Sicherheit';
  const a = await pageData(body, title, '/api/m365/tenants');
  if (!a) return;
  pageTitle(body, title);
  const ts = (a.tenants || []).filter((x) => x.tenantId && x.connected !== false);
  const items = ts.map((x) => ({ value: x.secureScore === null || x.secureScore === undefined ? '–' : deNum(x.secureScore, 1) + ' %', label: (x.name || '') + ' · Secure Score' }));
  const issues = ts.flatMap((x) => (x.issues || []).map((i) => '<li><b>' + esc(x.name) + ' · ' + esc(i.title) + '</b><br>' + esc((i.service || '') + ' – ' + (i.impact || '')) + ' (seit ' + esc(fmtDate(i.start)) + ')</li>'));
  body.innerHTML = kpis(items) + '<h3>Aktuelle Microsoft-Dienststörungen</h3>' + (issues.length ? '<ul>' + issues.join('') + '</ul>' : '<p class="muted">Keine Störungen.</p>');
};

// The simulator's tenants, which alone have data behind them, as a choice that fills the field.
function simTenantChoice(tenants) {
  if (!Array.isArray(tenants) || !tenants.length) return '';
  return '<label>Test-Mandant <select class="sim-tenants"><option value="">(auswählen)</option>' +
    tenants.map((x) => '<option value="' + esc(x.tenantId) + '">' + esc(x.name + ' – ' + x.tenantId) + '</option>').join('') + '</select></label>';
}

async function m365ConnectDialog(t, mode, reload) {
  const live = mode === 'live';
  const html = '<label>Mandanten-ID (Tenant-ID) <input type="text" name="tenantId"></label>' +
    (live ? '<label>App-ID (Client-ID) der App-Registrierung des Kunden <input type="text" name="clientId"></label><label>Geheimer Clientschlüssel <input type="password" name="secret"' +
      (t.hasSecret ? ' placeholder="(gespeichert – nur zum Ändern eingeben)"' : '') + '></label><pre class="perm-text small"></pre>'
      : '<p class="muted">Im Simulationsmodus genügt eine der Test-Mandanten-IDs; Client-ID/Geheimnis werden nicht benötigt.</p>' + simTenantChoice(t.testTenants));
  const v = await dialog({
    title: 'Mit Microsoft 365 verbinden – ' + (t.name || ''), icon: 'm365', width: 620, height: live ? 560 : 340, html,
    buttons: [{ label: 'Verbinden & testen', value: true, default: true }, { label: 'Abbrechen', value: false }],
    onOpen: (b) => {
      b.querySelector('[name=tenantId]').value = t.tenantId || '';
      const pick = b.querySelector('.sim-tenants');
      if (pick) pick.addEventListener('change', () => { if (pick.value) b.querySelector('[name=tenantId]').value = pick.value; });
      if (live) { b.querySelector('[name=clientId]').value = t.appClientId || ''; b.querySelector('.perm-text').textContent = M365_PERMS; }
    },
    validate: async (b) => {
      const d = collectForm(b);
      const ans = (await api('POST', '/api/m365/' + encodeURIComponent(t.id) + '/connect', { tenantId: (d.tenantId || '').trim(), clientId: (d.clientId || '').trim(), secret: d.secret || '' })) || {};
      if (!ans.connected) throw new Error('Gespeichert, aber Verbindungstest fehlgeschlagen: ' + (ans.error || ''));
      return true;
    },
  });
  if (v === undefined || v === false) return;
  toast('Verbunden – Abgleich läuft');
  reload();
}

async function m365Disconnect(t, reload) {
  const v = await dialog({
    title: 'Verbindung trennen', icon: 'question', width: 520, height: 220,
    html: '<div class="msg-row">' + icon('question', 32) + '<div class="msg-text">Verbindung von ' + esc(t.name || '') + ' zu Microsoft 365 trennen?</div></div>',
    buttons: [{ label: 'Abbrechen', value: false }, { label: 'Nur trennen', value: 'plain' }, { label: 'Trennen + Objekte entfernen', value: 'purge', default: true }],
  });
  if (v !== 'plain' && v !== 'purge') return;
  try {
    const ans = (await api('POST', '/api/m365/' + encodeURIComponent(t.id) + '/disconnect' + (v === 'purge' ? '?purge=1' : ''), {})) || {};
    const removed = Number(ans.removed) || 0;
    toast('Getrennt' + (removed ? ' (' + removed + ' Objekte entfernt)' : ''));
  } catch (e) { toast(e.message, true); }
  reload();
}

PAGES['m365-settings'] = async (body, n) => {
  const title = 'Microsoft 365-Anbindung';
  const a = await pageData(body, title, '/api/m365/tenants');
  if (!a) return;
  pageTitle(body, title);
  const s = (await api('GET', '/api/settings')) || {};
  const reload = () => PAGES['m365-settings'](body, n);
  const ts = a.tenants || [];
  const statusOf = (x) => (!x.tenantId ? cell('nicht verbunden') : x.connError ? { html: '<span class="bad" title="' + esc(x.connError) + '">● Fehler</span>' } : x.connected || a.mode === 'sim' ? { html: '<span class="ok">● Verbunden</span>' } : cell('● Mandant hinterlegt'));
  body.innerHTML = '<div class="p-bar"><label>Modus <select class="ms-mode"><option value="off">Aus</option><option value="sim">Simulation (Testdaten)</option><option value="live">Live (echte Microsoft-365-Mandanten)</option></select></label>' +
    '<label>Automatischer Abgleich alle (Minuten) <input type="number" class="ms-min"></label><button type="button" class="default ms-save">Modus speichern</button></div><div class="ms-msg"></div>' +
    '<h3>Verbindungen je Kunde</h3>' + table(['Kunde', 'Status', 'Mandanten-ID', 'App-ID (eigene)', 'Aktion'], ts.map((x, i) => [x.name || '', statusOf(x), x.tenantId || '',
      x.appClientId || (x.tenantId ? '(Sammel-App)' : '–'), { html: '<button type="button" data-con="' + i + '">' + (x.tenantId ? 'Bearbeiten' : 'Verbinden…') + '</button>' + (x.tenantId ? '<button type="button" data-dis="' + i + '">Trennen</button>' : '') +
        (x.consentUrl ? '<button type="button" data-cons="' + i + '">Zustimmung</button>' : '') }]), 'Keine Kunden.') +
    '<details class="ms-coll"><summary>Optionale Sammel-App (Fallback für Kunden ohne eigene App-Registrierung)</summary><label class="s-field"><span>Anwendungs-ID (Client-ID)</span><input type="text" class="ms-cid"></label>' +
    '<label class="s-field"><span>Geheimer Clientschlüssel</span><input type="password" class="ms-sec"></label><pre class="perm-text small"></pre><button type="button" class="ms-csave">Sammel-App speichern</button></details>';
  body.querySelector('.ms-mode').value = ['off', 'sim', 'live'].includes(s.m365Mode) ? s.m365Mode : a.mode || 'off';
  body.querySelector('.ms-min').value = s.m365SyncMinutes === undefined || s.m365SyncMinutes === null || s.m365SyncMinutes === '' ? 60 : s.m365SyncMinutes;
  body.querySelector('.ms-cid').value = s.m365ClientId || '';
  if (s.m365ClientSecret === '********') body.querySelector('.ms-sec').placeholder = '(gespeichert – nur zum Ändern)';
  body.querySelector('.perm-text').textContent = M365_PERMS;
  const msg = body.querySelector('.ms-msg');
  body.querySelector('.ms-save').addEventListener('click', async () => {
    const min = body.querySelector('.ms-min').value.trim();
    try {
      await api('PUT', '/api/settings', { m365Mode: body.querySelector('.ms-mode').value, m365SyncMinutes: min === '' ? 60 : Number(min) });
      msg.innerHTML = infoBox('Gespeichert.');
    } catch (e) { msg.innerHTML = errBox(e.message); }
  });
  body.querySelector('.ms-csave').addEventListener('click', async () => {
    const out = { m365ClientId: body.querySelector('.ms-cid').value.trim() };
    const sec = body.querySelector('.ms-sec').value;
    if (sec && sec !== '********') out.m365ClientSecret = sec;
    try { await api('PUT', '/api/settings', out); toast('Sammel-App gespeichert'); } catch (e) { toast(e.message, true); }
  });
  body.querySelectorAll('[data-con]').forEach((b) => b.addEventListener('click', () => m365ConnectDialog(Object.assign({ testTenants: a.testTenants }, ts[Number(b.dataset.con)]), a.mode, reload)));
  body.querySelectorAll('[data-dis]').forEach((b) => b.addEventListener('click', () => m365Disconnect(ts[Number(b.dataset.dis)], reload)));
  body.querySelectorAll('[data-cons]').forEach((b) => b.addEventListener('click', () => { const w = window.open(ts[Number(b.dataset.cons)].consentUrl, '_blank', 'noopener'); if (w) w.opener = null; }));
};

// Customers with a tenant, for the pages with their own customer selection.
async function tenantOrgs() {
  const coll = new Intl.Collator('de');
  return (await q('Organisation')).filter((o) => (o.p || {}).tenantId).sort((a, b) => coll.compare(a.displayName || '', b.displayName || ''));
}

function orgSelect(list, value, all) {
  return '<select class="p-org">' + (all ? '<option value="">(alle)</option>' : '') + list.map((o) => '<option value="' + esc(o.id) + '"' + (o.id === value ? ' selected' : '') + '>' + esc(o.displayName) + '</option>').join('') + '</select>';
}

// A page with its own customer picker: redraws its data part for the chosen customer.
async function perCustomerPage(body, title, noneText, draw, allowAll) {
  pageTitle(body, title);
  const list = await tenantOrgs();
  if (!list.length && !allowAll) { body.innerHTML = infoBox(noneText); return; }
  const start = tenantDefault(list, allowAll ? '' : list[0].id);
  body.innerHTML = '<div class="p-bar"><label>Kunde ' + orgSelect(list, start, allowAll) + '</label></div><div class="p-data">Wird geladen…</div>';
  const sel = body.querySelector('.p-org'), out = body.querySelector('.p-data');
  let seq = 0;
  const load = async () => {
    const mine = ++seq;
    out.textContent = 'Wird geladen…';
    try {
      await draw(out, sel.value, () => mine === seq, load);
    } catch (e) {
      if (mine !== seq) return;
      if (missingRoute(e)) { body.innerHTML = infoBox(NOT_YET); return; }
      out.innerHTML = errBox(e.message);
    }
  };
  sel.addEventListener('change', load);
  await load();
}

const mark = (ok, yes, no) => '<span class="' + (ok ? 'ok' : 'bad') + '">' + esc(ok ? yes : no) + '</span>';

PAGES['identity-security'] = (body) => perCustomerPage(body, 'Identität & Zugriff', 'Kein mit Microsoft 365 verbundener Kunde. Zuerst verbinden.', async (out, org, live) => {
  const a = (await api('GET', '/api/identity/security?org=' + encodeURIComponent(org))) || {};
  if (!live()) return;
  const cov = Number(a.mfaCoverage) || 0, noMfa = a.noMfa || [], admins = Number(a.admins) || 0, risky = a.risky || [], ca = a.ca || [];
  const caOn = ca.filter((p) => p.state === 'enabled').length;
  const items = [
    { value: deNum(cov, 1) + ' %', label: 'MFA-Abdeckung', style: cov >= 95 ? 'ok' : cov >= 70 ? 'warn' : 'bad' },
    { value: noMfa.length, label: 'Benutzer ohne MFA', style: noMfa.length ? 'warn' : '' },
    { value: admins, label: 'Globale Admins', style: admins > 4 ? 'bad' : admins === 0 ? 'warn' : '' },
    { value: risky.length, label: 'Riskante Benutzer', style: risky.length ? 'bad' : '' },
    { value: caOn, label: 'Conditional-Access aktiv', style: caOn ? '' : 'bad' },
  ];
  out.innerHTML = kpis(items) + '<div class="ov-box"><h3>Kernmaßnahmen</h3><div>MFA für alle Benutzer: ' + mark(a.caMfa, 'Richtlinie aktiv', 'keine CA-Richtlinie') + '</div>' +
    '<div>Legacy-Authentifizierung blockiert: ' + mark(a.caLegacyBlock, 'Ja', 'offen (Risiko)') + '</div><div>Globale Administratoren: ' + (admins > 4 ? '<span class="bad">' + admins + ' – zu viele (CIS: weniger als fünf)</span>' : admins) + '</div></div>' +
    '<div class="ov-box"><h3>Conditional-Access-Richtlinien</h3>' + (ca.length ? ca.map((p) => '<div><span class="dot ' + (p.state === 'enabled' ? 'on' : p.state === 'enabledForReportingButNotEnforced' || p.state === 'reportOnly' ? 'warn' : 'grey') + '"></span> ' + esc(p.name) + ' (' + esc(p.state) + ')</div>').join('') : '<p class="muted">Keine Richtlinien gefunden.</p>') + '</div>' +
    (risky.length ? '<div class="ov-box"><h3>Riskante Benutzer</h3>' + table(['Benutzer', 'Risiko', 'Grund', 'Zuletzt'], risky.map((r) => [(r.name || '') + ' (' + (r.upn || '') + ')', r.level || '', r.detail || '', fmtDate(r.at)])) + '</div>' : '') +
    '<div class="ov-box"><h3>Benutzer ohne MFA</h3>' + (noMfa.length ? noMfa.map((u) => '<div><a href="#" data-u="' + esc(u.id) + '">' + esc(u.name) + '</a></div>').join('') : '<p class="muted">Keine.</p>') + '</div>';
  out.querySelectorAll('[data-u]').forEach((l) => l.addEventListener('click', (ev) => { ev.preventDefault(); openObject(l.dataset.u); }));
});

const TRACE_CLS = { Delivered: 'ok', Quarantined: 'bad', Failed: 'bad', FilteredAsSpam: 'warn' };
PAGES['mail-security'] = (body) => perCustomerPage(body, 'E-Mail-Sicherheit', 'Kein mit Microsoft 365 verbundener Kunde. Zuerst unter „Verwaltung → Microsoft 365-Anbindung" einen Kunden verbinden.', async (out, org, live, reload) => {
  const a = (await api('GET', '/api/mail/security?org=' + encodeURIComponent(org))) || {};
  if (!live()) return;
  const p = a.posture || {};
  const f = (x) => x || {};
  const yn = (x) => mark(f(x).ok, 'aktiv', 'fehlt');
  const quar = a.quarantine || [];
  const card = (title, lines) => '<div class="sec-card"><b>' + esc(title) + '</b>' + lines.map((l) => '<div>' + l + '</div>').join('') + '</div>';
  out.innerHTML = '<p>Domäne: ' + esc(a.domain || '') + '</p><div class="ov-box"><h3>Schutzstatus</h3><div class="sec-cards">' +
    card('E-Mail-Authentifizierung', ['SPF: ' + yn(p.spf), 'DKIM: ' + yn(p.dkim) + (f(p.dkim).ok ? '' : ' ' + esc(f(p.dkim).status || '')), 'DMARC: <span class="' + (f(p.dmarc).strong ? 'ok' : 'warn') + '">' + esc(f(p.dmarc).policy || (f(p.dmarc).ok ? 'aktiv' : 'fehlt')) + '</span>']) +
    card('Defender for Office 365', ['Safe Links: ' + yn(p.safeLinks), 'Safe Attachments: ' + yn(p.safeAttach), 'Anti-Phishing: ' + yn(p.antiPhish), 'Impersonation-Schutz: ' + mark(f(p.antiPhish).impersonation, 'aktiv', 'aus')]) +
    card('Spam-/Phishing-Regeln', ['Phishing: ' + esc(f(p.spam).phishAction || ''), 'Spam (hohe Sicherheit): ' + esc(f(p.spam).highSpamAction || ''), 'Spoofing-Intelligenz: ' + mark(f(p.antiPhish).spoof, 'aktiv', 'aus')]) +
    card('Zustellung (letzte Nachrichten)', ['Zugestellt: ' + esc(a.traceDelivered || 0), 'Blockiert/gefiltert: ' + esc(a.traceBlocked || 0), 'In Quarantäne: ' + quar.length]) + '</div></div>' +
    '<div class="ov-box"><h3>Quarantäne (' + quar.length + ')</h3>' + (quar.length ? table(['Typ', 'Betreff', 'Absender', 'Empfänger', 'Eingegangen', ''], quar.map((m, i) => [m.type || '', m.subject || '', m.sender || '', m.recipient || '', fmtDate(m.received),
      { html: '<button type="button" data-q="' + i + '" data-act="release">Freigeben</button><button type="button" data-q="' + i + '" data-act="delete">Löschen</button>' }])) : '<p class="muted">Quarantäne ist leer.</p>') + '</div>' +
    '<div class="ov-box"><h3>Nachrichtenablaufverfolgung</h3>' + table(['Zeit', 'Absender', 'Empfänger', 'Betreff', 'Status'], (a.trace || []).map((t) => [fmtDate(t.received), t.sender || '', t.recipient || '', t.subject || '', cell(t.status || '', TRACE_CLS[t.status] || '')])) + '</div>';
  out.querySelectorAll('[data-q]').forEach((b) => b.addEventListener('click', async () => {
    const m = quar[Number(b.dataset.q)];
    try {
      await api('POST', '/api/mail/quarantine', { org, id: m.id, action: b.dataset.act });
      toast(b.dataset.act === 'release' ? 'Freigegeben' : 'Gelöscht');
      reload();
    } catch (e) { toast(e.message, true); }
  }));
});

PAGES['m365-software'] = async (body) => {
  const list = await tenantOrgs();
  const start = tenantDefault(list, '');
  let soft;
  const load = (org) => pageData(body, undefined, '/api/m365/software' + (org ? '?org=' + encodeURIComponent(org) : ''));
  soft = await load(start);
  if (!soft) return;
  body.innerHTML = '<div class="p-bar"><label>Kunde ' + orgSelect(list, start, true) + '</label><input type="search" class="sw-q" placeholder="Software filtern"><label><input type="checkbox" class="sw-old"> nur veraltete</label><span class="sw-count muted"></span></div><div class="sw-list"></div>';
  const draw = () => {
    const f = body.querySelector('.sw-q').value.toLowerCase(), old = body.querySelector('.sw-old').checked;
    const rows = (Array.isArray(soft) ? soft : []).filter((s) => String(s.name || '').toLowerCase().includes(f) && (!old || Number(s.outdated) > 0));
    body.querySelector('.sw-count').textContent = rows.length + ' Produkte';
    const vals = (s) => Object.values(s.versions || {});
    body.querySelector('.sw-list').innerHTML = table(['Software', 'Herausgeber', 'Installationen', 'Versionen', 'Veraltet'], rows.map((s) => [s.name || '', s.publisher || '', String(vals(s).reduce((a, b) => a + (Number(b) || 0), 0)),
      String(vals(s).length), Number(s.outdated) > 0 ? s.outdated + ' → ' + (s.latest || '') : '']), 'Keine Software. Zuerst Kunden abgleichen.', { rowAttr: (i) => ' data-sw="' + i + '"' });
    body.querySelectorAll('[data-sw]').forEach((tr) => tr.addEventListener('click', () => softwareDevices(rows[Number(tr.dataset.sw)])));
  };
  body.querySelector('.sw-q').addEventListener('input', draw);
  body.querySelector('.sw-old').addEventListener('change', draw);
  body.querySelector('.p-org').addEventListener('change', async (ev) => {
    try { const s = await load(ev.target.value); if (s) { soft = s; draw(); } } catch (e) { toast(e.message, true); }
  });
  draw();
};

function softwareDevices(s) {
  const devs = s.devices || [];
  const orgLabel = (id) => { const o = (typeof orgs !== 'undefined' ? orgs : []).find((x) => x.id === id); return o ? o.displayName : id || ''; };
  dialog({
    title: s.name || '', icon: 'app', width: 640, height: 460, buttons: [{ label: 'Schließen', value: false, default: true }],
    html: table(['Computer', 'Kunde', 'Version'], devs.map((d) => [d.name || '', orgLabel(d.org), cell(d.version || '', d.outdated ? 'warn' : '')]), 'Keine Geräte.', { rowAttr: (i) => ' data-row="' + i + '"' }),
    onOpen: (b) => openOnDblClick(b, devs.map((d) => d.id)),
  });
}

PAGES['m365-updates'] = async (body) => {
  const list = await tenantOrgs();
  const start = tenantDefault(list, '');
  const load = (org) => pageData(body, undefined, '/api/m365/updates' + (org ? '?org=' + encodeURIComponent(org) : ''));
  let devs = await load(start);
  if (!devs) return;
  body.innerHTML = '<div class="p-bar"><label>Kunde ' + orgSelect(list, start, true) + '</label><span class="up-count"></span></div><div class="up-list"></div>';
  const draw = () => {
    const rows = Array.isArray(devs) ? devs : [];
    body.querySelector('.up-count').textContent = rows.length + ' Geräte · ' + rows.reduce((s, d) => s + (Number(d.pending) || 0), 0) + ' ausstehende Updates';
    body.querySelector('.up-list').innerHTML = table(['Computer', 'Kunde', 'OS-Version', 'OS aktuell', 'Updates', 'Gefährdung', 'Letzter Sync'], rows.map((d) => [d.name || '', d.org || '', d.osVersion || '',
      d.osCurrent ? 'Ja' : 'Nein', String(d.pending || 0), d.exposure || '', fmtDate(d.lastSync)]), 'Keine Intune-Geräte. Zuerst Kunden abgleichen.', { rowAttr: (i) => ' data-row="' + i + '"' });
    openOnDblClick(body.querySelector('.up-list'), rows.map((d) => d.id));
  };
  body.querySelector('.p-org').addEventListener('change', async (ev) => {
    try { const d = await load(ev.target.value); if (d) { devs = d; draw(); } } catch (e) { toast(e.message, true); }
  });
  draw();
};

// ---- retention, archive ----

const RET_STATUS = { ok: ['ok', '● GoBD-konform (≥ 10 Jahre E-Mail und Dokumente)'], partial: ['warn', '● Teilweise – nicht alle Bereiche ≥ 10 Jahre'], none: ['bad', '● Keine aktive Aufbewahrungsrichtlinie'] };
const years = (y) => { const n = Number(y) || 0; return n ? '<span class="' + (n >= 10 ? 'ok' : 'warn') + '">' + n + ' Jahre</span>' : '<span class="bad">keine</span>'; };

PAGES['retention-overview'] = async (body) => {
  const title = 'Aufbewahrung (Purview-Aufbewahrungsrichtlinien)';
  const a = await pageData(body, title, '/api/retention' + tenantQS('?'));
  if (!a) return;
  pageTitle(body, title);
  const cs = a.customers || [];
  if (!cs.length) { body.innerHTML = infoBox('Kein mit Microsoft 365 verbundener Kunde.'); return; }
  const items = [{ value: cs.length, label: 'Kunden' }, { value: cs.filter((c) => !c.error && c.status === 'ok').length, label: 'GoBD-konform', style: 'ok' },
    { value: cs.filter((c) => !c.error && c.status === 'partial').length, label: 'Teilweise', style: 'warn' }, { value: cs.filter((c) => c.error || c.status === 'none').length, label: 'Ohne Richtlinie / nicht lesbar', style: 'bad' }];
  body.innerHTML = kpis(items) + cs.map((c) => {
    const st = RET_STATUS[c.status] || RET_STATUS.none;
    const pol = c.policies || [];
    return '<div class="ov-box"><h3>' + esc(c.name) + '</h3>' + (c.error ? errBox(String(c.error).slice(0, 120)) : '<div class="' + st[0] + '">' + esc(st[1]) + '</div>') +
      '<div>E-Mail (Exchange): ' + years(c.exoYears) + '</div><div>Dokumente (SharePoint/OneDrive): ' + years(c.spoYears) + '</div>' +
      (pol.length ? table(['Richtlinie', 'Speicherorte', 'Dauer', 'Aktion', 'Modus', 'Status'], pol.map((p) => [p.name || '', p.locations || p.workload || '', p.years ? p.years + ' Jahre' : '', p.action || '',
        p.mode === 'Enforce' ? 'Erzwungen' : p.mode || '', p.enabled ? cell('● aktiv', 'ok') : 'inaktiv'])) : '<p class="warn">Keine Aufbewahrungsrichtlinie konfiguriert – GoBD-Risiko.</p>') + '</div>';
  }).join('');
};

PAGES['archive-mailboxes'] = async (body, n) => {
  const title = 'Archivierung (Postfächer)';
  const a = await pageData(body, title, '/api/archive' + tenantQS('?'));
  if (!a) return;
  pageTitle(body, title);
  const cs = a.customers || [], mbs = a.mailboxes || [];
  const sum = (k) => cs.reduce((s, c) => s + (Number(c[k]) || 0), 0);
  const total = sum('total'), archived = sum('archived');
  const many = cs.length > 1;
  const items = [{ value: archived + ' / ' + total, label: 'Postfächer mit Archiv' }, { value: sum('autoExpand') + ' / ' + archived, label: 'Archiv automatisch erweiterbar' },
    { value: sum('hold'), label: 'Beweissicherung (Litigation Hold)' }, { value: total - archived, label: 'Ohne Archiv', style: total - archived ? 'warn' : '' }];
  body.innerHTML = kpis(items) + cs.filter((c) => c.error).map((c) => errBox(c.name + ': ' + c.error)).join('') +
    '<div class="p-bar"><label><input type="checkbox" class="ar-only"> nur Postfächer ohne Archiv</label></div><div class="ar-list"></div>';
  const draw = () => {
    const only = body.querySelector('.ar-only').checked;
    const rows = mbs.filter((m) => !only || !m.archive);
    const cols = (many ? ['Kunde'] : []).concat(['Postfach', 'In-Place-Archiv', 'Auto-Erweiterung', 'Litigation Hold', 'Aufbewahrungsrichtlinie (MRM)', '']);
    body.querySelector('.ar-list').innerHTML = table(cols, rows.map((m, i) => (many ? [m.orgName || ''] : []).concat([
      { html: esc(m.name || '') + (m.type === 'shared' || m.type === 'SharedMailbox' ? ' (geteilt)' : '') + '<div class="muted small">' + esc(m.address || '') + '</div>' }, m.archive ? 'Ja' : 'Nein', m.autoExpand ? 'Ja' : 'Nein',
      m.hold ? 'Ja' + (m.holdDuration ? ' (' + (m.holdDuration === 'Unlimited' ? 'unbegrenzt' : m.holdDuration) + ')' : '') : 'Nein', m.retention || '',
      m.archive ? '' : { html: '<button type="button" data-ar="' + mbs.indexOf(m) + '">Archiv aktivieren</button>' }])), 'Keine Postfächer.');
    body.querySelectorAll('[data-ar]').forEach((b) => b.addEventListener('click', async () => {
      const m = mbs[Number(b.dataset.ar)];
      if (!(await confirmBox('In-Place-Archiv für ' + m.address + ' aktivieren?', 'Archiv aktivieren'))) return;
      b.disabled = true;
      try {
        await api('POST', '/api/archive/enable', { org: m.org, mailbox: m.address });
        toast('Archiv aktiviert');
        await PAGES['archive-mailboxes'](body, n);
      } catch (e) { b.disabled = false; toast(e.message, true); }
    }));
  };
  body.querySelector('.ar-only').addEventListener('change', draw);
  draw();
};

// ---- SharePoint permissions, offboarding ----

function spPermRows(perms) {
  const list = perms || [];
  return table(['Gruppe / Benutzer', 'Typ', 'Rolle', 'Herkunft'], list.map((p) => [p.who || '', cell(p.kind || '', p.kind === 'Gast/extern' || p.link === 'anonymous' || /anonym/i.test(p.kind || '') ? 'warn' : ''), p.role || '', p.inherited ? 'vererbt' : 'eindeutig']),
    'Keine Berechtigungen gelesen.');
}

PAGES['sp-permissions'] = async (body) => {
  const coll = new Intl.Collator('de');
  const sites = (await q('SharePointSite')).filter((s) => String((s.p || {}).m365Removed) !== 'true')
    .sort((a, b) => coll.compare(orgName(a), orgName(b)) || coll.compare(a.displayName || '', b.displayName || ''));
  if (!sites.length) { body.innerHTML = infoBox('Keine SharePoint-Websites. Zuerst den Kunden mit Microsoft 365 abgleichen.'); return; }
  body.innerHTML = '<div class="p-bar"><select class="sp-site">' + sites.map((s, i) => '<option value="' + i + '">' + esc(orgName(s) + ' – ' + (s.displayName || '')) + '</option>').join('') + '</select>' +
    '<label><input type="checkbox" class="sp-uniq"> nur Ordner mit eindeutigen Berechtigungen</label></div><div class="spp-split"><div class="spp-tree"></div><div class="spp-perms"></div></div>';
  let site = null, chosen = null;
  const hasUnique = (f) => !!f.unique || (f.children || []).some(hasUnique);
  const drawPerms = () => {
    const f = chosen;
    const pathText = f.path.join(' / ');
    const note = f.root ? 'Berechtigungen der Dokumentbibliothek (werden an Ordner vererbt)' : f.node.unique ? 'Eindeutige Berechtigungen – die Vererbung von der Bibliothek ist unterbrochen bzw. ergänzt.' : 'Berechtigungen werden von der Bibliothek vererbt.';
    body.querySelector('.spp-perms').innerHTML = '<h3>' + esc(pathText) + '</h3><p class="muted">' + esc(note) + '</p>' + spPermRows(f.root ? site.p.rootPerms : Array.isArray(f.node.perms) && f.node.perms.length ? f.node.perms : site.p.rootPerms);
  };
  const drawTree = () => {
    const only = body.querySelector('.sp-uniq').checked;
    const p = site.p || {};
    const conv = (f, path) => ({ id: f.id || path.join('/'), label: (f.name || '') + (f.files ? ' (' + f.files + ')' : ''), icon: f.unique ? 'lock' : 'folder', data: { node: f, path },
      children: (f.children || []).filter((c) => !only || hasUnique(c)).map((c) => conv(c, path.concat([c.name || '']))) });
    const root = { id: '#root', label: 'Dokumente (Bibliothek)' + (p.fileCount ? ' (' + p.fileCount + ')' : ''), icon: 'folder', data: { root: true, path: ['Dokumente (Bibliothek)'] },
      children: (Array.isArray(p.folders) ? p.folders : []).filter((c) => !only || hasUnique(c)).map((c) => conv(c, ['Dokumente (Bibliothek)', c.name || ''])) };
    const byId = {};
    const index = (n) => { byId[n.id] = n.data; (n.children || []).forEach(index); };
    index(root);
    chosen = byId['#root'];
    const expanded = new Set(['#root']);
    const paint = (sel) => renderTree(body.querySelector('.spp-tree'), [root], { expanded, selected: sel, onSelect: (nd) => { chosen = byId[nd.id] || chosen; paint(nd.id); drawPerms(); } });
    paint('#root');
    drawPerms();
  };
  const pick = async () => {
    const s = sites[Number(body.querySelector('.sp-site').value)];
    try { site = (await api('GET', '/api/objects/' + encodeURIComponent(s.id))) || s; } catch (e) { site = s; }
    site.p = site.p || {};
    drawTree();
  };
  body.querySelector('.sp-site').addEventListener('change', pick);
  body.querySelector('.sp-uniq').addEventListener('change', drawTree);
  await pick();
};

const OFFBOARD_STEPS = ['Anmeldung sperren und alle Sitzungen widerrufen', 'Kennwort zurücksetzen, MFA-Methoden entfernen', 'Postfach in freigegebenes Postfach umwandeln, ggf. Weiterleitung / Vollzugriff für Vorgesetzten',
  'Lizenzen entziehen', 'Aus allen Gruppen entfernen', 'Geräte: Zurücksetzen bzw. aus Intune entfernen', 'Protokoll am Ticket'];
PAGES.offboarding = async (body) => {
  pageTitle(body, 'Offboarding (Standardprozess)');
  const can = typeof offboardDialog === 'function';
  body.innerHTML = '<ol class="steps">' + OFFBOARD_STEPS.map((s) => '<li>' + esc(s) + '</li>').join('') + '</ol><button type="button" class="default ob-start"' + (can ? '' : ' disabled') + '>Benutzer auswählen und Offboarding starten…</button>';
  body.querySelector('.ob-start').addEventListener('click', async () => {
    const u = await pickObjects('User', { title: 'Benutzer für Offboarding auswählen', criteria: [crit('entraId', 'notempty', '')] });
    if (!u) return;
    offboardDialog(await api('GET', '/api/objects/' + encodeURIComponent(u.id)));
  });
};

// ---- backup ----

const BK_STATUS = { ok: ['ok', '● Erfolgreich'], warning: ['warn', '● Mit Warnungen'], failed: ['bad', '● Fehlgeschlagen'], pending: ['', '● Wird abgefragt…'], partial: ['warn', '● Lösung erkannt, nicht angebunden'] };
PAGES['backup-overview'] = async (body, n, quiet, refresh) => {
  const title = 'Backup (Status Hornetsecurity)';
  const a = await pageData(body, title, '/api/backup' + (refresh ? '?refresh=1' + tenantQS() : tenantQS('?')));
  if (!a) return;
  pageTitle(body, title);
  const cs = a.customers || [];
  const count = (s) => cs.filter((c) => c.status === s).length;
  const items = [{ value: cs.length, label: 'Kunden' }, { value: count('ok'), label: 'Sicherung erfolgreich', style: 'ok' }, { value: count('warning'), label: 'Mit Warnungen', style: count('warning') ? 'warn' : '' },
    { value: count('failed'), label: 'Fehlgeschlagen', style: count('failed') ? 'bad' : '' }, { value: cs.filter((c) => !BK_STATUS[c.status]).length, label: 'Ohne Hornetsecurity' }];
  const part = (x) => { x = x || {}; const all = Number(x.protected) === Number(x.total); return cell((x.protected || 0) + '/' + (x.total || 0) + (x.failed ? ' (' + x.failed + ' Fehler)' : ''), all && x.total ? 'ok' : ''); };
  let rows = '';
  cs.forEach((c, i) => {
    const st = BK_STATUS[c.status] || ['', '● Keine Sicherung'];
    const h = c.hornet || {};
    rows += '<tr><td>' + esc(c.name) + '</td><td><span class="' + st[0] + '">' + esc(st[1]) + '</span>' + (c.error ? '<div class="muted small">' + esc(String(c.error).slice(0, 60)) + '</div>' : '') + '</td><td>' + esc(fmtDate(h.lastBackup)) + '</td>' +
      ['mailboxes', 'onedrive', 'sharepoint', 'teams'].map((k) => { const p = part(h[k]); return '<td class="' + p.cls + '">' + p.html + '</td>'; }).join('') +
      '<td>' + esc(c.lastTested ? fmtDate(c.lastTested).slice(0, 10) : 'nie') + '</td><td><button type="button" data-bk="' + i + '">' + (c.connected ? 'Connector…' : 'Anbinden…') + '</button></td></tr>';
    for (const e of h.errors || []) rows += '<tr class="bk-err"><td></td><td colspan="8">⚠ ' + esc(e) + '</td></tr>';
  });
  body.innerHTML = kpis(items) + '<p class="muted">Der Status wird über die API von Hornetsecurity 365 Total Backup gelesen; je Kunde werden API-Schlüssel und Kunden-ID hinterlegt.</p>' +
    '<div class="p-bar"><button type="button" class="bk-now">Jetzt abfragen</button></div><h3>Hornetsecurity 365 Total Backup</h3><table class="ptable"><thead><tr><th>Kunde</th><th>Status</th><th>Letzte Sicherung</th><th>Postfächer</th><th>OneDrive</th><th>SharePoint</th><th>Teams</th><th>Restore getestet</th><th></th></tr></thead><tbody>' +
    (rows || '<tr class="p-empty"><td colspan="9">Keine Kunden.</td></tr>') + '</tbody></table>';
  body.querySelector('.bk-now').addEventListener('click', () => PAGES['backup-overview'](body, n, false, true));
  body.querySelectorAll('[data-bk]').forEach((b) => b.addEventListener('click', () => backupConnector(cs[Number(b.dataset.bk)], () => PAGES['backup-overview'](body, n))));
};

async function backupConnector(c, reload) {
  const url = '/api/backup/' + encodeURIComponent(c.id) + '/connect';
  const v = await dialog({
    title: 'Hornetsecurity 365 Total Backup – ' + (c.name || ''), icon: 'disk', width: 520, height: 320,
    html: '<label>API-Schlüssel <input type="password" name="apiKey"' + (c.connected ? ' placeholder="(gespeichert – nur zum Ändern eingeben)"' : '') + '></label><label>Hornetsecurity-Kunden-ID <input type="text" name="customerId"></label>' +
      '<label>Rücksicherung zuletzt getestet am <input type="date" name="lastTested"></label>',
    buttons: [{ label: 'Speichern', value: true, default: true }].concat(c.connected ? [{ label: 'Trennen', value: 'disconnect' }] : []).concat([{ label: 'Abbrechen', value: false }]),
    onOpen: (b) => { b.querySelector('[name=customerId]').value = c.customerId || ''; b.querySelector('[name=lastTested]').value = c.lastTested ? String(c.lastTested).slice(0, 10) : ''; },
    validate: async (b, value) => {
      const d = collectForm(b);
      await api('POST', url, value === 'disconnect' ? { disconnect: true } : { apiKey: d.apiKey, customerId: d.customerId, lastTested: d.lastTested });
      return true;
    },
  });
  if (v === undefined || v === false) return;
  toast('Gespeichert');
  reload();
}

// ---- support mailbox ----

const replyTo = (subject) => 'AW: ' + String(subject || '').replace(/^\s*(aw|re)\s*:\s*/i, '');

PAGES.mailbox = async (body, n) => {
  let box = 'support';
  const load = () => pageData(body, undefined, '/api/mail/inbox?mailbox=' + box);
  let a = await load();
  if (!a) return;
  body.innerHTML = '<div class="p-bar"><label>Postfach <select class="mb-box"><option value="support">Support-Postfach</option><option value="me">Mein Postfach</option></select></label>' +
    '<button type="button" class="mb-reload">Aktualisieren</button><button type="button" class="mb-poll">Abrufen &amp; Tickets zuordnen</button><span class="mb-addr muted"></span></div>' +
    '<div class="mb-split"><div class="mb-list"></div><div class="mb-read"></div></div>';
  const listEl = body.querySelector('.mb-list'), read = body.querySelector('.mb-read');
  const draw = () => {
    const msgs = a.messages || [];
    body.querySelector('.mb-addr').textContent = (a.mailbox || '') + ' · ' + msgs.length + (msgs.length === 1 ? ' Nachricht' : ' Nachrichten');
    read.innerHTML = '';
    listEl.innerHTML = msgs.length ? msgs.map((m, i) => '<div class="mb-msg' + (m.isRead ? '' : ' unread') + '" data-m="' + i + '" tabindex="0"><div class="mb-top"><span class="mb-from"></span><span class="muted small">' + esc(fmtDate(m.received)) + '</span></div>' +
      '<div class="mb-subj"></div><div class="muted small mb-prev"></div>' + (m.ticket ? '<span class="mb-ticket">' + esc(m.ticket.displayId) + '</span>' : '') + '</div>').join('') : '<p class="muted">Keine Nachrichten.</p>';
    listEl.querySelectorAll('[data-m]').forEach((el) => {
      const m = msgs[Number(el.dataset.m)];
      el.querySelector('.mb-from').textContent = m.fromName || m.fromAddr || '';
      el.querySelector('.mb-subj').textContent = m.subject || '(ohne Betreff)';
      el.querySelector('.mb-prev').textContent = m.preview || '';
      el.addEventListener('click', () => { listEl.querySelectorAll('.mb-msg').forEach((x) => x.classList.toggle('sel', x === el)); show(m); });
    });
  };
  const reload = async () => {
    try { a = (await api('GET', '/api/mail/inbox?mailbox=' + box)) || {}; draw(); } catch (e) { read.innerHTML = errBox(e.message); }
  };
  let seq = 0;
  const show = async (m) => {
    const mine = ++seq;
    read.textContent = 'Wird geladen…';
    let full;
    try { full = (await api('GET', '/api/mail/message/' + encodeURIComponent(m.id) + '?mailbox=' + box)) || {}; } catch (e) { if (mine === seq) read.innerHTML = errBox(e.message); return; }
    if (mine !== seq) return;
    const atts = Array.isArray(full.attachments) ? full.attachments : [];
    read.innerHTML = '<h3 class="mb-rsubj"></h3><div class="mb-rfrom"></div><div class="muted small">' + esc(fmtDate(full.received || m.received)) + '</div>' +
      (atts.length ? '<div class="mb-atts">' + icon('attach') + ' <span></span></div>' : '') + '<div class="p-bar mb-acts">' +
      (m.ticket ? '<button type="button" data-a="open">' + esc(m.ticket.displayId) + ' öffnen</button>' : '<button type="button" data-a="Incident">Vorfall</button><button type="button" data-a="ServiceRequest">Anfrage</button>') +
      '<button type="button" data-a="reply">Antworten</button></div><pre class="mb-body selectable"></pre>';
    read.querySelector('.mb-rsubj').textContent = full.subject || m.subject || '(ohne Betreff)';
    read.querySelector('.mb-rfrom').textContent = (full.fromName || m.fromName || '') + ' <' + (full.fromAddr || m.fromAddr || '') + '>';
    if (atts.length) read.querySelector('.mb-atts span').textContent = atts.join(', ');
    read.querySelector('.mb-body').textContent = full.body || '';
    read.querySelectorAll('[data-a]').forEach((b) => b.addEventListener('click', () => act(b.dataset.a, m, full)));
  };
  const act = async (what, m, full) => {
    if (what === 'open') { openObject(m.ticket.id); return; }
    if (what === 'reply') {
      if (box === 'support' && m.ticket) {
        try { await ticketMailReply(await api('GET', '/api/objects/' + encodeURIComponent(m.ticket.id)), m.id); } catch (e) { toast(e.message, true); }
        return;
      }
      await mailboxReply(box, m, full, reload);
      return;
    }
    try {
      const r = (await api('POST', '/api/mail/to-ticket', { id: m.id, mailbox: box, class: what })) || {};
      if (r.ok && r.ticket) {
        toast('Ticket ' + (r.displayId || '') + ' erstellt');
        await reload();
        openObject(r.ticket);
      } else toast(r.error || 'Bereits verknüpft', true);
    } catch (e) { toast(e.message, true); }
  };
  body.querySelector('.mb-box').addEventListener('change', (ev) => { box = ev.target.value; reload(); });
  body.querySelector('.mb-reload').addEventListener('click', reload);
  body.querySelector('.mb-poll').addEventListener('click', async () => { await pollSupportMailbox(); await reload(); });
  draw();
};

async function mailboxReply(box, m, full, reload) {
  const v = await dialog({
    title: 'Antworten an ' + (full.fromAddr || m.fromAddr || ''), icon: 'mail', width: 640, height: 480,
    html: '<label>An <input type="text" name="to"></label><label>Betreff <input type="text" name="subject"></label><label>Nachricht <textarea name="body" rows="10"></textarea></label>',
    buttons: [{ label: 'Senden', value: true, default: true }, { label: 'Abbrechen', value: false }],
    onOpen: (b) => { b.querySelector('[name=to]').value = full.fromAddr || m.fromAddr || ''; b.querySelector('[name=subject]').value = replyTo(full.subject || m.subject); },
    validate: async (b) => {
      const d = collectForm(b);
      const r = (await api('POST', '/api/mail/send', { mailbox: box, to: d.to.trim(), subject: d.subject, body: d.body, replyTo: m.id, workItem: m.ticket ? m.ticket.id : '' })) || {};
      if (!r.ok) throw new Error(r.error || 'Senden fehlgeschlagen');
      return true;
    },
  });
  if (v === undefined || v === false) return;
  toast('Gesendet');
  reload();
}

// ---- remote support ----

PAGES.remote = async (body) => {
  const title = 'Fernwartung';
  const cfg0 = await pageData(body, title, '/api/rc/direct/config' + tenantQS('?'));
  if (!cfg0) return;
  pageTitle(body, title);
  let sessions = [];
  try { sessions = (await api('GET', '/api/rc/sessions')) || []; } catch (e) { sessions = []; }
  const waiting = (Array.isArray(sessions) ? sessions : []).filter((s) => s.state === 'waiting');
  const canCode = typeof remoteConnect === 'function', canDirect = typeof remoteDirectDialog === 'function';
  body.innerHTML = '<div class="ov-box"><h3>So startet ein Benutzer die Fernwartung</h3><p>Im Self-Service-Portal über „Fernwartung starten“ oder mit dem Hilfeprogramm von <code class="selectable"></code>; der Benutzer nennt Ihnen den sechsstelligen Code.</p>' +
    '<button type="button" class="rm-code"' + (canCode ? '' : ' disabled') + '>Ohne Installation: mit Code verbinden…</button><h4>Wartende Benutzer</h4>' +
    table(['Computer', 'Benutzer', 'wartet seit'], waiting.map((s) => [s.computer || '', s.user || '', fmtDate(s.created)]), 'Keine wartenden Benutzer.') + '</div>' +
    '<h3 class="rm-vpn">Fernwartung über VPN (Windows und macOS) – empfohlen</h3><div class="rm-box"></div>';
  body.querySelector('code').textContent = location.origin + '/download/helper';
  if (canCode) body.querySelector('.rm-code').addEventListener('click', () => remoteConnect());
  const boxEl = body.querySelector('.rm-box');
  const drawBox = (cfg) => {
    const list = cfg.orgs || [];
    if (!list.length) { boxEl.innerHTML = '<p class="muted">Keine Kunden.</p>'; return; }
    boxEl.innerHTML = '<label class="s-field"><span>Kunde</span><select class="rm-org">' + list.map((o) => '<option value="' + esc(o.id) + '"' + (o.id === cfg.org ? ' selected' : '') + '>' + esc(o.name) + '</option>').join('') + '</select></label>' +
      '<label class="s-field"><span>Freigabenetz (Ihr VPN)</span><input type="text" class="rm-allow"></label><label class="s-field"><span>Port</span><input type="number" class="rm-port"></label>' +
      '<label class="s-field"><span>Adresse für Geräte (von dort laden die Geräte das Programm)</span><input type="text" class="rm-server"></label>' +
      '<label><input type="checkbox" class="rm-consent"> Benutzer muss annehmen (empfohlen; abschalten nur für Server ohne Benutzer)</label>' +
      '<p>Kundenkennwort: ' + (cfg.hasPassword ? 'hinterlegt' : 'noch nicht erzeugt') + ' – wird beim Verbinden automatisch verwendet.</p><div class="p-bar">' +
      '<button type="button" class="default rm-save">Speichern</button><button type="button" class="rm-rot">Kennwort neu erzeugen</button><button type="button" class="rm-win"' + (cfg.allow ? '' : ' disabled') + '>Intune-Skript Windows</button>' +
      '<button type="button" class="rm-mac"' + (cfg.allow ? '' : ' disabled') + '>Intune-Skript macOS</button><button type="button" class="rm-prog">Programm (Windows)</button><button type="button" class="rm-ip"' + (canDirect ? '' : ' disabled') + '>Mit IP verbinden…</button></div>';
    boxEl.querySelector('.rm-allow').value = cfg.allow || '';
    boxEl.querySelector('.rm-port').value = cfg.port || 5900;
    boxEl.querySelector('.rm-server').value = cfg.server || '';
    boxEl.querySelector('.rm-consent').checked = cfg.consent !== false;
    const org = () => boxEl.querySelector('.rm-org').value;
    boxEl.querySelector('.rm-org').addEventListener('change', () => loadBox(org()));
    const send = async (rotate) => {
      const port = boxEl.querySelector('.rm-port').value.trim();
      await api('POST', '/api/rc/direct/config', { org: org(), allow: boxEl.querySelector('.rm-allow').value.trim(), server: boxEl.querySelector('.rm-server').value.trim(),
        port: port === '' ? 5900 : Number(port), consent: boxEl.querySelector('.rm-consent').checked, rotate });
    };
    boxEl.querySelector('.rm-save').addEventListener('click', async () => { try { await send(false); toast('Gespeichert'); loadBox(org()); } catch (e) { toast(e.message, true); } });
    boxEl.querySelector('.rm-rot').addEventListener('click', async () => {
      if (!(await confirmBox('Neues Kennwort erzeugen? Bereits eingerichtete Geräte sind erst nach erneutem Verteilen der Skripte wieder erreichbar.'))) return;
      try { await send(true); toast('Neues Kennwort erzeugt – Skripte neu verteilen'); loadBox(org()); } catch (e) { toast(e.message, true); }
    });
    boxEl.querySelector('.rm-win').addEventListener('click', () => download('/api/rc/direct/script/windows?org=' + encodeURIComponent(org())));
    boxEl.querySelector('.rm-mac').addEventListener('click', () => download('/api/rc/direct/script/macos?org=' + encodeURIComponent(org())));
    boxEl.querySelector('.rm-prog').addEventListener('click', () => download('/download/rfbhost'));
    if (canDirect) boxEl.querySelector('.rm-ip').addEventListener('click', () => remoteDirectDialog(org()));
  };
  const loadBox = async (org) => {
    try { drawBox((await api('GET', '/api/rc/direct/config' + (org ? '?org=' + encodeURIComponent(org) : ''))) || {}); } catch (e) { boxEl.innerHTML = errBox(e.message); }
  };
  // Opened without a customer, the box follows the console's current customer.
  const want = curTenant() || S.tenant;
  if (want && want !== cfg0.org && (cfg0.orgs || []).some((o) => o.id === want)) await loadBox(want);
  else drawBox(cfg0);
};

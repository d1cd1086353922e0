'use strict';
// The workspace overviews.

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

'use strict';
// The Microsoft 365 pages: overview, tenants, health, connection settings, identity and mail
// security per customer, software and updates.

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
    '<div class="ov-box"><h3>Conditional-Access-Richtlinien</h3>' + (ca.length ? ca.map((p) => '<div><span class="dot ' + (p.state === 'enabled' ? 'on' : p.state === 'enabledForReportingButNotEnforced' || p.state === 'reportOnly' ? 'warn' : 'grey') + '"></span> ' + esc(p.name) + ' (' + esc(deWord(p.state)) + ')</div>').join('') : '<p class="muted">Keine Richtlinien gefunden.</p>') + '</div>' +
    (risky.length ? '<div class="ov-box"><h3>Riskante Benutzer</h3>' + table(['Benutzer', 'Risiko', 'Grund', 'Zuletzt'], risky.map((r) => [(r.name || '') + ' (' + (r.upn || '') + ')', deWord(r.level || ''), deWord(r.detail || ''), fmtDate(r.at)])) + '</div>' : '') +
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
    card('Spam-/Phishing-Regeln', ['Phishing: ' + esc(deWord(f(p.spam).phishAction || '')), 'Spam (hohe Sicherheit): ' + esc(deWord(f(p.spam).highSpamAction || '')), 'Spoofing-Intelligenz: ' + mark(f(p.antiPhish).spoof, 'aktiv', 'aus')]) +
    card('Zustellung (letzte Nachrichten)', ['Zugestellt: ' + esc(a.traceDelivered || 0), 'Blockiert/gefiltert: ' + esc(a.traceBlocked || 0), 'In Quarantäne: ' + quar.length]) + '</div></div>' +
    '<div class="ov-box"><h3>Quarantäne (' + quar.length + ')</h3>' + (quar.length ? table(['Typ', 'Betreff', 'Absender', 'Empfänger', 'Eingegangen', ''], quar.map((m, i) => [deWord(m.type || ''), m.subject || '', m.sender || '', m.recipient || '', fmtDate(m.received),
      { html: '<button type="button" data-q="' + i + '" data-act="release">Freigeben</button><button type="button" data-q="' + i + '" data-act="delete">Löschen</button>' }])) : '<p class="muted">Quarantäne ist leer.</p>') + '</div>' +
    '<div class="ov-box"><h3>Nachrichtenablaufverfolgung</h3>' + table(['Zeit', 'Absender', 'Empfänger', 'Betreff', 'Status'], (a.trace || []).map((t) => [fmtDate(t.received), t.sender || '', t.recipient || '', t.subject || '', cell(deWord(t.status || ''), TRACE_CLS[t.status] || '')])) + '</div>';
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

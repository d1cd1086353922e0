'use strict';
// The detail pane under a view: the selected object's fields, by class.

// ---- detail pane ----

function dField(label, value, wide) {
  return '<div class="d-field' + (wide ? ' wide' : '') + '"><div class="d-label">' + esc(label) + '</div><div class="d-value selectable">' + value + '</div></div>';
}

function dGroup(title, fields) {
  return fields ? '<div class="d-group"><div class="d-gtitle">' + esc(title) + '</div><div class="d-grid">' + fields + '</div></div>' : '';
}

function dLinks(list) {
  return (list || []).map((x) => '<a href="#" data-open="' + esc(x.id) + '">' + esc(x.name) + '</a>').join(', ');
}

function dValue(o, f) {
  const rels = o.r && o.r[f.key];
  if (f.type === 'user' || f.type === 'ref' || f.type === 'refs') return rels && rels.length ? dLinks(rels) : '';
  const text = cellValue(o, f.key);
  if (!text) return '';
  const u = f.type === 'string' ? safeLink(text) : '';
  return u ? '<a href="#" data-ext="' + esc(u) + '">' + esc(text) + '</a>' : esc(text);
}

const DETAIL_SKIP = ['id', 'title', 'description', 'displayName'];

function detailGeneric(o) {
  const c = cls(o.class) || { label: o.class, fields: [], kind: '' };
  const wi = c.kind === 'workitem' || c.kind === 'activity';
  let html = '';
  if (wi) {
    html += dGroup('Objekt', dField('Anzeigename', esc(o.displayName)));
    html += dGroup('Arbeitsaufgabe', dField('ID', esc(o.displayId)) + dField('Titel', esc((o.p || {}).title)));
  }
  let fields = '';
  if (!wi) {
    const first = (c.fields || [])[0];
    fields += dField(first ? first.label : 'Name', esc(o.displayName));
  }
  for (const f of c.fields || []) {
    if (f.hidden || f.type === 'json' || f.type === 'text' || DETAIL_SKIP.includes(f.key)) continue;
    if (!wi && f === (c.fields || [])[0]) continue;
    const v = dValue(o, f);
    if (v) fields += dField(f.label || f.key, v);
  }
  const desc = (o.p || {}).description;
  if (desc) fields += dField('Beschreibung', '<div class="pre">' + esc(desc) + '</div>', true);
  html += dGroup(wi ? 'Eigenschaften' : c.label, fields);
  if (Array.isArray(o.slos) && o.slos.length) {
    html += dGroup('Service Level', o.slos.map((s) => dField(s.name || '', esc((SLO_LABELS[s.status] || s.status || '') + ' – Ziel ' + fmtDate(s.target)) +
      (s.problem ? '<div class="warn small">' + esc(s.problem) + '</div>' : ''))).join(''));
  }
  if (c.kind === 'workitem') {
    const has = Array.isArray((o.p || {}).mailThread) && o.p.mailThread.length > 0;
    html += '<div class="d-group"><div class="d-gtitle">E-Mail-Verlauf <button type="button" class="d-mail">' + (has ? 'Antworten' : 'E-Mail senden') + '</button></div><div class="d-thread"></div></div>';
  }
  return html;
}

function detailComputer(o) {
  const p = o.p || {};
  const dot = p.onlineState === 'online' ? 'ok' : p.onlineState === 'offline' ? 'bad' : 'unknown';
  const r = (k) => dLinks(o.r && o.r[k]);
  let f = dField('Status', '<span class="dot ' + dot + '"></span> ' + esc(ONLINE_LABELS[p.onlineState] || 'Unbekannt')) + dField('Integrität', esc(healthLabel(p.health))) + dField('Kunde', r('org')) +
    dField('IP-Adresse', esc(p.ipAddress)) + dField('Betriebssystem', esc(p.os)) + dField('Angemeldeter Benutzer', esc(p.loggedOnUser)) + dField('Primärer Benutzer', r('primaryUser')) +
    dField('Zuletzt gesehen', esc(fmtDate(p.lastSeen))) + dField('Letzter Heartbeat', esc(fmtDate(p.lastHeartbeat))) + dField('Agent', esc(listLabel('AgentState', p.agentState))) +
    dField('Verwaltet durch', esc(p.managedBy));
  if (p.defenderOn !== undefined || p.firewallOn !== undefined) {
    const parts = [p.defenderOn ? 'Defender aktiv' : 'Defender aus', p.firewallOn ? 'Firewall aktiv' : 'Firewall aus'];
    if (p.sigOverdue) parts.push('Signaturen veraltet');
    f += dField('Defender / Firewall', esc(parts.join(', ')));
  }
  let html = dGroup('Computer', f);
  const disks = (p.inv && Array.isArray(p.inv.disks)) ? p.inv.disks : [];
  if (disks.length) {
    html += dGroup('Datenträger', disks.map((d) => {
      const total = Number(d.size || d.total) || 0, free = Number(d.free) || 0;
      return dField(d.mount || d.name || '', esc((total ? Math.round(free * 100 / total) + ' % frei, ' : '') + bytes(free) + ' von ' + bytes(total)));
    }).join(''));
  }
  // The inventory's printer list is the agent's; without one, what Intune's script reported.
  const invPrinters = p.inv && Array.isArray(p.inv.printers) ? p.inv.printers : [];
  const printers = (invPrinters.length ? invPrinters : Array.isArray(p.printers) ? p.printers : []).filter((x) => x && typeof x === 'object');
  if (printers.length) {
    html += dGroup('Drucker' + (invPrinters.length ? '' : ' (Intune-Skript)'), printers.map((x) => dField(x.name || '',
      esc([x.default ? '(Standard)' : '', x.ip || x.port || '', x.driver || ''].filter(Boolean).join(' · ')))).join(''));
  }
  if (p.scanScore !== undefined && p.scanScore !== null && p.scanScore !== '') {
    const score = Number(p.scanScore) || 0;
    const tone = score >= 80 ? 'media-approved' : score >= 50 ? 'media-pending' : 'media-blocked';
    const open = (Array.isArray(p.scanFindings) ? p.scanFindings : []).filter((x) => x && (x.status === 'fail' || x.status === 'warn'));
    html += dGroup('Sicherheitsscore (' + (p.scanTool || '') + ')', dField('Score', '<span class="' + tone + '">' + esc(score + ' %') + '</span>') +
      dField('Erfüllt / Warn / Fehler', esc((p.scanPass || 0) + ' / ' + (p.scanWarn || 0) + ' / ' + (p.scanFail || 0))) + dField('Letzter Scan', dDate(p.scanDate)) +
      (open.length ? open.map((x) => dField(x.status === 'fail' ? 'Fehler' : 'Warnung', esc(x.title || x.name || x.id || ''), true)).join('') : dField('', 'Alle Prüfpunkte erfüllt.', true)));
  }
  return html;
}

// An outside link from object data; anything but http and https stays plain text.
function dExt(url, text) {
  const u = safeLink(url);
  if (!u) return esc(text || url || '');
  return '<a href="#" data-ext="' + esc(u) + '">' + esc(text || url) + '</a>';
}

// Fields without a value are left out, so a short record stays short.
function dFields(list) {
  return list.filter(([, v]) => v !== '' && v !== undefined && v !== null).map(([l, v, wide]) => dField(l, v, wide)).join('');
}

const dText = (v) => esc(v === null || v === undefined ? '' : String(v));
const dRel = (o, k) => dLinks(o.r && o.r[k]);
const dDate = (v) => esc(fmtDate(v));
const entriesOf = (m) => (m && typeof m === 'object' && !Array.isArray(m) ? Object.values(m) : Array.isArray(m) ? m : []).filter((x) => x && typeof x === 'object');

function detailAlert(o) {
  const p = o.p || {};
  const pc = (o.r && o.r.computer || [])[0];
  const inc = dRel(o, 'incident');
  let html = '<div class="d-ahead">' + classIcon('Alert', 24) + ' <b>' + esc(o.displayName) + '</b></div>';
  html += dGroup('Warnung', dFields([['Quelle', dText(p.source)], ['Vollständiger Pfadname', dText(p.path)], ['Monitor', dRel(o, 'monitor')], ['Erstellt', dDate(p.created || o.created)],
    ['Lösungsstatus', esc(listLabel('ResolutionState', p.resolutionState))], ['Ticket-ID', inc || dText(p.ticketId)]]));
  const explorer = pc ? (typeof healthExplorer === 'function' ? '<a href="#" class="d-health" data-pc="' + esc(pc.id) + '">Integritäts-Explorer öffnen</a>' : '<span class="muted" title="Noch nicht verfügbar">Integritäts-Explorer öffnen</span>') : '';
  html += dGroup('Beschreibung der Warnung', dField('', '<div class="pre">' + esc(p.description) + '</div>', true) + (explorer ? dField('', explorer, true) : ''));
  return html;
}

function detailPrinter(o) {
  const p = o.p || {};
  let html = dGroup('Drucker', dFields([['Name', esc(o.displayName)], ['Modell', dText(p.model)], ['Kunde', dRel(o, 'org')], ['IP-Adresse', dText(p.ipAddress)], ['Anschluss', dText(p.portName)],
    ['Treiber', dText(p.driver)], ['Treiberversion', dText(p.driverVersion)], ['Verbindung', dText(p.connectionType)],
    ['Freigegeben', p.shared ? 'Ja' + (p.shareName ? ' (' + esc(p.shareName) + ')' : '') : 'Nein'], ['Quelle', dText(p.source)], ['Zuletzt gesehen', dDate(p.lastSeen)]]));
  const devs = entriesOf(p.devices);
  if (devs.length) {
    html += dGroup('Erfasst auf ' + devs.length + ' Gerät(en)', devs.map((d) => dField(d.name || '', esc((d.default ? '(Standarddrucker) ' : '') + fmtDate(d.at)))).join(''));
  }
  return html;
}

const MEDIA_STATUS = { approved: '● Freigegeben', blocked: '● Gesperrt', pending: '● Freigabe ausstehend' };

function detailMedia(o) {
  const p = o.p || {};
  const st = MEDIA_STATUS[p.mediaStatus] || MEDIA_STATUS.pending;
  const vp = [p.vendorId, p.productId].filter(Boolean).join(':');
  let html = dGroup('Wechseldatenträger', dFields([['Status', '<span class="media-' + esc(p.mediaStatus || 'pending') + '">' + esc(st) + '</span>'], ['Bezeichnung', esc(o.displayName)], ['Kunde', dRel(o, 'org')],
    ['Hersteller', dText(p.vendor)], ['Produkt', dText(p.product)], ['Seriennummer', dText(p.serialNumber)], ['VID/PID', esc(vp)], ['Hardware-ID', dText(p.hardwareId)],
    ['Größe (GB)', dText(p.sizeGB)], ['Zuerst gesehen', dDate(p.firstSeen)], ['Zuletzt gesehen', dDate(p.lastSeen)],
    ['Freigegeben von', dText(p.approvedBy)], ['Freigegeben am', dDate(p.approvedAt)], ['Intune-Richtlinie', dText(p.intuneConfigId)]]));
  const pcs = entriesOf(p.computers);
  if (pcs.length) html += dGroup('Angeschlossen an ' + pcs.length + ' Gerät(en)', pcs.map((d) => dField(d.name || '', dDate(d.at))).join(''));
  return html;
}

const SEC_SEVERITY = { high: ['Hoch', 'sev-high'], medium: ['Mittel', 'sev-medium'], low: ['Niedrig', 'sev-low'], informational: ['Information', 'sev-info'] };
const SEC_STATUS = { new: 'Neu', investigating: 'In Bearbeitung', resolved: 'Geschlossen' };
const MS_STATUS = { new: 'Neu', inProgress: 'In Bearbeitung', resolved: 'Gelöst' };
const VERDICTS = { malicious: 'Bösartig', suspicious: 'Verdächtig', noThreatsFound: 'Unbedenklich' };
const REMEDIATIONS = { remediated: 'Behoben', prevented: 'Verhindert', blocked: 'Blockiert', notFound: 'Nicht gefunden', none: '–' };

// A technique id such as T1566.001 names its page; anything else is shown as text.
function mitreLink(id) {
  const t = String(id).trim();
  if (!/^T\d{4}(\.\d{3})?$/i.test(t)) return esc(t);
  return dExt('https://attack.mitre.org/techniques/' + t.toUpperCase().replace('.', '/') + '/', t);
}

function detailSecurity(o) {
  const p = o.p || {};
  const sev = SEC_SEVERITY[p.secSeverity];
  const st = (SEC_STATUS[p.secStatus] || listLabel('SecStatus', p.secStatus) || '') + (p.msStatus ? ' (Microsoft: ' + (MS_STATUS[p.msStatus] || p.msStatus) + ')' : '');
  const portal = [p.alertUrl ? dExt(p.alertUrl, 'Warnung') : '', p.incidentUrl ? dExt(p.incidentUrl, 'Vorfall') : ''].filter(Boolean).join(' · ');
  const tickets = dRel(o, 'ticket');
  let html = dGroup('Sicherheitsvorfall', dFields([
    ['Schweregrad', sev ? '<span class="' + sev[1] + '">' + esc(sev[0]) + '</span>' : dText(p.secSeverity)], ['Status', esc(st)], ['Titel', esc(o.displayName)],
    ['Kategorie', dText(p.category)], ['Dienst', dText(p.serviceSource)], ['Erkennungsquelle', dText(p.detectionSource)], ['Kunde', dRel(o, 'org')],
    ['Gerät', dRel(o, 'device') || dText(p.deviceName)], ['Betroffener Benutzer', dText(p.affectedUser)], ['Bedrohung', dText(p.threatName)], ['Einstufung', dText(p.determination)],
    ['Microsoft-Vorfall', p.incidentName || p.incidentExternalId ? esc((p.incidentName || '') + (p.incidentExternalId ? ' #' + p.incidentExternalId : '')) : ''],
    ['Defender-Portal', portal], ['Windows-Ereignis-ID', dText(p.eventId)], ['Ticket', tickets || 'noch keins']]));
  html += dGroup('Zeitstempel', dFields([['Erkannt am', dDate(p.detectedAt)], ['Erste Aktivität', dDate(p.firstActivity)], ['Letzte Aktivität', dDate(p.lastActivity)],
    ['Zuletzt aktualisiert', dDate(p.lastUpdate)], ['Gelöst am', dDate(p.resolvedAt)]]));
  if (p.description) html += dGroup('Beschreibung (Microsoft)', dField('', '<div class="pre">' + esc(p.description) + '</div>', true));
  if (p.recommendations) html += dGroup('Empfohlene Maßnahmen', dField('', '<div class="pre">' + esc(p.recommendations) + '</div>', true));
  const mitre = String(p.mitre || '').split(/[\s,;]+/).filter(Boolean);
  if (mitre.length) html += dGroup('MITRE ATT&CK', dField('', mitre.map(mitreLink).join(', '), true));
  const ev = Array.isArray(p.evidence) ? p.evidence.filter((e) => e && typeof e === 'object') : [];
  if (ev.length) {
    html += '<div class="d-group"><div class="d-gtitle">Evidenz (' + ev.length + ')</div><table class="tbl"><thead><tr><th>Typ</th><th>Wert</th><th>Bewertung</th><th>Behebung</th></tr></thead><tbody>' +
      ev.map((e) => '<tr><td>' + dText(e.type) + '</td><td class="selectable">' + dText(e.value) + '</td><td>' + esc(VERDICTS[e.verdict] || e.verdict || '') + '</td><td>' +
        esc(REMEDIATIONS[e.remediation] || e.remediation || '') + '</td></tr>').join('') + '</tbody></table></div>';
  }
  if (p.defenderAction) html += dGroup('Reaktion von Microsoft Defender', dField('Aktion', dText(p.defenderAction)));
  return html;
}

const NET_KINDS = { firewall: 'Firewall / NGFW', accesspoint: 'Access Point', switch: 'Switch', gateway: 'Gateway' };

function detailNetwork(o) {
  const p = o.p || {};
  const dot = p.onlineState === 'online' ? 'ok' : p.onlineState === 'offline' ? 'bad' : 'unknown';
  const fw = p.firmware ? esc(p.firmware) + (p.firmwareCurrent === false ? ' <span class="warn">(Update verfügbar)</span>' : '') : '';
  let html = dGroup([NET_KINDS[p.kind] || listLabel('NetKind', p.kind) || 'Netzwerkgerät', p.vendor].filter(Boolean).join(' – '), dFields([
    ['Status', '<span class="dot ' + dot + '"></span> ' + esc(ONLINE_LABELS[p.onlineState] || 'Unbekannt')], ['Name', esc(o.displayName)], ['Kunde', dRel(o, 'org')], ['Standort', dText(p.site)],
    ['Modell', dText(p.model)], ['Firmware', fw], ['IP-Adresse', dText(p.ipAddress)], ['MAC', dText(p.macAddress)], ['Seriennummer', dText(p.serialNumber)],
    ['Verwaltung', dText(p.controller)], ['Zuletzt gesehen', dDate(p.lastSeen)]]));
  if (p.kind === 'firewall') {
    const exp = p.licenseExpiry ? new Date(p.licenseExpiry) : null;
    const past = exp && !isNaN(exp) && exp < new Date();
    html += dGroup('Sicherheit & WAN', dFields([['IDP/ADP', p.idpEnabled === undefined ? '' : p.idpEnabled ? 'Aktiv' : 'Inaktiv'], ['Bedrohungen geblockt (24h)', dText(p.threatsBlocked)],
      ['VPN-Tunnel aktiv', p.vpnTunnels !== undefined || p.vpnActive !== undefined ? esc((p.vpnActive || 0) + ' / ' + (p.vpnTunnels || 0)) : ''], ['WAN', dText(p.wanStatus)],
      ['Durchsatz', p.throughputMbps !== undefined ? esc(p.throughputMbps + ' Mbit/s') : ''], ['Lizenz', dText(p.licenseName)],
      ['Lizenz läuft ab', p.licenseExpiry ? (past ? '<span class="bad-text">' + dDate(p.licenseExpiry) + ' (abgelaufen)</span>' : dDate(p.licenseExpiry)) : '']]));
  } else if (p.kind === 'accesspoint' || p.kind === 'switch') {
    const ssids = p.kind === 'accesspoint' && Array.isArray(p.ssids) ? p.ssids.filter((x) => x && typeof x === 'object') : [];
    html += dGroup('WLAN / Clients', dFields([['Verbundene Clients', dText(p.clients)],
      ['SSIDs', ssids.map((x) => esc(x.name) + ' (' + esc(x.clients || 0) + ')').join(', ')]]));
  }
  return html;
}

const SP_ROLES = { owners: 'Besitzer', members: 'Mitglieder' };

function spFolders(list, depth) {
  if (!Array.isArray(list) || depth > 8) return '';
  return '<ul class="sp-tree">' + list.filter((x) => x && typeof x === 'object').map((f) => {
    const perms = Array.isArray(f.perms) ? f.perms.filter((x) => x && typeof x === 'object').map((x) => [x.who, x.role, x.inherited ? 'vererbt' : 'eindeutig'].filter(Boolean).join(' – ')).join('\n') : '';
    return '<li' + (f.unique ? ' class="sp-unique" title="' + esc(perms) + '"' : '') + '>' + (f.unique ? '🔒 ' : '') + esc(f.name) + ' <span class="muted">(' + esc(f.files || 0) + ' Dateien)' +
      (f.unique ? ' eindeutige Berechtigungen' : '') + '</span>' + spFolders(f.children, depth + 1) + '</li>';
  }).join('') + '</ul>';
}

function detailSharePoint(o) {
  const p = o.p || {};
  let html = dGroup('SharePoint-Website', dFields([['Name', esc(o.displayName)], ['URL', p.siteUrl ? dExt(p.siteUrl) : ''], ['Kunde', dRel(o, 'org')], ['Typ', dText(p.template)],
    ['Microsoft-365-Gruppe', dText(p.groupName)], ['Sichtbarkeit', dText(p.privacy)], ['Ordner / Dateien', esc((p.folderCount || 0) + ' / ' + (p.fileCount || 0))],
    ['Belegt', esc((p.storageUsedGB || 0) + ' GB von ' + (p.storageQuotaGB || 0) + ' GB')]]));
  const access = Array.isArray(p.access) ? p.access.filter((x) => x && typeof x === 'object') : [];
  html += dGroup('Zugriff (welche Gruppen/Benutzer)', access.length ? access.map((a) => dField((a.group || '') + ' – ' + (SP_ROLES[a.role] || a.role || ''),
    esc(Array.isArray(a.members) ? a.members.join(', ') : ''))).join('') : dField('', '<span class="muted">Keine Gruppenberechtigungen gelesen.</span>', true));
  const folders = Array.isArray(p.folders) ? p.folders : [];
  html += dGroup('Ordnerstruktur', dField('', folders.length ? spFolders(folders, 0) : '<span class="muted">Keine Ordner gelesen.</span>', true));
  return html;
}

const DETAIL_LAYOUTS = {
  WindowsComputer: detailComputer, Alert: detailAlert, Printer: detailPrinter, RemovableMedia: detailMedia, SecurityIncident: detailSecurity,
  NetworkDevice: detailNetwork, SharePointSite: detailSharePoint,
};

async function renderDetails(box, selection, req) {
  const title = box.closest('.v-details') && box.closest('.v-details').querySelector('.d-title');
  const setTitle = (t) => { if (title) title.textContent = t; };
  if (!selection || !selection.length) {
    setTitle('Details');
    box.innerHTML = '<div class="muted pad">Wählen Sie ein Element aus, um Details anzuzeigen.</div>';
    return;
  }
  if (selection.length > 1) {
    setTitle(selection.length + ' Elemente ausgewählt');
    box.innerHTML = '';
    return;
  }
  const row = selection[0];
  setTitle(row.displayName || '');
  let o;
  try {
    o = await api('GET', '/api/objects/' + encodeURIComponent(row.id));
  } catch (e) {
    if (req === C.detailReq) box.innerHTML = errBox(e.message);
    return;
  }
  // A slower answer for a row selected earlier is dropped.
  if (req !== C.detailReq) return;
  box.innerHTML = (DETAIL_LAYOUTS[o.class] || detailGeneric)(o);
  box.dataset.id = o.id;
  box.querySelectorAll('[data-open]').forEach((a) => a.addEventListener('click', (ev) => { ev.preventDefault(); if (typeof openObject === 'function') openObject(a.dataset.open); }));
  box.querySelectorAll('[data-ext]').forEach((a) => a.addEventListener('click', (ev) => { ev.preventDefault(); openExternal(a.dataset.ext); }));
  box.querySelectorAll('.d-health').forEach((a) => a.addEventListener('click', (ev) => { ev.preventDefault(); healthExplorer(a.dataset.pc); }));
  const thread = box.querySelector('.d-thread');
  if (thread) renderMailThread(thread, o, true);
  const mail = box.querySelector('.d-mail');
  if (mail) mail.addEventListener('click', () => ticketMailReply(o, '', !(Array.isArray(o.p.mailThread) && o.p.mailThread.some((m) => m.dir === 'in'))));
}

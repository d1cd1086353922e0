'use strict';
// The Microsoft 365 data pages: retention, archive mailboxes, SharePoint permissions,
// offboarding and backup.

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

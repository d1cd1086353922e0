'use strict';
// The compliance pages: the compliance and security overviews, one customer's results with
// evidence, snapshots, downloads, coverage and a print view, the framework pages (a matrix of
// all customers or fixed to one customer), the catalogue and the provider's own evidence. Every
// figure is the server's answer of the moment; a page remembers only its chosen customer and, per
// framework, whether it shows the matrix. The baseline pages (baseline.js) and the documents'
// pages (documents.js) come in scripts of their own.

// ---- fixed tables ----

const COMP_STATUS = {
  pass: { label: 'Erfüllt', tone: 'ok', icon: 'healthy' },
  manual_done: { label: 'Nachweis vorhanden', tone: 'ok', icon: 'healthy' },
  fail: { label: 'Nicht erfüllt', tone: 'crit', icon: 'critical' },
  partial: { label: 'Teilweise', tone: 'warn', icon: 'warning' },
  na: { label: 'Nicht zutreffend', tone: 'none', icon: 'disabled' },
  manual_na: { label: 'Nicht zutreffend', tone: 'none', icon: 'disabled' },
  manual_open: { label: 'Offen', tone: 'warn', icon: 'unknown' },
  customer: { label: 'Beim Kunden offen', tone: 'warn', icon: 'question' },
};

const COMP_SHORT = { pass: 'Erfüllt', manual_done: 'Nachweis', fail: 'Nicht erfüllt', partial: 'Teilweise', na: 'n. z.', manual_na: 'n. z.', manual_open: 'Offen', customer: 'Beim Kunden' };

const RESP = {
  msp: { label: 'Wir (IT-Dienstleister)', color: '#2e8b37' },
  shared: { label: 'Gemeinsam', color: '#b8860b' },
  customer: { label: 'Kunde (organisatorisch)', color: '#7d6bb5' },
};

const KIND_LBL = { technical: 'Technisch gemessen', organizational: 'Organisatorisch', provider: 'Dienstleister-Nachweis' };

const COV_STATUS = {
  covered: { label: 'Abgedeckt (erfüllt)', tone: 'ok', icon: 'healthy' },
  partial: { label: 'Abgedeckt (offen/teilw.)', tone: 'warn', icon: 'warning' },
  open: { label: 'Abgedeckt (nicht erfüllt)', tone: 'crit', icon: 'critical' },
  customer: { label: 'Kunde (organisatorisch)', tone: 'none', icon: 'question' },
  shared: { label: 'Gemeinsam', tone: 'none', icon: 'question' },
  physical: { label: 'Physisch · Standort Kunde', tone: 'none', icon: 'disabled' },
  na: { label: 'Nicht zutreffend', tone: 'none', icon: 'disabled' },
  msp: { label: 'Technisch automatisch', tone: 'ok', icon: 'healthy' },
  gap: { label: 'Offen – Prüfpunkt empfohlen', tone: 'crit', icon: 'critical' },
};

const COV_NOTE = {
  customer: 'Verantwortung des Kunden – Nachweis liegt dort',
  physical: 'Physische Sicherheit am Standort des Kunden – außerhalb unseres Microsoft-365-/Fernwartungs-Leistungsumfangs',
  na: 'Nicht zutreffend für diesen Kunden',
  msp: 'Technisch durch die Plattform abgedeckt',
};

const COMP_DONE = ['pass', 'manual_done', 'na', 'manual_na'];

const scoreColorC = (p) => (Number(p) >= 80 ? '#2e9b3a' : Number(p) >= 50 ? '#c08a00' : '#d23b2f');

const compStatus = (s) => COMP_STATUS[s] || { label: String(s === undefined || s === null ? '' : s), tone: 'none', icon: 'unknown' };
const covStatus = (s) => COV_STATUS[s] || { label: String(s === undefined || s === null ? '' : s), tone: 'none', icon: 'unknown' };
const toneCls = (t) => (t === 'ok' ? 'ok' : t === 'warn' ? 'warn' : t === 'crit' ? 'bad' : '');

// The framework's name as a column head: "ISO/IEC 27001:2022" becomes "ISO 27001".
function fwShortName(name) {
  return String(name || '').replace('ISO/IEC ', 'ISO ').replace(':2022', '').replace(' Controls v8', '').replace(' CSF 2.0', '');
}

// A status the filters count as settled; every other one, and a missing cell, is open.
const compDone = (status) => COMP_DONE.includes(status);

// A matrix row is open when any customer's cell for the check is not settled.
function compRowOpen(check, customers) {
  return (customers || []).some((c) => !compDone(compCell(c, check.id).status));
}

function compCell(customer, checkId) {
  const cells = (customer && customer.cells) || {};
  if (Array.isArray(cells)) return cells.find((x) => x && (x.id === checkId || x.check === checkId)) || {};
  return cells[checkId] || {};
}

function respBadge(r) {
  const x = RESP[r] || { label: '', color: '#888' };
  return '<span class="cp-tag" style="color:' + x.color + ';border-color:' + x.color + '">' + esc(x.label) + '</span>';
}

const orgLabel = (o) => (o.displayName || o.name || '') + (((o.p || {}).tenantId || o.tenant) ? '' : ' (nicht verbunden)');

function compBar(pct, width) {
  const p = Math.max(0, Math.min(100, Number(pct) || 0));
  return '<span class="cp-bar" style="width:' + (width || 60) + 'px"><span style="width:' + p + '%;background:' + scoreColorC(p) + '"></span></span>';
}

const fwScoreOf = (row, fwID) => (row.scores || []).find((s) => s.id === fwID) || null;

// ---- overviews ----

// The customer-by-framework table of both overviews; a row click leads to "Nach Kunde".
function compScoreTable(customers, frameworks, withAudit) {
  const head = '<tr><th>Kunde</th>' + frameworks.map((f) => '<th title="' + esc(f.Name) + '">' + esc(fwShortName(f.Name)) + '</th>').join('') + (withAudit ? '<th>Letztes Audit</th>' : '') + '</tr>';
  const rows = customers.map((c, i) => '<tr class="cp-link" data-cust="' + i + '"><td>' + icon('org') + ' ' + esc(c.name) + (c.tenant ? '' : '<span class="muted"> (nicht verbunden)</span>') + '</td>' +
    frameworks.map((f) => {
      const s = fwScoreOf(c, f.ID);
      if (!s) return '<td>–</td>';
      return '<td>' + compBar(s.percent, 40) + ' ' + esc(Math.round(Number(s.percent) || 0)) + ' %</td>';
    }).join('') + (withAudit ? '<td>' + (c.lastAudit ? esc(fmtDate(c.lastAudit, false)) : 'nie') + '</td>' : '') + '</tr>').join('');
  const empty = customers.length ? '' : '<tr class="p-empty"><td colspan="' + (frameworks.length + 2) + '">Keine Kunden.</td></tr>';
  return {
    html: '<div class="ov-box cp-scroll"><h3>Erfüllungsgrad je Kunde und Framework</h3><table class="ptable cp-scores"><thead>' + head + '</thead><tbody>' + rows + empty + '</tbody></table></div>',
    bind: (root) => root.querySelectorAll('tr[data-cust]').forEach((tr) => tr.addEventListener('click', () => {
      const c = customers[Number(tr.dataset.cust)];
      selectNode('comp.customer');
      // The page loads its customers first; its selection exists once they are there.
      let tries = 0;
      const pick = () => {
        const sel = document.querySelector('#center .cp-org');
        if (!sel) { if (++tries < 50) setTimeout(pick, 100); return; }
        sel.value = c.id;
        sel.dispatchEvent(new Event('change'));
      };
      setTimeout(pick, 300);
    })),
  };
}

function avgPercent(customers, fwID) {
  const vals = customers.map((c) => fwScoreOf(c, fwID)).filter(Boolean).map((s) => Number(s.percent) || 0);
  return vals.length ? Math.round(vals.reduce((a, b) => a + b, 0) / vals.length) : 0;
}

const compOverview = () => api('GET', '/api/compliance/overview' + tenantQS('?')).then((a) => a || {});

PAGES['overview-compliance'] = async (body) => {
  const ans = await compOverview();
  const cs = ans.customers || [], fws = ans.frameworks || [];
  const sum = (k) => cs.reduce((a, c) => a + (Number(c[k]) || 0), 0);
  const items = [
    { value: cs.length, label: 'Kunden' },
    { value: sum('fail'), label: 'Nicht erfüllte Punkte', style: 'bad' },
    { value: sum('open'), label: 'Offene Nachweise', style: 'warn' },
    { value: avgPercent(cs, 'iso27001') + ' %', label: 'Ø ISO 27001' },
    { value: avgPercent(cs, 'nis2') + ' %', label: 'Ø NIS2' },
  ];
  overviewPage(body, ovHeader('ws-compliance', 'Compliance & Audit', 'Nachweise für ISO 27001, NIS2, IT-Grundschutz, CIS/NIST und DSGVO – je Kunde'),
    [{ html: kpis(items) }, compScoreTable(cs, fws, true)]);
};

// Each figure has its own attempt: one failing query leaves that figure at its default.
async function secFigures() {
  const f = { media: 0, incidents: 0, high: 0, scan: null };
  try {
    // Pending as the view "Offene Freigaben" lists them; a medium removed from the tenant
    // (true or "true") waits for nothing.
    const media = await q('RemovableMedia', [crit('mediaStatus', 'eq', 'pending')]);
    f.media = media.filter((r) => { const rm = (r.p || {}).m365Removed; return (r.p || {}).mediaStatus === 'pending' && rm !== true && rm !== 'true'; }).length;
  } catch (e) { f.media = 0; }
  try {
    const inc = (await q('SecurityIncident', [crit('secStatus', 'ne', 'resolved')])).filter((r) => (r.p || {}).secStatus !== 'resolved');
    f.incidents = inc.length;
    f.high = inc.filter((r) => (r.p || {}).secSeverity === 'high').length;
  } catch (e) { f.incidents = 0; f.high = 0; }
  try {
    const pcs = (await q('WindowsComputer', [crit('scanDate', 'notempty', '')])).filter((r) => (r.p || {}).scanDate);
    const scores = pcs.map((r) => (r.p || {}).scanScore).filter((v) => v !== undefined && v !== null && v !== '' && !isNaN(Number(v))).map(Number);
    f.scan = scores.length ? Math.round(scores.reduce((a, b) => a + b, 0) / scores.length) : null;
  } catch (e) { f.scan = null; }
  return f;
}

const COMP_SEC_AREAS = [
  ['sec.inc.open', 'shield', 'Sicherheitsvorfälle', 'Defender- & Windows-Ereignisse, daraus Tickets erstellen'],
  ['sec.identity', 'user', 'Identität & Zugriff', 'MFA, Conditional Access, riskante Benutzer, Admins'],
  ['sec.email', 'mail', 'E-Mail-Sicherheit', 'SPF/DKIM/DMARC, Defender for Office 365, Quarantäne'],
  ['sec.media.pending', 'usb', 'Wechseldatenträger', 'Freigabe ausstehend / freigegeben – Steuerung über Intune'],
  ['sec.compliance', 'ws-compliance', 'Compliance & Audit', 'ISO 27001, NIS2, IT-Grundschutz, CIS/NIST, DSGVO'],
  ['comp.catalog', 'list', 'Prüfpunkte-Katalog', 'Alle Kontrollen mit Zuständigkeit'],
  ['sec.score', 'shield', 'Sicherheitsscore (Scanner)', 'Tiefenbefunde je Gerät aus dem eigenen Scan-Programm'],
  ['comp.audits', 'archive', 'Audit-Snapshots', 'Datierte, unveränderbare Nachweise'],
];

PAGES['overview-security'] = async (body) => {
  const [ans, f] = await Promise.all([compOverview(), secFigures()]);
  const cs = ans.customers || [], fws = ans.frameworks || [];
  const items = [
    { value: cs.length, label: 'Kunden' },
    { value: cs.reduce((a, c) => a + (Number(c.fail) || 0), 0), label: 'Nicht erfüllte Punkte', style: 'bad' },
    { value: f.incidents, label: 'Offene Sicherheitsvorfälle', node: 'sec.inc.open', style: f.high ? 'bad' : f.incidents ? 'warn' : '' },
    { value: f.media, label: 'Wechseldatenträger: Freigabe offen', node: 'sec.media.pending', style: f.media > 0 ? 'warn' : '' },
  ];
  if (f.scan !== null) items.push({ value: f.scan + ' %', label: 'Ø Sicherheitsscore (Scanner)', node: 'sec.score', style: f.scan >= 80 ? 'ok' : f.scan >= 50 ? 'warn' : 'bad' });
  items.push({ value: avgPercent(cs, 'iso27001') + ' %', label: 'Ø ISO 27001' });
  const areas = {
    html: '<div class="ov-box"><h3>Sicherheitsbereiche</h3><div class="gs-tiles">' + COMP_SEC_AREAS.map((a, i) => '<div class="gs-tile" data-area="' + i + '">' + icon(a[1], 32) +
      '<div><a href="#" data-node="' + esc(a[0]) + '">' + esc(a[2]) + '</a><p class="muted">' + esc(a[3]) + '</p></div></div>').join('') + '</div></div>',
    bind: (root) => root.querySelectorAll('a[data-node]').forEach((a) => a.addEventListener('click', (ev) => { ev.preventDefault(); goNode(a.dataset.node); })),
  };
  overviewPage(body, ovHeader('ws-compliance', 'IT-Sicherheit', 'Sicherheitslage, Compliance und Nachweise je Kunde'), [kpiPart('', items), areas, compScoreTable(cs, fws, false)]);
};

// ---- framework pages ----

const compModeKey = (fw) => 'compMode.' + fw;

async function compFwPage(body, fw, preOrg) {
  if (pref(compModeKey(fw), 'matrix') === 'detail') return compPage(body, fw, preOrg);
  pageTitle(body);
  const ans = (await api('GET', '/api/compliance/matrix?framework=' + encodeURIComponent(fw) + tenantQS())) || {};
  const checks = ans.checks || [], cs = ans.customers || [];
  const toDetail = (org) => { setPref(compModeKey(fw), 'detail'); compPage(body, fw, org).catch((e) => { body.innerHTML = errBox(e.message); }); };
  let h = '<div class="p-bar cp-fwbar"><b>' + esc(ans.frameworkName || fw) + '</b><span>' + countOf(checks.length, 'Prüfpunkte') + ' · ' + countOf(cs.length, 'Kunden') + '</span>' +
    '<button type="button" class="cp-mx default" disabled>Matrix aller Kunden</button><button type="button" class="cp-det">Je Kunde (Detail)</button>' +
    '<label class="cp-check"><input type="checkbox" class="cp-openonly"> nur Punkte mit offenen Kunden</label><span class="cp-grow"></span>' +
    '<button type="button" class="cp-mpdf">Nachweis als PDF</button></div>';
  h += compMatrixHTML(checks, cs);
  body.innerHTML = h;
  body.querySelector('.cp-det').addEventListener('click', () => toDetail(''));
  body.querySelector('.cp-mpdf').addEventListener('click', () => download('/api/compliance/matrix/pdf?framework=' + encodeURIComponent(fw) + tenantQS()));
  body.querySelector('.cp-openonly').addEventListener('change', (e) => compFilterMatrix(body, e.target.checked));
  body.querySelectorAll('[data-col]').forEach((el) => el.addEventListener('click', () => toDetail(cs[Number(el.dataset.col)].id)));
}

// The matrix draws thousands of status icons: each icon is drawn once as a background image
// of a class, not as an inline graphic per cell.
const compIconClasses = new Set();
function compCellIcon(name) {
  if (!compIconClasses.has(name)) {
    compIconClasses.add(name);
    let st = document.getElementById('cp-icons');
    if (!st) {
      st = document.createElement('style');
      st.id = 'cp-icons';
      document.head.appendChild(st);
    }
    const svg = icon(name, 16).replace('<svg ', '<svg xmlns="http://www.w3.org/2000/svg" ');
    st.appendChild(document.createTextNode('.cp-ico-' + name + '{background-image:url("data:image/svg+xml,' + encodeURIComponent(svg) + '")}\n'));
  }
  return '<i class="cp-ico cp-ico-' + name + '"></i>';
}

// The whole matrix as one text: with 50 customers and 122 checks it is 6,100 cells, built once.
function compMatrixHTML(checks, cs) {
  const parts = ['<div class="cp-mwrap"><table class="ptable cp-matrix"><thead><tr><th>Prüfpunkt</th><th>Controls</th><th>Zuständigkeit</th>'];
  cs.forEach((c, i) => {
    const pct = Math.round(Number((c.score || {}).percent) || 0);
    parts.push('<th class="cp-link" data-col="' + i + '" title="Detail öffnen">' + esc(c.name) + '<div style="color:' + scoreColorC(pct) + '">' + pct + ' % erfüllt</div></th>');
  });
  parts.push('</tr></thead><tbody>');
  let cat = null;
  const span = cs.length + 3;
  for (const k of checks) {
    if (k.category !== cat) {
      cat = k.category;
      parts.push('<tr class="cp-cat"><td colspan="' + span + '"><b>' + esc(cat) + '</b></td></tr>');
    }
    let open = false;
    let cells = '';
    cs.forEach((c, i) => {
      const cell = compCell(c, k.id);
      if (!compDone(cell.status)) open = true;
      if (!cell.status) { cells += '<td class="cp-link" data-col="' + i + '"></td>'; return; }
      const st = compStatus(cell.status);
      const lbl = COMP_SHORT[cell.status] || String(cell.status);
      cells += '<td class="cp-link ' + toneCls(st.tone) + '" data-col="' + i + '" title="' + esc(cell.value) + '">' + compCellIcon(st.icon) + ' ' + esc(lbl) + (Number(cell.affected) > 0 ? ' (' + esc(cell.affected) + ')' : '') + '</td>';
    });
    parts.push('<tr class="cp-mrow" data-open="' + (open ? 1 : 0) + '" title="' + esc(k.desc) + '"><td>' + esc(k.title) + '<div class="muted small">' + esc(KIND_LBL[k.kind] || '') + '</div></td><td>' + esc(k.controls) + '</td><td>' + respBadge(k.responsible) + '</td>' + cells + '</tr>');
  }
  parts.push('</tbody></table></div>');
  return parts.join('');
}

function compFilterMatrix(root, openOnly) {
  let catRow = null, any = false;
  const close = () => { if (catRow) catRow.hidden = openOnly && !any; };
  root.querySelectorAll('.cp-matrix tbody tr').forEach((tr) => {
    if (tr.classList.contains('cp-cat')) { close(); catRow = tr; any = false; return; }
    const show = !openOnly || tr.dataset.open === '1';
    tr.hidden = !show;
    if (show) any = true;
  });
  close();
}

// ---- one customer's results ----

function compScoreCards(scores) {
  return '<div class="cp-cards">' + (scores || []).map((s) => {
    const pct = Math.round(Number(s.percent) || 0);
    return '<div class="cp-card"><div class="cp-pct" style="color:' + scoreColorC(pct) + '">' + pct + ' %</div><div><b>' + esc(s.name) + '</b></div><div class="muted">' +
      esc(s.pass) + '/' + esc((Number(s.total) || 0) - (Number(s.na) || 0)) + ' erfüllt' + (Number(s.fail) > 0 ? ' · <span class="bad">' + esc(s.fail) + ' offen</span>' : '') + '</div></div>';
  }).join('') + '</div>';
}

const compEditable = (r) => r.kind !== 'technical' || r.status === 'manual_open' || r.status === 'manual_done';

function compRow(r, i, fw) {
  const st = compStatus(r.status);
  const ctrls = fw && r.maps && Array.isArray(r.maps[fw]) ? r.maps[fw].join(', ') : '';
  const aff = Array.isArray(r.affected) ? r.affected.length : 0;
  let res = esc(r.value);
  if (r.note) res += '<div class="muted">' + esc(r.note) + (r.by ? ' – ' + esc(r.by) : '') + '</div>';
  if (r.policyKey) res += '<div><a href="#" class="cp-pol" data-pol="' + esc(r.policyKey) + '" title="Woran sich der IT-Dienstleister hält und wie es in Microsoft 365 eingestellt ist">Hinweis Dienstleister: ' + esc(r.policyTitle) + ' (PDF)</a></div>';
  return '<tr class="cp-rrow" data-r="' + i + '" data-done="' + (compDone(r.status) ? 1 : 0) + '" title="' + esc(r.desc) + '"><td>' + icon(st.icon) + '</td><td>' + esc(r.title) +
    (ctrls ? '<div class="muted small">' + esc(ctrls) + '</div>' : '') + (aff ? '<div><a href="#" class="cp-aff" data-aff="' + i + '">' + aff + ' betroffen</a></div>' : '') + '</td><td>' + respBadge(r.responsible) +
    '</td><td>' + esc(KIND_LBL[r.kind] || '') + '</td><td class="' + toneCls(st.tone) + '">' + icon(st.icon) + ' ' + esc(st.label) + '</td><td>' + res + '</td></tr>';
}

function compResultsHTML(ans, fw) {
  const rs = ans.results || [];
  let h = compScoreCards(ans.scores);
  h += '<div class="cp-head"><h3>' + esc(ans.org) + '</h3><span class="muted">Stand ' + esc(fmtDate(ans.generated)) + (ans.lastSync ? ' · Microsoft 365: ' + esc(fmtDate(ans.lastSync, false)) : '') + '</span></div>';
  h += '<div class="muted cp-note">Grün und Rot sind gegen Microsoft 365 gemessen; Gelb („Offen“, „Beim Kunden“) sind organisatorische Nachweise. Die Zuständigkeit zeigt, was wir als IT-Dienstleister liefern und was beim Kunden liegt.</div>';
  for (const cat of ans.categories || []) {
    const rows = [];
    rs.forEach((r, i) => { if (r.category === cat) rows.push(compRow(r, i, fw)); });
    if (!rows.length) continue;
    h += '<div class="cp-sec"><h3>' + esc(cat) + '</h3><table class="ptable cp-results"><thead><tr><th></th><th>Prüfpunkt</th><th>Zuständigkeit</th><th>Art</th><th>Status</th><th>Ergebnis</th></tr></thead><tbody>' + rows.join('') + '</tbody></table></div>';
  }
  h += '<div class="ov-box cp-legend"><b>Legende Zuständigkeit:</b> ' + respBadge('msp') + ' ' + respBadge('shared') + ' ' + respBadge('customer') +
    '<div class="muted">Organisatorische Punkte sind Pflichten des Kunden – hier wird nur ihr Nachweis verwaltet.</div></div>';
  return h;
}

function compApplyOpenFilter(root, on) {
  root.querySelectorAll('.cp-rrow').forEach((tr) => { tr.hidden = on && tr.dataset.done === '1'; });
  root.querySelectorAll('.cp-sec').forEach((s) => { s.hidden = on && !s.querySelector('.cp-rrow:not([hidden])'); });
}

async function compPage(body, fixed, preOrg) {
  pageTitle(body);
  const orgs = (await api('GET', '/api/query?class=Organisation')) || [];
  if (preOrg) body.dataset.compOrg = preOrg;
  let org = body.dataset.compOrg || '';
  if (!orgs.some((o) => o.id === org)) {
    const t = curTenant();
    org = t && orgs.some((o) => o.id === t) ? t : orgs.length ? orgs[0].id : '';
  }
  body.dataset.compOrg = org;
  if (!orgs.length) { body.innerHTML = infoBox('Keine Kunden.'); return; }
  body.innerHTML = '<div class="p-bar cp-fbar"><label>Kunde <select class="cp-org">' + orgs.map((o) => '<option value="' + esc(o.id) + '"' + (o.id === org ? ' selected' : '') + '>' + esc(orgLabel(o)) + '</option>').join('') + '</select></label>' +
    (fixed ? '' : '<label>Framework <select class="cp-fw"><option value="">Alle</option></select></label>') +
    '<label class="cp-check"><input type="checkbox" class="cp-open"> nur offene/nicht erfüllte</label>' +
    (fixed ? '<button type="button" class="cp-back">← Matrix aller Kunden</button>' : '') + '<span class="cp-grow"></span>' +
    '<button type="button" class="cp-cov" title="Vollständige Control-Liste mit Abdeckung (Statement of Applicability)">Abdeckung (alle Controls)</button><button type="button" class="cp-snap">Audit-Snapshot</button>' +
    '<button type="button" class="cp-csv">CSV</button><button type="button" class="cp-pdf">Nachweis als PDF</button><button type="button" class="cp-print">Nachweis drucken…</button></div><div class="cp-area">Wird geladen…</div>';
  const area = body.querySelector('.cp-area');
  const fwSel = body.querySelector('.cp-fw');
  const openBox = body.querySelector('.cp-open');
  let filled = false;
  let last = null;
  const cur = () => body.dataset.compOrg;
  const fwNow = () => fixed || (fwSel ? fwSel.value : '');
  const fwQS = () => (fwNow() ? 'framework=' + encodeURIComponent(fwNow()) : '');
  let seq = 0;
  const load = async () => {
    const fw = fwNow();
    const mine = ++seq;
    const ans = (await api('GET', '/api/compliance?org=' + encodeURIComponent(cur()) + (fw ? '&' + fwQS() : ''))) || {};
    // A later choice has sent its own request; an older answer must not overwrite it.
    if (mine !== seq) return;
    if (fwSel && !filled) {
      filled = true;
      for (const f of ans.frameworks || []) {
        const o = document.createElement('option');
        o.value = f.ID;
        o.textContent = f.Name;
        fwSel.appendChild(o);
      }
    }
    last = ans;
    area.innerHTML = compResultsHTML(ans, fw);
    compApplyOpenFilter(area, openBox.checked);
    const rs = ans.results || [];
    area.querySelectorAll('.cp-rrow').forEach((tr) => tr.addEventListener('dblclick', () => {
      const r = rs[Number(tr.dataset.r)];
      if (r && compEditable(r)) compManualDialog(cur(), r.id, reload);
    }));
    area.querySelectorAll('.cp-aff').forEach((a) => a.addEventListener('click', (ev) => { ev.preventDefault(); compAffected(cur(), rs[Number(a.dataset.aff)].id); }));
    area.querySelectorAll('.cp-pol').forEach((a) => a.addEventListener('click', (ev) => {
      ev.preventDefault();
      download('/api/policynotes/pdf?key=' + encodeURIComponent(a.dataset.pol) + '&org=' + encodeURIComponent(cur()));
    }));
  };
  const reload = () => load().catch((e) => toast(e.message, true));
  body.querySelector('.cp-org').addEventListener('change', (e) => { body.dataset.compOrg = e.target.value; reload(); });
  if (fwSel) fwSel.addEventListener('change', reload);
  openBox.addEventListener('change', () => compApplyOpenFilter(area, openBox.checked));
  const back = body.querySelector('.cp-back');
  if (back) back.addEventListener('click', () => { setPref(compModeKey(fixed), 'matrix'); compFwPage(body, fixed).catch((e) => { body.innerHTML = errBox(e.message); }); });
  body.querySelector('.cp-csv').addEventListener('click', () => download('/api/compliance/' + encodeURIComponent(cur()) + '/export' + (fwNow() ? '?' + fwQS() : '')));
  body.querySelector('.cp-pdf').addEventListener('click', () => download('/api/compliance/' + encodeURIComponent(cur()) + '/pdf' + (fwNow() ? '?' + fwQS() : '')));
  body.querySelector('.cp-print').addEventListener('click', () => compPrint(cur(), fwNow()));
  body.querySelector('.cp-snap').addEventListener('click', async () => {
    if (!(await confirmBox('Einen datierten Audit-Snapshot für diesen Kunden erstellen? Er wird unveränderbar archiviert (Audit-Snapshots).'))) return;
    try {
      await api('POST', '/api/compliance/' + encodeURIComponent(cur()) + '/audit', {});
      toast('Audit-Snapshot erstellt');
      reload();
    } catch (e) { toast(e.message, true); }
  });
  body.querySelector('.cp-cov').addEventListener('click', () => {
    if (!fwNow()) { toast('Bitte zuerst ein Framework wählen (links in der Navigation oder im Auswahlfeld).', true); return; }
    compCoverage(area, cur(), fwNow(), reload);
  });
  await load();
  return last;
}

PAGES['comp-customer'] = (body) => compPage(body, '');

async function compManualDialog(org, checkId, after) {
  if (!org) return;
  let k = null;
  try {
    const ov = (await api('GET', '/api/compliance/overview?org=' + encodeURIComponent(org))) || {};
    k = (ov.catalog || []).find((c) => c.id === checkId) || null;
  } catch (e) { toast(e.message, true); return; }
  const v = await dialog({
    title: 'Nachweis – ' + (k ? k.title : checkId), icon: 'shield', width: 560, height: 380,
    html: '<p class="muted">' + esc(k ? k.desc : '') + '</p><div class="field">Zuständigkeit: ' + respBadge(k ? k.responsible : '') + '</div>' +
      '<label>Status <select name="status"><option value="manual_done" selected>Nachweis vorhanden</option><option value="manual_open">Offen</option><option value="customer">Beim Kunden angefragt</option><option value="manual_na">Nicht zutreffend</option></select></label>' +
      '<label>Notiz / Fundstelle des Nachweises <textarea name="note" rows="4" placeholder="z. B. Richtlinie im Dokumentenarchiv, Protokoll vom …, Ticket-Nr., Ablageort im SharePoint"></textarea></label>',
    buttons: [{ label: 'Speichern', value: true, default: true }, { label: 'Abbrechen', value: false }],
  });
  if (!v || typeof v !== 'object') return;
  try {
    await api('POST', '/api/compliance/' + encodeURIComponent(org) + '/manual', { check: checkId, status: v.status, note: v.note || '' });
    toast('Nachweis gespeichert');
    if (after) after();
  } catch (e) { toast(e.message, true); }
}

async function compAffected(org, checkId) {
  let r;
  try {
    const ans = (await api('GET', '/api/compliance?org=' + encodeURIComponent(org))) || {};
    r = (ans.results || []).find((x) => x.id === checkId);
  } catch (e) { toast(e.message, true); return; }
  const list = (r && r.affected) || [];
  if (!list.length) return;
  await dialog({
    title: 'Betroffen: ' + r.title, icon: 'shield', width: 520, height: 420,
    html: '<p class="muted">' + esc(r.value) + '</p><ul class="plain cp-afflist">' + list.map((a, i) => '<li><a href="#" data-a="' + i + '">' + classIcon(a.class) + ' ' + esc(a.name) + '</a></li>').join('') + '</ul>',
    buttons: [{ label: 'Schließen', value: false, default: true }],
    onOpen: (b) => b.querySelectorAll('[data-a]').forEach((a) => a.addEventListener('click', (ev) => { ev.preventDefault(); const x = list[Number(a.dataset.a)]; if (x && x.id) openObject(x.id); })),
  });
}

// ---- coverage ----

const covAccounted = (ans) => (Number(ans.total) || 0) - (Number((ans.summary || {}).gap) || 0);

function covCheckText(row) {
  const cs = [...new Set((row.checks || []).filter(Boolean))];
  if (cs.length) return cs.join(', ');
  return row.reason || COV_NOTE[row.status] || '';
}

async function compCoverage(area, org, fw, back) {
  area.innerHTML = '<div class="muted">Abdeckungsmatrix wird erstellt…</div>';
  let ans;
  try {
    ans = (await api('GET', '/api/compliance/' + encodeURIComponent(org) + '/coverage?framework=' + encodeURIComponent(fw))) || {};
  } catch (e) {
    area.innerHTML = errBox(e.message);
    return;
  }
  const sum = ans.summary || {};
  const gaps = Number(sum.gap) || 0;
  let h = '<div class="cp-head"><h3>Abdeckung ' + esc(ans.frameworkName) + ' – ' + esc(ans.org) + '</h3><button type="button" class="cp-covback">← Zurück zu den Prüfpunkten</button></div>';
  h += '<div class="cp-covsum" style="background:' + (gaps ? '#fde7e9' : '#e6f4ea') + '">' + esc(covAccounted(ans)) + ' von ' + esc(ans.total) + ' Controls berücksichtigt' +
    (gaps ? ' – ' + gaps + ' offen (Prüfpunkt empfohlen)' : ' – vollständig, keine Lücke') + '.<div>' +
    ['covered', 'partial', 'open', 'customer', 'physical', 'na', 'msp'].filter((k) => Number(sum[k]) > 0).map((k) => '<span class="cp-tag ' + toneCls(COV_STATUS[k].tone) + '">' + esc(COV_STATUS[k].label) + ': ' + esc(sum[k]) + '</span>').join(' ') + '</div></div>';
  h += '<div class="muted cp-note">Jedes Control des Frameworks ist aufgeführt. „Abgedeckt“ heißt: durch Prüfpunkte adressiert. Kunden-, physische und nicht zutreffende Controls sind außerhalb unseres Leistungsumfangs begründet.</div>';
  const themes = [];
  for (const r of ans.rows || []) if (!themes.includes(r.theme)) themes.push(r.theme);
  for (const t of themes) {
    h += '<h3>' + esc(t) + '</h3><table class="ptable cp-cov"><thead><tr><th></th><th>Control</th><th>Bezeichnung</th><th>Status</th><th>Abgedeckt durch / Begründung</th></tr></thead><tbody>';
    for (const r of (ans.rows || []).filter((x) => x.theme === t)) {
      const st = covStatus(r.status);
      h += '<tr><td>' + icon(st.icon) + '</td><td>' + esc(r.id) + '</td><td>' + esc(r.title) + '</td><td class="' + toneCls(st.tone) + '">' + esc(st.label) + '</td><td class="muted">' + esc(covCheckText(r)) + '</td></tr>';
    }
    h += '</tbody></table>';
  }
  area.innerHTML = h;
  area.querySelector('.cp-covback').addEventListener('click', () => back());
}

// ---- catalogue and provider evidence ----

function catCategories(catalog) {
  const cats = [];
  for (const k of catalog) if (!cats.includes(k.category)) cats.push(k.category);
  return cats;
}

PAGES['comp-catalog'] = async (body) => {
  pageTitle(body, 'Prüfpunkte-Katalog');
  const ans = (await api('GET', '/api/compliance/overview')) || {};
  const cat = ans.catalog || [], fws = ans.frameworks || [];
  let h = '<div class="muted cp-note">' + cat.length + ' Prüfpunkte, einmal definiert und auf die Control-IDs der Frameworks gemappt. Die Beschreibungen sind eigene Formulierungen; aus den Normen werden nur die Control-IDs referenziert.</div>';
  for (const c of catCategories(cat)) {
    h += '<h3>' + esc(c) + '</h3><table class="ptable cp-catalog"><thead><tr><th>Prüfpunkt</th><th>Zuständigkeit</th><th>Art</th>' + fws.map((f) => '<th title="' + esc(f.Name) + '">' + esc(fwShortName(f.Name)) + '</th>').join('') + '</tr></thead><tbody>';
    for (const k of cat.filter((x) => x.category === c)) {
      h += '<tr title="' + esc(k.desc) + '"><td>' + esc(k.title) + '</td><td>' + respBadge(k.responsible) + '</td><td>' + esc(KIND_LBL[k.kind] || '') + '</td>' +
        fws.map((f) => '<td>' + esc(((k.maps || {})[f.ID] || []).join(', ')) + '</td>').join('') + '</tr>';
    }
    h += '</tbody></table>';
  }
  body.innerHTML = h;
};

PAGES['comp-provider'] = async (body) => {
  pageTitle(body, 'Unsere Nachweise als IT-Dienstleister');
  const ans = (await api('GET', '/api/compliance/overview')) || {};
  const fws = ans.frameworks || [];
  const list = (ans.catalog || []).filter((k) => k.kind === 'provider');
  let h = '<div class="muted cp-note">Diese Dokumente stellen wir allen Kunden für ihren Lieferanten- und Auftragsverarbeiter-Nachweis bereit.</div>';
  for (const k of list) {
    const maps = fws.filter((f) => ((k.maps || {})[f.ID] || []).length).map((f) => f.Name + ': ' + k.maps[f.ID].join(', ')).join(' · ');
    h += '<div class="ov-box cp-prov"><b>' + esc(k.title) + '</b><div>' + esc(k.desc) + '</div><div class="muted">' + esc(maps) + '</div></div>';
  }
  h += '<div class="muted cp-note">Die Dokumente selbst sind als Dateien hinterlegt und werden jedem Kunden in sein Nachweispaket gelegt.</div>';
  body.innerHTML = h;
};

// ---- print view ----

// A document of its own from server values only: every value escaped, and no script in it.
function compPrintHTML(ans, fw, cov) {
  const fwRow = fw ? (ans.frameworks || []).find((f) => f.ID === fw) : null;
  const tone = (t) => (t === 'ok' ? 'ok' : t === 'crit' ? 'bad' : t === 'warn' ? 'warn' : 'muted');
  const scores = (ans.scores || []).filter((s) => !fw || s.id === fw);
  let h = '<!doctype html><html lang="de"><head><meta charset="utf-8"><title>' + esc('Compliance-Nachweis ' + (ans.org || '')) + '</title><style>' +
    'body{font:12px sans-serif;margin:20px;color:#222}table{border-collapse:collapse;width:100%;margin:6px 0 14px}th,td{border:1px solid #ccc;padding:3px 5px;text-align:left;vertical-align:top}' +
    'h2{color:#2f6db5;border-bottom:2px solid #2f6db5;font-size:15px;margin:16px 0 6px}.ok{color:#2e8b37}.bad{color:#c4314b}.warn{color:#b8860b}.muted{color:#777}' +
    '.head{display:flex;justify-content:space-between}.score{display:inline-block;border:1px solid #ccc;padding:6px 10px;margin:0 6px 6px 0}.score b{font-size:18px}.tag{border:1px solid;padding:0 4px;border-radius:3px}.pb{page-break-before:always}' +
    '</style></head><body>';
  h += '<div class="head"><div><h1>Compliance-Nachweis</h1><div>Kunde: ' + esc(ans.org) + '</div><div>Stand: ' + esc(fmtDate(ans.generated)) + '</div>' +
    (fwRow ? '<div>Framework: ' + esc(fwRow.Name) + '</div>' : '') + '</div><div class="muted">Erstellt mit Pelkar<br>IT-Dienstleister-Nachweis</div></div>';
  h += '<div>' + scores.map((s) => '<div class="score"><b>' + esc(Math.round(Number(s.percent) || 0)) + ' %</b><div>' + esc(s.name) + '</div><div class="muted">' + esc(s.pass) + '/' +
    esc((Number(s.total) || 0) - (Number(s.na) || 0)) + ' erfüllt, ' + esc(s.fail) + ' offen</div></div>').join('') + '</div>';
  h += '<p class="muted">Technische Punkte sind gegen Microsoft 365 gemessen, organisatorische durch Nachweise belegt. Die Zuständigkeit zeigt, was der IT-Dienstleister liefert und was beim Kunden liegt.</p>';
  const rs = ans.results || [];
  for (const cat of ans.categories || []) {
    const rows = rs.filter((r) => r.category === cat);
    if (!rows.length) continue;
    h += '<h2>' + esc(cat) + '</h2><table><thead><tr><th>Prüfpunkt</th><th>Beschreibung</th><th>Zuständigkeit</th><th>Status</th><th>' + (fw ? 'Ergebnis / Control' : 'Ergebnis') + '</th></tr></thead><tbody>';
    for (const r of rows) {
      const st = compStatus(r.status);
      const rp = RESP[r.responsible] || { label: '', color: '#888' };
      const ctrls = fw && r.maps && Array.isArray(r.maps[fw]) ? r.maps[fw].join(', ') : '';
      h += '<tr><td>' + esc(r.title) + '</td><td>' + esc(r.desc) + '</td><td><span class="tag" style="color:' + rp.color + '">' + esc(rp.label) + '</span></td><td class="' + tone(st.tone) + '">' + esc(st.label) + '</td><td>' +
        esc(r.value) + (ctrls ? '<div class="muted">' + esc(ctrls) + '</div>' : '') + (r.note ? '<div class="muted">' + esc(r.note) + '</div>' : '') +
        (r.policyTitle ? '<div>' + esc('Umsetzung durch den IT-Dienstleister: siehe Hinweis „' + r.policyTitle + '“') + '</div>' : '') + '</td></tr>';
    }
    h += '</tbody></table>';
  }
  if (fw && cov) {
    const gaps = Number((cov.summary || {}).gap) || 0;
    h += '<div class="pb"><h2>' + esc('Abdeckungsmatrix (Statement of Applicability) – ' + (cov.frameworkName || '')) + '</h2><p>' + esc(covAccounted(cov)) + ' von ' + esc(cov.total) + ' Controls berücksichtigt' +
      (gaps ? ' · ' + gaps + ' offen' : ' · vollständig, keine Lücke') + '</p><table><thead><tr><th>Control</th><th>Bezeichnung</th><th>Status</th><th>Abgedeckt durch / Begründung</th></tr></thead><tbody>';
    for (const r of cov.rows || []) {
      const st = covStatus(r.status);
      h += '<tr><td>' + esc(r.id) + '</td><td>' + esc(r.title) + '</td><td class="' + tone(st.tone) + '">' + esc(r.status === 'gap' ? 'Offen' : st.label) + '</td><td>' + esc(covCheckText(r)) + '</td></tr>';
    }
    h += '</tbody></table></div>';
  }
  return h + '</body></html>';
}

async function compPrint(org, fw) {
  // Opened while the click still counts as the user's, so no pop-up blocker stands in the way
  // of a view that takes a moment to load.
  const w = window.open('', '_blank');
  if (!w) { toast('Druckfenster wurde blockiert.', true); return; }
  let html;
  try {
    const ans = (await api('GET', '/api/compliance?org=' + encodeURIComponent(org) + (fw ? '&framework=' + encodeURIComponent(fw) : ''))) || {};
    const cov = fw ? await api('GET', '/api/compliance/' + encodeURIComponent(org) + '/coverage?framework=' + encodeURIComponent(fw)) : null;
    html = compPrintHTML(ans, fw, cov);
  } catch (e) {
    w.close();
    toast(e.message, true);
    return;
  }
  w.document.open();
  w.document.write(html);
  w.document.close();
  setTimeout(() => { try { w.print(); } catch (e) { /* a closed window prints nothing */ } }, 300);
}

// The pure parts, for the unit tests that load this file outside a browser.
if (typeof module === 'object' && module && module.exports) {
  Object.assign(module.exports, { fwShortName, compDone, compRowOpen });
}

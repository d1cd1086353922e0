'use strict';
// The compliance pages: the compliance and security overviews, one customer's results with
// evidence, snapshots, downloads, coverage and a print view, the framework pages (a matrix of
// all customers or fixed to one customer), the catalogue and the provider's own evidence; the
// baseline activation page and the security score of all customers; the audit documents per
// customer and the provider's policy notes. Every figure is the server's answer of the moment;
// a page remembers only its chosen customer and, per framework, whether it shows the matrix.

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

// ---- baseline activation ----

const FW_SHORT = { iso27001: 'ISO 27001', nis2: 'NIS2', grundschutz: 'BSI', cis: 'CIS v8', cism365: 'CIS M365', nist: 'NIST', dsgvo: 'DSGVO', tom: 'TOM' };

const BL_PHASE = {
  1: { label: 'Sofort', text: 'Keine Auswirkung für die Benutzer – kann sofort aktiviert werden', color: '#2e8b37' },
  2: { label: 'Mit Ankündigung', text: 'Die Benutzer merken etwas – vorher ankündigen (Text im Aktivieren-Dialog)', color: '#b8860b' },
  3: { label: 'Nach Test', text: 'Stufe 2 (Erweitert) – zuerst mit einer Testgruppe bzw. nur nach Bedarf', color: '#7d6bb5' },
};

const BL_SEV = { high: 'hoch', medium: 'mittel', low: 'niedrig' };

const blScoreColor = (p) => (Number(p) >= 80 ? '#2e8b37' : Number(p) >= 55 ? '#b8860b' : '#c4314b');

function blScoreBar(pct, width) {
  const p = Math.max(0, Math.min(100, Number(pct) || 0));
  return '<span class="cp-bar cp-round" style="width:' + (width || 160) + 'px"><span style="width:' + p + '%;background:' + blScoreColor(p) + '"></span></span>';
}

function blPhaseTag(phase) {
  const ph = BL_PHASE[phase] || BL_PHASE[1];
  return '<span class="cp-tag" style="color:' + ph.color + ';border-color:' + ph.color + '" title="' + esc(ph.text) + '">' + esc(phase) + ' · ' + esc(ph.label) + '</span>';
}

const blDone = (st) => !!(st && st.ok && !st.partial);
const blOpen = (v) => !blDone(v.status) && !(v.status || {}).na;

// The state cell of a variant; the licence gap comes before everything but "not in use".
function blBadge(st) {
  st = st || {};
  const tag = (cls, text, tip) => '<span class="' + cls + '"' + (tip ? ' title="' + esc(tip) + '"' : '') + '>' + esc(text) + '</span>';
  if (st.na) return tag('muted', '– nicht im Einsatz', st.detail);
  if (st.lic && !blDone(st)) return tag('warn', '◇ Lizenz fehlt', 'Beim Kunden fehlt die Lizenz ' + st.lic);
  if (!st.known) return tag('warn', '? prüfen', st.detail);
  if (blDone(st)) return tag('ok', '✓ aktiv', st.detail);
  if (st.partial) return tag('warn', '~ teilweise', st.detail);
  return tag('bad', '✗ fehlt', st.detail);
}

// Which rows and boxes of the activation page the filters let through.
function blRowShown(v, f) {
  if (f.openOnly && !blOpen(v)) return false;
  if (f.phase && Number(v.phase) !== Number(f.phase)) return false;
  return true;
}

function blReqShown(req, f) {
  if (f.area && req.area !== f.area) return false;
  if (f.level && Number(req.level || 1) !== Number(f.level)) return false;
  return (req.variants || []).some((v) => blRowShown(v, f));
}

const blDeDate = (d) => pad2(d.getDate()) + '.' + pad2(d.getMonth() + 1) + '.' + d.getFullYear();

// The notice to the customer's staff for changes they will notice; none without an impact.
function blAnnouncement(variants, orgName, now) {
  const impacts = [], help = [], seen = new Set();
  for (const v of variants || []) {
    const im = String(v.impact || '').trim();
    if (im && !impacts.includes(im)) impacts.push(im);
    for (const a of v.help || []) if (a && a.key && !seen.has(a.key)) { seen.add(a.key); help.push(a); }
  }
  if (!impacts.length) return '';
  const d = new Date(now === undefined ? Date.now() : now);
  d.setDate(d.getDate() + 7);
  const lines = ['Liebe Kolleginnen und Kollegen,', '', 'zum Schutz unserer Daten verbessern wir ab dem ' + blDeDate(d) + ' die IT-Sicherheit bei ' + (orgName || '') + '. Das ändert sich für Sie:', ''];
  for (const im of impacts) lines.push('• ' + im);
  lines.push('');
  if (help.length) {
    lines.push('Schritt-für-Schritt-Anleitungen mit Bildern finden Sie im Kundenportal unter „Hilfe & Anleitungen“:');
    for (const a of help) lines.push('• ' + (a.title || ''));
    lines.push('');
  }
  lines.push('Bei Fragen melden Sie sich gern bei uns.', '', 'Vielen Dank für Ihre Unterstützung!');
  return lines.join('\n');
}

// Puts the announcement on the clipboard, or says how to copy it by hand.
function blCopyButton(root, fail) {
  const b = root.querySelector('.bl-copy');
  if (!b) return;
  b.addEventListener('click', async () => {
    const f = root.querySelector('[name=announce]');
    try {
      await navigator.clipboard.writeText(f.value);
      toast('Text kopiert');
    } catch (e) {
      toast(fail, true);
    }
  });
}

// Handed over by the score page, read once by the next build of the activation page.
let blHandOver = '';

function blVariants(ans) {
  const out = [];
  for (const r of ans.requirements || []) for (const v of r.variants || []) out.push(Object.assign({ req: r }, v));
  return out;
}

PAGES['policy-activation'] = async (body) => {
  pageTitle(body);
  let org = body.dataset.blOrg || blHandOver || '';
  const known = !!org;
  blHandOver = '';
  let ans = (await api('GET', '/api/policies' + (org ? '?org=' + encodeURIComponent(org) : ''))) || {};
  const orgs = ans.orgs || [];
  if (!known && orgs.length) {
    const want = tenantDefault(orgs, ans.org || '');
    if (want && want !== ans.org) ans = (await api('GET', '/api/policies?org=' + encodeURIComponent(want))) || {};
  }
  body.dataset.blOrg = ans.org || '';
  org = ans.org || '';
  if (!orgs.length) { body.innerHTML = infoBox('Kein mit Microsoft 365 verbundener Kunde.'); return; }
  const rebuild = () => PAGES['policy-activation'](body).catch((e) => toast(e.message, true));
  const ctx = { org, orgName: ans.orgName || '', groups: ans.groups || [], rebuild };
  const reqs = ans.requirements || [];
  const all = blVariants(ans);
  const areas = [];
  for (const r of reqs) if (!areas.includes(r.area)) areas.push(r.area);
  const pl = ans.platforms || {};
  const n = (k) => Number(pl[k]) || 0;
  let h = '<div class="p-bar bl-bar"><label>Kunde <select class="bl-org">' + orgs.map((o) => '<option value="' + esc(o.id) + '"' + (o.id === org ? ' selected' : '') + '>' + esc(o.name) + '</option>').join('') + '</select></label>' +
    '<select class="bl-area"><option value="">Alle Bereiche</option>' + areas.map((a) => '<option>' + esc(a) + '</option>').join('') + '</select>' +
    '<select class="bl-level"><option value="">Alle Stufen</option><option value="1">Stufe 1 – Basis</option><option value="2">Stufe 2 – Erweitert</option></select>' +
    '<select class="bl-phase"><option value="">Alle Phasen</option>' + [1, 2, 3].map((p) => '<option value="' + p + '">Phase ' + p + ' – ' + esc(BL_PHASE[p].label) + '</option>').join('') + '</select>' +
    '<label class="cp-check"><input type="checkbox" class="bl-open"> nur fehlende/offene</label>' +
    '<span class="muted">Geräte: Windows ' + n('Windows') + ' · macOS ' + n('macOS') + ' · iOS ' + n('iOS/iPadOS') + ' · Android ' + n('Android') + '</span><span class="cp-grow"></span>' +
    '<button type="button" class="bl-proof" title="Alle Einstellungen mit Status und Bestätigung">Sicherheitsnachweis (PDF)</button><button type="button" class="bl-sel">Ausgewählte aktivieren…</button>' +
    '<button type="button" class="bl-script" title="PowerShell-Skript für Teams, SharePoint und Hinweise zu Einstellungen ohne Schnittstelle">Restskript</button>' +
    '<button type="button" class="bl-confirmall" title="Einstellungen ohne Schnittstelle nach dem Restskript gesammelt bestätigen">Restpunkte bestätigen…</button>' +
    '<button type="button" class="bl-all default" title="Komplette Sicherheits-Baseline in einem Durchgang umsetzen">Alles aktivieren…</button></div>';
  const sc = ans.score || {}, cnt = sc.counts || {};
  const next = sc.next || [];
  h += '<div class="bl-top"><div class="ov-box bl-score"><div class="bl-pct" style="color:' + blScoreColor(sc.pct) + '">' + esc(deDecimal(Number(sc.pct) || 0)) + ' %</div><div>Sicherheitswert</div>' + blScoreBar(sc.pct, 150) +
    '<div>Stufe 1 (Basis): <b>' + esc(Number(sc.baseOK) || 0) + ' von ' + esc(Number(sc.baseTotal) || 0) + '</b> umgesetzt</div><div class="muted">' + esc(Number(cnt.missingHigh) || 0) + ' wichtige fehlen · ' +
    esc(Number(cnt.open) || 0) + ' offen/prüfen · ' + esc(Number(cnt.lic) || 0) + ' ohne Lizenz</div></div>';
  h += '<div class="ov-box bl-next"><b>Nächste Schritte</b> <span class="muted">– sortiert nach Einführungsphase und Wichtigkeit</span>' +
    (next.length ? '<table class="ptable">' + next.map((x, i) => '<tr><td>' + blPhaseTag(x.phase) + '</td><td><b>' + esc(x.req) + '</b></td><td>' + esc(x.platform) + (x.partial ? ' · teilweise' : '') + '</td><td>' + esc(x.title) + '</td><td>' +
      (x.auto ? '<button type="button" data-next="' + i + '" data-act="on">Aktivieren</button>' : x.manual ? '<button type="button" data-next="' + i + '" data-act="check">Prüfen…</button>' : '<button type="button" data-next="' + i + '" data-act="how">Anleitung</button>') + '</td></tr>').join('') + '</table>'
      : '<div class="ok">Alles umgesetzt.</div>') + '</div></div>';
  h += '<div class="ov-box bl-ready">Wird berechnet …</div>';
  const st = (v) => v.status || {};
  h += kpis([
    { value: all.filter((v) => blDone(st(v))).length, label: 'aktiv', style: 'ok' },
    { value: all.filter((v) => st(v).partial).length, label: 'teilweise / Nur Bericht', style: 'warn' },
    { value: all.filter((v) => st(v).known && !st(v).ok && !st(v).na && !st(v).lic).length, label: 'fehlt', style: 'bad' },
    { value: all.filter((v) => st(v).lic && !blDone(st(v))).length, label: 'Lizenz fehlt' },
    { value: all.filter((v) => st(v).na).length, label: 'nicht im Einsatz' },
    { value: all.filter((v) => v.auto).length, label: 'per Klick aktivierbar' },
  ]);
  h += '<div class="muted cp-note">Phase 1 kann sofort aktiviert werden, Phase 2 nach Ankündigung an die Benutzer, Phase 3 zuerst mit einer Testgruppe. „Aktivieren“ legt die Richtlinie direkt im Mandanten an; bedingter Zugriff startet im Modus „Nur Bericht“. Einstellungen ohne Schnittstelle werden mit „Prüfen…“ bestätigt.</div>';
  reqs.forEach((r, ri) => {
    const maps = Object.keys(r.maps || {}).filter((k) => (r.maps[k] || []).length).map((k) => {
      const ids = r.maps[k];
      return '<span class="cp-tag" title="' + esc(ids.join(', ')) + '">' + esc(FW_SHORT[k] || k) + ' ' + esc(ids.slice(0, 2).join(', ')) + (ids.length > 2 ? '…' : '') + '</span>';
    }).join(' ');
    h += '<div class="ov-box bl-req" data-req="' + ri + '"><div class="bl-rhead"><b>' + esc(r.title) + '</b> <span class="muted">' + esc([r.area, BL_SEV[r.severity] || '', Number(r.level) === 2 ? 'Stufe 2 – Erweitert' : 'Stufe 1 – Basis'].filter(Boolean).join(' · ')) + '</span> ' + maps +
      '<span class="cp-grow"></span><button type="button" class="bl-rproof" title="Erklärung, Status je Einstellung (aktiv/nicht aktiv) und Bestätigung als PDF">Nachweis (PDF)</button></div><div>' + esc(r.desc) + '</div>' +
      '<table class="ptable bl-vars"><thead><tr><th></th><th>Plattform</th><th>Einstellung / Richtlinie</th><th>Einführung</th><th>Status beim Kunden</th><th></th></tr></thead><tbody>';
    (r.variants || []).forEach((v, vi) => {
      const s = st(v);
      const key = ri + ':' + vi;
      h += '<tr class="bl-row" data-v="' + key + '"><td>' + (v.auto ? '<input type="checkbox" class="bl-tick" data-v="' + key + '" aria-label="' + esc(v.title) + '">' : '') + '</td><td><b>' + esc(v.platform) + '</b>' + (v.license ? '<div class="muted small">' + esc(v.license) + '</div>' : '') + '</td>' +
        '<td>' + esc(v.title) + (v.impact ? '<div><i>Benutzer merken:</i> ' + esc(v.impact) + '</div>' : '') + (v.note ? '<div class="warn">' + esc(v.note) + '</div>' : '') +
        ((v.help || []).length ? '<div class="muted">' + esc(v.help.map((a) => a.title).join(' · ')) + '</div>' : '') + '</td><td>' + blPhaseTag(v.phase) + '</td>' +
        '<td>' + blBadge(s) + (s.detail ? '<div class="muted small">' + esc(s.detail) + '</div>' : '') + (s.manual ? '<div class="muted small">' + esc(typeof s.manual === 'object' ? [s.manual.by, s.manual.note].filter(Boolean).join(' · ') : s.manual) + '</div>' : '') + '</td><td class="bl-acts">' +
        (v.auto ? '<button type="button" data-act="on">' + (blDone(s) ? 'Erneut anlegen' : 'Aktivieren') + '</button>' : '') +
        (v.manual || (!v.auto && !s.known) ? '<button type="button" data-act="check">Prüfen…</button>' : '') + '<a href="#" data-act="how">Anleitung</a></td></tr>';
    });
    h += '</tbody></table></div>';
  });
  body.innerHTML = h;
  const byKey = (k) => { const [ri, vi] = k.split(':').map(Number); return Object.assign({ req: reqs[ri] }, reqs[ri].variants[vi]); };
  const f = () => ({ area: body.querySelector('.bl-area').value, level: body.querySelector('.bl-level').value, phase: body.querySelector('.bl-phase').value, openOnly: body.querySelector('.bl-open').checked });
  const filter = () => {
    const ff = f();
    body.querySelectorAll('.bl-req').forEach((box) => {
      const r = reqs[Number(box.dataset.req)];
      box.hidden = !blReqShown(r, ff);
      box.querySelectorAll('.bl-row').forEach((tr) => { tr.hidden = !blRowShown(byKey(tr.dataset.v), ff); });
    });
  };
  ['.bl-area', '.bl-level', '.bl-phase', '.bl-open'].forEach((s) => body.querySelector(s).addEventListener('change', filter));
  body.querySelector('.bl-org').addEventListener('change', (e) => { body.dataset.blOrg = e.target.value; rebuild(); });
  body.querySelector('.bl-proof').addEventListener('click', () => download('/api/secproof/pdf?org=' + encodeURIComponent(org)));
  body.querySelector('.bl-script').addEventListener('click', () => download('/api/policies/script?org=' + encodeURIComponent(org)));
  body.querySelector('.bl-sel').addEventListener('click', () => {
    const vs = [...body.querySelectorAll('.bl-tick:checked')].map((c) => byKey(c.dataset.v));
    if (!vs.length) { toast('Bitte zuerst Einstellungen anhaken.', true); return; }
    blActivate(ctx, vs);
  });
  body.querySelector('.bl-all').addEventListener('click', () => blActivateAll(ctx, all));
  body.querySelector('.bl-confirmall').addEventListener('click', () => blConfirmAll(ctx, all));
  body.querySelectorAll('.bl-rproof').forEach((b) => b.addEventListener('click', () => {
    const r = reqs[Number(b.closest('.bl-req').dataset.req)];
    download('/api/secproof/pdf?org=' + encodeURIComponent(org) + '&req=' + encodeURIComponent(r.id));
  }));
  const act = (kind, v) => (kind === 'on' ? blActivate(ctx, [v]) : kind === 'check' ? blConfirm(ctx, v) : blHow(v));
  body.querySelectorAll('.bl-row [data-act]').forEach((b) => b.addEventListener('click', (ev) => { ev.preventDefault(); act(b.dataset.act, byKey(b.closest('.bl-row').dataset.v)); }));
  body.querySelectorAll('[data-next]').forEach((b) => b.addEventListener('click', () => {
    const x = next[Number(b.dataset.next)];
    const v = all.find((y) => y.id === x.variant);
    if (v) act(b.dataset.act, v);
  }));
  blReadiness(body.querySelector('.bl-ready'), org);
};

function blReadinessHTML(r) {
  const pct = Number(r.percent) || 0;
  let h = '<div class="bl-readyhead">Bereit fürs Audit? <b style="color:' + blScoreColor(pct) + '">' + esc(r.green) + ' von ' + esc(r.total) + ' Punkten grün (' + esc(deDecimal(pct)) + ' %)</b></div>' + blScoreBar(pct, 260);
  const groups = r.groups || [];
  if (!groups.length) h += '<div class="ok">Alles grün – Sicherheits-Baseline, Compliance-Prüfpunkte und Dokumente sind vollständig.</div>';
  for (const g of groups) {
    const items = g.items || [];
    h += '<details class="bl-group"' + (g.key === 'click' || g.key === 'manual' ? ' open' : '') + '><summary><b>' + esc(g.title) + '</b> (' + items.length + ')</summary><table class="ptable">' +
      items.map((it) => '<tr><td><b>' + esc(it.title) + '</b></td><td class="muted">' + esc(it.detail) + '</td><td>' + esc(it.action) + '</td></tr>').join('') + '</table></details>';
  }
  return h + '<div class="muted cp-note">Technische Punkte erledigt „Alles aktivieren“, Punkte ohne Schnittstelle das Restskript und „Restpunkte bestätigen“; organisatorische Punkte werden grün, sobald die Geschäftsführung die Dokumente im Kundenportal freigibt.</div>';
}

async function blReadiness(box, org) {
  try {
    const r = (await api('GET', '/api/policies/readiness?org=' + encodeURIComponent(org))) || {};
    box.innerHTML = blReadinessHTML(r);
  } catch (e) {
    box.innerHTML = '<span class="warn">' + esc(e.message) + '</span>';
  }
}

const blGroupSelect = (ctx, need) => '<label>Gruppe <select name="group"><option value="">' + (need ? '(bitte wählen)' : '(alle Geräte bzw. Benutzer)') + '</option>' +
  ctx.groups.map((g) => '<option value="' + esc(g.id) + '">' + esc(g.name) + '</option>').join('') + '</select></label>' +
  '<div class="muted small">App-Schutz: Zielgruppe · Intune: statt aller Geräte nur diese Gruppe · Bedingter Zugriff: Gruppe wird ausgenommen (Notfallkonten)</div>';

function blResultLines(results) {
  return (results || []).map((r) => (r.ok ? '✓' : '✗') + ' ' + (r.platform || '') + ' ' + (r.title || r.variant || '') + '\n   ' + (r.ok ? r.info || '' : r.error || '')).join('\n\n');
}

async function blActivate(ctx, vs) {
  const ann = blAnnouncement(vs, ctx.orgName);
  const lic = vs.filter((v) => (v.status || {}).lic && !blDone(v.status));
  const ca = vs.some((v) => v.ca);
  const needGroup = vs.some((v) => v.group);
  const v = await dialog({
    title: 'Aktivieren – ' + ctx.orgName, icon: 'policy', width: 680, height: ann ? 600 : 440,
    html: '<p>Folgende ' + vs.length + ' Einstellung(en) werden im Mandanten <b>' + esc(ctx.orgName) + '</b> angelegt:</p><ul class="plain">' +
      vs.map((x) => '<li>' + esc(x.platform + ': ' + x.title) + ' ' + blPhaseTag(x.phase) + '</li>').join('') + '</ul>' +
      (lic.length ? '<div class="warn-box">' + esc('Lizenz fehlt beim Kunden: ' + lic.map((x) => x.status.lic + ' (' + x.title + ')').join('; ') + ' – die Aktivierung schlägt voraussichtlich fehl.') + '</div>' : '') +
      (ca ? '<label>Bedingter Zugriff <select name="mode"><option value="report">Nur Bericht (empfohlen zum Start – keine Sperren)</option><option value="on">Sofort aktiv</option></select></label>' : '') +
      blGroupSelect(ctx, needGroup) +
      (ann ? '<label>Ankündigung an die Mitarbeiter <textarea name="announce" rows="9">' + esc(ann) + '</textarea></label><button type="button" class="bl-copy">Text kopieren</button> <span class="muted small">Vorher an den Kunden senden – die Benutzer merken diese Änderungen.</span>' : ''),
    buttons: [{ label: 'Jetzt aktivieren', value: true, default: true }, { label: 'Abbrechen', value: false }],
    validate: (b) => { if (needGroup && !b.querySelector('[name=group]').value) throw new Error('Für App-Schutzrichtlinien eine Zielgruppe wählen.'); return true; },
    onOpen: (b) => blCopyButton(b, 'Kopieren nicht möglich – bitte markieren und Strg+C drücken'),
  });
  if (!v || typeof v !== 'object') return;
  toast('Richtlinien werden angelegt …');
  try {
    const ans = (await api('POST', '/api/policies/activate', { org: ctx.org, variants: vs.map((x) => x.id), mode: v.mode || 'report', group: v.group || '' })) || {};
    const res = ans.results || [];
    await messageBox(blResultLines(res), 'Ergebnis – ' + (ans.org || ''), res.every((r) => r.ok) ? 'approve' : 'warning');
  } catch (e) {
    toast(e.message, true);
    return;
  }
  ctx.rebuild();
}

async function blActivateAll(ctx, all) {
  const todo = all.filter((v) => v.auto && !blDone(v.status) && !((v.status || {}).partial && !v.ca));
  const bg = all.find((v) => v.id === 'breakglass');
  const ann = blAnnouncement(todo, ctx.orgName);
  const lic = todo.filter((v) => (v.status || {}).lic);
  const v = await dialog({
    title: 'Alles aktivieren – ' + ctx.orgName, icon: 'policy', width: 720, height: ann ? 660 : 500,
    html: '<p>Die komplette Sicherheits-Baseline wird im Mandanten umgesetzt: ' + todo.length + ' Einstellung(en); bereits umgesetzte werden übersprungen. Reihenfolge: Entra ID → Intune → App-Schutz → Exchange/SharePoint → bedingter Zugriff.</p>' +
      (todo.length ? '<ul class="plain bl-todo">' + todo.map((x) => '<li>' + esc(x.platform + ': ' + x.title) + '</li>').join('') + '</ul>' : '<p>Alle per Schnittstelle aktivierbaren Einstellungen sind bereits umgesetzt.</p>') +
      (lic.length ? '<div class="warn-box">' + esc('Lizenz fehlt beim Kunden (wird voraussichtlich fehlschlagen): ' + lic.map((x) => x.status.lic + ' – ' + x.title).join('; ')) + '</div>' : '') +
      '<label>Bedingter Zugriff <select name="mode"><option value="report">Nur Bericht – erst beobachten, keine Sperren (empfohlen beim ersten Durchgang)</option><option value="on">Aktiv – Richtlinien scharf schalten (auch bereits angelegte „Nur Bericht“-Richtlinien)</option></select></label>' +
      '<label class="check"><input type="checkbox" name="breakglass"' + (bg && !blDone(bg.status) ? ' checked' : '') + '> Fehlende Notfallkonten anlegen (notfall1 und notfall2 in der Initial-Domain, Kennwörter im Tresor) und vom bedingten Zugriff ausnehmen</label>' +
      '<div class="muted small">Gruppen werden automatisch angelegt: „Pelkar – Notfallkonten (Ausnahme bedingter Zugriff)“ und „Pelkar – Alle Mitarbeitenden (App-Schutz)“ (dynamisch, Entra ID P1).</div>' +
      (ann ? '<label>Ankündigung an die Mitarbeiter <textarea name="announce" rows="8">' + esc(ann) + '</textarea></label><button type="button" class="bl-copy">Text kopieren</button> <span class="muted small">Vorher an den Kunden senden.</span>' : ''),
    buttons: [{ label: 'Alles aktivieren', value: true, default: true }, { label: 'Abbrechen', value: false }],
    onOpen: (b) => blCopyButton(b, 'Kopieren nicht möglich'),
  });
  if (!v || typeof v !== 'object') return;
  toast('Sicherheits-Baseline wird umgesetzt – das kann einige Minuten dauern …');
  try {
    const ans = (await api('POST', '/api/policies/activate-all', { org: ctx.org, mode: v.mode || 'report', breakglass: !!v.breakglass })) || {};
    const res = ans.results || [];
    const bad = res.filter((r) => !r.ok).length;
    let text = (res.length - bad) + ' Schritt(e) erfolgreich, ' + bad + ' fehlgeschlagen, ' + (Number(ans.skipped) || 0) + ' bereits umgesetzt.\n\n' + blResultLines(res);
    const rd = ans.readiness;
    if (rd) text += '\n\nBereit fürs Audit: ' + rd.green + ' von ' + rd.total + ' Punkten grün (' + deDecimal(rd.percent) + ' %).';
    if (ans.mode === 'report') text += '\n\nBedingter Zugriff läuft im Modus „Nur Bericht“. Nach der Beobachtung erneut „Alles aktivieren“ mit „Aktiv“ wählen.';
    await messageBox(text, 'Ergebnis – ' + (ans.org || ''), bad ? 'warning' : 'approve');
  } catch (e) {
    toast(e.message, true);
    return;
  }
  ctx.rebuild();
}

async function blConfirmAll(ctx, all) {
  const open = all.filter((v) => !v.auto && !blDone(v.status) && !(v.status || {}).na);
  if (!open.length) { toast('Keine offenen Punkte ohne Schnittstelle.'); return; }
  const v = await dialog({
    title: 'Restpunkte bestätigen – ' + ctx.orgName, icon: 'policy', width: 660, height: 520,
    html: '<p>Einstellungen ohne Microsoft-Schnittstelle (Teams, Freigabelinks, SSPR, PIM) werden hier nach dem Restskript bzw. der Einrichtung im Portal bestätigt. Die Bestätigung gilt 12 Monate und erscheint im Sicherheitsnachweis.</p>' +
      open.map((x, i) => '<label class="check"><input type="checkbox" data-i="' + i + '" checked> ' + esc(x.platform + ': ' + x.title) + ((x.status || {}).lic ? ' <span class="warn">' + esc('(Lizenz ' + x.status.lic + ' fehlt)') + '</span>' : '') + '</label>').join('') +
      '<label>Notiz <input type="text" name="note" value="' + esc('Restskript ausgeführt am ' + blDeDate(new Date())) + '"></label>',
    buttons: [{ label: 'Als umgesetzt bestätigen', value: true, default: true, collect: (b) => ({ ids: [...b.querySelectorAll('[data-i]:checked')].map((c) => open[Number(c.dataset.i)].id), note: b.querySelector('[name=note]').value }) },
      { label: 'Abbrechen', value: false }],
    validate: (b) => { if (!b.querySelector('[data-i]:checked')) throw new Error('Bitte mindestens einen Punkt auswählen.'); return true; },
  });
  if (!v || typeof v !== 'object') return;
  try {
    await api('POST', '/api/policies/confirm', { org: ctx.org, variants: v.ids, ok: true, note: v.note });
    toast('Bestätigt.');
  } catch (e) {
    toast(e.message, true);
    return;
  }
  ctx.rebuild();
}

async function blConfirm(ctx, x) {
  const s = x.status || {};
  const v = await dialog({
    title: 'Manuell prüfen – ' + x.platform, icon: 'policy', width: 560, height: 360,
    html: '<p><b>' + esc(x.title) + '</b></p><p>Diese Einstellung lässt sich nicht über die Microsoft-Schnittstellen prüfen. Bitte im Mandanten <b>' + esc(ctx.orgName) + '</b> nachsehen (Klickpfad unter „Anleitung“) und das Ergebnis hier festhalten. Die Bestätigung gilt 12 Monate.</p>' +
      '<label>Ergebnis <select name="ok"><option value="1">Umgesetzt</option><option value="0">Nicht umgesetzt</option></select></label><label>Notiz <input type="text" name="note" placeholder="z. B. geprüft im Teams Admin Center"></label>',
    buttons: [{ label: 'Speichern', value: true, default: true }].concat(s.manual ? [{ label: 'Bestätigung entfernen', value: 'clear' }] : []).concat([{ label: 'Abbrechen', value: false }]),
  });
  if (!v) return;
  try {
    if (v === 'clear') await api('POST', '/api/policies/confirm', { org: ctx.org, variant: x.id, clear: true });
    else if (typeof v === 'object') await api('POST', '/api/policies/confirm', { org: ctx.org, variant: x.id, ok: v.ok === '1', note: v.note || '' });
    else return;
    toast('Gespeichert.');
  } catch (e) {
    toast(e.message, true);
    return;
  }
  ctx.rebuild();
}

function blHow(x) {
  const ph = BL_PHASE[x.phase] || BL_PHASE[1];
  const row = (label, html) => '<div class="field"><div class="muted">' + esc(label) + '</div>' + html + '</div>';
  dialog({
    title: 'Anleitung – ' + x.platform, icon: 'info', width: 640, height: 470,
    html: '<p><b>' + esc(x.title) + '</b></p>' + row('Klickpfad', esc(x.path)) +
      (x.cmd ? row('Befehl', '<pre class="selectable">' + esc(x.cmd) + '</pre><textarea name="cmd" hidden readonly>' + esc(x.cmd) + '</textarea><button type="button" data-copy="cmd">Kopieren</button>') : '') +
      row('Berechtigung', esc(x.perm) + (x.license ? esc(' · Lizenz: ' + x.license) : '')) + (x.impact ? row('Benutzer merken', esc(x.impact)) : '') +
      (x.note ? row('Hinweis', '<span class="warn">' + esc(x.note) + '</span>') : '') + ((x.help || []).length ? row('Hilfeartikel für Benutzer', esc(x.help.map((a) => a.title).join(' · '))) : '') +
      row('Name in Microsoft 365', esc(x.policyName)) + '<div>Einführung: ' + blPhaseTag(x.phase) + ' <span class="muted">' + esc(ph.text) + '</span></div>',
    buttons: [{ label: 'Schließen', value: false, default: true }],
    onOpen: (b) => bindCopy(b),
  });
}

PAGES['security-score'] = async (body) => {
  pageTitle(body);
  const ans = (await api('GET', '/api/policies/overview')) || {};
  const cs = ans.customers || [];
  if (!cs.length) { body.innerHTML = infoBox('Kein mit Microsoft 365 verbundener Kunde.'); return; }
  const pct = (c) => Number((c.score || {}).pct) || 0;
  const cnt = (c, k) => Number(((c.score || {}).counts || {})[k]) || 0;
  const avg = Math.round(cs.reduce((a, c) => a + pct(c), 0) / cs.length);
  let h = kpis([
    { value: avg + ' %', label: 'Durchschnitt', style: avg >= 80 ? 'ok' : avg >= 55 ? 'warn' : 'bad' },
    { value: cs.filter((c) => pct(c) < 55).length, label: 'Kunden unter 55 %', style: 'bad' },
    { value: cs.reduce((a, c) => a + cnt(c, 'missingHigh'), 0), label: 'wichtige Lücken gesamt', style: 'warn' },
    { value: cs.reduce((a, c) => a + cnt(c, 'lic'), 0), label: 'brauchen Lizenz' },
  ]);
  h += '<div class="muted cp-note">Der Wert kommt aus der technischen Baseline, gewichtet nach Wichtigkeit. Plattformen, die nicht im Einsatz sind, und Einstellungen ohne passende Lizenz zählen nicht; fehlende Lizenzen erscheinen als Vertriebschance in der Spalte „Lizenz nötig“.</div>';
  h += '<table class="ptable bl-scores"><thead><tr><th>Kunde</th><th>Sicherheitswert</th><th>Basis</th><th>Wichtig fehlt</th><th>Offen</th><th>Lizenz nötig</th><th>Nächste Schritte</th><th></th></tr></thead><tbody>';
  cs.forEach((c, i) => {
    const s = c.score || {};
    h += '<tr data-c="' + i + '"><td><b>' + esc(c.name) + '</b><div class="small">' + (c.lastSync ? '<span class="muted">Abgleich ' + esc(fmtDate(c.lastSync)) + '</span>' : '<span class="warn">noch kein Abgleich</span>') + '</div></td>' +
      '<td>' + blScoreBar(pct(c), 120) + ' <b style="color:' + blScoreColor(pct(c)) + '">' + esc(deDecimal(pct(c))) + ' %</b></td><td>' + esc(Number(s.baseOK) || 0) + ' / ' + esc(Number(s.baseTotal) || 0) + '</td>' +
      '<td class="' + (cnt(c, 'missingHigh') > 0 ? 'bad' : '') + '">' + cnt(c, 'missingHigh') + '</td><td>' + cnt(c, 'open') + '</td><td>' + cnt(c, 'lic') + '</td>' +
      '<td>' + (s.next || []).slice(0, 3).map((x) => '<div>' + blPhaseTag(x.phase) + ' ' + esc(x.req) + ' (' + esc(x.platform) + ')</div>').join('') + '</td><td><button type="button" class="bl-openc">Öffnen</button></td></tr>';
  });
  body.innerHTML = h + '</tbody></table>';
  body.querySelectorAll('.bl-openc').forEach((b) => b.addEventListener('click', () => {
    blHandOver = cs[Number(b.closest('tr').dataset.c)].id;
    goNode('sec.policies');
  }));
};

// ---- audit documents ----

const AD_RESP = {
  msp: { label: 'IT-Dienstleister', color: '#2e8b37' },
  customer: { label: 'Kunde', color: '#7d6bb5' },
  shared: { label: 'Gemeinsam', color: '#b8860b' },
};

function adBadge(st) {
  if (!st) return '';
  if (st.status === 'auto') return '<span class="ok">⟳ automatisch</span>';
  if (st.status === 'ok') return '<span class="ok" title="' + esc(st.fileName) + '">✓ vorhanden</span>';
  if (st.status === 'expired') return '<span class="warn">⚠ abgelaufen</span>';
  return '<span class="bad">✗ fehlt</span>';
}

// Which register rows the page's two filters let through.
function adRowShown(doc, st, f) {
  if (f.resp && doc.responsible !== f.resp) return false;
  if (f.missingOnly) { const s = (st || {}).status; return s === 'missing' || s === 'expired'; }
  return true;
}

PAGES['audit-docs'] = async (body) => {
  pageTitle(body);
  const ans = (await api('GET', '/api/auditdocs')) || {};
  const cs = ans.customers || [], docs = ans.docs || [];
  if (!cs.length) { body.innerHTML = infoBox('Keine Kunden.'); return; }
  let id = body.dataset.adOrg || '';
  if (!cs.some((c) => c.id === id)) id = body.dataset.adOrg ? cs[0].id : tenantDefault(cs, cs[0].id);
  body.dataset.adOrg = id;
  const c = cs.find((x) => x.id === id);
  const stOf = (d) => (c.status || {})[d.key];
  const rebuild = () => PAGES['audit-docs'](body).catch((e) => toast(e.message, true));
  const count = (s) => docs.filter((d) => (stOf(d) || {}).status === s).length;
  const oq = encodeURIComponent(id);
  let h = '<div class="p-bar ad-bar"><label>Kunde <select class="ad-org">' + cs.map((x) => '<option value="' + esc(x.id) + '"' + (x.id === id ? ' selected' : '') + '>' + esc(x.name) + '</option>').join('') + '</select></label>' +
    '<select class="ad-resp"><option value="">Alle Zuständigkeiten</option><option value="msp">IT-Dienstleister</option><option value="shared">Gemeinsam</option><option value="customer">Kunde</option></select>' +
    '<label class="cp-check"><input type="checkbox" class="ad-missing"> nur fehlende/abgelaufene</label><span class="cp-grow"></span>' +
    '<button type="button" data-dl="/api/dochints/pdf?org=' + oq + '" title="Zweck, Inhalt, Freigabe und Status aller Audit-Dokumente">Leitfaden (PDF)</button>' +
    '<button type="button" data-dl="/api/isomatrix/' + oq + '/pdf" title="Deckblatt, Pflichtdokumente und Nachweismatrix aller ISO-27001-Controls">Audit-Übersicht ISO 27001 (PDF)</button>' +
    '<button type="button" data-dl="/api/orghandbook/' + oq + '" title="Alles in einer PDF: Audit-Status, Sicherheitsbewertung, komplette IT-Dokumentation, Richtlinien und alle Dokumente – mit Inhaltsverzeichnis und Lesezeichen">Gesamtdokumentation (PDF)</button>' +
    '<button type="button" class="default" data-dl="/api/orgexport/' + oq + '">Audit-Paket (ZIP)</button></div>';
  h += kpis([
    { value: count('ok'), label: 'vorhanden', style: 'ok' },
    { value: count('auto'), label: 'automatisch', style: 'ok' },
    { value: count('expired'), label: 'abgelaufen', style: 'warn' },
    { value: count('missing'), label: 'fehlt', style: 'bad' },
  ]);
  h += '<div class="muted cp-note">Ein Auditor will typischerweise die Richtlinien, Verträge, Nachweise und Protokolle sehen. „Vorlage“ lädt eine vorausgefüllte Word-kompatible Vorlage; die fertige, unterschriebene Fassung wird mit „Hochladen“ abgelegt. Dokumente, die für alle Kunden gelten, werden nur einmal hochgeladen. Der Kunde sieht alles im Kundenportal und im Gesamtexport.</div>';
  h += '<table class="ptable ad-table"><thead><tr><th>Dokument</th><th>Zuständig</th><th>Gilt für</th><th>Bezug</th><th>Status</th><th></th></tr></thead><tbody>';
  docs.forEach((d, i) => {
    const st = stOf(d) || {};
    const rp = AD_RESP[d.responsible] || { label: '', color: '#888' };
    h += '<tr class="ad-row" data-d="' + i + '"><td><b>' + esc(d.title) + '</b><div class="muted">' + esc(d.desc) + '</div>' + (d.auto ? '<div class="muted small">' + esc(d.auto) + '</div>' : '') +
      (st.fileName ? '<div class="small">' + esc('Datei: ' + st.fileName + ' · ' + fmtDate(st.uploaded) + (st.validUntil ? ' · gültig bis ' + fmtDate(st.validUntil) : '')) + '</div>' : '') + '</td>' +
      '<td><b style="color:' + rp.color + '">' + esc(rp.label) + '</b></td><td>' + (d.scope === 'global' ? 'alle Kunden' : 'diesen Kunden') + '</td><td class="muted">' + esc(d.refs) + '</td><td>' + adBadge(stOf(d)) + '</td><td class="ad-acts">' +
      (d.template ? '<button type="button" data-act="docx" title="Vorlage als Word-Datei (vorausgefüllt)">Vorlage (Word)</button><button type="button" data-act="pdf" title="Vorlage als PDF">PDF</button>' : '') +
      (d.responsible === 'msp' && d.template && st.status !== 'ok' ? '<button type="button" data-act="approve" title="Vorausgefüllte Fassung als vom IT-Dienstleister freigegeben ablegen">Freigeben</button>' : '') +
      (d.auto ? '' : '<button type="button" data-act="upload">Hochladen…</button>') + (st.object ? '<button type="button" data-act="open">Öffnen</button>' : '') + '</td></tr>';
  });
  body.innerHTML = h + '</tbody></table>';
  const filter = () => {
    const f = { resp: body.querySelector('.ad-resp').value, missingOnly: body.querySelector('.ad-missing').checked };
    body.querySelectorAll('.ad-row').forEach((tr) => { const d = docs[Number(tr.dataset.d)]; tr.hidden = !adRowShown(d, stOf(d), f); });
  };
  body.querySelector('.ad-resp').addEventListener('change', filter);
  body.querySelector('.ad-missing').addEventListener('change', filter);
  body.querySelector('.ad-org').addEventListener('change', (e) => { body.dataset.adOrg = e.target.value; rebuild(); });
  body.querySelectorAll('[data-dl]').forEach((b) => b.addEventListener('click', () => download(b.dataset.dl)));
  body.querySelectorAll('.ad-row [data-act]').forEach((b) => b.addEventListener('click', async () => {
    const d = docs[Number(b.closest('.ad-row').dataset.d)];
    const st = stOf(d) || {};
    const a = b.dataset.act;
    if (a === 'docx' || a === 'pdf') download('/api/vorlagen/' + encodeURIComponent(d.template) + '?org=' + oq + '&format=' + a);
    else if (a === 'open') window.open('/api/objects/' + encodeURIComponent(st.object) + '/attachments/' + encodeURIComponent(st.attachment), '_blank', 'noopener');
    else if (a === 'approve') {
      if (!(await confirmBox('„' + d.title + '“ mit den Daten von ' + (c.name || 'diesem Kunden') + ' als vom IT-Dienstleister freigegeben ablegen? Die Fassung gilt 12 Monate und erscheint im Audit-Paket.', 'Freigeben'))) return;
      try {
        await api('POST', '/api/auditdocs/' + encodeURIComponent(d.key) + '/approve?org=' + oq);
        toast('Freigegeben.');
        rebuild();
      } catch (e) { toast(e.message, true); }
    } else if (a === 'upload') adUpload(d, c, rebuild);
  }));
};

async function adUpload(d, c, after) {
  const v = await dialog({
    title: 'Hochladen – ' + d.title, icon: 'policy', width: 520, height: 300,
    html: '<p>' + (d.scope === 'global' ? 'Gilt für <b>alle Kunden</b>.' : 'Für <b>' + esc(c.name) + '</b>.') + '</p><label class="req">Datei <input type="file" name="file" required></label>' +
      '<label>Wiedervorlage <select name="validMonths"><option value="12" selected>in 12 Monaten</option><option value="24">in 24 Monaten</option><option value="36">in 36 Monaten</option><option value="0">keine</option></select></label>',
    buttons: [{ label: 'Hochladen', value: true, default: true, collect: (b) => ({ file: b.querySelector('[name=file]').files[0], months: b.querySelector('[name=validMonths]').value }) },
      { label: 'Abbrechen', value: false }],
    validate: (b) => { if (!b.querySelector('[name=file]').files.length) throw new Error('Bitte eine Datei wählen.'); return true; },
  });
  if (!v || typeof v !== 'object' || !v.file) return;
  const fd = new FormData();
  fd.append('file', v.file, v.file.name);
  try {
    await api('POST', '/api/auditdocs/' + encodeURIComponent(d.key) + '/upload?org=' + encodeURIComponent(c.id) + '&validMonths=' + encodeURIComponent(v.months), fd);
    toast('Dokument hinterlegt.');
    after();
  } catch (e) { toast(e.message, true); }
}

// ---- policy notes ----

const EV = {
  ok: { label: 'erfüllt', cls: 'ok' },
  warn: { label: 'offen', cls: 'warn' },
  fail: { label: 'nicht erfüllt', cls: 'bad' },
  info: { label: 'Info', cls: 'muted' },
};

const pnLines = (list) => (list || []).join('\n');

PAGES['policy-notes'] = async (body) => {
  pageTitle(body);
  // An explicit choice, the empty one too, outlives the rebuilds; otherwise the console's
  // customer is the default.
  const org = body.dataset.pnChosen === '1' ? body.dataset.pnOrg || '' : curTenant() || S.tenant || '';
  const [ans, mt] = await Promise.all([
    api('GET', '/api/policynotes' + (org ? '?org=' + encodeURIComponent(org) : '')),
    api('GET', '/api/maintenance'),
  ]);
  const notes = (ans || {}).notes || [], orgs = (mt || {}).orgs || [];
  const admin = !!S.me.admin;
  const rebuild = () => PAGES['policy-notes'](body).catch((e) => toast(e.message, true));
  let h = '<div class="p-bar pn-bar"><label>Kunde <select class="pn-org"><option value="">– allgemein (ohne Nachweis) –</option>' +
    orgs.map((o) => '<option value="' + esc(o.id) + '"' + (o.id === org ? ' selected' : '') + '>' + esc(o.name) + '</option>').join('') + '</select></label><span class="cp-grow"></span>' +
    '<button type="button" class="default pn-all">Alle Hinweise (PDF)</button></div>';
  h += '<div class="muted cp-note">Für Themen, die organisatorisch beim Kunden liegen, steht hier, wozu sich der IT-Dienstleister verpflichtet und wie es in Microsoft 365 und Intune eingerichtet ist – mit dem Stand beim gewählten Kunden. Die Hinweise stehen im Kundenportal und im Gesamtexport (Ordner „richtlinien/“) und sind bei den passenden Prüfpunkten des Compliance-Nachweises verlinkt. {{Kunde}} und {{Dienstleister}} sind Platzhalter.</div>';
  notes.forEach((n, i) => {
    h += '<div class="ov-box pn-note" data-n="' + i + '"><div class="bl-rhead"><b>' + esc(n.title) + '</b>' + (n.custom ? ' <span class="muted">angepasst</span>' : '') + '<span class="cp-grow"></span>' +
      '<button type="button" data-act="pdf">PDF</button>' + (admin ? '<button type="button" data-act="edit">Texte bearbeiten…</button>' : '') + '</div>' +
      '<div class="muted">' + esc(Array.isArray(n.iso) ? n.iso.join(' · ') : n.iso) + '</div><h3>Organisatorisch – Aufgabe des Kunden</h3><div class="pre">' + esc(n.customer) + '</div>' +
      '<h3>Der IT-Dienstleister hält sich an Folgendes</h3><ul>' + (n.msp || []).map((x) => '<li>' + esc(x) + '</li>').join('') + '</ul>' +
      ((n.tech || []).length ? '<h3>Technische Umsetzung in Microsoft 365 / Intune</h3><ul>' + n.tech.map((x) => '<li>' + esc(x) + '</li>').join('') + '</ul>' : '') +
      ((n.evidence || []).length ? '<h3>Nachweis beim Kunden</h3><table class="ptable">' + n.evidence.map((e) => { const ev = EV[e.status] || EV.info; return '<tr><td><b class="' + ev.cls + '">' + esc(ev.label) + '</b></td><td>' + esc(e.text) + '</td></tr>'; }).join('') + '</table>' : '') + '</div>';
  });
  body.innerHTML = h;
  body.querySelector('.pn-org').addEventListener('change', (e) => { body.dataset.pnChosen = '1'; body.dataset.pnOrg = e.target.value; rebuild(); });
  body.querySelector('.pn-all').addEventListener('click', () => download('/api/policynotes/pdf?org=' + encodeURIComponent(org)));
  body.querySelectorAll('.pn-note [data-act]').forEach((b) => b.addEventListener('click', () => {
    const n = notes[Number(b.closest('.pn-note').dataset.n)];
    if (b.dataset.act === 'pdf') download('/api/policynotes/pdf?org=' + encodeURIComponent(org) + '&key=' + encodeURIComponent(n.key));
    else pnEdit(n, rebuild);
  }));
};

async function pnEdit(n, after) {
  const v = await dialog({
    title: 'Hinweis bearbeiten – ' + n.title, icon: 'policy', width: 820, height: 680,
    html: '<p class="muted">Gilt für alle Kunden. Ein Punkt je Zeile. Platzhalter {{Kunde}} und {{Dienstleister}}.</p>' +
      '<label>Organisatorisch – Aufgabe des Kunden <textarea name="customer" rows="4">' + esc(n.customer) + '</textarea></label>' +
      '<label>Der IT-Dienstleister hält sich an Folgendes <textarea name="msp" rows="9">' + esc(pnLines(n.msp)) + '</textarea></label>' +
      '<label>Technische Umsetzung in Microsoft 365 / Intune <textarea name="tech" rows="6">' + esc(pnLines(n.tech)) + '</textarea></label>',
    buttons: [{ label: 'Speichern', value: true, default: true }, { label: 'Standardtext wiederherstellen', value: 'reset' }, { label: 'Abbrechen', value: false }],
  });
  if (!v) return;
  const payload = v === 'reset' ? { reset: true } : typeof v === 'object' ? { customer: v.customer, msp: v.msp, tech: v.tech } : null;
  if (!payload) return;
  try {
    await api('PUT', '/api/policynotes/' + encodeURIComponent(n.key), payload);
    toast('Gespeichert.');
    after();
  } catch (e) { toast(e.message, true); }
}

// The pure parts, for the unit tests that load this file outside a browser.
if (typeof module === 'object' && module && module.exports) {
  module.exports = { blAnnouncement, blBadge, adBadge, fwShortName, compDone, compRowOpen, blRowShown, blReqShown, adRowShown };
}

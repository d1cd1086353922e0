'use strict';
// The documents' pages: the audit documents per customer with their uploads and the provider's
// policy notes.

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
  Object.assign(module.exports, { adBadge, adRowShown });
}

'use strict';
// The baseline pages: the activation of the security baseline's variants for one customer, with
// the staff announcement, readiness and confirmations, and the security score of all customers,
// which hands the chosen customer over to the activation page.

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

// The pure parts, for the unit tests that load this file outside a browser.
if (typeof module === 'object' && module && module.exports) {
  Object.assign(module.exports, { blAnnouncement, blBadge, blRowShown, blReqShown });
}

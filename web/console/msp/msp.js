'use strict';
// The service provider's own pages: the maintenance plans, the expiry watch, the monthly
// billing with month close, the accounting CSV, the proof of service and the XRechnung
// invoice, the onboarding checklist and the licence reconciliation, and the page helpers they
// share (interval labels, the remaining-time badge, the page frame, the customer selector,
// euro and number formats).

// ---- shared page helpers ----

const MONTHS_DE = ['Januar', 'Februar', 'März', 'April', 'Mai', 'Juni', 'Juli', 'August', 'September', 'Oktober', 'November', 'Dezember'];
const deNumber = (v, digits) => (Number(v) || 0).toLocaleString('de-DE', { minimumFractionDigits: digits === undefined ? 2 : digits, maximumFractionDigits: digits === undefined ? 2 : digits });
const euro = (v) => deNumber(v) + ' €';
const hoursDE = (minutes) => deNumber((Number(minutes) || 0) / 60) + ' Std.';

// The frame of a page of this script: the title, a toolbar and the content below it.
function mspFrame(body, title, toolbar) {
  pageTitle(body, title);
  body.innerHTML = '<div class="p-bar msp-bar">' + (toolbar || '') + '</div><div class="msp-body"></div>';
  return body.querySelector('.msp-body');
}

const INTERVAL_LABELS = { weekly: 'Wöchentlich', monthly: 'Monatlich', quarterly: 'Vierteljährlich', halfyear: 'Halbjährlich', yearly: 'Jährlich' };
const intervalLabel = (v) => INTERVAL_LABELS[v] || v || '';
const deDate = (t) => fmtDate(t).slice(0, 10);

// The remaining time of a day count as a coloured badge; nothing for a missing count.
function daysBadge(days) {
  if (days === undefined || days === null || days === '') return '';
  const d = Number(days);
  let text;
  if (d < 0) text = 'seit ' + -d + (d === -1 ? ' Tag' : ' Tagen');
  else if (d === 0) text = 'heute';
  else text = 'in ' + d + (d === 1 ? ' Tag' : ' Tagen');
  const cls = d <= 14 ? 'bad' : d <= 30 ? 'warn' : d <= 90 ? '' : 'muted';
  return '<span class="days-badge' + (cls ? ' ' + cls : '') + '">' + esc(text) + '</span>';
}

// The customer selector of these pages: "Alle Kunden" (or `allText`) with the empty value first.
function mspOrgSelect(orgs, value, allText) {
  return '<label>Kunde <select class="msp-org"><option value="">' + esc(allText || 'Alle Kunden') + '</option>' +
    (orgs || []).map((o) => '<option value="' + esc(o.id) + '"' + (o.id === value ? ' selected' : '') + '>' + esc(o.name) + '</option>').join('') + '</select></label>';
}

// ---- maintenance plans ----

let maintOrg = null;
let maintDueOnly = false;

async function maintPackageDialog(orgs, templates, org) {
  const html = '<div class="form-row"><label>Kunde <select name="org" required><option value="">– bitte wählen –</option>' +
    orgs.map((o) => '<option value="' + esc(o.id) + '"' + (o.id === org ? ' selected' : '') + '>' + esc(o.name) + '</option>').join('') + '</select></label></div>' +
    '<div class="mt-tpls">' + templates.map((t) => '<label class="mt-tpl"><input type="checkbox" data-mt-key="' + esc(t.key) + '" checked> <b>' + esc(t.title) + '</b> <span class="muted small">' +
      esc(intervalLabel(t.interval) + ' · ' + t.minutes + ' Min. · ' + t.why) + '</span></label>').join('<br>') + '</div>' +
    '<p class="muted small">Vorhandene Pläne werden übersprungen. Die erste Fälligkeit ist der Beginn des nächsten Monats.</p>';
  return dialog({
    title: 'Wartungspaket anlegen', icon: 'calendar', width: 640, height: 560, html,
    buttons: [{ label: 'Anlegen', value: true, default: true }, { label: 'Abbrechen', value: false }],
    validate: (c) => { if (!c.querySelector('[name=org]').value) throw new Error('Bitte einen Kunden wählen.'); },
    collect: (c) => ({ org: c.querySelector('[name=org]').value, keys: [...c.querySelectorAll('[data-mt-key]')].filter((b) => b.checked).map((b) => b.dataset.mtKey) }),
  });
}

PAGES.maintenance = async (body) => {
  // The page's name in the tree; the folder above it is "Wartungspläne".
  const title = 'Fälligkeiten und Pakete';
  if (maintOrg === null) maintOrg = S.tenant || '';
  pageTitle(body, title);
  const qs = maintOrg ? '?org=' + encodeURIComponent(maintOrg) : '';
  const a = await pageData(body, title, '/api/maintenance' + qs);
  if (!a) return;
  const orgs = a.orgs || [], templates = a.templates || [], all = a.plans || [];
  const content = mspFrame(body, title, mspOrgSelect(orgs, maintOrg) +
    ' <label><input type="checkbox" class="mt-due"' + (maintDueOnly ? ' checked' : '') + '> nur fällig in 30 Tagen</label>' +
    ' <button type="button" class="mt-package">Wartungspaket anlegen…</button>');
  body.querySelector('.msp-org').addEventListener('change', (e) => { maintOrg = e.target.value; PAGES.maintenance(body); });
  body.querySelector('.mt-due').addEventListener('change', (e) => { maintDueOnly = e.target.checked; PAGES.maintenance(body); });
  body.querySelector('.mt-package').addEventListener('click', async () => {
    const v = await maintPackageDialog(orgs, templates, maintOrg);
    if (!v || v === true) return;
    try {
      const r = await api('POST', '/api/maintenance/standard', v);
      const n = Number(r && r.created) || 0;
      await messageBox(n ? n + ' Wartungspläne angelegt.' : 'Alle gewählten Pläne gibt es schon.', 'Wartungspaket');
      await PAGES.maintenance(body);
    } catch (e) { toast(e.message, true); }
  });
  const active = all.filter((p) => p.active);
  const plans = maintDueOnly ? all.filter((p) => p.days <= 30) : all;
  const items = [{ value: active.length, label: 'aktive Pläne' },
    { value: active.filter((p) => p.days <= 0).length, label: 'fällig', style: active.some((p) => p.days <= 0) ? 'warn' : '' },
    { value: active.filter((p) => p.days > 0 && p.days <= 7).length, label: 'in 7 Tagen' },
    { value: new Set(all.map((p) => p.org)).size, label: 'Kunden mit Plan' }];
  const note = '<p class="muted small">Ein fälliger Plan wird automatisch zu einer Serviceanfrage mit Checkliste und rückt um sein Intervall weiter.</p>';
  const rows = plans.map((p, i) => [
    { html: esc(fmtDate(p.nextDue)) + '<div>' + (p.active ? daysBadge(p.days) : '<span class="muted">inaktiv</span>') + '</div>' },
    { html: '<b>' + esc(p.title) + '</b><div class="muted small">' + esc(p.items + ' Prüfpunkte · ' + p.minutes + ' Min.' + (p.why ? ' · ' + p.why : '')) + '</div>' },
    p.orgName, intervalLabel(p.interval), p.assignedTo, p.lastTicket || '–',
    { html: '<button type="button" data-mt-run="' + i + '">Jetzt ausführen</button> <button type="button" data-mt-edit="' + i + '">Bearbeiten</button>' }]);
  content.innerHTML = kpis(items) + note + table(['Fällig', 'Aufgabe', 'Kunde', 'Intervall', 'Zuständig', 'Letztes Ticket', ''], rows,
    'Noch keine Wartungspläne – „Wartungspaket anlegen…“ erzeugt die empfohlenen Aufgaben für einen Kunden.', { cls: 'mt-table' });
  content.querySelectorAll('[data-mt-edit]').forEach((b) => b.addEventListener('click', () => openObject(plans[Number(b.dataset.mtEdit)].id)));
  content.querySelectorAll('[data-mt-run]').forEach((b) => b.addEventListener('click', async () => {
    b.disabled = true;
    try {
      const r = await api('POST', '/api/maintenance/' + encodeURIComponent(plans[Number(b.dataset.mtRun)].id) + '/run', {});
      toast('Ticket erzeugt.');
      if (r && r.id) openObject(r.id);
      await PAGES.maintenance(body);
    } catch (e) { b.disabled = false; toast(e.message, true); }
  }));
};

// ---- expiry watch ----

let expOrg = null;
let expDays = 365;
let expKind = '';

PAGES.expiries = async (body) => {
  const title = 'Ablaufdaten';
  if (expOrg === null) expOrg = S.tenant || '';
  pageTitle(body, title);
  const qs = '?days=' + expDays + (expOrg ? '&org=' + encodeURIComponent(expOrg) : '');
  let a, m;
  try {
    [a, m] = await Promise.all([pageData(body, title, '/api/expiries' + qs), api('GET', '/api/maintenance')]);
  } catch (e) { body.innerHTML = errBox(e.message); return; }
  if (!a) return;
  const kinds = a.kinds || {}, all = a.items || [];
  const present = [...new Set(all.map((i) => i.kind))];
  if (expKind && !present.includes(expKind)) expKind = '';
  const periods = [[30, '30 Tage'], [90, '90 Tage'], [365, '12 Monate']];
  const content = mspFrame(body, title, mspOrgSelect((m && m.orgs) || [], expOrg) +
    ' <label>Art <select class="ex-kind"><option value="">Alle Arten</option>' + present.map((k) => '<option value="' + esc(k) + '"' + (k === expKind ? ' selected' : '') + '>' + esc(kinds[k] || k) + '</option>').join('') + '</select></label>' +
    ' <label>Zeitraum <select class="ex-days">' + periods.map(([d, l]) => '<option value="' + d + '"' + (d === expDays ? ' selected' : '') + '>nächste ' + l + '</option>').join('') + '</select></label>');
  body.querySelector('.msp-org').addEventListener('change', (e) => { expOrg = e.target.value; PAGES.expiries(body); });
  body.querySelector('.ex-days').addEventListener('change', (e) => { expDays = Number(e.target.value); PAGES.expiries(body); });
  body.querySelector('.ex-kind').addEventListener('change', (e) => { expKind = e.target.value; PAGES.expiries(body); });
  const items = expKind ? all.filter((i) => i.kind === expKind) : all;
  const count = (lo, hi) => items.filter((i) => i.days >= lo && i.days <= hi).length;
  const expired = items.filter((i) => i.days < 0).length;
  const figures = [{ value: expired, label: 'abgelaufen', style: expired ? 'bad' : '' }, { value: count(0, 14), label: '≤ 14 Tage', style: count(0, 14) ? 'bad' : '' },
    { value: count(15, 30), label: '≤ 30 Tage', style: count(15, 30) ? 'warn' : '' }, { value: count(31, 90), label: '≤ 90 Tage' }];
  const note = '<p class="muted small">Quellen: Zertifikate der Webseiten am Kunden, Apple-Zertifikat und -Token, App-Geheimnisse und Abonnements aus Microsoft 365, ' +
    'Wartungs- und Anbieterverträge, Gerätegarantien, Kennwortwechsel im Tresor und Audit-Dokumente. 30 Tage vor Ablauf wird automatisch ein Vorfall angelegt; das lässt sich in den Einstellungen abschalten.</p>';
  const rows = items.map((i) => [deDate(i.date), { html: daysBadge(i.days) }, kinds[i.kind] || i.kind,
    { html: esc(i.title) + (i.detail ? '<div class="muted small">' + esc(i.detail) + '</div>' : '') }, i.orgName, i.action]);
  content.innerHTML = kpis(figures) + note + table(['Datum', 'Restlaufzeit', 'Art', 'Gegenstand', 'Kunde', 'Zu tun'], rows, 'Nichts läuft im Zeitraum ab.',
    { cls: 'ex-table', rowAttr: (n) => (items[n].ref ? ' data-row="' + n + '"' : '') });
  content.querySelectorAll('tr[data-row]').forEach((tr) => tr.addEventListener('dblclick', () => openObject(items[Number(tr.dataset.row)].ref)));
};

// ---- billing ----

// The month the page shows while it stays open; it opens on the previous month.
let billingMonth = null;

function billingMonths() {
  const now = new Date();
  const out = [];
  for (let i = 0; i <= 12; i++) {
    const d = new Date(now.getFullYear(), now.getMonth() - i, 1);
    out.push({ key: d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0'), label: MONTHS_DE[d.getMonth()] + ' ' + d.getFullYear() });
  }
  return out;
}

const contractName = (c) => (c.type === 'quota' ? 'Stundenkontingent' : c.type === 'flat' ? 'Pauschale' : 'Nach Aufwand');

// Fetches a download itself, so a refusal shows its reason instead of a broken file.
async function billingFetch(url, fallbackName) {
  const res = await fetch(url, { credentials: 'same-origin', headers: { 'X-Requested-With': 'Pelkar' } });
  if (!res.ok) {
    let msg = 'Download fehlgeschlagen (' + res.status + ')';
    try { msg = (await res.json()).error || msg; } catch (e) { /* keeps the status text */ }
    await messageBox(msg, 'Download nicht möglich', 'critical');
    return;
  }
  const m = /filename="([^"]+)"/.exec(res.headers.get('Content-Disposition') || '');
  const a = document.createElement('a');
  a.href = URL.createObjectURL(await res.blob());
  a.download = m ? m[1] : fallbackName;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

PAGES.billing = async (body) => {
  const months = billingMonths();
  if (!billingMonth) billingMonth = months[1].key;
  const title = 'Abrechnung & Leistungsnachweis';
  const content = mspFrame(body, title, '<label>Monat <select class="bl-month">' + months.map((m) => '<option value="' + m.key + '"' + (m.key === billingMonth ? ' selected' : '') + '>' + esc(m.label) + '</option>').join('') + '</select></label>' +
    ' <button type="button" class="bl-csv">CSV für die Buchhaltung</button>');
  body.querySelector('.bl-month').addEventListener('change', (e) => { billingMonth = e.target.value; PAGES.billing(body); });
  const mq = 'month=' + encodeURIComponent(billingMonth);
  body.querySelector('.bl-csv').addEventListener('click', () => download('/api/billing/csv?' + mq));
  const a = await pageData(content, title, '/api/billing?' + mq);
  if (!a) return;
  const cs = a.customers || [];
  const open = cs.filter((c) => !c.closed && c.total > 0).length;
  const items = [{ value: euro(a.total), label: 'Summe netto' }, { value: cs.length, label: 'Kunden' },
    { value: hoursDE(cs.reduce((s, c) => s + (c.minutes || 0), 0)), label: 'abrechenbare Stunden' },
    { value: open, label: 'noch nicht abgeschlossen', style: open ? 'warn' : '' }];
  const note = '<p class="muted small bl-note">Die Abrechnung ergibt sich aus dem Vertrag am Kunden (Pauschale, Stundenkontingent oder Aufwand), der erfassten Zeit an Tickets und Aktivitäten und den Verkaufspreisen der Lizenzen. ' +
    'Als „nicht abrechnen“ markierte Tickets erscheinen im Leistungsnachweis ohne Berechnung. Die CSV enthält alle Positionen für Buchhaltungsprogramme (lexoffice, sevDesk, DATEV). ' +
    '„Abschließen“ hält den Stand fest und vergibt die fortlaufende Rechnungsnummer; danach erzeugt „XRechnung“ die E-Rechnung (XRechnung 3.0/UBL, EN 16931). Die Daten des Rechnungsstellers werden in den allgemeinen Einstellungen gepflegt.</p>';
  const rows = cs.map((c, i) => {
    const hours = [hoursDE(c.minutes)];
    if (c.quotaMinutes) hours.push('Kontingent ' + hoursDE(c.quotaMinutes));
    if (c.overMinutes) hours.push('<span class="warn">Mehraufwand ' + esc(hoursDE(c.overMinutes)) + '</span>');
    if (c.freeMinutes) hours.push('ohne Berechnung ' + hoursDE(c.freeMinutes));
    const pos = (c.positions || []).map((p) => esc(p.text + ' · ' + deNumber(p.qty) + ' ' + p.unit + ' × ' + euro(p.price) + ' = ' + euro(p.total))).join('<br>');
    const cl = c.closed && typeof c.closed === 'object' ? c.closed : null;
    const status = cl ? '<span class="ok">✓ abgeschlossen</span><div class="muted small">' + esc(fmtDate(cl.at, true) + ' · ' + (cl.by || '')) + '</div>' + (cl.invoiceNo ? '<div>Rechnung ' + esc(cl.invoiceNo) + '</div>' : '') : c.total > 0 ? 'offen' : '<span class="muted">nichts abzurechnen</span>';
    return [{ html: esc(c.name) + (c.number ? '<div class="muted small">' + esc(c.number) + '</div>' : '') },
      contractName(c) + ' (' + euro(c.rate) + '/Std.)',
      { html: hours.map((h) => (h.startsWith('<span') ? h : esc(h))).join('<br>') },
      { html: pos || '<span class="muted">keine Positionen</span>' },
      euro(c.total), { html: status },
      // A customer with nothing to bill this month gets no invoice: neither a close nor an e-invoice.
      { html: '<button type="button" data-bl-pdf="' + i + '">Leistungsnachweis</button>' + (cl || c.total > 0 ? ' <button type="button" data-bl-xr="' + i + '">XRechnung</button> <button type="button" data-bl-close="' + i + '">' + (cl ? 'Wieder öffnen' : 'Abschließen') + '</button>' : '') }];
  });
  content.innerHTML = kpis(items) + note + table(['Kunde', 'Vertrag', 'Stunden', 'Positionen', 'Summe netto', 'Status', ''], rows, 'Keine abrechenbaren Leistungen in diesem Monat.', { cls: 'bl-table' });
  const org = (el, key) => cs[Number(el.dataset[key])];
  content.querySelectorAll('[data-bl-pdf]').forEach((b) => b.addEventListener('click', () => download('/api/billing/' + encodeURIComponent(org(b, 'blPdf').org) + '/pdf?' + mq)));
  content.querySelectorAll('[data-bl-xr]').forEach((b) => b.addEventListener('click', () => billingFetch('/api/billing/' + encodeURIComponent(org(b, 'blXr').org) + '/xrechnung?' + mq, 'XRechnung.xml')));
  content.querySelectorAll('[data-bl-close]').forEach((b) => b.addEventListener('click', async () => {
    const c = org(b, 'blClose');
    const month = (billingMonths().find((m) => m.key === billingMonth) || { label: billingMonth }).label;
    const cl = c.closed && typeof c.closed === 'object' ? c.closed : null;
    const ask = cl
      ? 'Den Abschluss von ' + c.name + ' für ' + month + ' aufheben? Die Abrechnung wird wieder offen und rechnet mit dem aktuellen Stand der Tickets' + (cl.invoiceNo ? '; die Rechnung ' + cl.invoiceNo + ' muss gegebenenfalls storniert werden.' : '.')
      : 'Die Abrechnung von ' + c.name + ' für ' + month + ' abschließen? Der Stand (' + euro(c.total) + ' netto) wird festgehalten und die nächste fortlaufende Rechnungsnummer vergeben; danach lässt sich die XRechnung erzeugen.';
    if (!(await confirmBox(ask, cl ? 'Abschluss aufheben' : 'Monat abschließen'))) return;
    b.disabled = true;
    try {
      await api('POST', '/api/billing/close', { org: c.org, month: billingMonth, undo: !!c.closed });
      await PAGES.billing(body);
    } catch (e) { b.disabled = false; toast(e.message, true); }
  }));
};

// ---- customer satisfaction ----

// The period the page shows while it stays open.
let csatDays = 90;

const csatStars = (n) => { const k = Math.max(0, Math.min(5, Math.round(Number(n) || 0))); return '★'.repeat(k) + '☆'.repeat(5 - k); };
const csatAvg = (v, count) => (count ? deNumber(v, 1) : '–');

PAGES.csat = async (body) => {
  const title = 'Kundenzufriedenheit';
  const periods = [[30, '30 Tage'], [90, '90 Tage'], [365, '12 Monate']];
  const content = mspFrame(body, title, '<label>letzte <select class="cs-days">' + periods.map(([d, l]) => '<option value="' + d + '"' + (d === csatDays ? ' selected' : '') + '>' + esc(l) + '</option>').join('') + '</select></label>');
  body.querySelector('.cs-days').addEventListener('change', (e) => { csatDays = Number(e.target.value); PAGES.csat(body); });
  const a = await pageData(content, title, '/api/csat?days=' + csatDays);
  if (!a) return;
  const recent = a.recent || [];
  const follow = recent.filter((r) => r.followUp);
  const items = [{ value: a.rated ? deNumber(a.avg, 1) + ' / 5' : '–', label: 'Ø Bewertung', style: a.rated ? (a.avg >= 4 ? 'ok' : 'warn') : '' },
    { value: a.rated, label: 'Bewertungen' },
    { value: a.sent ? Math.round((a.rated / a.sent) * 100) + ' %' : '–', label: 'Rücklaufquote' },
    { value: follow.length, label: 'nachfassen', style: follow.length ? 'bad' : '' }];
  const note = '<p class="muted small cs-note">Nach dem Schließen eines Vorfalls oder einer Dienstanforderung erhält der betroffene Benutzer eine E-Mail mit fünf Links – ein Klick genügt, ein Kommentar ist freiwillig. ' +
    'Automatische Tickets (Wartung, Überwachung, Ablaufdaten) werden nicht abgefragt. Ein- und ausschalten unter Verwaltung › Einstellungen › Allgemein.</p>';
  const who = (r) => esc([r.org, r.tech].filter(Boolean).join(' · '));
  const ticket = (r) => '<a href="#" data-cs-open="' + esc(r.id) + '">' + esc(r.ticket + ' ' + r.title) + '</a>';
  const comment = (r) => (r.comment ? '<div class="cs-comment">„' + esc(r.comment) + '“</div>' : '');
  let html = kpis(items) + note;
  if (follow.length) {
    html += '<div class="ov-box cs-follow"><h3>Nachfassen (Bewertung 1–2)</h3>' + follow.map((r) => '<div class="cs-row"><span class="cs-stars">' + csatStars(r.score) + '</span> ' + ticket(r) +
      ' <span class="muted small">' + who(r) + '</span>' + comment(r) + ' <button type="button" data-cs-done="' + esc(r.id) + '">Erledigt…</button></div>').join('') + '</div>';
  }
  const groupRows = (gs) => (gs || []).map((g) => [g.name, { html: (g.count ? '<span class="cs-stars">' + csatStars(g.avg) + '</span> ' : '') + esc(csatAvg(g.avg, g.count)) }, g.count, g.sent,
    g.unsatisfied ? cell(g.unsatisfied, 'bad') : g.unsatisfied]);
  html += '<h3>Nach Kunde</h3>' + table(['Kunde', 'Ø Bewertung', 'Bewertungen', 'Umfragen', 'Unzufrieden'], groupRows(a.orgs), 'Keine Daten.', { cls: 'cs-orgs' });
  html += '<h3>Nach Techniker</h3>' + table(['Techniker', 'Ø Bewertung', 'Bewertungen', 'Umfragen', 'Unzufrieden'], groupRows(a.techs), 'Keine Daten.', { cls: 'cs-techs' });
  html += '<h3>Letzte Bewertungen</h3>' + table(['Bewertung', 'Umfrage', 'Ticket', 'Kunde · Techniker', 'Kommentar'], recent.slice(0, 40).map((r) => [{ html: '<span class="cs-stars">' + csatStars(r.score) + '</span>' },
    fmtDate(r.date), { html: ticket(r) }, { html: who(r) }, r.comment || '']), 'Noch keine Bewertungen.', { cls: 'cs-recent' });
  content.innerHTML = html;
  content.querySelectorAll('[data-cs-open]').forEach((el) => el.addEventListener('click', (ev) => { ev.preventDefault(); openObject(el.dataset.csOpen); }));
  content.querySelectorAll('[data-cs-done]').forEach((b) => b.addEventListener('click', async () => {
    const v = await dialog({ title: 'Nachgefasst', width: 460, height: 240, html: '<label>Notiz (was wurde mit dem Kunden besprochen?)<textarea name="note" rows="3"></textarea></label>',
      buttons: [{ label: 'Speichern', value: true, default: true }, { label: 'Abbrechen', value: false }] });
    if (!v) return;
    try {
      await api('POST', '/api/csat/' + encodeURIComponent(b.dataset.csDone) + '/done', { note: (v && v.note) || '' });
      await PAGES.csat(body);
    } catch (e) { toast(e.message, true); }
  }));
};

// ---- quarterly customer report ----

// The current quarter and the four before it by the browser's clock, newest first.
function qbrQuarters(now) {
  let y = now.getFullYear(), q = Math.floor(now.getMonth() / 3) + 1;
  const out = [];
  for (let i = 0; i < 5; i++) {
    out.push({ key: y + '-Q' + q, label: y + ' · Q' + q + (i === 0 ? ' (laufend)' : '') });
    if (--q === 0) { q = 4; y--; }
  }
  return out;
}

let qbrQuarter = '';
const QBR_CONTRACTS = { quota: 'Stundenkontingent', flat: 'Pauschale', time: 'Nach Aufwand' };

PAGES.qbr = async (body) => {
  const title = 'Kundenbericht (Quartal)';
  const quarters = qbrQuarters(new Date());
  if (!quarters.some((q) => q.key === qbrQuarter)) qbrQuarter = quarters[0].key;
  const content = mspFrame(body, title, '<label>Quartal <select class="qbr-quarter">' + quarters.map((q) => '<option value="' + esc(q.key) + '"' + (q.key === qbrQuarter ? ' selected' : '') + '>' + esc(q.label) + '</option>').join('') + '</select></label>');
  body.querySelector('.qbr-quarter').addEventListener('change', (e) => { qbrQuarter = e.target.value; PAGES.qbr(body); });
  // Without Microsoft 365 data the page still lists every customer, only without scores.
  const scoresOf = api('GET', '/api/policies/overview').catch(() => null);
  const m = await pageData(content, title, '/api/maintenance');
  if (!m) return;
  const ov = await scoresOf;
  const scores = {};
  for (const c of (ov && ov.customers) || []) if (c && c.score) scores[c.id] = c.score;
  const scoreCell = (id) => {
    const s = scores[id];
    if (!s) return { html: '<span class="muted">ohne Microsoft 365</span>' };
    const pct = Math.max(0, Math.min(100, Number(s.pct) || 0));
    const color = pct >= 70 ? '#2e8c38' : pct >= 40 ? '#b8870a' : '#c4304a';
    return { html: '<div class="dbar qbr-bar"><span style="width:' + pct + '%;background:' + color + '"></span></div> ' + esc(pct + ' %') };
  };
  const orgs = m.orgs || [];
  content.innerHTML = '<p class="muted small qbr-note">Der Kundenbericht ist die Grundlage für das Quartalsgespräch (QBR): Tickets und Lösungszeiten, Arbeitszeit gegen Kontingent, Sicherheitswert mit nächsten Schritten, Lebenszyklus der Geräte (Windows 10, Garantie), Lizenzen und Verlängerungen, Ablaufdaten, Rücksicherungstest und Kundenzufriedenheit – automatisch aus den vorhandenen Daten.</p>' +
    table(['Kunde', 'Vertrag', 'Sicherheitswert', ''], orgs.map((o) => [{ html: '<b>' + esc(o.name) + '</b>' }, QBR_CONTRACTS[o.contractType] || '–', scoreCell(o.id),
      { html: '<button type="button" data-qbr-pdf="' + esc(o.id) + '">Bericht (PDF)</button>' }]), 'Keine Kunden.', { cls: 'qbr-orgs' });
  content.querySelectorAll('[data-qbr-pdf]').forEach((b) => b.addEventListener('click', () => download('/api/orgreport/' + encodeURIComponent(b.dataset.qbrPdf) + '/pdf?quarter=' + encodeURIComponent(qbrQuarter))));
};

// ---- onboarding checklist ----

let obOrg = null;
// Customer records are written by admins and advanced operators only.
const obCanWrite = () => !!S.me.admin || (S.me.profiles || []).includes('advop');
const obBar = (pct) => {
  const p = Math.max(0, Math.min(100, Number(pct) || 0));
  const colour = p >= 100 ? 'var(--ok, #2e7d32)' : p >= 60 ? 'var(--warn, #f0a202)' : 'var(--bad, #c62828)';
  return '<span class="ob-bar" style="display:inline-block;width:120px;height:8px;background:#ddd;vertical-align:middle"><span style="display:block;height:100%;width:' + p + '%;background:' + colour + '"></span></span> ' + esc(p + ' %');
};

async function obConfirm(body, org, it) {
  const v = await dialog({ title: 'Punkt bestätigen', width: 520, height: 280,
    html: '<p><b>' + esc(it.title) + '</b></p><label>Notiz (optional, z. B. Nachweis/Datum)<textarea name="note" rows="3" maxlength="500"></textarea></label>',
    buttons: [{ label: 'Bestätigen', value: true, default: true }, { label: 'Abbrechen', value: false }] });
  if (!v) return;
  await obPost(body, { org, key: it.key, done: true, note: (v && v.note) || '' });
}

async function obPost(body, payload) {
  try {
    await api('POST', '/api/onboarding/confirm', payload);
  } catch (e) { toast(e.message, true); }
  await PAGES.onboarding(body);
}

PAGES.onboarding = async (body) => {
  const title = 'Kunden-Onboarding';
  if (obOrg === null) obOrg = S.tenant || '';
  pageTitle(body, title);
  let all, one = null;
  try {
    [all, one] = await Promise.all([pageData(body, title, '/api/onboarding'), obOrg ? api('GET', '/api/onboarding?org=' + encodeURIComponent(obOrg)) : null]);
  } catch (e) { body.innerHTML = errBox(e.message); return; }
  if (!all) return;
  const customers = all.customers || [];
  const c = one && one.customers && one.customers.length === 1 ? one.customers[0] : null;
  const content = mspFrame(body, title, mspOrgSelect(customers, c ? c.id : '', 'Übersicht aller Kunden') +
    (c ? ' <button type="button" class="ob-open-org">Kunde öffnen</button>' : ''));
  body.querySelector('.msp-org').addEventListener('change', (e) => { obOrg = e.target.value; PAGES.onboarding(body); });
  if (!c) {
    const complete = customers.filter((x) => x.pct >= 100).length, low = customers.filter((x) => x.pct < 60).length;
    const note = '<p class="muted small">Checkliste für die Übernahme eines Kunden: Vertrag und AVV, Zugang zu Microsoft 365 (GDAP, Notfallkonten), Absicherung (Baseline, MFA, Backup), ' +
      'Betrieb (Wartung, Netzwerk-Doku, Fernwartung, Lizenzen) und Übergabe an den Kunden. Die meisten Punkte prüft Pelkar selbst aus den vorhandenen Daten; die übrigen bestätigt der Techniker.</p>';
    const rows = customers.map((x, n) => [x.name, { html: obBar(x.pct) }, x.done + ' von ' + x.total, x.completed ? deDate(x.completed) : 'offen',
      { html: '<button type="button" data-ob-list="' + n + '">Checkliste</button>' }]);
    content.innerHTML = kpis([{ value: customers.length, label: 'Kunden' }, { value: complete, label: 'vollständig', style: complete ? 'ok' : '' },
      { value: low, label: 'unter 60 %', style: low ? 'bad' : '' }]) + note + table(['Kunde', 'Fortschritt', 'Erledigt', 'Abgeschlossen', ''], rows, 'Keine Kunden.', { cls: 'ob-table' });
    content.querySelectorAll('[data-ob-list]').forEach((b) => b.addEventListener('click', () => { obOrg = customers[Number(b.dataset.obList)].id; PAGES.onboarding(body); }));
    return;
  }
  body.querySelector('.ob-open-org').addEventListener('click', () => openObject(c.id));
  const items = c.items || [];
  const toConfirm = items.filter((i) => !i.done && i.manual).length, openAuto = items.filter((i) => !i.done && !i.manual).length;
  let html = kpis([{ value: c.pct + ' %', label: 'erledigt', style: c.pct >= 100 ? 'ok' : '' }, { value: c.done + ' / ' + c.total, label: 'Punkte' },
    { value: toConfirm, label: 'zu bestätigen', style: toConfirm ? 'warn' : '' }, { value: openAuto, label: 'offen (automatisch geprüft)', style: openAuto ? 'warn' : '' }]);
  const groups = [...new Set(items.map((i) => i.group))];
  const write = obCanWrite();
  groups.forEach((g, gi) => {
    const rows = [];
    items.forEach((it, n) => {
      if (it.group !== g) return;
      let buttons = it.nav ? '<button type="button" data-ob-nav="' + n + '">Öffnen</button> ' : '';
      if (it.confirmed) buttons += '<button type="button" data-ob-undo="' + n + '">Zurücknehmen</button>';
      else if (!it.done && write) buttons += '<button type="button" data-ob-confirm="' + n + '">' + (it.manual ? 'Bestätigen…' : 'Manuell bestätigen…') + '</button>';
      const by = it.confirmed ? '<div class="muted small">bestätigt von ' + esc(it.confirmed.by || '') + ' am ' + esc(deDate(it.confirmed.at)) + '</div>' : '';
      rows.push([it.done ? '✓' : '○', { html: '<b>' + esc(it.title) + '</b><div class="muted small">' + esc(it.why) + '</div>' },
        { html: (it.detail ? '<span class="' + (it.done ? '' : 'warn') + '">' + esc(it.detail) + '</span>' : '') + by }, it.manual ? 'manuell' : 'automatisch', { html: buttons }]);
    });
    html += '<h3>' + (gi + 1) + '. ' + esc(g) + '</h3>' + table(['', 'Punkt', 'Stand', 'Art', ''], rows, '', { cls: 'ob-items' });
  });
  content.innerHTML = html;
  content.querySelectorAll('[data-ob-nav]').forEach((b) => b.addEventListener('click', () => goNode(items[Number(b.dataset.obNav)].nav)));
  content.querySelectorAll('[data-ob-undo]').forEach((b) => b.addEventListener('click', () => obPost(body, { org: c.id, key: items[Number(b.dataset.obUndo)].key, done: false, note: '' })));
  content.querySelectorAll('[data-ob-confirm]').forEach((b) => b.addEventListener('click', () => obConfirm(body, c.id, items[Number(b.dataset.obConfirm)])));
};

// ---- licence reconciliation ----

let lrOrg = null;
let lrHideFree = true;

PAGES['license-recon'] = async (body) => {
  const title = 'Lizenzabgleich & Verlängerung';
  if (lrOrg === null) lrOrg = S.tenant || '';
  pageTitle(body, title);
  let a, m;
  try {
    [a, m] = await Promise.all([pageData(body, title, '/api/licenses/recon' + (lrOrg ? '?org=' + encodeURIComponent(lrOrg) : '')), api('GET', '/api/maintenance')]);
  } catch (e) { body.innerHTML = errBox(e.message); return; }
  if (!a) return;
  const content = mspFrame(body, title, mspOrgSelect((m && m.orgs) || [], lrOrg) + ' <label><input type="checkbox" class="lr-free"' + (lrHideFree ? ' checked' : '') + '> kostenlose Lizenzen ausblenden</label>');
  body.querySelector('.msp-org').addEventListener('change', (e) => { lrOrg = e.target.value; PAGES['license-recon'](body); });
  body.querySelector('.lr-free').addEventListener('change', (e) => { lrHideFree = e.target.checked; PAGES['license-recon'](body); });
  const sum = a.sum || {}, all = a.rows || [];
  const rows = lrHideFree ? all.filter((r) => !r.free) : all;
  const renewals = all.filter((r) => !r.free && r.renewal && r.renewDays <= 60).length;
  const figures = [{ value: euro(sum.revenue || 0), label: 'Lizenzumsatz je Monat' },
    { value: sum.unbilled || 0, label: 'nicht abgerechnet (' + euro(sum.unbilledEUR || 0) + ')', style: sum.unbilled ? 'bad' : '' },
    { value: sum.unused || 0, label: 'ungenutzte Lizenzen', style: sum.unused ? 'warn' : '' },
    { value: renewals, label: 'Verlängerungen in 60 Tagen' }, { value: sum.noPrice || 0, label: 'ohne Preis' }];
  const note = '<p class="muted small">Gekaufte und zugewiesene Lizenzen aus Microsoft 365 werden mit der abgerechneten Anzahl verglichen. Abgerechnete Anzahl und Verkaufspreis werden hier gepflegt ' +
    'und fließen in die Monatsabrechnung. NCE-Abonnements lassen sich nur zum Verlängerungsdatum reduzieren.</p>';
  const hint = (h) => '<div class="' + (/abgerechnet|fehlt/.test(h) ? 'bad' : 'warn') + '">' + esc(h) + '</div>';
  const tableRows = rows.map((r) => {
    const n = all.indexOf(r);
    const billed = r.billedQty === null || r.billedQty === undefined ? '' : String(r.billedQty);
    return [r.orgName, { html: esc(r.name) + '<div class="muted small">' + esc(r.sku) + (r.free ? ' · kostenlos' : '') + '</div>' }, r.total, r.assigned,
      { html: '<input type="number" min="0" class="lr-qty" data-lr="' + n + '" value="' + esc(billed) + '" style="width:5em">' },
      { html: '<input type="text" class="lr-price" data-lr="' + n + '" placeholder="0,00" value="' + esc(r.salePrice || '') + '" style="width:6em">' },
      billed !== '' && r.salePrice ? euro(r.price * r.billedQty) : '–',
      { html: r.renewal ? esc(deDate(r.renewal)) + ' ' + daysBadge(r.renewDays) : '–' },
      { html: r.hints && r.hints.length ? r.hints.map(hint).join('') : '<span class="ok">✓ stimmt</span>' }];
  });
  content.innerHTML = kpis(figures) + note + table(['Kunde', 'Produkt', 'Gekauft', 'Zugewiesen', 'Abgerechnet', 'VK €/Monat', 'Umsatz', 'Verlängerung', 'Hinweis'], tableRows, 'Keine Lizenzen.', { cls: 'lr-table' });
  const save = async (el, props) => {
    try {
      await api('PATCH', '/api/objects/' + encodeURIComponent(all[Number(el.dataset.lr)].id), { props });
      toast('Gespeichert.');
      await PAGES['license-recon'](body);
    } catch (e) { toast(e.message, true); }
  };
  content.querySelectorAll('.lr-qty').forEach((el) => el.addEventListener('change', () => save(el, { billedQty: el.value.trim() })));
  content.querySelectorAll('.lr-price').forEach((el) => el.addEventListener('change', () => save(el, { salePrice: el.value })));
};

// ---- technician schedule ----

const SCHED_KINDS = ['onsite', 'remote', 'phone', 'internal'];
const SCHED_COLORS = { onsite: '#d9822b', remote: '#2e6db5', phone: '#3a9d5d', internal: '#8a8f98' };
const SCHED_DAYS = ['So', 'Mo', 'Di', 'Mi', 'Do', 'Fr', 'Sa'];
const SCHED_DURATIONS = [15, 30, 45, 60, 90, 120, 180, 240, 360, 480];
let schedMonday = null;
let schedWeekend = false;
let schedTech = '';
let schedKinds = { internal: 'Intern', onsite: 'Vor Ort', phone: 'Telefon', remote: 'Fernwartung' };

const schedTwo = (n) => String(n).padStart(2, '0');
const schedYMD = (d) => d.getFullYear() + '-' + schedTwo(d.getMonth() + 1) + '-' + schedTwo(d.getDate());
const schedHM = (d) => schedTwo(d.getHours()) + ':' + schedTwo(d.getMinutes());
const schedDM = (d) => schedTwo(d.getDate()) + '.' + schedTwo(d.getMonth() + 1) + '.';
const schedAddDays = (d, n) => { const x = new Date(d); x.setDate(x.getDate() + n); return x; };
const schedKindLabel = (k) => schedKinds[k] || '';

function schedMondayOf(d) {
  const x = new Date(d.getFullYear(), d.getMonth(), d.getDate());
  return schedAddDays(x, -((x.getDay() + 6) % 7));
}

// The ISO calendar week: the week of the Thursday of the same week.
function schedISOWeek(d) {
  const t = new Date(d.getFullYear(), d.getMonth(), d.getDate());
  t.setDate(t.getDate() + 3 - ((t.getDay() + 6) % 7));
  const first = new Date(t.getFullYear(), 0, 4);
  return 1 + Math.round(((t - first) / 86400000 - 3 + ((first.getDay() + 6) % 7)) / 7);
}

function schedConflicts(list) {
  if (!list || !list.length) return Promise.resolve();
  return dialog({
    title: 'Überschneidung', icon: 'warning', width: 520, height: 240,
    html: '<div class="msg-row">' + icon('warning', 32) + '<div class="msg-text sc-conflicts"><b>Der Techniker hat zur selben Zeit bereits:</b>' +
      list.map((c) => '<div>' + esc(c) + '</div>').join('') + '</div></div>',
    buttons: [{ label: 'OK', value: 'ok', default: true }],
  });
}

async function schedBoard(monday) {
  const a = await api('GET', '/api/schedule?from=' + schedYMD(monday || schedMondayOf(new Date())) + '&days=7');
  if (a && a.kinds) schedKinds = a.kinds;
  return a;
}

// An appointment object from the store as the dialog works with it.
async function schedLoad(id) {
  const o = await api('GET', '/api/objects/' + encodeURIComponent(id));
  const p = o.p || {}, rel = o.r || {};
  const first = (r) => ((rel[r] || [])[0] || {}).id || '';
  return { id: o.id, title: p.displayName || '', start: p.start, end: p.end, kind: p.kind || '', status: p.status || 'planned', location: p.location || '', notes: p.notes || '',
    technician: first('technician'), workItem: first('workItem'), notified: p.notified || '', reminded: p.reminded || '' };
}

// The first quarter hour from `day` (a "YYYY-MM-DD", today when empty or past) on, not before
// now, within working hours (08:00–18:00, Monday to Friday), at which `tech` has `minutes` free
// among the appointments given.
function schedNextFree(appts, tech, day, minutes, now = new Date()) {
  const busy = appts.filter((a) => a.technician === tech && a.status !== 'cancelled').map((a) => [new Date(a.start), new Date(a.end)]);
  let t = day ? new Date(day + 'T08:00:00') : new Date(now);
  if (t < now) t = new Date(now);
  t.setSeconds(0, 0);
  t.setMinutes(Math.ceil(t.getMinutes() / 15) * 15);
  for (let i = 0; i < 14 * 96; i++) {
    const end = new Date(t.getTime() + minutes * 60000);
    const wd = t.getDay();
    const inHours = wd !== 0 && wd !== 6 && t.getHours() >= 8 && (end.getHours() < 18 || (end.getHours() === 18 && end.getMinutes() === 0)) && end.getDate() === t.getDate();
    if (inHours && !busy.some(([s, e]) => s < end && e > t)) return t;
    t = new Date(t.getTime() + 15 * 60000);
  }
  return t;
}

// Opens the appointment dialog: {id} or {appointment: row} edit one, {workItem: id or row}
// books a new one for that work item; `tech` and `day` preselect the technician and the day.
async function apptDialog(o) {
  o = o || {};
  let appt = null;
  try {
    const editId = o.id || (o.appointment && o.appointment.id) || '';
    if (editId) appt = await schedLoad(editId);
  } catch (e) { toast(e.message, true); return; }
  let board;
  try { board = await schedBoard(schedMonday); } catch (e) { toast(e.message, true); return; }
  const techs = board.techs || [];
  const tickets = (board.tickets || []).slice();
  let wi = appt ? appt.workItem : (typeof o.workItem === 'string' ? o.workItem : (o.workItem && o.workItem.id) || '');
  if (wi && !tickets.some((t) => t.id === wi)) {
    const w = typeof o.workItem === 'object' && o.workItem ? o.workItem : {};
    const p = w.p || w;
    tickets.unshift({ id: wi, ticket: p.displayId || p.ticketNo || w.ticket || '', title: p.title || w.title || (appt ? appt.title : ''), assignedTo: '' });
  }
  const row = tickets.find((t) => t.id === wi);
  const isTech = (id) => techs.some((t) => t.id === id);
  let tech = o.tech || (appt && appt.technician) || '';
  if (!tech && row && isTech(row.assignedTo)) tech = row.assignedTo;
  if (!tech && isTech(S.me.id)) tech = S.me.id;
  const minutes = appt && appt.start && appt.end ? Math.round((new Date(appt.end) - new Date(appt.start)) / 60000) : 60;
  // A new appointment is proposed at the technician's next free time, never one already past.
  const start = appt && appt.start ? new Date(appt.start) : schedNextFree(board.appointments || [], tech, o.day, minutes);
  const day = appt ? o.day || schedYMD(start || new Date()) : schedYMD(start);
  const time = start ? schedHM(start) : '09:00';
  const durations = SCHED_DURATIONS.includes(minutes) ? SCHED_DURATIONS : SCHED_DURATIONS.concat([minutes]).sort((a, b) => a - b);
  const times = [];
  for (let m = 0; m < 1440; m += 15) times.push(schedTwo(Math.floor(m / 60)) + ':' + schedTwo(m % 60));
  if (!times.includes(time)) times.push(time);
  const opt = (v, label, sel) => '<option value="' + esc(v) + '"' + (sel ? ' selected' : '') + '>' + esc(label) + '</option>';
  const kind = appt ? (SCHED_KINDS.includes(appt.kind) ? appt.kind : 'onsite') : 'onsite';
  const notifyInfo = appt && appt.notified ? '<p class="muted small">Benachrichtigt: ' + esc(fmtDate(appt.notified)) + (appt.reminded ? ' · Erinnerung gesendet: ' + esc(fmtDate(appt.reminded)) : '') + '</p>' : '';
  const html = '<div class="sc-form">' +
    '<label>Ticket <select name="workItem"' + (appt ? ' disabled' : '') + '><option value="">– bitte wählen –</option>' + tickets.map((t) => opt(t.id, (t.ticket ? t.ticket + ' ' : '') + t.title + (t.orgName ? ' · ' + t.orgName : ''), t.id === wi)).join('') + '</select></label>' +
    '<label>Techniker <select name="technician"><option value="">– bitte wählen –</option>' + techs.map((t) => opt(t.id, t.name, t.id === tech)).join('') + '</select></label>' +
    '<label>Art <select name="kind">' + SCHED_KINDS.map((k) => opt(k, schedKindLabel(k), k === kind)).join('') + '</select></label>' +
    '<div class="sc-when"><label>Datum <input type="date" name="day" value="' + esc(day) + '" required></label>' +
    '<label>Beginn <select name="time">' + times.map((t) => opt(t, t, t === time)).join('') + '</select></label>' +
    '<label>Dauer <select name="minutes">' + durations.map((m) => opt(m, m < 60 || m % 60 ? m + ' Min.' : m / 60 + ' Std.', m === minutes)).join('') + '</select></label></div>' +
    '<label>Ort <input type="text" name="location" value="' + esc(appt ? appt.location : '') + '"></label>' +
    '<label>Notizen für den Techniker <textarea name="notes" rows="3">' + esc(appt ? appt.notes : '') + '</textarea></label>' +
    '<label class="sc-notify"><input type="checkbox" name="notify"' + (appt && appt.notified ? '' : ' checked') + '> Betroffenen Benutzer per E-Mail benachrichtigen (Erinnerung am Vortag)</label>' + notifyInfo +
    (appt ? '<p><button type="button" class="sc-ics">Kalenderdatei</button></p>' : '') + '</div>';
  const buttons = [{ label: 'Speichern', value: true, default: true }];
  if (appt) {
    buttons.push(appt.status === 'done' ? { label: 'Wieder offen', value: 'planned' } : { label: 'Erledigt', value: 'done' });
    buttons.push({ label: 'Absagen', value: 'cancelled' });
  }
  buttons.push({ label: 'Abbrechen', value: false });
  let saved = null;
  const collect = (c) => {
    const f = (n) => c.querySelector('[name=' + n + ']');
    return { workItem: appt ? appt.workItem : f('workItem').value, technician: f('technician').value, kind: f('kind').value, day: f('day').value, time: f('time').value,
      minutes: Number(f('minutes').value), location: f('location').value, notes: f('notes').value, notify: f('notify').checked };
  };
  const result = await dialog({
    title: appt ? 'Termin bearbeiten' : 'Termin planen', icon: 'calendar', width: 560, height: 600, html, buttons,
    onOpen: (c) => { const b = c.querySelector('.sc-ics'); if (b) b.addEventListener('click', () => downloadFile('/api/schedule/' + encodeURIComponent(appt.id) + '/ics')); },
    validate: async (c, value) => {
      if (value !== true) {
        await api('POST', '/api/schedule/' + encodeURIComponent(appt.id) + '/status', { status: value });
        return true;
      }
      const v = collect(c);
      if (!v.workItem) throw new Error('Bitte ein Ticket wählen');
      if (!v.technician) throw new Error('Bitte einen Techniker wählen');
      if (!v.day) throw new Error('Beginn fehlt oder ist ungültig');
      const startAt = new Date(v.day + 'T' + v.time + ':00');
      saved = await api('POST', '/api/schedule', { id: appt ? appt.id : '', workItem: v.workItem, technician: v.technician, start: startAt.toISOString(), minutes: v.minutes,
        kind: v.kind, location: v.location, notes: v.notes, notify: v.notify });
      return true;
    },
  });
  if (result === undefined || result === false) return;
  if (result === 'done' || result === 'planned' || result === 'cancelled') {
    toast(result === 'done' ? 'Termin erledigt.' : result === 'cancelled' ? 'Termin abgesagt.' : 'Termin wieder geplant.');
  } else if (saved) {
    toast('Termin gespeichert' + (saved.notified ? ' – Benachrichtigung an ' + saved.notified : ''));
    await schedConflicts(saved.conflicts);
  }
  if (typeof afterChange === 'function') await afterChange();
}

// Moves an appointment to another technician and day at the same time of day.
async function schedMove(a, tech, day) {
  const old = new Date(a.start);
  const start = new Date(day + 'T' + schedHM(old) + ':00');
  const minutes = Math.round((new Date(a.end) - old) / 60000);
  try {
    const r = await api('POST', '/api/schedule', { id: a.id, workItem: a.workItem || '', technician: tech, start: start.toISOString(), minutes, kind: a.kind,
      location: a.location, notes: a.notes, title: a.title, notify: !!a.notified });
    toast('Termin verschoben' + (r.notified ? ' – Kunde benachrichtigt.' : '.'));
    await schedConflicts(r.conflicts);
  } catch (e) { toast(e.message, true); }
  if (typeof afterChange === 'function') await afterChange();
}

PAGES.schedule = async (body) => {
  const title = 'Wochenplan';
  if (!schedMonday) schedMonday = schedMondayOf(new Date());
  const shown = schedWeekend ? 7 : 5;
  const days = [];
  for (let i = 0; i < shown; i++) days.push(schedAddDays(schedMonday, i));
  const canWrite = !!(S.write && S.write.Appointment);
  const bar = '<button type="button" class="sc-prev" title="Woche zurück">◀</button><button type="button" class="sc-next" title="Woche vor">▶</button>' +
    '<button type="button" class="sc-today">Heute</button><span class="sc-week">KW ' + schedISOWeek(schedMonday) + ' · ' + esc(schedDM(days[0]) + ' – ' + schedDM(days[shown - 1]) + days[shown - 1].getFullYear()) + '</span>' +
    '<label>Techniker <select class="sc-tech"><option value="">Alle</option></select></label>' +
    '<label><input type="checkbox" class="sc-weekend"' + (schedWeekend ? ' checked' : '') + '> Wochenende</label>' +
    (canWrite ? '<button type="button" class="sc-new">Termin planen…</button>' : '');
  const content = mspFrame(body, title, bar);
  const reload = () => PAGES.schedule(body);
  body.querySelector('.sc-prev').addEventListener('click', () => { schedMonday = schedAddDays(schedMonday, -7); reload(); });
  body.querySelector('.sc-next').addEventListener('click', () => { schedMonday = schedAddDays(schedMonday, 7); reload(); });
  body.querySelector('.sc-today').addEventListener('click', () => { schedMonday = schedMondayOf(new Date()); reload(); });
  body.querySelector('.sc-weekend').addEventListener('change', (e) => { schedWeekend = e.target.checked; reload(); });
  if (canWrite) body.querySelector('.sc-new').addEventListener('click', () => apptDialog({}));
  const a = await pageData(content, title, '/api/schedule?from=' + schedYMD(schedMonday) + '&days=7');
  if (!a) return;
  if (a.kinds) schedKinds = a.kinds;
  const techs = a.techs || [];
  const sel = body.querySelector('.sc-tech');
  sel.innerHTML = '<option value="">Alle</option>' + techs.map((t) => '<option value="' + esc(t.id) + '"' + (t.id === schedTech ? ' selected' : '') + '>' + esc(t.name) + '</option>').join('');
  sel.addEventListener('change', (e) => { schedTech = e.target.value; reload(); });
  const end = schedAddDays(schedMonday, shown);
  const appts = (a.appointments || []).filter((x) => (!schedTech || x.technician === schedTech) && new Date(x.start) < end);
  const counted = appts.filter((x) => x.status !== 'cancelled');
  const mins = (x) => Math.max(0, (new Date(x.end) - new Date(x.start)) / 60000);
  const pending = a.pending || [];
  const items = [{ value: counted.length, label: 'Termine im Zeitraum' }, { value: counted.filter((x) => x.kind === 'onsite').length, label: 'vor Ort' },
    { value: pending.length, label: 'noch einzuplanen', style: pending.length ? 'warn' : '' },
    { value: deNumber(counted.reduce((s, x) => s + mins(x), 0) / 60, 1) + ' Std.', label: 'verplant' }];
  const legend = '<div class="sc-legend">' + SCHED_KINDS.map((k) => '<span><i style="background:' + SCHED_COLORS[k] + '"></i>' + esc(schedKindLabel(k)) + '</span>').join('') + '</div>';
  const side = '<div class="sc-side"><h3>Noch einzuplanen</h3>' + (pending.length ? pending.map((p) => '<div class="sc-pending" draggable="' + canWrite + '" data-wi="' + esc(p.id) + '"><b>' + esc(p.ticket) + '</b> ' + esc(p.title) +
    '<div class="muted small">' + esc(p.orgName || '') + '</div></div>').join('') : '<p class="muted">Keine.</p>') + legend + '</div>';
  const todayKey = schedYMD(new Date());
  let grid;
  const shownTechs = techs.filter((t) => !schedTech || t.id === schedTech);
  if (!techs.length) {
    grid = '<p class="muted sc-none">Keine Techniker (Benutzer des Systemhauses mit Anmeldung).</p>';
  } else {
    grid = '<table class="sc-grid"><thead><tr><th>Techniker</th>' + days.map((d) => '<th class="' + (schedYMD(d) === todayKey ? 'sc-today-col' : '') + '">' + SCHED_DAYS[d.getDay()] + ' ' + schedDM(d) + '</th>').join('') + '</tr></thead><tbody>' +
      shownTechs.map((t) => '<tr><th class="sc-techname">' + esc(t.name) + '<div class="muted small">' + esc(t.dept || '') + '</div></th>' + days.map((d) => {
        const key = schedYMD(d);
        const mine = appts.filter((x) => x.technician === t.id && schedYMD(new Date(x.start)) === key);
        const hours = mine.filter((x) => x.status !== 'cancelled').reduce((s, x) => s + mins(x), 0) / 60;
        return '<td class="sc-cell' + (key === todayKey ? ' sc-today-col' : '') + '" data-tech="' + esc(t.id) + '" data-day="' + key + '">' + mine.map((x) => {
          const s = new Date(x.start), e = new Date(x.end);
          const tip = [x.title, x.contact ? 'Kontakt: ' + x.contact + (x.contactPhone ? ' (' + x.contactPhone + ')' : '') : '', x.location ? 'Ort: ' + x.location : ''].filter(Boolean).join('\n');
          return '<div class="sc-appt' + (x.status === 'done' ? ' sc-done' : '') + '" draggable="' + canWrite + '" data-appt="' + esc(x.id) + '" title="' + esc(tip) + '" style="border-left-color:' + (SCHED_COLORS[x.kind] || '#8a8f98') + '">' +
            '<div class="sc-time">' + schedHM(s) + '–' + schedHM(e) + ' ' + esc(schedKindLabel(x.kind)) + (x.status === 'done' ? ' ✓' : '') + '</div><div>' + esc((x.ticket ? x.ticket + ' ' : '') + (x.ticketTitle || x.title)) + '</div>' +
            '<div class="muted small">' + esc(x.orgName || '') + '</div></div>';
        }).join('') + (hours ? '<div class="sc-hours' + (hours > 8 ? ' bad' : '') + '">' + deNumber(hours, 1) + ' Std.' + (hours > 8 ? ' überplant' : '') + '</div>' : '') + '</td>';
      }).join('') + '</tr>').join('') + '</tbody></table>';
  }
  content.innerHTML = kpis(items) + '<div class="sc-wrap">' + side + '<div class="sc-main">' + grid + '</div></div>';
  const byId = {};
  for (const x of a.appointments || []) byId[x.id] = x;
  content.querySelectorAll('[data-appt]').forEach((el) => {
    el.addEventListener('dblclick', (ev) => { ev.stopPropagation(); apptDialog({ id: el.dataset.appt }); });
    el.addEventListener('dragstart', (ev) => ev.dataTransfer.setData('text/plain', 'appt:' + el.dataset.appt));
  });
  content.querySelectorAll('[data-wi]').forEach((el) => el.addEventListener('dragstart', (ev) => ev.dataTransfer.setData('text/plain', 'wi:' + el.dataset.wi)));
  if (!canWrite) return;
  content.querySelectorAll('.sc-cell').forEach((cell) => {
    cell.addEventListener('dblclick', () => apptDialog({ tech: cell.dataset.tech, day: cell.dataset.day }));
    cell.addEventListener('dragover', (ev) => { ev.preventDefault(); cell.classList.add('sc-over'); });
    cell.addEventListener('dragleave', () => cell.classList.remove('sc-over'));
    cell.addEventListener('drop', (ev) => {
      ev.preventDefault();
      cell.classList.remove('sc-over');
      const data = ev.dataTransfer.getData('text/plain') || '';
      if (data.startsWith('wi:')) apptDialog({ workItem: data.slice(3), tech: cell.dataset.tech, day: cell.dataset.day });
      else if (data.startsWith('appt:') && byId[data.slice(5)]) {
        const x = byId[data.slice(5)];
        if (x.technician === cell.dataset.tech && schedYMD(new Date(x.start)) === cell.dataset.day) return;
        schedMove(x, cell.dataset.tech, cell.dataset.day);
      }
    });
  });
};

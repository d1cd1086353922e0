'use strict';
// The service provider's own pages: so far the monthly billing with month close, the
// accounting CSV, the proof of service and the XRechnung invoice, and the page helpers they
// share (the page frame, euro and number formats).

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
    const status = cl ? '<span class="ok">✓ abgeschlossen</span><div class="muted small">' + esc(fmtDate(cl.at, true) + ' · ' + (cl.by || '')) + '</div>' + (cl.invoiceNo ? '<div>Rechnung ' + esc(cl.invoiceNo) + '</div>' : '') : 'offen';
    return [{ html: esc(c.name) + (c.number ? '<div class="muted small">' + esc(c.number) + '</div>' : '') },
      contractName(c) + ' (' + euro(c.rate) + '/Std.)',
      { html: hours.map((h) => (h.startsWith('<span') ? h : esc(h))).join('<br>') },
      { html: pos || '<span class="muted">keine Positionen</span>' },
      euro(c.total), { html: status },
      { html: '<button type="button" data-bl-pdf="' + i + '">Leistungsnachweis</button> <button type="button" data-bl-xr="' + i + '">XRechnung</button> <button type="button" data-bl-close="' + i + '">' + (cl ? 'Wieder öffnen' : 'Abschließen') + '</button>' }];
  });
  content.innerHTML = kpis(items) + note + table(['Kunde', 'Vertrag', 'Stunden', 'Positionen', 'Summe netto', 'Status', ''], rows, 'Keine abrechenbaren Leistungen in diesem Monat.', { cls: 'bl-table' });
  const org = (el, key) => cs[Number(el.dataset[key])];
  content.querySelectorAll('[data-bl-pdf]').forEach((b) => b.addEventListener('click', () => download('/api/billing/' + encodeURIComponent(org(b, 'blPdf').org) + '/pdf?' + mq)));
  content.querySelectorAll('[data-bl-xr]').forEach((b) => b.addEventListener('click', () => billingFetch('/api/billing/' + encodeURIComponent(org(b, 'blXr').org) + '/xrechnung?' + mq, 'XRechnung.xml')));
  content.querySelectorAll('[data-bl-close]').forEach((b) => b.addEventListener('click', async () => {
    const c = org(b, 'blClose');
    b.disabled = true;
    try {
      await api('POST', '/api/billing/close', { org: c.org, month: billingMonth, undo: !!c.closed });
      await PAGES.billing(body);
    } catch (e) { b.disabled = false; toast(e.message, true); }
  }));
};

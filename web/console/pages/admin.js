'use strict';
// The administration pages (management packs, settings, notification channels and outbox,
// selection lists) and the report page.

// ---- management packs ----

PAGES.mps = async (body) => {
  const lists = await Promise.all(['Template', 'Monitor', 'Rule', 'Override'].map((c) => q(c).catch(() => [])));
  const packs = new Map();
  for (const o of lists.flat()) {
    const name = (o.p || {}).mp || 'Nicht versiegeltes Standard-Management Pack';
    if (!packs.has(name)) packs.set(name, []);
    packs.get(name).push(o);
  }
  const coll = new Intl.Collator('de');
  const names = [...packs.keys()].sort(coll.compare);
  const rows = names.map((n) => {
    const objs = packs.get(n);
    const classes = [...new Set(objs.map((o) => o.class))].map((c) => { const k = cls(c); return k ? k.plural || k.label : c; });
    const last = objs.reduce((m, o) => (o.modified && o.modified > m ? o.modified : m), '');
    return [n, '1.0.' + objs.length, /Nicht versiegelt|Benutzerdefiniert/.test(n) ? 'Nein' : 'Ja', String(objs.length), classes.join(', '), fmtDate(last)];
  });
  pageTitle(body, 'Management Packs');
  body.innerHTML = table(['Name', 'Version', 'Versiegelt', 'Objekte', 'Inhalt', 'Zuletzt geändert'], rows, 'Keine Management Packs.');
};

PAGES.mptemplates = async (body) => {
  pageTitle(body, 'Management Pack-Vorlagen');
  const wizard = typeof serviceMonitorWizard === 'function';
  body.innerHTML = table(['Vorlage', 'Beschreibung'], [['Windows-Dienst', 'Überwacht einen Windows-Dienst auf den Computern einer Gruppe.'], ['Leistungsschwellenwert (Außerkraftsetzung)', 'Passt den Schwellenwert eines Leistungsmonitors an.']], '', { rowAttr: (i) => ' data-t="' + i + '"' }) +
    '<p><button type="button" class="mpt-wiz"' + (wizard ? '' : ' disabled') + '>Assistent für Windows-Dienst starten…</button></p><p class="mpt-note muted"></p>';
  const run = (i) => {
    if (i === 0) { if (wizard) serviceMonitorWizard(); return; }
    goNode('auth.monitors');
    toast('Monitor markieren und im Aufgabenbereich „Außerkraftsetzen“ wählen.');
  };
  body.querySelectorAll('tr[data-t]').forEach((tr) => tr.addEventListener('dblclick', () => run(Number(tr.dataset.t))));
  body.querySelector('.mpt-wiz').addEventListener('click', () => run(0));
};

// ---- settings ----

const PRIO_WORDS = ['Hoch', 'Mittel', 'Niedrig'];
const matrixHtml = (key, m) => {
  const v = Array.isArray(m) && m.length === 3 ? m : [[1, 2, 3], [4, 5, 6], [7, 8, 9]];
  return '<table class="matrix" data-matrix="' + key + '"><tr><th></th>' + PRIO_WORDS.map((w) => '<th>Dringlichkeit ' + w + '</th>').join('') + '</tr>' +
    PRIO_WORDS.map((w, r) => '<tr><th>Auswirkung ' + w + '</th>' + [0, 1, 2].map((c) => '<td><input type="number" min="1" max="9" data-r="' + r + '" data-c="' + c + '" value="' + esc((v[r] || [])[c]) + '"></td>').join('') + '</tr>').join('') + '</table>';
};
const readMatrix = (root, key) => [0, 1, 2].map((r) => [0, 1, 2].map((c) => Number(root.querySelector('[data-matrix="' + key + '"] [data-r="' + r + '"][data-c="' + c + '"]').value) || 0));

// f: [key, label, kind ('num' | 'text' | 'yesno' | 'select' | 'password'), note, options]
const sField = (s, f) => {
  const [key, label, kind, note, options] = f;
  const v = s[key] === undefined || s[key] === null ? '' : s[key];
  let input;
  if (kind === 'yesno') input = '<select data-s="' + key + '" data-k="text"><option value="on"' + (v !== 'off' ? ' selected' : '') + '>Ja</option><option value="off"' + (v === 'off' ? ' selected' : '') + '>Nein</option></select>';
  else if (kind === 'select') input = '<select data-s="' + key + '" data-k="text">' + options.map(([o, l]) => '<option value="' + esc(o) + '"' + (String(v) === o ? ' selected' : '') + '>' + esc(l) + '</option>').join('') + '</select>';
  else input = '<input type="' + (kind === 'num' ? 'number' : kind === 'password' ? 'password' : 'text') + '" data-s="' + key + '" data-k="' + (kind === 'num' ? 'num' : 'text') + '" value="' + esc(v) + '">';
  return '<label class="s-field"><span>' + esc(label) + '</span>' + input + (note ? '<span class="muted small">' + esc(note) + '</span>' : '') + '</label>';
};

// Every field of the page: numbers as numbers (empty as 0), the rest as text.
function readFields(root) {
  const out = {};
  root.querySelectorAll('[data-s]').forEach((el) => {
    out[el.dataset.s] = el.dataset.k === 'num' ? (el.value.trim() === '' ? 0 : Number(el.value)) : String(el.value);
  });
  return out;
}

function tabs(root, list) {
  root.innerHTML = '<div class="ptabs">' + list.map((t, i) => '<button type="button" class="ptab' + (i ? '' : ' active') + '" data-tab="' + i + '">' + esc(t[0]) + '</button>').join('') + '</div>' +
    list.map((t, i) => '<div class="ptab-body" data-tb="' + i + '"' + (i ? ' hidden' : '') + '>' + t[1] + '</div>').join('');
  root.querySelectorAll('.ptab').forEach((b) => b.addEventListener('click', () => {
    root.querySelectorAll('.ptab').forEach((x) => x.classList.toggle('active', x === b));
    root.querySelectorAll('.ptab-body').forEach((x) => { x.hidden = x.dataset.tb !== b.dataset.tab; });
  }));
}

PAGES.settings = async (body) => {
  pageTitle(body, 'Einstellungen');
  const s = Object.assign({ vatRate: 19, paymentDays: 14, invoiceNextNo: 1, invoicePrefix: 'RE-' }, (await api('GET', '/api/settings')) || {});
  const rt = s.incidentResolutionTimes && typeof s.incidentResolutionTimes === 'object' ? s.incidentResolutionTimes : {};
  const fields = (list) => list.map((f) => sField(s, f)).join('');
  const t1 = matrixHtml('incidentPriorityMatrix', s.incidentPriorityMatrix) +
    '<h4>Zielzeit der Lösung (Minuten)</h4><div class="rt-grid">' + [1, 2, 3, 4, 5, 6, 7, 8, 9].map((p) => '<label class="s-field"><span>Prio ' + p + '</span><input type="number" data-rt="' + p + '" value="' + esc(rt[String(p)] === undefined ? '' : rt[String(p)]) + '"></label>').join('') + '</div>' +
    fields([['incidentCloseDays', 'Gelöste Vorfälle schließen nach (Tagen)', 'num']]);
  const t2 = matrixHtml('problemPriorityMatrix', s.problemPriorityMatrix);
  const t3 = fields([['companyName', 'Firmenname (Kopfzeile im Portal)', 'text'], ['portalUrl', 'Adresse des Self-Service-Portals', 'text', 'für Links in E-Mails'],
    ['defaultHourlyRate', 'Standard-Stundensatz (€)', 'num'], ['attachmentMaxKB', 'Max. Dateigröße für Anhänge (KB)', 'num']]) +
    '<h4>Betrieb als Dienstleister</h4>' + fields([['csatMode', 'Kundenzufriedenheit nach Ticketabschluss abfragen', 'yesno'], ['expiryTickets', 'Vorfall 30 Tage vor Ablauf (Zertifikate, Token, Verträge) anlegen', 'yesno']]) +
    '<h4>Rechnungssteller (E-Rechnung / XRechnung)</h4>' + fields([['sellerStreet', 'Straße und Hausnummer', 'text'], ['sellerZip', 'PLZ', 'text'], ['sellerCity', 'Ort', 'text'],
      ['sellerVatId', 'USt-IdNr.', 'text'], ['sellerTaxNo', 'Steuernummer', 'text'], ['sellerRegister', 'Handelsregister (optional)', 'text'], ['sellerContact', 'Ansprechpartner', 'text'],
      ['sellerPhone', 'Telefon', 'text'], ['sellerEmail', 'E-Mail (Absender der Rechnung)', 'text'], ['sellerIban', 'IBAN', 'text'], ['sellerBic', 'BIC', 'text'],
      ['invoicePrefix', 'Präfix Rechnungsnummer', 'text', 'z. B. RE-'], ['invoiceNextNo', 'Nächste laufende Nummer', 'num'], ['paymentDays', 'Zahlungsziel (Tage)', 'num'],
      ['vatRate', 'Umsatzsteuer (%)', 'num', '0 = Kleinunternehmer § 19 UStG']]);
  const t4 = fields([['agentApproval', 'Neue Agents:', 'select', '', [['auto', 'Automatisch genehmigen'], ['review', 'Manuell genehmigen (Ausstehende Verwaltung)'], ['reject', 'Ablehnen']]],
    ['heartbeatInterval', 'Heartbeat-Intervall (Sekunden)', 'num'], ['heartbeatMissed', 'Anzahl fehlender Heartbeats bis Warnung', 'num'], ['alertCloseDays', 'Geschlossene Warnungen löschen nach (Tagen)', 'num']]);
  body.innerHTML = '<div class="set-tabs"></div><div class="set-msg"></div><button type="button" class="default set-save">Speichern</button>';
  tabs(body.querySelector('.set-tabs'), [['Vorfall', t1], ['Problem', t2], ['Allgemein', t3], ['Agent und Überwachung', t4]]);
  body.querySelector('.set-save').addEventListener('click', async () => {
    const out = readFields(body);
    out.incidentPriorityMatrix = readMatrix(body, 'incidentPriorityMatrix');
    out.problemPriorityMatrix = readMatrix(body, 'problemPriorityMatrix');
    const times = {};
    body.querySelectorAll('[data-rt]').forEach((el) => { if (el.value.trim() !== '') times[el.dataset.rt] = Number(el.value); });
    out.incidentResolutionTimes = times;
    const msg = body.querySelector('.set-msg');
    try {
      await api('PUT', '/api/settings', out);
      msg.innerHTML = '';
      for (const k of ['incidentPriorityMatrix', 'problemPriorityMatrix', 'incidentResolutionTimes', 'companyName', 'portalUrl', 'attachmentMaxKB']) S.settings[k] = out[k];
      toast('Einstellungen gespeichert.');
    } catch (e) {
      msg.innerHTML = errBox(e.message);
    }
  });
};

// ---- notification channels and outbox ----

PAGES.channels = async (body) => {
  pageTitle(body, 'Benachrichtigungskanäle');
  const [s, st] = await Promise.all([api('GET', '/api/settings').then((x) => x || {}), api('GET', '/api/mail/status').catch(() => ({}))]);
  const smtpOn = s.smtpHost && s.smtpFrom;
  body.innerHTML = (st && st.problem ? '<div class="warn-box">' + esc(st.problem) + '</div>' : '') + table(['Kanal', 'Aktiviert', 'Beschreibung'], [
    ['E-Mail-Benachrichtigungskanal', smtpOn ? 'Ja' : st && st.mailbox ? 'Nein (Versand über das Support-Postfach)' : 'Nein (nur Postausgang)', 'Versand über SMTP'],
    ['Webhook (Teams, Slack, eigene Systeme)', s.webhookUrl ? 'Ja' : 'Nein', 'JSON-POST bei jedem Ereignis'],
  ]) + '<div class="ch-fields">' + [['smtpHost', 'SMTP-Server', 'text'], ['smtpPort', 'Port', 'num'], ['smtpUser', 'Benutzername', 'text'], ['smtpPass', 'Kennwort', 'password'],
    ['smtpFrom', 'Absenderadresse', 'text'], ['webhookUrl', 'Webhook-URL', 'text']].map((f) => sField(s, f)).join('') + '</div>' +
    '<p class="muted">Ohne SMTP-Server gehen Benachrichtigungen über das Support-Postfach (Microsoft 365), wenn es eingerichtet ist; sonst werden sie nur im Postausgang protokolliert. Port 465 = TLS, sonst STARTTLS wenn angeboten.</p>' +
    '<div class="ch-msg"></div><button type="button" class="default ch-save">Speichern</button> <button type="button" class="ch-test">Test-E-Mail an mich senden</button>';
  const msg = body.querySelector('.ch-msg');
  const save = async () => { await api('PUT', '/api/settings', readFields(body.querySelector('.ch-fields'))); };
  body.querySelector('.ch-save').addEventListener('click', async () => {
    try { await save(); msg.innerHTML = infoBox('Gespeichert.'); } catch (e) { msg.innerHTML = errBox(e.message); }
  });
  body.querySelector('.ch-test').addEventListener('click', async () => {
    try {
      await save();
      // The test mail goes out at once and is not put into the outbox: report the sending.
      const a = (await api('POST', '/api/settings/test-mail')) || {};
      msg.innerHTML = infoBox('Test-E-Mail an ' + (a.to || '') + ' gesendet.');
    } catch (e) { msg.innerHTML = errBox(e.message); }
  });
};

const OUTBOX_STATES = { sent: 'Gesendet', gesendet: 'Gesendet', logged: 'Nur protokolliert', queued: 'In Warteschlange', wartet: 'In Warteschlange' };
// Which way a mail went: a mail sent at once names its way; the outbox worker's mails go over
// SMTP (or did not go, for want of it).
const OUTBOX_WAYS = { smtp: 'über SMTP', m365: 'über Microsoft 365 (Support-Postfach)' };
function outboxWay(r) {
  if (OUTBOX_WAYS[r.via]) return OUTBOX_WAYS[r.via];
  const st = String(r.status || '');
  return st === 'gesendet' || st.startsWith('Fehler') ? OUTBOX_WAYS.smtp : '';
}
function outboxStatus(r) {
  const st = String(r.status || '');
  const way = outboxWay(r);
  if (st === 'error') return (r.error ? 'Fehler: ' + r.error : 'Fehler') + (way ? ' (' + way + ')' : '');
  if (st === 'sent' || st === 'gesendet') return 'Gesendet' + (way ? ' ' + way : '');
  if (st.startsWith('Fehler') && way) return st + ' (' + way + ')';
  return OUTBOX_STATES[st] || st;
}
const outboxIcon = (r) => { const st = String(r.status || ''); return st === 'error' || st.startsWith('Fehler') ? 'critical' : st === 'sent' || st === 'gesendet' ? 'healthy' : st === 'logged' ? 'info' : 'timer'; };

PAGES.outbox = async (body) => {
  pageTitle(body, 'Postausgang');
  const recs = (await api('GET', '/api/outbox')) || [];
  const to = (r) => (Array.isArray(r.to) ? r.to.join(', ') : r.to || '');
  body.innerHTML = table(['', 'Zeit', 'An', 'Betreff', 'Status'], recs.map((r) => [{ html: icon(outboxIcon(r)) }, fmtDate(r.at), to(r), r.subject || '', outboxStatus(r)]), 'Keine Nachrichten.', { cls: 'ob-list', rowAttr: (i) => ' data-ob="' + i + '" tabindex="0"' }) +
    '<pre class="ob-text selectable"></pre>';
  const text = body.querySelector('.ob-text');
  body.querySelectorAll('tr[data-ob]').forEach((tr) => tr.addEventListener('click', () => {
    body.querySelectorAll('tr[data-ob]').forEach((x) => x.classList.toggle('sel', x === tr));
    const r = recs[Number(tr.dataset.ob)];
    text.textContent = 'Betreff: ' + (r.subject || '') + '\nAn: ' + to(r) + '\n\n' + (r.body || '');
  }));
};

// ---- selection lists ----

PAGES.lists = async (body) => {
  const coll = new Intl.Collator('de');
  const all = () => Object.values(S.lists).sort((a, b) => coll.compare(a.label || a.id, b.label || b.id));
  body.innerHTML = '<div class="lst"><div class="lst-left"><input type="search" class="lst-filter" placeholder="Liste filtern" aria-label="Liste filtern"><div class="lst-names"></div></div><div class="lst-right"></div></div>';
  const names = body.querySelector('.lst-names');
  const right = body.querySelector('.lst-right');
  let cur = null;
  const drawNames = () => {
    const f = body.querySelector('.lst-filter').value.toLowerCase();
    names.innerHTML = all().filter((l) => (l.label || l.id).toLowerCase().includes(f)).map((l) => '<div class="lst-name' + (cur && cur.id === l.id ? ' sel' : '') + '" data-l="' + esc(l.id) + '">' + esc(l.label || l.id) + '</div>').join('');
    names.querySelectorAll('[data-l]').forEach((el) => el.addEventListener('click', () => edit(S.lists[el.dataset.l])));
  };
  body.querySelector('.lst-filter').addEventListener('input', drawNames);
  const edit = (list) => {
    cur = list;
    drawNames();
    pageTitle(body, list.label || list.id);
    // The editor works on a copy until "OK".
    let items = JSON.parse(JSON.stringify(list.items || []));
    let sel = null;
    const locked = !!list.locked;
    // Where an item lives: its level and index in it.
    const find = (arr, it) => {
      for (let i = 0; i < arr.length; i++) {
        if (arr[i] === it) return { arr, i };
        const sub = find(arr[i].children || [], it);
        if (sub) return sub;
      }
      return null;
    };
    const draw = () => {
      const rows = [];
      const walk = (arr, depth) => arr.forEach((it) => { rows.push({ it, depth }); walk(it.children || [], depth + 1); });
      walk(items, 0);
      right.innerHTML = '<p class="muted">' + (locked ? 'Systemliste: Einträge können umbenannt, aber nicht hinzugefügt oder gelöscht werden.' : 'Einträge mit Schloss sind Systemeinträge und können nicht gelöscht werden.') + '</p>' +
        '<div class="lst-items">' + rows.map((r, i) => '<div class="lst-item' + (r.it === sel ? ' sel' : '') + '" data-i="' + i + '" style="padding-left:' + (r.depth * 18 + 4) + 'px">' + (r.it.system ? icon('key', 14, 'Systemeintrag') : '<span class="ico-pad"></span>') +
          '<input type="text" class="lst-label" value="' + esc(r.it.label) + '" aria-label="Bezeichnung"></div>').join('') + '</div><div class="lst-msg"></div><div class="lst-btns">' +
        (locked ? '' : '<button type="button" data-a="add">Hinzufügen</button><button type="button" data-a="child">Untergeordneten Eintrag hinzufügen</button><button type="button" data-a="del">Löschen</button>') +
        '<button type="button" data-a="up">Nach oben</button><button type="button" data-a="down">Nach unten</button><span class="sp"></span><button type="button" class="default" data-a="ok">OK</button><button type="button" data-a="cancel">Abbrechen</button></div>';
      right.querySelectorAll('.lst-item').forEach((el) => {
        const it = rows[Number(el.dataset.i)].it;
        el.addEventListener('mousedown', () => { sel = it; right.querySelectorAll('.lst-item').forEach((x) => x.classList.toggle('sel', x === el)); });
        el.querySelector('input').addEventListener('input', (ev) => { it.label = ev.target.value; });
        el.querySelector('input').addEventListener('focus', () => { sel = it; right.querySelectorAll('.lst-item').forEach((x) => x.classList.toggle('sel', x === el)); });
      });
      right.querySelectorAll('[data-a]').forEach((b) => b.addEventListener('click', () => act(b.dataset.a)));
    };
    const msg = (text, bad) => { right.querySelector('.lst-msg').innerHTML = bad ? errBox(text) : infoBox(text); };
    const act = async (a) => {
      if (a === 'cancel') { edit(S.lists[list.id] || list); return; }
      if (a === 'ok') {
        try {
          const ans = await api('PUT', '/api/lists/' + encodeURIComponent(list.id), { items });
          if (ans && Array.isArray(ans.items)) S.lists[list.id] = Object.assign({}, list, { items: ans.items });
          else await loadSession();
          edit(S.lists[list.id] || list);
          msg('Liste gespeichert.');
        } catch (e) { msg(e.message, true); }
        return;
      }
      const fresh = { id: '', label: 'Neuer Eintrag' };
      if (a === 'add' && !sel) { items.push(fresh); sel = fresh; draw(); return; }
      if (!sel) { msg('Bitte einen Eintrag markieren.', true); return; }
      const at = find(items, sel);
      if (!at) return;
      if (a === 'add') { at.arr.splice(at.i + 1, 0, fresh); sel = fresh; }
      else if (a === 'child') { (sel.children = sel.children || []).push(fresh); sel = fresh; }
      else if (a === 'del') {
        if (sel.system) { msg('Systemeinträge können nicht gelöscht werden.', true); return; }
        at.arr.splice(at.i, 1);
        sel = null;
      } else if (a === 'up' || a === 'down') {
        const j = at.i + (a === 'up' ? -1 : 1);
        if (j < 0 || j >= at.arr.length) return;
        [at.arr[at.i], at.arr[j]] = [at.arr[j], at.arr[at.i]];
      }
      draw();
    };
    draw();
  };
  drawNames();
  const first = all()[0];
  if (first) edit(first);
};

// ---- reports ----

function localDay(d) { return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()); }

function repValue(v, type) {
  if (v === undefined || v === null || v === '') return '';
  switch (type) {
    case 'money': return deMoney(v);
    case 'pct': return deNum(v, 1) + ' %';
    case 'hours': case 'num': return deNum(v, 2);
    case 'date': return fmtDate(v);
    default: return typeof v === 'object' ? JSON.stringify(v) : String(v);
  }
}

function reportHtml(rep, note) {
  const cols = rep.columns || [];
  const rows = rep.rows || [];
  let h = '<h3 class="rep-title">' + esc(rep.title) + '</h3><p class="muted rep-note">' + esc(note) + '</p>';
  if (rep.chart && rows.length) {
    const vk = rep.chart.value, lk = rep.chart.label;
    const top = rows.slice(0, 15);
    const max = Math.max(1, ...top.map((r) => Number(r[vk]) || 0));
    h += '<div class="rep-chart">' + top.map((r) => '<div class="rc-line"><span class="rc-label">' + esc(r[lk]) + '</span><span class="rc-bar"><span style="width:' +
      (100 * Math.max(0, Number(r[vk]) || 0) / max).toFixed(2) + '%"></span></span><span class="rc-val">' + esc(rep.chart.unit ? countOf(Number(r[vk]) || 0, rep.chart.unit) : deNum(Number(r[vk]) || 0)) + '</span></div>').join('') + '</div>';
  }
  const align = (c) => (c.type && c.type !== 'date' ? ' class="num"' : '');
  h += '<table class="ptable rep-table"><thead><tr>' + cols.map((c) => '<th' + align(c) + '>' + esc(c.label) + '</th>').join('') + '</tr></thead><tbody>';
  if (!rows.length) h += '<tr class="p-empty"><td colspan="' + Math.max(1, cols.length) + '">Keine Daten im Zeitraum.</td></tr>';
  for (const r of rows) h += '<tr>' + cols.map((c) => '<td' + align(c) + '>' + esc(repValue(r[c.key], c.type)) + '</td>').join('') + '</tr>';
  h += '</tbody>';
  if (rep.totals) {
    h += '<tfoot><tr class="rep-sum">' + cols.map((c, i) => (i === 0 ? '<td>Summe</td>' : '<td' + (c.type ? ' class="num"' : '') + '>' + esc(repValue(rep.totals[c.key], c.type)) + '</td>')).join('') + '</tr></tfoot>';
  }
  return h + '</table>';
}

async function reportPage(body, id, n) {
  pageTitle(body, n.name);
  const now = new Date();
  const first = new Date(now.getFullYear(), now.getMonth(), 1);
  let orgList = [];
  try { orgList = await q('Organisation'); } catch (e) { orgList = []; }
  const coll = new Intl.Collator('de');
  orgList.sort((a, b) => coll.compare(a.displayName || '', b.displayName || ''));
  body.innerHTML = '<div class="rep-bar"><label>Von <input type="date" class="rep-from"></label><label>Bis <input type="date" class="rep-to"></label><label>Kunde <select class="rep-org"><option value="">(alle)</option>' +
    orgList.map((o) => '<option value="' + esc(o.id) + '">' + esc(o.displayName) + '</option>').join('') + '</select></label>' +
    '<button type="button" class="default rep-run">Ausführen</button><button type="button" class="rep-csv">Als CSV exportieren</button><button type="button" class="rep-print">Drucken…</button></div><div class="rep-out">Wird ausgeführt…</div>';
  const from = body.querySelector('.rep-from'), to = body.querySelector('.rep-to'), org = body.querySelector('.rep-org'), out = body.querySelector('.rep-out');
  from.value = localDay(first);
  to.value = localDay(now);
  const params = () => 'from=' + encodeURIComponent(from.value) + '&to=' + encodeURIComponent(to.value) + '&org=' + encodeURIComponent(org.value);
  let seq = 0;
  const run = async () => {
    const mine = ++seq;
    out.textContent = 'Wird ausgeführt…';
    try {
      const rep = (await api('GET', '/api/reports/' + encodeURIComponent(id) + '?' + params())) || {};
      if (mine !== seq) return;
      if (!rep.title) rep.title = n.name;
      const orgText = org.value ? ' · ' + org.options[org.selectedIndex].text : '';
      out.innerHTML = reportHtml(rep, (rep.desc || '') + ' · Zeitraum ' + from.value + ' bis ' + to.value + orgText);
    } catch (e) {
      if (mine === seq) out.innerHTML = errBox(e.message);
    }
  };
  body.querySelector('.rep-run').addEventListener('click', run);
  body.querySelector('.rep-csv').addEventListener('click', () => download('/api/reports/' + encodeURIComponent(id) + '?' + params() + '&format=csv'));
  body.querySelector('.rep-print').addEventListener('click', () => {
    const w = window.open('', '_blank');
    if (!w) { toast('Druckfenster wurde blockiert.', true); return; }
    const d = w.document;
    d.title = (out.querySelector('.rep-title') || {}).textContent || n.name;
    const style = d.createElement('style');
    style.textContent = 'body{font:12px sans-serif;margin:16px}table{border-collapse:collapse;width:100%}th,td{border:1px solid #999;padding:3px 6px;text-align:left}.num{text-align:right}' +
      '.rc-line{display:flex;gap:8px;align-items:center}.rc-label{width:180px}.rc-bar{flex:1;background:#eee;height:10px}.rc-bar span{display:block;height:10px;background:#2b6cc4}.muted{color:#555}';
    d.head.appendChild(style);
    d.body.innerHTML = out.innerHTML;
    w.focus();
    w.print();
  });
  await run();
}

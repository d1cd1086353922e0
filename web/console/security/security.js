'use strict';
// The console's security dialogs (confirming the identity again, the own second factor, the
// own password, resetting another user's second factor) and the pages "Systemsicherheit",
// "Sicherheitsprotokoll" and the credential vault.

// ---- confirming the identity ----

// Several requests refused at the same moment share one dialog and all wait for its answer.
let reauthPending = null;

function reauthDialog() {
  if (!reauthPending) reauthPending = askReauth().finally(() => { reauthPending = null; });
  return reauthPending;
}

async function askReauth() {
  let mfa = false;
  try { mfa = !!((await api('GET', '/api/me/security', null, { noReauth: true })) || {}).mfa; } catch (e) { mfa = false; }
  const v = await dialog({
    title: 'Identität bestätigen', icon: 'security', width: 460, height: mfa ? 300 : 240,
    html: '<p>Für diesen Vorgang bitte erneut bestätigen. Die Bestätigung gilt 10 Minuten.</p><label>Kennwort <input type="password" name="password" autocomplete="current-password"></label>' +
      (mfa ? '<label>Code aus der Authenticator-App (oder Notfallcode) <input type="text" name="code" autocomplete="one-time-code" inputmode="numeric"></label>' : ''),
    buttons: [{ label: 'Bestätigen', value: true, default: true }, { label: 'Abbrechen', value: false }],
    validate: async (b) => {
      const d = collectForm(b);
      await api('POST', '/api/auth/reauth', { password: d.password || '', code: mfa ? (d.code || '').trim() : '' }, { noReauth: true, noAuthRedirect: true });
      return true;
    },
  });
  return v !== undefined && v !== false;
}

// ---- the own second factor ----

const groupsOf4 = (s) => String(s || '').replace(/(.{4})/g, '$1 ').trim();

async function mfaEnroll(forced) {
  for (;;) {
    let sec = {};
    try { sec = (await api('GET', '/api/me/security')) || {}; } catch (e) { sec = {}; }
    if (sec.mfa && !forced) return mfaManage(sec);
    let start;
    try {
      start = (await api('POST', '/api/me/mfa/start', {})) || {};
    } catch (e) {
      // A forced set-up tries again, but only once the user has seen why: no loop of requests.
      if (!forced) { toast(e.message, true); return false; }
      await messageBox(e.message, 'Zwei-Faktor-Anmeldung', 'critical');
      continue;
    }
    let codes = null;
    const v = await dialog({
      title: 'Zwei-Faktor-Anmeldung einrichten', icon: 'mfa', width: 560, height: 540,
      html: (forced ? errBox('Für Ihr Konto ist die Zwei-Faktor-Anmeldung vorgeschrieben. Bitte jetzt einrichten.') : '') +
        '<ol class="mfa-steps"><li>Öffnen Sie Ihre Authenticator-App und fügen Sie ein weiteres Konto hinzu.</li><li>Scannen Sie den QR-Code oder geben Sie den Schlüssel ein.</li><li>Geben Sie den 6-stelligen Code aus der App ein.</li></ol>' +
        '<div class="mfa-qr"></div><div class="mfa-key selectable"></div><label>Code aus der App <input type="text" name="code" maxlength="7" autocomplete="one-time-code" inputmode="numeric"></label>',
      buttons: [{ label: 'Aktivieren', value: true, default: true }].concat(forced ? [] : [{ label: 'Abbrechen', value: false }]),
      onOpen: (b) => {
        // The code comes from our own server's encoder, not from user input.
        b.querySelector('.mfa-qr').innerHTML = start.qr || '';
        b.querySelector('.mfa-key').textContent = groupsOf4(start.secret);
      },
      validate: async (b) => {
        const a = (await api('POST', '/api/me/mfa/confirm', { code: collectForm(b).code.replace(/\s+/g, '') })) || {};
        codes = a.backupCodes || [];
        return true;
      },
    });
    if (!codes) {
      if (forced) continue;
      return false;
    }
    await dialog({
      title: 'Notfallcodes', icon: 'mfa', width: 480, height: 460,
      html: '<p>Die Zwei-Faktor-Anmeldung ist aktiv.</p><p>Jeder Notfallcode gilt einmal, falls das Telefon nicht zur Hand ist. Die Codes werden nicht noch einmal angezeigt – bitte jetzt notieren.</p>' +
        '<ul class="mfa-codes selectable">' + codes.map((c) => '<li>' + esc(c) + '</li>').join('') + '</ul>',
      buttons: [{ label: 'Notiert', value: 'ok', default: true }],
    });
    return v !== false;
  }
}

async function mfaManage(sec) {
  const required = !!sec.mfaRequired;
  const head = '<p>Die Zwei-Faktor-Anmeldung ist für Ihr Konto aktiv (' + esc(sec.backupLeft || 0) + ' Notfallcodes übrig).</p>';
  if (required) {
    await dialog({
      title: 'Zwei-Faktor-Anmeldung', icon: 'mfa', width: 480, height: 260,
      html: head + '<p class="muted">Für Konsolenkonten ist sie vorgeschrieben. Nach dem Verlust des Telefons setzt ein Administrator sie zurück.</p>',
      buttons: [{ label: 'Schließen', value: 'close', default: true }],
    });
    return true;
  }
  const v = await dialog({
    title: 'Zwei-Faktor-Anmeldung', icon: 'mfa', width: 480, height: 320,
    html: head + '<p class="muted">Zum Entfernen Kennwort und aktuellen Code eingeben.</p><label>Kennwort <input type="password" name="password"></label><label>Code <input type="text" name="code" maxlength="11"></label>',
    buttons: [{ label: 'Entfernen', value: true }, { label: 'Schließen', value: 'close', default: true }],
    validate: async (b, value) => {
      if (value !== true) return true;
      const d = collectForm(b);
      await api('POST', '/api/me/mfa/disable', { password: d.password, code: d.code.trim() });
      return true;
    },
  });
  if (v && typeof v === 'object') toast('Zwei-Faktor-Anmeldung entfernt.');
  return true;
}

// ---- passwords ----

async function changeOwnPassword() {
  const v = await dialog({
    title: 'Kennwort ändern', icon: 'key', width: 500, height: 340,
    html: '<label>Bisheriges Kennwort <input type="password" name="old" autocomplete="current-password"></label><label>Neues Kennwort (mind. 10 Zeichen, nicht der Benutzername) <input type="password" name="new" autocomplete="new-password"></label>' +
      '<label>Neues Kennwort wiederholen <input type="password" name="again" autocomplete="new-password"></label><p class="muted">Andere angemeldete Sitzungen Ihres Kontos werden beendet.</p>',
    buttons: [{ label: 'Ändern', value: true, default: true }, { label: 'Abbrechen', value: false }],
    validate: async (b) => {
      const d = collectForm(b);
      if (d.new !== d.again) throw new Error('Die neuen Kennwörter stimmen nicht überein.');
      await api('POST', '/api/me/password', { old: d.old, new: d.new });
      return true;
    },
  });
  if (v && typeof v === 'object') toast('Kennwort geändert.');
}

async function resetUserMFA(row) {
  const name = (row && (row.displayName || row.id)) || '';
  if (!(await confirmBox('Zwei-Faktor-Anmeldung von ' + name + ' zurücksetzen? Das Konto wird abgemeldet und muss die Authenticator-App neu einrichten.', 'Zwei-Faktor zurücksetzen'))) return;
  try {
    await api('POST', '/api/users/' + encodeURIComponent(row.id) + '/mfa/reset', {});
    toast('Zurückgesetzt.');
  } catch (e) { toast(e.message, true); }
}

// ---- page "Systemsicherheit" ----

const CHECK_STATES = { ok: 'erfüllt', warn: 'eingeschränkt', bad: 'offen' };
const SEC_FIELDS = [
  ['sessionIdleMinutes', 'Abmeldung nach Inaktivität (Minuten)', 'num', '5–1440, empfohlen 30–120', { min: 5, max: 1440 }],
  ['backupDir', 'Sicherungsordner', 'text'],
  ['backupKeep', 'Aufbewahren (Stände)', 'num', 'mindestens 3', { min: 3 }],
  ['backupHour', 'Uhrzeit (Stunde)', 'num', '0–23', { min: 0, max: 23 }],
  ['purgeDeletedDays', 'Gelöschte Elemente endgültig entfernen nach (Tagen)', 'num', '0 = nie', { min: 0 }],
  ['secLogMonths', 'Sicherheitsprotokoll aufbewahren (Monate)', 'num', 'mind. 12, 0 = unbegrenzt', { min: 0 }],
  ['allowedNetworks', 'Zugelassene Netze', 'text', '„privat“ = interne Netze, VPN-Bereich und der eigene Rechner; weitere Netze als CIDR, durch Kommas getrennt; „alle“ nur hinter einem Reverse Proxy.'],
];

const progName = () => 'pelkar';

PAGES.syssec = async (body, n) => {
  pageTitle(body, 'Systemsicherheit');
  const s = (await api('GET', '/api/security/status')) || {};
  const checks = s.checks || [];
  const set = s.settings || {};
  const areas = [];
  for (const c of checks) if (!areas.includes(c.area)) areas.push(c.area);
  const allOk = Number(s.ok) === Number(s.total) && checks.every((c) => c.state === 'ok');
  const field = ([key, label, kind, note, lim]) => {
    const v = set[key] === undefined || set[key] === null ? '' : set[key];
    const attrs = lim ? (lim.min !== undefined ? ' min="' + lim.min + '"' : '') + (lim.max !== undefined ? ' max="' + lim.max + '"' : '') : '';
    const hint = key === 'backupDir' ? 'Leer: ' + (s.backupDir || '') : note;
    return '<label class="s-field"><span>' + esc(label) + '</span><input type="' + (kind === 'num' ? 'number' : 'text') + '" data-s="' + key + '" data-k="' + kind + '"' + attrs + ' value="' + esc(v) + '">' + (hint ? '<span class="muted small">' + esc(hint) + '</span>' : '') + '</label>';
  };
  const mfaReq = String(set.mfaRequired) === 'true';
  body.innerHTML = '<p class="muted">Datenordner: <span class="selectable"></span></p><div class="ss-sum ' + (allOk ? 'ok' : 'warn') + '">' + esc(s.ok || 0) + ' von ' + esc(s.total || 0) + ' Prüfpunkten erfüllt</div>' +
    '<div class="p-bar"><button type="button" class="ss-pdf">Prüfbericht (PDF)</button><button type="button" class="ss-rec">Wiederherstellungsschlüssel erzeugen…</button><button type="button" class="ss-bak">Jetzt sichern</button><button type="button" class="ss-ver">Sicherung prüfen</button></div>' +
    areas.map((a) => '<h3>' + esc(a) + '</h3><table class="ptable ss-checks">' + checks.filter((c) => c.area === a).map((c) => '<tr><td class="lamp-cell"><span class="lamp lamp-' + esc(c.state) + '" title="' + esc(CHECK_STATES[c.state] || c.state) + '"></span></td>' +
      '<td><b>' + esc(c.title) + '</b><div class="muted small">' + esc(c.iso) + '</div></td><td>' + esc(c.detail) + (c.state !== 'ok' && c.action ? '<div class="ss-act">→ ' + esc(c.action) + '</div>' : '') + '</td></tr>').join('') + '</table>').join('') +
    '<h3>Einstellungen</h3><div class="ss-set"><label class="s-field"><span>Zwei-Faktor-Anmeldung für Konsolenkonten</span><select data-s="mfaRequired" data-k="text"><option value="false"' + (mfaReq ? '' : ' selected') + '>freiwillig</option><option value="true"' + (mfaReq ? ' selected' : '') + '>vorgeschrieben</option></select>' +
    '<span class="muted small">Vorher die eigene Zwei-Faktor-Anmeldung einrichten (Extras › Zwei-Faktor-Anmeldung…).</span></label>' + SEC_FIELDS.map(field).join('') + '</div><div class="ss-msg"></div><button type="button" class="default ss-save">Speichern</button>' +
    '<h3>Betrieb auf einem Server</h3><p>HTTPS-Start: <code class="selectable">' + esc(progName()) + ' server --listen :8443 --tls auto</code></p><p>Das Zertifikat liegt dann im Datenordner als „zertifikat.cer“ und wird an die Arbeitsplätze verteilt.</p>' +
    (s.tlsFingerprint ? '<p>Fingerabdruck des Zertifikats: <code class="selectable">' + esc(s.tlsFingerprint) + '</code></p>' : '') +
    '<p>Wiederherstellung auf einem neuen Rechner:</p><pre class="selectable">' + esc(progName()) + ' schluessel-wiederherstellen --data &lt;Datenordner&gt;\n' + esc(progName()) + ' sicherung-wiederherstellen --data &lt;Datenordner&gt; &lt;Sicherung&gt;</pre>' +
    '<p>Schlüsselschutz: ' + esc(s.keyProtection === 'dpapi' ? 'Windows DPAPI (an diesen Rechner gebunden)' : 'Datei (Rechte 0600)') + '</p>';
  body.querySelector('.selectable').textContent = s.dataDir || '';
  const rebuild = () => PAGES.syssec(body, n);
  body.querySelector('.ss-save').addEventListener('click', async () => {
    try {
      await api('PUT', '/api/settings', readFields(body.querySelector('.ss-set')));
      toast('Gespeichert.');
      await rebuild();
    } catch (e) { body.querySelector('.ss-msg').innerHTML = errBox(e.message); }
  });
  body.querySelector('.ss-pdf').addEventListener('click', () => download('/api/security/report.pdf'));
  body.querySelector('.ss-rec').addEventListener('click', async () => {
    if (!(await confirmBox('Neuen Wiederherstellungsschlüssel erzeugen? Ein bisheriger Schlüssel wird damit ungültig.', 'Wiederherstellungsschlüssel'))) return;
    let a;
    try { a = (await api('POST', '/api/security/recovery', {})) || {}; } catch (e) { toast(e.message, true); return; }
    await dialog({
      title: 'Wiederherstellungsschlüssel', icon: 'key', width: 520, height: 280,
      html: '<p>Dieser Schlüssel wird nur jetzt angezeigt. Ohne ihn lassen sich Sicherungen auf einem anderen Rechner nicht öffnen.</p><pre class="rk-code selectable"></pre>',
      buttons: [{ label: 'Drucken', value: 'print' }, { label: 'Ich habe den Schlüssel sicher verwahrt', value: 'ok', default: true }],
      onOpen: (b) => { b.querySelector('.rk-code').textContent = a.code || ''; },
      validate: (b, value) => {
        if (value !== 'print') return true;
        const w = window.open('', '_blank');
        if (!w) { toast('Druckfenster wurde blockiert.', true); return false; }
        w.document.body.textContent = 'Wiederherstellungsschlüssel: ' + (a.code || '');
        w.print();
        return false;
      },
    });
    await rebuild();
  });
  const bak = body.querySelector('.ss-bak');
  bak.addEventListener('click', async () => {
    bak.disabled = true;
    bak.textContent = 'Sicherung läuft…';
    try {
      const r = (await api('POST', '/api/security/backup', {})) || {};
      if (r.verified) toast('Sicherung erstellt und geprüft (' + (r.objects || 0) + ' Objekte, ' + (r.attachments || 0) + ' Anhänge).');
      else toast('Sicherung erstellt, Prüfung fehlgeschlagen: ' + (r.problem || ''), true);
    } catch (e) { toast(e.message, true); }
    bak.disabled = false;
    bak.textContent = 'Jetzt sichern';
  });
  body.querySelector('.ss-ver').addEventListener('click', async () => {
    try {
      const r = (await api('POST', '/api/security/backup/verify', {})) || {};
      if (r.verified || r.ok) toast('Sicherung ' + String(r.snapshot || '').split(/[\\/]/).pop() + ' ist vollständig und lesbar.');
      else toast('Prüfung fehlgeschlagen: ' + (r.problem || ''), true);
    } catch (e) { toast(e.message, true); }
  });
};

// ---- page "Sicherheitsprotokoll" ----

PAGES.seclog = async (body, n, quiet, month, search) => {
  pageTitle(body, 'Sicherheitsprotokoll');
  month = month || '';
  search = search || '';
  const a = (await api('GET', '/api/security/log?month=' + encodeURIComponent(month) + '&q=' + encodeURIComponent(search))) || {};
  const shown = a.month || month;
  const months = (a.months || []).slice().sort().reverse();
  if (shown && !months.includes(shown)) months.unshift(shown);
  const items = a.items || [];
  body.innerHTML = '<div class="p-bar"><select class="sl-month" aria-label="Monat">' + months.map((m) => '<option value="' + esc(m) + '"' + (m === shown ? ' selected' : '') + '>' + esc(m) + '</option>').join('') + '</select>' +
    '<input type="search" class="sl-q" placeholder="Suchen (Benutzer, IP, Ereignis)" aria-label="Suchen (Benutzer, IP, Ereignis)"><button type="button" class="sl-verify">Kette prüfen</button><button type="button" class="sl-csv">CSV</button><span class="sl-res"></span></div>' +
    table(['Zeit', 'Benutzer', 'IP-Adresse', 'Ereignis', 'Details'], items.map((it) => [fmtDate(it.at), it.user || '–', it.ip || '', (it.ok === false ? '⚠ ' : '') + (it.label || it.event || ''), it.detail || '']), 'Keine Einträge',
      { cls: 'sl-table', rowAttr: (i) => (items[i].ok === false ? ' class="sl-bad"' : '') });
  const qEl = body.querySelector('.sl-q');
  qEl.value = search;
  body.querySelector('.sl-month').addEventListener('change', (ev) => PAGES.seclog(body, n, false, ev.target.value, qEl.value));
  qEl.addEventListener('change', () => PAGES.seclog(body, n, false, shown, qEl.value));
  body.querySelector('.sl-csv').addEventListener('click', () => download('/api/security/log.csv?month=' + encodeURIComponent(shown)));
  body.querySelector('.sl-verify').addEventListener('click', async () => {
    const res = body.querySelector('.sl-res');
    try {
      const r = (await api('POST', '/api/security/log/verify', {})) || {};
      res.className = 'sl-res ' + (r.ok ? 'ok' : 'bad');
      res.textContent = r.ok ? '✔ ' + (r.entries || 0) + ' Einträge, Kette lückenlos und unverändert' : '✖ ' + (r.problem || '');
    } catch (e) { res.className = 'sl-res bad'; res.textContent = '✖ ' + e.message; }
  });
};

// ---- the credential vault ----

PAGES.vault = async (body) => {
  pageTitle(body, 'Zugangsdaten (Tresor)');
  let a;
  try {
    a = (await api('GET', '/api/credentials' + tenantQS('?'))) || {};
  } catch (e) {
    body.innerHTML = errBox(e.message);
    return;
  }
  const items = a.items || [];
  const rows = items.map((c) => [c.orgName || '', c.title || '', c.kind || '', c.url || '', c.username || '', c.hasSecret ? 'Ja' : 'Nein', fmtDate(c.lastRotated), fmtDate(c.lastRevealed),
    c.rotateDue ? cell(fmtDate(c.rotateDue).slice(0, 10), Number(c.rotateDays) < 0 ? 'bad' : '') : '']);
  body.innerHTML = (a.keyOK === false ? errBox('Tresor-Schlüssel fehlt – Kennwörter können weder hinterlegt noch angezeigt werden.') : '') +
    '<div class="p-bar"><button type="button" class="va-new">Zugangsdaten erstellen</button><button type="button" class="va-show" disabled>Kennwort anzeigen…</button><button type="button" class="va-set" disabled>Kennwort hinterlegen…</button></div>' +
    table(['Kunde', 'Bezeichnung', 'Art', 'Adresse / Gerät', 'Benutzername', 'Kennwort hinterlegt', 'Kennwort zuletzt geändert', 'Zuletzt angezeigt', 'Kennwortwechsel fällig'], rows, 'Keine Zugangsdaten.',
      { cls: 'va-table', rowAttr: (i) => ' data-v="' + i + '" tabindex="0"' });
  let sel = null;
  const show = body.querySelector('.va-show'), set = body.querySelector('.va-set');
  body.querySelectorAll('tr[data-v]').forEach((tr) => {
    tr.addEventListener('click', () => {
      sel = items[Number(tr.dataset.v)];
      body.querySelectorAll('tr[data-v]').forEach((x) => x.classList.toggle('sel', x === tr));
      show.disabled = !sel.hasSecret;
      set.disabled = false;
    });
    tr.addEventListener('dblclick', () => openObject(items[Number(tr.dataset.v)].id));
  });
  body.querySelector('.va-new').addEventListener('click', () => {
    const t = curTenant();
    const o = t ? ((typeof orgs !== 'undefined' ? orgs : []).find((x) => x.id === t) || { id: t, displayName: '' }) : null;
    newObject('Credential', o ? { rels: { org: [{ id: o.id, name: o.displayName, class: 'Organisation' }] } } : undefined);
  });
  show.addEventListener('click', () => { if (sel && sel.hasSecret) revealSecret(sel); });
  set.addEventListener('click', async () => { if (sel && (await storeSecret(sel))) PAGES.vault(body); });
};

// The secret lives only in the dialog's text node: nothing keeps a reference once it closes.
async function revealSecret(c) {
  let secret;
  try {
    secret = ((await api('GET', '/api/credentials/' + encodeURIComponent(c.id) + '/secret')) || {}).secret || '';
  } catch (e) {
    toast(e.message, true);
    return;
  }
  await dialog({
    title: 'Kennwort – ' + (c.title || ''), icon: 'key', width: 460, height: 220,
    html: '<pre class="va-secret selectable"></pre>',
    buttons: [{ label: 'Kopieren', value: 'copy' }, { label: 'Schließen', value: 'close', default: true }],
    onOpen: (b) => { b.querySelector('.va-secret').textContent = secret; secret = ''; },
    validate: async (b, value) => {
      if (value !== 'copy') return true;
      try {
        await navigator.clipboard.writeText(b.querySelector('.va-secret').textContent);
        toast('Kopiert');
      } catch (e) {
        const r = document.createRange();
        r.selectNodeContents(b.querySelector('.va-secret'));
        const s = window.getSelection();
        s.removeAllRanges();
        s.addRange(r);
      }
      return false;
    },
  });
}

async function storeSecret(c) {
  const v = await dialog({
    title: 'Kennwort hinterlegen – ' + (c.title || ''), icon: 'key', width: 460, height: 260,
    html: '<label>Kennwort <input type="password" name="secret" autocomplete="new-password"></label><label>Kennwort wiederholen <input type="password" name="again" autocomplete="new-password"></label>',
    buttons: [{ label: 'Speichern', value: true, default: true }, { label: 'Abbrechen', value: false }],
    collect: () => ({ ok: true }),
    validate: async (b) => {
      const d = collectForm(b);
      if (d.secret !== d.again) throw new Error('Die Kennwörter stimmen nicht überein.');
      await api('POST', '/api/credentials/' + encodeURIComponent(c.id) + '/secret', { secret: d.secret });
      return true;
    },
  });
  if (!v || typeof v !== 'object') return false;
  toast('Kennwort hinterlegt');
  return true;
}

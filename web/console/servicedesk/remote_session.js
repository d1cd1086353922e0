'use strict';
// The remote-support page's policy and helper boxes, the form of RemoteSession objects, the
// recording player, and the window in which a technician connects to a helper.

// ---- page extension ----

(() => {
  const page = PAGES.remote;
  PAGES.remote = async (body) => {
    await page(body);
    const policy = document.createElement('div');
    policy.className = 'ov-box rc-policy';
    const vpn = [...body.querySelectorAll('h3')].find((h) => h.textContent.includes('über VPN'));
    if (vpn) vpn.parentNode.insertBefore(policy, vpn);
    else (body.querySelector('.f-area') || body).appendChild(policy);
    const helper = document.createElement('div');
    helper.className = 'ov-box rc-helper';
    helper.innerHTML = '<h3>Windows- und Mac-Geräte: Hilfe-Programm</h3>' +
      '<p>Der Benutzer startet das Hilfe-Programm im Self-Service-Portal über „Fernwartung starten“, nennt Ihnen den angezeigten Code und nimmt die Verbindung an; Sie verbinden sich mit „mit Code verbinden“.</p>' +
      '<p><a href="/download/helper?os=windows">Windows (Pelkar-Fernwartung.exe)</a> · <a href="/download/helper?os=mac">Mac (Pelkar Fernwartung.app, Apple Silicon und Intel)</a></p>' +
      (body.querySelector('.rm-code') ? '' : '<button type="button" class="rc-code">Mit Code verbinden…</button> ') +
      '<button type="button" class="rc-intune">Intune-Skript: Mac-App verteilen</button>' +
      '<ul class="muted"><li>Die Mac-App ist nicht notarisiert: den ersten Start nach dem Herunterladen im Browser in den Systemeinstellungen erlauben.</li>' +
      '<li>Die App fragt nach den Rechten für Bildschirmaufnahme und Bedienungshilfen.</li>' +
      '<li>Strg wirkt als Befehlstaste, Alt als Wahltaste, die Windows-Taste als Control; Text wird unabhängig von der Tastaturbelegung übertragen.</li>' +
      '<li>Verwaltete Macs ohne Benutzer erreichen Sie per direktem VNC – das braucht die Freigabe für unbeaufsichtigten Zugriff.</li></ul>';
    policy.after(helper);
    helper.querySelector('.rc-intune').addEventListener('click', rcIntuneDialog);
    const code = helper.querySelector('.rc-code');
    if (code) code.addEventListener('click', () => remoteConnect());
    await rcPolicyBox(policy, '');
  };
})();

async function rcIntuneDialog() {
  const v = await dialog({
    title: 'Intune-Skript: Mac-App verteilen', width: 520, height: 300,
    html: '<label class="s-field"><span>Serveradresse, wie die Macs sie erreichen</span><input type="text" name="server" class="rc-server"></label>' +
      '<p class="muted">In Intune unter macOS-Shellskripte hochladen, nicht als angemeldeter Benutzer ausführen, Häufigkeit: einmal. Die App liegt danach im Ordner Programme.</p>',
    onOpen: (c) => { c.querySelector('.rc-server').value = location.origin; },
  });
  if (!v || typeof v !== 'object') return;
  download('/api/rc/mac/script?server=' + encodeURIComponent(String(v.server || '').trim()));
}

function rcDateTime(t) {
  const d = new Date(t);
  if (!t || isNaN(d)) return '';
  const p = (n) => String(n).padStart(2, '0');
  return p(d.getDate()) + '.' + p(d.getMonth() + 1) + '.' + d.getFullYear() + ' ' + p(d.getHours()) + ':' + p(d.getMinutes());
}

async function rcPolicyBox(box, orgID) {
  let orgs = [];
  try {
    const rows = await api('GET', '/api/query?class=Organisation&limit=2000');
    orgs = (Array.isArray(rows) ? rows : (rows && rows.rows) || []).map((o) => ({ id: o.id, name: o.displayName || '' }));
  } catch (e) { orgs = []; }
  if (!orgs.length) { box.innerHTML = ''; return; }
  orgs.sort((a, b) => a.name.localeCompare(b.name, 'de'));
  const id = orgID || tenantDefault(orgs, orgs[0].id);
  let ans;
  try { ans = await api('GET', '/api/rc/policy?org=' + encodeURIComponent(id)); } catch (e) { box.innerHTML = errBox(e.message); return; }
  const pol = ans.policy || {};
  const check = (k, label, note) => '<label><input type="checkbox" name="' + k + '"> ' + esc(label) + (note ? ' <span class="muted">' + esc(note) + '</span>' : '') + '</label><br>';
  const field = (k, label, type, extra) => '<label class="s-field"><span>' + esc(label) + '</span><input type="' + type + '" name="' + k + '"' + (extra || '') + '></label>';
  const now = new Date();
  box.innerHTML = '<h3>Fernwartungsrichtlinie je Kunde <span class="muted">(BSI OPS.1.2.5, ISO 27001 A.5.19–A.5.22, A.8.15)</span></h3>' +
    '<label class="s-field"><span>Kunde</span><select class="rc-org"></select></label><p class="rc-summary"></p><p class="muted rc-changed"></p><div class="rc-err"></div><div class="rc-form">' +
    check('enabled', 'Fernwartung für diesen Kunden freigegeben') + check('allowControl', 'Steuerung erlaubt', '(sonst nur ansehen)') +
    check('requireReason', 'Grund ist Pflicht') + check('requireTicket', 'Nur mit Ticket') +
    check('requireMFA', 'Techniker mit Zwei-Faktor + erneute Bestätigung', '(OPS.1.2.5.A17)') +
    check('record', 'Sitzungen aufzeichnen', '(nur mit Einwilligung des Kunden; Benutzer wird informiert)') +
    field('hours', 'Servicezeiten (leer = jederzeit)', 'text', ' placeholder="Mo-Fr 07:00-19:00, Sa 08:00-12:00"') +
    field('maxMinutes', 'Höchstdauer (Min.)', 'number', ' min="5" max="720"') +
    field('idleMinutes', 'Trennen nach Inaktivität (Min., 0 = nie)', 'number', ' min="0" max="240"') +
    field('retentionDays', 'Aufzeichnung löschen nach (Tagen)', 'number', ' min="1" max="365"') +
    field('contract', 'Vertragliche Grundlage', 'text', ' placeholder="z. B. AVV und Wartungsvertrag vom 01.03.2026"') +
    '<h4>Unbeaufsichtigter Zugriff (ohne Annahme am Gerät – z. B. Server)</h4>' + check('unattended', 'erlaubt') +
    field('unattendedBy', 'Freigegeben durch (Name, Funktion beim Kunden)', 'text') + field('unattendedUntil', 'gültig bis', 'date') +
    '</div><div class="rc-expired"></div><div class="p-bar"><button type="button" class="default rc-save">Richtlinie speichern</button>' +
    '<input type="month" class="rc-month"><button type="button" class="rc-pdf">Fernwartungsprotokoll (PDF)</button><button type="button" class="rc-doc">Richtlinie als Dokument</button></div>' +
    '<p class="muted">Jede Sitzung braucht die Zustimmung am Gerät (außer bei schriftlich freigegebenem unbeaufsichtigtem Zugriff), kann vom Benutzer jederzeit beendet werden und wird im Sicherheitsprotokoll und im Fernwartungsprotokoll festgehalten.</p>';
  const sel = box.querySelector('.rc-org');
  for (const o of orgs) {
    const opt = document.createElement('option');
    opt.value = o.id;
    opt.textContent = o.name;
    if (o.id === id) opt.selected = true;
    sel.appendChild(opt);
  }
  sel.addEventListener('change', () => rcPolicyBox(box, sel.value));
  box.querySelector('.rc-summary').textContent = ans.summary || '';
  box.querySelector('.rc-changed').textContent = ans.changedAt ? 'Zuletzt geändert ' + rcDateTime(ans.changedAt) + ' von ' + (ans.changedBy || '') : 'Standardrichtlinie (noch nicht angepasst)';
  const form = box.querySelector('.rc-form');
  form.querySelectorAll('[name]').forEach((f) => {
    const v = pol[f.name];
    if (f.type === 'checkbox') f.checked = !!v;
    else f.value = v === undefined || v === null ? '' : String(v);
  });
  if (pol.unattended && ans.unattendedValid === false) {
    box.querySelector('.rc-expired').innerHTML = errBox('Die Freigabe für unbeaufsichtigten Zugriff ist abgelaufen oder unvollständig – Direktverbindungen ohne Annahme sind gesperrt.');
  }
  box.querySelector('.rc-month').value = now.toISOString().slice(0, 7);
  const save = box.querySelector('.rc-save');
  if (ans.canEdit === false) {
    form.querySelectorAll('input').forEach((f) => { f.disabled = true; });
    save.disabled = true;
  }
  save.addEventListener('click', async () => {
    const values = {};
    form.querySelectorAll('[name]').forEach((f) => {
      if (f.type === 'checkbox') values[f.name] = f.checked;
      else if (f.type === 'number') values[f.name] = f.value.trim() === '' ? 0 : Number(f.value);
      else values[f.name] = f.value;
    });
    try {
      await api('PUT', '/api/rc/policy', { org: id, policy: values });
      toast('Fernwartungsrichtlinie gespeichert.');
      await rcPolicyBox(box, id);
    } catch (e) { box.querySelector('.rc-err').innerHTML = errBox(e.message); }
  });
  box.querySelector('.rc-pdf').addEventListener('click', () => download('/api/rc/report.pdf?org=' + encodeURIComponent(id) + '&month=' + encodeURIComponent(box.querySelector('.rc-month').value)));
  box.querySelector('.rc-doc').addEventListener('click', () => download('/api/vorlagen/fernwartung.md?org=' + encodeURIComponent(id) + '&format=pdf'));
}

// ---- the form of a session ----

LAYOUTS.RemoteSession = (form) => [
  bindTab('Allgemein', (f) => {
    const ro = (k) => F(f, k, { ro: true });
    const p = f.o.p || {};
    let rec;
    if (p.recording === true) {
      rec = '<p class="rc-rec-text"></p><button type="button" class="rc-play">Aufzeichnung abspielen…</button><p class="muted">Abspielen erfordert eine erneute Bestätigung und wird im Sicherheitsprotokoll vermerkt.</p>';
    } else rec = '<p class="muted">' + (p.recordingDeleted ? 'Aufzeichnung nach Ablauf der Frist gelöscht.' : 'Keine Aufzeichnung (laut Richtlinie nicht vorgesehen).') + '</p>';
    return sec('Fernwartungssitzung', row('1fr 1fr', [ro('computerName'), ro('remoteUser')]) + row('1fr 1fr', [ro('technician'), ro('durationMin')]) +
      row('1fr 1fr', [ro('start'), ro('end')]) + ro('reason') + row('1fr 1fr', [ro('mode'), ro('consent')]) + row('1fr 1fr', [ro('inputs'), ro('emergency')]) +
      ro('result') + row('1fr 1fr', [ro('computer'), ro('workItem')]) + ro('os')) + sec('Aufzeichnung', rec);
  }, (f, root) => {
    const p = f.o.p || {};
    const t = root.querySelector('.rc-rec-text');
    if (t) t.textContent = (p.recordingFrames || 0) + ' Bilder, verschlüsselt gespeichert – wird am ' + rcDateTime(p.recordingUntil) + ' automatisch gelöscht.';
    const b = root.querySelector('.rc-play');
    if (b) b.addEventListener('click', () => rcPlayRecording(f.o));
  }),
  form.isNew ? null : historyTab(),
];

// ---- the player ----

async function rcPlayRecording(o) {
  const base = '/api/rc-recordings/' + encodeURIComponent(o.id);
  let frames;
  try { frames = ((await api('GET', base)) || {}).frames || []; } catch (e) { toast(e.message, true); return; }
  if (!frames.length) { toast('Die Aufzeichnung enthält keine Bilder.', true); return; }
  const n = frames.length;
  const el = document.createElement('div');
  el.className = 'rc-player';
  el.style.cssText = 'background:#111;color:#eee;height:100%;display:flex;flex-direction:column';
  el.innerHTML = '<div class="p-bar"><button type="button" class="rc-toggle">▶</button><input type="range" class="rc-slider" min="0" step="1" style="flex:1"><span class="rc-label"></span></div>' +
    '<div style="flex:1;display:flex;align-items:center;justify-content:center;overflow:hidden"><img class="rc-img" alt="" style="max-width:100%;max-height:100%;object-fit:contain"></div>';
  let timer = null;
  const win = createWindow({ title: 'Aufzeichnung – ' + ((o.p && o.p.displayName) || ''), width: 1100, height: 720, body: el, onClose: () => { if (timer) clearInterval(timer); } });
  const slider = el.querySelector('.rc-slider'), img = el.querySelector('.rc-img'), label = el.querySelector('.rc-label'), toggle = el.querySelector('.rc-toggle');
  slider.max = String(n - 1);
  let cur = 0;
  const show = (i) => {
    cur = Math.max(0, Math.min(n - 1, i));
    img.src = base + '/' + cur;
    slider.value = String(cur);
    label.textContent = new Date(frames[cur]).toLocaleString('de-DE') + ' · ' + (cur + 1) + '/' + n;
  };
  const stop = () => { if (timer) clearInterval(timer); timer = null; toggle.textContent = '▶'; };
  slider.addEventListener('input', () => show(Number(slider.value)));
  toggle.addEventListener('click', () => {
    if (timer) { stop(); return; }
    if (cur >= n - 1) return;
    toggle.textContent = '⏸';
    timer = setInterval(() => { if (cur >= n - 1) { stop(); return; } show(cur + 1); }, 700);
  });
  show(0);
  return win;
}

// ---- connecting ----

// The code dialog, or for a managed computer (`device`, its object id) the one-click request
// through the agent; both open the session window.
async function remoteConnect(device) {
  const v = await dialog({
    title: device ? 'Fernwartung starten' : 'Mit Code verbinden', width: 480, height: 330,
    html: (device ? '' : '<label class="s-field"><span>Code des Benutzers</span><input type="text" name="code" inputmode="numeric" maxlength="12" autocomplete="off"></label>') +
      '<label class="s-field"><span>Grund</span><input type="text" name="reason"></label><label class="s-field"><span>Ticket (Nummer oder Id, optional)</span><input type="text" name="workItem"></label>' +
      '<label><input type="checkbox" name="viewOnly"> nur ansehen</label>',
  });
  if (!v || typeof v !== 'object') return;
  const req = { reason: String(v.reason || '').trim(), workItem: String(v.workItem || '').trim(), viewOnly: !!v.viewOnly };
  if (device) req.device = device;
  // The helper shows the code in groups ("942 238"), which the user may copy as shown.
  else req.code = String(v.code || '').replace(/\s+/g, '');
  return rcStart(device ? '/api/rc/request' : '/api/rc/connect', req);
}

async function rcStart(path, req) {
  let ans;
  try { ans = await api('POST', path, req); } catch (e) {
    const msg = e.message || '';
    if (msg.includes('Servicezeiten') && !req.emergency) {
      const why = await askText('Notfall außerhalb der Servicezeiten', msg + ' – Begründung für den Notfall:', 'warning', true);
      if (!why) return;
      return rcStart(path, Object.assign({}, req, { emergency: true, reason: 'NOTFALL: ' + String(why).trim() }));
    }
    if (msg.includes('Zwei-Faktor') && typeof mfaEnroll === 'function') {
      if (await confirmBox(msg + ' Jetzt die Zwei-Faktor-Anmeldung einrichten?')) await mfaEnroll(false);
      return;
    }
    toast(msg, true);
    return;
  }
  return rcSessionWindow(ans.sid, ans.computer, ans.user);
}

// The technician's window: status every 1.5 s, the picture every 350 ms while active, input
// in one batch every 60 ms; closing the window ends the session.
function rcSessionWindow(sid, computer, user) {
  const base = '/api/rc/' + encodeURIComponent(sid);
  const el = document.createElement('div');
  el.className = 'rc-session';
  el.style.cssText = 'background:#111;color:#eee;height:100%;display:flex;flex-direction:column';
  el.innerHTML = '<div class="p-bar"><span class="rc-state"></span><span style="flex:1"></span><button type="button" class="rc-end">Beenden</button></div>' +
    '<div class="rc-view" style="flex:1;display:flex;align-items:center;justify-content:center;overflow:hidden" tabindex="0"><img class="rc-screen" alt="" draggable="false" style="max-width:100%;max-height:100%;object-fit:contain"></div>';
  let ended = false, statusTimer = null, frameTimer = null, inputTimer = null, lastFrames = -1, viewOnly = false;
  const queue = [];
  const stateEl = el.querySelector('.rc-state'), view = el.querySelector('.rc-view');
  let img = el.querySelector('.rc-screen');
  const stopAll = () => { clearInterval(statusTimer); clearInterval(frameTimer); clearInterval(inputTimer); };
  const finish = () => {
    if (ended) return;
    ended = true;
    stopAll();
    api('POST', base + '/end', {}).catch(() => {});
  };
  const win = createWindow({ title: 'Fernwartung – ' + (computer || '') + ' (' + (user || '') + ')', width: 1100, height: 720, body: el, onClose: finish });
  const status = async () => {
    let s;
    try { s = await api('GET', base + '/status'); } catch (e) { stateEl.textContent = e.message; stopAll(); ended = true; return; }
    viewOnly = !!s.viewOnly;
    // A direct session is the server dialling the device; its user may be asked there.
    if (s.state === 'consent' && String(s.os || '').includes('(direkt,')) stateEl.textContent = 'Verbinde direkt mit ' + (s.computer || '') + ' … (das Gerät fragt ggf. den Benutzer)';
    else if (s.state === 'consent') stateEl.textContent = 'Warte auf Zustimmung von ' + (s.user || '') + ' …';
    else if (s.state === 'active') {
      stateEl.textContent = 'Verbunden mit ' + (s.computer || '') + (viewOnly ? ' – nur ansehen' : '');
      if (!frameTimer) frameTimer = setInterval(frame, 350);
    } else if (s.state === 'ended') {
      stateEl.textContent = 'Beendet: ' + (s.reason || '');
      ended = true;
      stopAll();
    }
    lastFrames = lastFrames < 0 ? -1 : lastFrames;
  };
  let loading = false, seq = 0;
  // The next picture loads beside the shown one and takes its place once complete, so the
  // screen never flickers; a round without a new picture (204) leaves the old one.
  const frame = () => {
    if (loading || ended) return;
    loading = true;
    const next = new Image();
    next.className = 'rc-screen';
    next.alt = '';
    next.draggable = false;
    next.style.cssText = img.style.cssText;
    next.onload = () => { loading = false; if (!ended) { img.replaceWith(next); img = next; } };
    next.onerror = () => { loading = false; };
    next.src = base + '/frame?n=' + (++seq);
  };
  const pos = (ev) => {
    const r = img.getBoundingClientRect();
    if (!r.width || !r.height) return null;
    return { x: Math.max(0, Math.min(1, (ev.clientX - r.left) / r.width)), y: Math.max(0, Math.min(1, (ev.clientY - r.top) / r.height)) };
  };
  const push = (e) => { if (!viewOnly && !ended) queue.push(e); };
  view.addEventListener('mousedown', (ev) => { ev.preventDefault(); view.focus(); const p = pos(ev); if (p) push({ t: 'down', x: p.x, y: p.y, b: ev.button }); });
  view.addEventListener('mouseup', (ev) => { const p = pos(ev); if (p) push({ t: 'up', x: p.x, y: p.y, b: ev.button }); });
  view.addEventListener('mousemove', (ev) => {
    const p = pos(ev);
    if (!p) return;
    const last = queue[queue.length - 1];
    if (last && last.t === 'move') { last.x = p.x; last.y = p.y; } else push({ t: 'move', x: p.x, y: p.y });
  });
  view.addEventListener('contextmenu', (ev) => ev.preventDefault());
  view.addEventListener('wheel', (ev) => { ev.preventDefault(); const p = pos(ev); if (p) push({ t: 'wheel', x: p.x, y: p.y, d: Math.round(ev.deltaY) }); }, { passive: false });
  view.addEventListener('keydown', (ev) => { ev.preventDefault(); ev.stopPropagation(); push({ t: 'key', key: ev.key, code: ev.code, down: true }); });
  view.addEventListener('keyup', (ev) => { ev.preventDefault(); push({ t: 'key', key: ev.key, code: ev.code, down: false }); });
  const flush = () => {
    if (!queue.length || ended) return;
    const events = queue.splice(0, queue.length);
    api('POST', base + '/input', { events }).catch(() => {});
  };
  el.querySelector('.rc-end').addEventListener('click', () => win.close());
  statusTimer = setInterval(status, 1500);
  inputTimer = setInterval(flush, 60);
  status();
  return win;
}

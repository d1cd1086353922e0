'use strict';
// The technician's viewer of one remote-control session, served by the gateway at "/viewer".
// The address fragment carries the session id and a view token (or a replay token with
// mode=replay); the page holds one link to the gateway, draws the device's picture frames on a
// canvas, turns pointer and keys into input events and offers the session's tools. Everything
// that comes from the device, the gateway or the ticket system is set as text, never as markup.

const $ = (id) => document.getElementById(id);

const PREF_PREFIX = 'tolvi.viewer.';
const PREFS = {
  fit: { def: 'fit', values: ['fit', 'actual'] },
  q: { def: 'auto', values: ['auto', 'best', 'fast'] },
  fps: { def: '0', values: ['0', '30', '15', '5'] },
  km: { def: 'map', values: ['map', 'translate'] },
};
const MAX_ATTEMPTS = 12; // 12 × 2 s stays under the gateway's 25 s wait for a returning viewer
const RETRY_MS = 2000;
const CONSENT_SEC = 90;
const INPUT_MS = 25;
const INPUT_BATCH = 40;
const TEXT_MAX = 2000;
const CLIP_MAX = 65536;
const MiB = 1048576;
// A file travels as one message of base64; 17 MiB of it stays below the link's 24-MiB message
// limit, where the gateway's reader would drop the whole link instead of the file.
const LINK_FILE_MAX = 17 * MiB;
const NOTICE_MS = 5000;
const SAVE_NOTICE_MS = 30000;
const PART_MAX = 100000;

const END_TEXTS = {
  'techniker-beendet': 'Von Ihnen beendet',
  'benutzer-beendet': 'Der Benutzer hat die Sitzung am Gerät beendet',
  abgelehnt: 'Der Benutzer hat die Fernwartung abgelehnt',
  'keine-antwort': 'Keine Antwort am Gerät (90 Sekunden) – Sitzung abgebrochen',
  'beschäftigt': 'Gerät beschäftigt – die vorige Sitzung endet dort nicht; bitte erneut versuchen',
  zeitlimit: 'Höchstdauer der Richtlinie erreicht',
  inaktiv: 'Wegen Inaktivität getrennt',
  'gerät-getrennt': 'Die Verbindung des Geräts wurde unterbrochen',
  'gateway-neu-gestartet': 'Das Gateway wurde neu gestartet',
};
const NO_SESSION_RESULTS = ['abgelehnt', 'keine-antwort', 'beschäftigt', 'gerät-getrennt'];
const PROFILE_LABELS = { auto: 'Ausgewogen', best: 'Beste Qualität', fast: 'Schnell' };
const POLICY_OFF = 'Von der Richtlinie des Kunden nicht erlaubt';
const NEED_TLS = 'Dateiübertragung nur über eine verschlüsselte Verbindung (https) möglich';
const NO_CLIPBOARD = 'Der Browser erlaubt keinen Zugriff auf die Zwischenablage – bitte „Text senden“ verwenden.';
// Key combinations go out as physical keys: name → [key, code].
const COMBO_KEYS = {
  Control: ['Control', 'ControlLeft'], Alt: ['Alt', 'AltLeft'], Shift: ['Shift', 'ShiftLeft'],
  Meta: ['Meta', 'MetaLeft'], KeyR: ['r', 'KeyR'], KeyE: ['e', 'KeyE'], KeyD: ['d', 'KeyD'],
  Tab: ['Tab', 'Tab'], Escape: ['Escape', 'Escape'], PrintScreen: ['PrintScreen', 'PrintScreen'],
};
// SubtleCrypto exists only in a secure context; without it no digest can guard a file.
const FILES_POSSIBLE = !!(window.isSecureContext && window.crypto && window.crypto.subtle);

const V = {
  sid: '', token: '', origin: '', replay: false,
  ws: null, ended: false, replayEnded: false, reconnecting: 0, notified: false, userEnded: false,
  state: {}, hadState: false, perms: null,
  remaining: 0, start: Date.now(), countEl: null,
  queue: [], lastMove: null, held: new Map(),
  keyed: false, gotFrame: false, xfer: new Map(),
  devClip: '', unread: 0,
  frames: 0, bytes: 0, statAt: Date.now(), rtt: null,
};
const P = {};

const canvas = $('screen');
const ctx = canvas.getContext('2d');
const stage = $('stage');

// --- small builders -------------------------------------------------------------------------

function para(...parts) {
  const p = document.createElement('p');
  for (const x of parts) p.append(x);
  return p;
}

function bold(text) {
  const b = document.createElement('strong');
  b.textContent = text;
  return b;
}

function muted(text) {
  const p = para(text);
  p.className = 'muted';
  return p;
}

function chars(text) { return Array.from(String(text)); }
function cut(text, n) { const c = chars(text); return c.length > n ? c.slice(0, n).join('') : String(text); }
function clamp01(v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

function durText(sec) {
  const s = Math.max(0, Math.floor(Number(sec) || 0));
  const m = Math.floor(s / 60);
  if (m >= 60) return Math.floor(m / 60) + ' Std. ' + (m % 60) + ' Min.';
  return m + ' Min. ' + (s % 60) + ' Sek.';
}

function decimal1(v) {
  return v.toLocaleString('de-DE', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
}

// --- preferences and the address ------------------------------------------------------------

function loadPrefs() {
  for (const [name, p] of Object.entries(PREFS)) {
    P[name] = p.def;
    try {
      const v = localStorage.getItem(PREF_PREFIX + name);
      if (v !== null && p.values.includes(v)) P[name] = v;
    } catch (e) { /* storage refused: the default stays */ }
  }
}

function setPref(name, value) {
  P[name] = value;
  try { localStorage.setItem(PREF_PREFIX + name, value); } catch (e) { /* kept for this page only */ }
  markMenus();
}

// Read once; the token must not stay in the address bar or the history.
function readFragment() {
  const out = {};
  const h = location.hash.replace(/^#/, '');
  for (const pair of h.split('&')) {
    if (!pair) continue;
    const i = pair.indexOf('=');
    const k = i < 0 ? pair : pair.slice(0, i);
    const v = i < 0 ? '' : pair.slice(i + 1);
    try { out[k] = decodeURIComponent(v); } catch (e) { out[k] = v; }
  }
  if (location.hash) history.replaceState(null, '', location.pathname);
  return out;
}

// --- cards and notices ----------------------------------------------------------------------

function showCard(title, parts, opts) {
  opts = opts || {};
  $('cardTitle').textContent = title;
  $('cardBody').replaceChildren(...parts);
  $('spinner').hidden = !opts.spinner;
  $('cardClose').hidden = !opts.close;
  $('card').hidden = false;
  V.countEl = opts.count || null;
}

function hideCard() {
  $('card').hidden = true;
  V.countEl = null;
}

let noticeTimer = 0;
function notice(text, isError, extra, ms) {
  const n = $('notice');
  const span = document.createElement('span');
  span.textContent = text;
  n.replaceChildren(span);
  if (extra) n.append(extra);
  n.className = 'notice' + (isError ? ' error' : '');
  n.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => { n.hidden = true; }, ms || NOTICE_MS);
}

// --- the link -------------------------------------------------------------------------------

function send(m) {
  const ws = V.ws;
  if (!ws || ws.readyState !== WebSocket.OPEN) return false;
  try {
    ws.send(JSON.stringify(m));
    return true;
  } catch (e) {
    return false;
  }
}

function linkOpen() { return !!V.ws && V.ws.readyState === WebSocket.OPEN; }

function connect() {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const url = proto + '//' + location.host + (V.replay ? '/ws/replay' : '/ws/viewer') +
    '?sid=' + encodeURIComponent(V.sid) + '&vt=' + encodeURIComponent(V.token);
  if (!V.reconnecting) {
    showCard('Verbinde …', [para('Verschlüsselte Verbindung zum Gateway wird aufgebaut.')], { spinner: true });
  }
  let ws;
  try {
    ws = new WebSocket(url);
  } catch (e) {
    V.ws = null;
    linkClosed();
    return;
  }
  ws.binaryType = 'arraybuffer';
  V.ws = ws;
  ws.onopen = () => {
    if (V.ws !== ws) return;
    if (V.reconnecting) {
      V.reconnecting = 0;
      notice('Wieder verbunden.');
    }
    refreshControls();
  };
  ws.onmessage = (ev) => {
    if (V.ws !== ws) return;
    if (typeof ev.data === 'string') onText(ev.data);
    else onFrame(ev.data);
  };
  ws.onclose = () => {
    if (V.ws !== ws) return;
    V.ws = null;
    linkClosed();
  };
}

function linkClosed() {
  // Input is never carried over a lost link.
  V.queue = [];
  V.lastMove = null;
  refreshControls();
  if (V.ended) return;
  if (V.replay) {
    // A replay that never got its first message was refused (token, recording): say so
    // rather than leave an empty stage.
    if (V.hadState) hideCard();
    else lost();
    return;
  }
  if (V.reconnecting < MAX_ATTEMPTS && V.state.state && V.state.state !== 'ended') {
    V.reconnecting++;
    V.keyed = false;
    showCard('Verbindung zum Gateway unterbrochen', [
      para('Neuer Verbindungsversuch ' + V.reconnecting + ' von ' + MAX_ATTEMPTS + ' …'),
      muted('Die Sitzung am Gerät läuft weiter.'),
    ], { spinner: true });
    setTimeout(connect, RETRY_MS);
    return;
  }
  lost();
}

function lost() {
  V.ended = true;
  showCard('Verbindung getrennt', [
    para('Die Verbindung zum Gateway ist nicht wiederherstellbar oder der Zugangsschlüssel ist abgelaufen. Bitte im Ticket bzw. in der Geräteliste neu starten.'),
  ], { close: true });
  notifyOpener();
  refreshControls();
}

function notifyOpener() {
  if (V.notified) return;
  V.notified = true;
  try {
    if (window.opener && V.origin) window.opener.postMessage({ tolviRemote: 'ended', sid: V.sid }, V.origin);
  } catch (e) { /* an opener gone or an origin that does not parse: nobody to tell */ }
}

function onText(data) {
  let m;
  try { m = JSON.parse(data); } catch (e) { return; }
  if (!m || typeof m !== 'object' || Array.isArray(m)) return;
  switch (m.t) {
    case 'state': onState(m); break;
    case 'vt': if (typeof m.vt === 'string' && m.vt) V.token = m.vt; break;
    case 'monitors': V.state.monitors = m; showMonitors(m); break;
    case 'stats': showDeviceStats(m); break;
    case 'info': if (m.text || m.reason) notice(String(m.text || m.reason)); break;
    case 'filepart': onFilePart(m); break;
    case 'filedone': onFileDone(m); break;
    case 'chat': onChat(m); break;
    case 'clip': onDeviceClip(m); break;
    case 'fileok':
      notice('Datei übertragen: ' + String(m.name || '') + ' (' + (Number(m.size) || 0) + ' Byte, SHA-256 ' +
        String(m.sha256 || '').slice(0, 12) + '…)');
      break;
    case 'fileerr': notice(m.reason ? String(m.reason) : 'Übertragung nicht möglich.', true); break;
    case 'pong': if (typeof m.ts === 'number') V.rtt = Math.max(0, Date.now() - m.ts); break;
    case 'error':
      showCard('Fehler', [para(String(m.text || ''))]);
      break;
    default: break;
  }
}

// --- session state --------------------------------------------------------------------------

function onState(m) {
  const prev = V.hadState ? Object.assign({}, V.state) : null;
  for (const k of Object.keys(m)) if (k !== 't') V.state[k] = m[k];
  V.hadState = true;
  const s = V.state;
  if (m.monitors !== undefined) showMonitors(m.monitors);
  if (typeof m.remainingSec === 'number') V.remaining = Math.max(0, m.remainingSec);
  refreshControls();

  const perms = [s.userControl, s.userClip, s.userFiles].map((x) => x !== false).join('|');
  if (!V.replay && s.state === 'active' && V.perms !== null && perms !== V.perms) {
    const off = [];
    if (s.userControl === false && !s.viewOnly) off.push('Maus & Tastatur');
    if (s.userClip === false && s.allowClip) off.push('Zwischenablage');
    if (s.userFiles === false && s.allowFiles) off.push('Dateien');
    if (off.length) notice('Der Benutzer hat gesperrt: ' + off.join(', ') + '.', true);
    else notice('Der Benutzer hat alle Rechte wieder freigegeben.');
  }
  V.perms = perms;

  if (V.replay) {
    if (s.state === 'replay-end') {
      V.replayEnded = true;
      V.ended = true;
      showCard('Ende der Aufzeichnung', [para('Die Wiedergabe ist beendet.')], { close: true });
    }
    return;
  }

  const live = s.state === 'active' && !s.paused;
  if (live && !(prev && prev.state === 'active' && !prev.paused)) sendQuality();

  if (s.state === 'active' && s.paused) {
    const reboot = !!s.rebooting;
    showCard(reboot ? 'Gerät startet neu' : 'Verbindung zum Gerät unterbrochen', [
      para(reboot
        ? 'Die Sitzung ist pausiert. Nach dem Neustart muss der Benutzer die Fortsetzung erneut bestätigen (bis 10 Minuten).'
        : 'Das Gerät verbindet sich automatisch wieder (bis 60 Sekunden, ohne neue Zustimmung).'),
    ], { spinner: true });
  } else if (s.state === 'pending' && s.consentBy) {
    showCard('Gerät ist wieder online', [para('Warten auf die erneute Bestätigung des Benutzers am Gerät.')], { spinner: true });
  } else if (s.state === 'pending') {
    pendingCard();
  } else if (s.state === 'active') {
    if (V.gotFrame) hideCard();
    else showCard('Verbunden', [para('Der Benutzer hat angenommen. Bild wird aufgebaut …')], { spinner: true });
    // Only on becoming active: a later state must not pull the focus out of the chat field.
    if (!prev || prev.state !== 'active' || prev.paused) canvas.focus();
  } else if (s.state === 'ended') {
    ended();
  }
}

function pendingCard() {
  const count = document.createElement('div');
  count.className = 'count';
  showCard('Warten auf Bestätigung am Gerät', [
    para('Der Benutzer von ', bold(V.state.deviceName || 'Gerät'),
      ' sieht jetzt die Anfrage mit Ihrem Namen, dem Grund und dem Zugriffsumfang.'),
    count,
    muted('Ohne Zustimmung wird nichts übertragen.'),
  ], { spinner: true, count });
  drawCountdown();
}

function drawCountdown() {
  if (!V.countEl) return;
  const left = Math.max(0, CONSENT_SEC - Math.floor((Date.now() - V.start) / 1000));
  V.countEl.textContent = left + ' s';
}

function ended() {
  const s = V.state;
  V.ended = true;
  V.queue = [];
  V.lastMove = null;
  const result = String(s.result || '');
  const parts = [para(END_TEXTS[result] || result)];
  if (Number(s.durationSec)) {
    parts.push(para('Dauer: ' + durText(s.durationSec) + (Number(s.inputs) ? ' · Eingaben: ' + Number(s.inputs) : '')));
  }
  parts.push(muted('Die Sitzung wird mit Notiz am Ticket und im Sicherheitsprotokoll festgehalten.'));
  showCard(NO_SESSION_RESULTS.includes(result) ? 'Keine Fernwartung' : 'Fernwartung beendet', parts, { close: true });
  refreshControls();
  notifyOpener();
  if (V.userEnded && result === 'techniker-beendet') setTimeout(() => window.close(), 1500);
}

function ctlAllowed() {
  const s = V.state;
  return !V.replay && !V.ended && s.state === 'active' && !s.viewOnly && s.userControl !== false && !s.paused;
}

function maxFileMB() {
  const v = V.state.maxFileMB;
  return typeof v === 'number' && isFinite(v) ? v : 10;
}

// What a file may have at most: the policy's limit, but never more than the link carries.
function shownFileMB() {
  return Math.min(maxFileMB(), LINK_FILE_MAX / MiB);
}

function setTip(el, text) {
  el.title = text;
  el.setAttribute('aria-label', text);
}

function refreshControls() {
  const s = V.state;
  const ctl = ctlAllowed();
  const active = !V.replay && !V.ended && s.state === 'active';
  for (const el of document.querySelectorAll('.ctl')) el.disabled = !ctl;
  $('aRefresh').disabled = V.replay || V.ended;

  const clipOK = ctl && !!s.allowClip && s.userClip !== false;
  $('clipTo').disabled = !clipOK;
  setTip($('clipTo'), !s.allowClip ? POLICY_OFF
    : s.userClip === false ? 'Der Benutzer hat die Zwischenablage gesperrt'
      : 'Text aus Ihrer Zwischenablage auf das Gerät übertragen');

  const filesOK = FILES_POSSIBLE && ctl && !!s.allowFiles && s.userFiles !== false;
  $('fileTo').disabled = !filesOK;
  $('fileGet').disabled = !filesOK;
  const filesWhy = !FILES_POSSIBLE ? NEED_TLS : !s.allowFiles ? POLICY_OFF
    : s.userFiles === false ? 'Der Benutzer hat Dateiübertragungen gesperrt' : '';
  setTip($('fileTo'), filesWhy || 'Datei an das Gerät senden (bis ' + shownFileMB() + ' MB, wird protokolliert)');
  setTip($('fileGet'), filesWhy || 'Datei vom Gerät holen (der Benutzer wählt sie aus, wird protokolliert)');

  $('chatBtn').disabled = !active;
  $('chatIn').disabled = !active;
  for (const b of $('monitors').querySelectorAll('button')) b.disabled = !active;
  $('monitorSel').disabled = !active;

  const name = s.deviceName || '';
  document.title = ((V.replay ? 'Aufzeichnung ' : 'Fernwartung ') + name).trim();
  $('title').textContent = (V.replay ? 'Aufzeichnung · ' : '') + (name || 'Gerät');
  drawChips();
  drawRights(active);
  if (!active || V.replay) $('timer').textContent = '';
}

function drawChips() {
  const s = V.state;
  const chips = [];
  const chip = (text, cls) => {
    const c = document.createElement('span');
    c.textContent = text;
    if (cls) c.className = cls;
    chips.push(c);
  };
  if (s.ticket) chip('Ticket ' + s.ticket);
  if (!V.replay && V.hadState) {
    if (s.viewOnly) chip('Nur ansehen', 'warn');
    else if (s.userControl === false) chip('Steuerung vom Benutzer gesperrt', 'warn');
    else chip('Steuern');
  }
  if (s.emergency) chip('Notfall', 'emergency');
  if (s.recordRequested) chip('Aufzeichnung', 'rec');
  if (s.consentBy) chip('angenommen: ' + s.consentBy);
  const out = [];
  chips.forEach((c, i) => {
    if (i) {
      const sep = document.createElement('span');
      sep.className = 'sep';
      sep.textContent = '·';
      out.push(sep);
    }
    out.push(c);
  });
  $('chips').replaceChildren(...out);
}

function drawRights(active) {
  const s = V.state;
  const bar = $('rights');
  if (!active) { bar.hidden = true; return; }
  const items = [];
  const item = (text, off) => {
    const x = document.createElement('span');
    x.textContent = text + (off ? ' gesperrt' : '');
    if (off) x.className = 'off';
    items.push(x);
  };
  if (!s.viewOnly) item('Maus & Tastatur', s.userControl === false);
  if (s.allowClip) item('Zwischenablage', s.userClip === false);
  if (s.allowFiles) item('Dateien', s.userFiles === false);
  const out = ['Rechte am Gerät: '];
  items.forEach((x, i) => { if (i) out.push(' · '); out.push(x); });
  bar.replaceChildren(...out);
  bar.hidden = false;
}

function sendQuality() {
  send({ t: 'quality', mode: P.q, fps: Number(P.fps) });
}

// --- monitors -------------------------------------------------------------------------------

function showMonitors(m) {
  const group = $('monitors');
  const sel = $('monitorSel');
  const list = m && Array.isArray(m.list) ? m.list.filter((x) => x && Number.isInteger(x.n)) : [];
  if (V.replay || list.length < 2) {
    group.hidden = true;
    sel.hidden = true;
    group.replaceChildren();
    sel.replaceChildren();
    return;
  }
  const cur = Number.isInteger(m.cur) ? m.cur : 0;
  const label = (x) => 'Monitor ' + x.n + ' (' + Number(x.w) + '×' + Number(x.h) + ')';
  const buttons = [];
  const options = [new Option('Alle Bildschirme', '0')];
  for (const x of list) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = String(x.n);
    b.title = label(x);
    b.dataset.n = String(x.n);
    buttons.push(b);
    options.push(new Option(label(x), String(x.n)));
  }
  const all = document.createElement('button');
  all.type = 'button';
  all.textContent = 'Alle';
  all.title = 'Alle Bildschirme';
  all.dataset.n = '0';
  buttons.push(all);
  for (const b of buttons) {
    if (Number(b.dataset.n) === cur) b.classList.add('cur');
    b.setAttribute('aria-pressed', String(Number(b.dataset.n) === cur));
    b.addEventListener('click', () => { send({ t: 'monitor', n: Number(b.dataset.n) }); canvas.focus(); });
  }
  group.replaceChildren(...buttons);
  sel.replaceChildren(...options);
  sel.value = String(cur);
  group.hidden = false;
  sel.hidden = false;
  refreshControls();
}

// --- picture frames -------------------------------------------------------------------------

// One chain: frames are drawn in the order they arrived, whatever their decoding takes.
let frameChain = Promise.resolve();

function onFrame(buf) {
  V.bytes += buf.byteLength;
  frameChain = frameChain.then(() => drawFrame(buf)).catch(() => { /* a broken frame is skipped */ });
}

function decodeJPEG(bytes) {
  return createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
}

async function drawFrame(buf) {
  const b = new Uint8Array(buf);
  if (b.length < 9) return;
  const dv = new DataView(buf);
  if (b[0] === 1) {
    const img = await decodeJPEG(b.subarray(9));
    try {
      if (canvas.width !== img.width || canvas.height !== img.height) {
        canvas.width = img.width;
        canvas.height = img.height;
        layout();
      }
      ctx.drawImage(img, 0, 0);
    } finally {
      img.close();
    }
    V.frames++;
    V.keyed = true;
    if (!V.gotFrame) {
      V.gotFrame = true;
      // Decoding may finish after a replay's end arrived; its card stays.
      if (V.replay ? !V.replayEnded : V.state.state === 'active' && !V.state.paused) hideCard();
    }
    return;
  }
  if (b[0] !== 2 || !V.keyed || b.length < 11) return;
  const n = dv.getUint16(9);
  const tiles = [];
  let off = 11;
  for (let i = 0; i < n; i++) {
    if (off + 12 > b.length) return;
    const len = dv.getUint32(off + 8);
    if (off + 12 + len > b.length) return;
    tiles.push({ x: dv.getUint16(off), y: dv.getUint16(off + 2), data: b.subarray(off + 12, off + 12 + len) });
    off += 12 + len;
  }
  const done = await Promise.allSettled(tiles.map((t) => decodeJPEG(t.data)));
  const imgs = done.map((r) => (r.status === 'fulfilled' ? r.value : null));
  try {
    // A frame with a tile that does not decode is skipped whole, as is one that a
    // reconnection overtook while it was decoding.
    if (!V.keyed || imgs.some((x) => !x)) return;
    tiles.forEach((t, i) => ctx.drawImage(imgs[i], t.x, t.y));
    V.frames++;
  } finally {
    for (const x of imgs) if (x) x.close();
  }
}

function layout() {
  stage.classList.toggle('fit', P.fit === 'fit');
  stage.classList.toggle('actual', P.fit !== 'fit');
  const w = canvas.width;
  const h = canvas.height;
  if (!w || !h) return;
  let k = 1;
  if (P.fit === 'fit') k = Math.min(1, stage.clientWidth / w, stage.clientHeight / h);
  canvas.style.width = Math.max(1, Math.floor(w * k)) + 'px';
  canvas.style.height = Math.max(1, Math.floor(h * k)) + 'px';
}

// --- input ----------------------------------------------------------------------------------

function canQueue() { return ctlAllowed() && linkOpen(); }

function position(e) {
  const r = canvas.getBoundingClientRect();
  return {
    x: r.width ? clamp01((e.clientX - r.left) / r.width) : 0,
    y: r.height ? clamp01((e.clientY - r.top) / r.height) : 0,
  };
}

function keyEvent(key, code, down) {
  const ev = { t: 'key', key, code, down };
  if (P.km === 'map') ev.map = true;
  return ev;
}

function releaseHeld() {
  if (!V.held.size) return;
  for (const [code, key] of V.held) V.queue.push(keyEvent(key, code, false));
  V.held.clear();
}

function flushInput() {
  if (V.lastMove) {
    V.queue.push(V.lastMove);
    V.lastMove = null;
  }
  if (!V.queue.length) return;
  if (!canQueue()) {
    V.queue = [];
    return;
  }
  send({ t: 'input', events: V.queue.splice(0, INPUT_BATCH) });
}

function pushText(text) {
  const t = cut(text, TEXT_MAX);
  if (t && canQueue()) V.queue.push({ t: 'text', text: t });
}

function sendCombo(combo) {
  if (combo === 'cad') {
    if (ctlAllowed()) send({ t: 'cad' });
    notice('Strg+Alt+Entf gesendet.');
    return;
  }
  if (!canQueue()) return;
  const keys = combo.split('+').map((n) => COMBO_KEYS[n]).filter(Boolean);
  for (const [key, code] of keys) V.queue.push({ t: 'key', key, code, down: true, map: true });
  for (const [key, code] of keys.slice().reverse()) V.queue.push({ t: 'key', key, code, down: false, map: true });
}

function wireInput() {
  canvas.addEventListener('pointermove', (e) => {
    if (canQueue()) V.lastMove = Object.assign({ t: 'move' }, position(e));
  });
  canvas.addEventListener('pointerdown', (e) => {
    canvas.focus();
    closeMenus();
    if (!canQueue()) return;
    try { canvas.setPointerCapture(e.pointerId); } catch (err) { /* a synthetic pointer */ }
    V.queue.push(Object.assign({ t: 'down' }, position(e), { b: e.button }));
  });
  canvas.addEventListener('pointerup', (e) => {
    if (canQueue()) V.queue.push(Object.assign({ t: 'up' }, position(e), { b: e.button }));
  });
  canvas.addEventListener('contextmenu', (e) => e.preventDefault());
  canvas.addEventListener('wheel', (e) => {
    if (!canQueue()) return;
    e.preventDefault();
    V.queue.push({ t: 'wheel', d: e.deltaY > 0 ? 100 : -100 });
  }, { passive: false });
  const onKey = (e) => {
    if (!canQueue()) return;
    e.preventDefault();
    e.stopPropagation();
    const down = e.type === 'keydown';
    V.queue.push(keyEvent(e.key, e.code, down));
    if (down) V.held.set(e.code, e.key);
    else V.held.delete(e.code);
  };
  canvas.addEventListener('keydown', onKey);
  canvas.addEventListener('keyup', onKey);
  canvas.addEventListener('blur', releaseHeld);
  window.addEventListener('blur', releaseHeld);
  canvas.addEventListener('paste', (e) => {
    e.preventDefault();
    const text = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
    pushText(text);
  });
  setInterval(flushInput, INPUT_MS);
}

// --- menus ----------------------------------------------------------------------------------

const MENUS = [['mView', 'menuView'], ['mKeys', 'menuKeys'], ['mActions', 'menuActions']];

function menuItems(menu) {
  return Array.from(menu.querySelectorAll('button')).filter((b) => !b.disabled && b.offsetParent !== null);
}

function closeMenus() {
  for (const [btn, menu] of MENUS) {
    $(menu).hidden = true;
    $(btn).setAttribute('aria-expanded', 'false');
  }
}

function openMenu(btn, menu) {
  closeMenus();
  $(menu).hidden = false;
  $(btn).setAttribute('aria-expanded', 'true');
  const first = menuItems($(menu))[0];
  if (first) first.focus();
}

function markMenus() {
  for (const b of document.querySelectorAll('[data-pref]')) {
    b.setAttribute('aria-checked', String(P[b.dataset.pref] === b.dataset.value));
  }
}

function choose(pref, value, label) {
  setPref(pref, value);
  if (pref === 'fit') layout();
  if (pref === 'q') {
    notice('Bildqualität: ' + label);
    sendQuality();
  }
  if (pref === 'fps') sendQuality();
  if (pref === 'km') {
    notice('Tastaturmodus: ' + (value === 'map' ? 'Zuordnung (physische Tasten)' : 'Übersetzen (Zeichen)'));
  }
}

function wireMenus() {
  for (const [btn, menu] of MENUS) {
    $(btn).addEventListener('click', (e) => {
      e.stopPropagation();
      if ($(menu).hidden) openMenu(btn, menu);
      else closeMenus();
    });
    $(menu).addEventListener('click', (e) => e.stopPropagation());
    $(menu).addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
      e.preventDefault();
      const items = menuItems($(menu));
      const i = items.indexOf(document.activeElement);
      const next = items[(i + (e.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length];
      if (next) next.focus();
    });
  }
  const done = () => { closeMenus(); canvas.focus(); };
  for (const b of document.querySelectorAll('[data-pref]')) {
    b.addEventListener('click', () => { choose(b.dataset.pref, b.dataset.value, b.textContent); done(); });
  }
  for (const b of document.querySelectorAll('[data-combo]')) {
    b.addEventListener('click', () => { sendCombo(b.dataset.combo); done(); });
  }
  $('cad').addEventListener('click', () => { sendCombo('cad'); canvas.focus(); });
  $('aRefresh').addEventListener('click', () => { send({ t: 'refresh' }); done(); });
  $('aLock').addEventListener('click', () => { if (ctlAllowed()) send({ t: 'lock' }); done(); });
  $('aRestart').addEventListener('click', () => { closeMenus(); $('restartDlg').showModal(); });
  $('restartCancel').addEventListener('click', () => { $('restartDlg').close(); canvas.focus(); });
  $('restartForm').addEventListener('submit', (e) => {
    e.preventDefault();
    $('restartDlg').close();
    if (ctlAllowed()) send({ t: 'restart' });
    canvas.focus();
  });
  $('textOpen').addEventListener('click', () => {
    closeMenus();
    $('textIn').value = '';
    $('textDlg').showModal();
  });
  $('textCancel').addEventListener('click', () => { $('textDlg').close(); canvas.focus(); });
  $('textForm').addEventListener('submit', (e) => {
    e.preventDefault();
    pushText($('textIn').value);
    $('textDlg').close();
    canvas.focus();
  });
  document.addEventListener('click', closeMenus);
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    if (MENUS.some(([, menu]) => !$(menu).hidden)) {
      closeMenus();
      canvas.focus();
    }
  });
  $('sizeBtn').addEventListener('click', () => { choose('fit', P.fit === 'fit' ? 'actual' : 'fit'); canvas.focus(); });
  $('monitorSel').addEventListener('change', () => send({ t: 'monitor', n: Number($('monitorSel').value) }));
}

// --- clipboard ------------------------------------------------------------------------------

async function clipToDevice() {
  if (!navigator.clipboard || typeof navigator.clipboard.readText !== 'function') {
    notice(NO_CLIPBOARD, true);
    return;
  }
  let text;
  try {
    text = await navigator.clipboard.readText();
  } catch (e) {
    notice('Zugriff auf die Zwischenablage verweigert.', true);
    return;
  }
  if (!text) return;
  if (send({ t: 'clip', text: cut(text, CLIP_MAX) })) {
    notice('Text an das Gerät gesendet (' + chars(text).length + ' Zeichen).');
  }
}

function onDeviceClip(m) {
  if (typeof m.text !== 'string' || !m.text) return;
  V.devClip = m.text;
  $('clipFrom').hidden = false;
  notice('Neuer Text in der Zwischenablage des Geräts – „Vom Gerät kopieren“.');
}

async function clipFromDevice() {
  try {
    await navigator.clipboard.writeText(V.devClip);
    notice('In Ihre Zwischenablage kopiert.');
    $('clipFrom').hidden = true;
  } catch (e) {
    notice('Kopieren verweigert.', true);
  }
}

// --- files ----------------------------------------------------------------------------------

function hex(buf) {
  return Array.from(new Uint8Array(buf), (x) => x.toString(16).padStart(2, '0')).join('');
}

function readBase64(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => {
      const url = String(r.result);
      resolve(url.slice(url.indexOf(',') + 1));
    };
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

async function sendFile(file) {
  const mb = maxFileMB();
  const policyMax = mb * MiB;
  if (file.size > policyMax || file.size > LINK_FILE_MAX) {
    notice(policyMax <= LINK_FILE_MAX ? 'Datei größer als das Limit der Richtlinie (' + mb + ' MB).'
      : 'Datei zu groß für die Übertragung (höchstens 17 MB).', true);
    return;
  }
  let digest;
  let data;
  try {
    digest = hex(await crypto.subtle.digest('SHA-256', await file.arrayBuffer()));
    data = await readBase64(file);
  } catch (e) {
    notice('Datei nicht lesbar: ' + file.name, true);
    return;
  }
  if (!$('fileTo').disabled && send({ t: 'file', name: file.name, sha256: digest, data })) {
    notice('Sende ' + file.name + ' …');
  }
}

function onFilePart(m) {
  if (typeof m.id !== 'string' || !m.id || !Number.isInteger(m.idx) || m.idx < 0 || m.idx >= PART_MAX ||
      typeof m.data !== 'string') return;
  let parts = V.xfer.get(m.id);
  if (!parts) {
    parts = new Map();
    V.xfer.set(m.id, parts);
  }
  parts.set(m.idx, m.data);
}

function fromBase64(text) {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

async function onFileDone(m) {
  const parts = V.xfer.get(m.id);
  V.xfer.delete(m.id);
  const n = Number(m.parts);
  if (!parts || !Number.isInteger(n) || n < 0 || parts.size < n ||
      Array.from({ length: n }, (_, i) => parts.has(i)).includes(false)) {
    notice('Datei unvollständig – bitte erneut anfordern.', true);
    return;
  }
  const bad = () => notice('Prüfsumme stimmt nicht – Datei verworfen.', true);
  let bytes;
  try {
    const chunks = Array.from({ length: n }, (_, i) => fromBase64(parts.get(i)));
    bytes = new Uint8Array(chunks.reduce((a, c) => a + c.length, 0));
    let off = 0;
    for (const c of chunks) { bytes.set(c, off); off += c.length; }
  } catch (e) {
    bad();
    return;
  }
  if (!FILES_POSSIBLE || bytes.length !== Number(m.size) ||
      hex(await crypto.subtle.digest('SHA-256', bytes)) !== String(m.sha256 || '').toLowerCase()) {
    bad();
    return;
  }
  const name = String(m.name || 'datei');
  const url = URL.createObjectURL(new Blob([bytes]));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.textContent = 'Speichern';
  notice('Datei vom Gerät: ' + name + ' (' + bytes.length + ' Byte, SHA-256 ' + String(m.sha256).slice(0, 12).toLowerCase() + '…)',
    false, a, SAVE_NOTICE_MS);
  setTimeout(() => URL.revokeObjectURL(url), 2 * SAVE_NOTICE_MS);
}

// --- chat -----------------------------------------------------------------------------------

function setChat(open) {
  $('chat').hidden = !open;
  layout();
  if (open) $('chatIn').focus();
}

function onChat(m) {
  if (typeof m.text !== 'string') return;
  const mine = m.from === 'techniker';
  const line = document.createElement('div');
  line.className = 'chat-line' + (mine ? ' me' : '');
  const who = document.createElement('span');
  who.className = 'who';
  who.textContent = mine ? 'Sie' : 'Benutzer';
  const text = document.createElement('span');
  text.textContent = m.text;
  line.append(who, text);
  if (typeof m.at === 'string') {
    const at = new Date(m.at);
    if (!isNaN(at)) line.title = at.toLocaleString('de-DE');
  }
  const log = $('chatLog');
  log.append(line);
  log.scrollTop = log.scrollHeight;
  if (!mine) {
    if ($('chat').hidden) setChat(true);
    if (document.hidden) {
      V.unread++;
      $('chatBadge').textContent = String(V.unread);
      $('chatBadge').hidden = false;
    }
  }
}

// --- statistics and timer -------------------------------------------------------------------

function showStats() {
  if (V.replay) return;
  const now = Date.now();
  const dt = (now - V.statAt) / 1000;
  if (dt < 2) return;
  const fps = V.frames / dt;
  const kbs = V.bytes / 1024 / dt;
  V.frames = 0;
  V.bytes = 0;
  V.statAt = now;
  if (V.ended || V.state.state !== 'active') {
    $('stat1').textContent = '';
    return;
  }
  const rtt = V.rtt;
  const quality = rtt === null ? '…' : rtt < 60 ? 'gut' : rtt < 200 ? 'mittel' : 'schlecht';
  $('stat1').textContent = 'Verbindung ' + quality + (rtt === null ? '' : ' · ' + rtt + ' ms') + ' · ' +
    decimal1(fps) + ' Bilder/s · ' + Math.round(kbs) + ' kB/s';
}

function showDeviceStats(m) {
  const parts = [m.codec ? String(m.codec) : 'JPEG'];
  if (Number(m.w)) {
    let size = Number(m.w) + '×' + Number(m.h);
    if (Number(m.srcW) && Number(m.srcW) !== Number(m.w)) size += ' (Gerät ' + Number(m.srcW) + '×' + Number(m.srcH) + ')';
    parts.push(size);
  }
  parts.push('Qualität ' + Number(m.q || 0) + ' · ' + (PROFILE_LABELS[m.mode] || String(m.mode || '')));
  parts.push('Ziel ' + Math.round(Number(m.targetFps) || 0) + ' Bilder/s');
  if (Number(m.encMs)) parts.push('Kodierung ' + Math.round(Number(m.encMs)) + ' ms');
  $('stat2').textContent = parts.join(' · ');
}

function tick() {
  if (V.replay || V.ended) return;
  const s = V.state;
  if (s.state === 'pending' && !V.reconnecting) drawCountdown();
  if (s.state === 'active') {
    V.remaining = Math.max(0, V.remaining - 1);
    const t = $('timer');
    t.textContent = 'Noch ' + durText(V.remaining);
    t.classList.toggle('low', V.remaining <= 300);
  }
}

// --- full screen, toolbar, end --------------------------------------------------------------

function wireWindow() {
  $('fullBtn').addEventListener('click', async () => {
    if (document.fullscreenElement) {
      document.exitFullscreen().catch(() => {});
      return;
    }
    try {
      await document.documentElement.requestFullscreen();
    } catch (e) {
      return;
    }
    // Only a keyboard lock lets the Windows key, Alt+Tab and Escape reach the device.
    if (navigator.keyboard && typeof navigator.keyboard.lock === 'function') navigator.keyboard.lock().catch(() => {});
    if (!V.replay) notice('Vollbild – Tastenkürzel gehen an das Gerät. Zum Verlassen Esc gedrückt halten.');
    canvas.focus();
  });
  document.addEventListener('fullscreenchange', () => {
    if (!document.fullscreenElement && navigator.keyboard && typeof navigator.keyboard.unlock === 'function') navigator.keyboard.unlock();
    layout();
  });
  $('hideBar').addEventListener('click', () => {
    document.body.classList.add('bar-hidden');
    $('showBar').hidden = false;
    layout();
    canvas.focus();
  });
  $('showBar').addEventListener('click', () => {
    document.body.classList.remove('bar-hidden');
    $('showBar').hidden = true;
    layout();
  });
  $('endBtn').addEventListener('click', () => {
    if (!V.replay && linkOpen() && !V.ended) {
      V.userEnded = true;
      send({ t: 'end' });
    } else {
      window.close();
    }
  });
  $('cardClose').addEventListener('click', () => window.close());
  window.addEventListener('beforeunload', (e) => {
    if (!V.replay && !V.ended && V.state.state === 'active') {
      e.preventDefault();
      e.returnValue = '';
    }
  });
  $('clipTo').addEventListener('click', clipToDevice);
  $('clipFrom').addEventListener('click', clipFromDevice);
  $('fileTo').addEventListener('click', () => $('filePick').click());
  $('filePick').addEventListener('change', () => {
    const f = $('filePick').files[0];
    $('filePick').value = '';
    if (f) sendFile(f);
  });
  $('fileGet').addEventListener('click', () => {
    if (send({ t: 'fileget' })) notice('Anfrage gesendet – der Benutzer wählt am Gerät die Datei aus (60 Sekunden).');
  });
  $('chatBtn').addEventListener('click', () => setChat($('chat').hidden));
  $('chatForm').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = $('chatIn').value.trim();
    if (text && send({ t: 'chat', text })) $('chatIn').value = '';
  });
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) return;
    V.unread = 0;
    $('chatBadge').hidden = true;
  });
  if (typeof ResizeObserver === 'function') new ResizeObserver(layout).observe(stage);
  else window.addEventListener('resize', layout);
}

// --- start ----------------------------------------------------------------------------------

function start() {
  const f = readFragment();
  V.sid = f.sid || '';
  V.token = f.vt || '';
  V.origin = f.origin || '';
  V.replay = f.mode === 'replay';
  loadPrefs();
  markMenus();
  wireMenus();
  wireInput();
  wireWindow();
  if (V.replay) {
    document.body.classList.add('replay');
    $('endLabel').textContent = 'Schließen';
    $('endBtn').className = 'primary';
  }
  layout();
  refreshControls();
  if (!V.sid || !V.token) {
    V.ended = true;
    showCard('Ungültiger Link', [para('Die Sitzung bitte aus dem Ticket oder der Geräteliste starten.')]);
    refreshControls();
    return;
  }
  connect();
  setInterval(() => send({ t: 'ping', ts: Date.now() }), 5000);
  setInterval(showStats, 2000);
  setInterval(tick, 1000);
}

start();

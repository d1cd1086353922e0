// The session's course as this page shows it: the card for each state (waiting for consent,
// paused, active, ended), the user's changes of rights, the time left, and the retries of a
// lost link (12 × 2 s stays under the gateway's 25 s wait for a returning viewer). A replay is
// not retried: it either plays to its end or was refused.
import { $, bold, durText, muted, para } from './builders.js';
import { cardCountdown, hideCard, notice, showCard } from './cards.js';
import { refreshControls } from './controls.js';
import { dropInput } from './input.js';
import { connect, notifyOpener, onLinkLost, onLinkOpen, onMessage, send } from './link.js';
import { showMonitors } from './monitors.js';
import { canvas, hasPicture, needKeyFrame, sendQuality } from './screen.js';
import {
  hasState, isEnded, isReplay, markEnded, markReplayOver, mergeState, sessionState,
} from './state.js';

const MAX_ATTEMPTS = 12;
const RETRY_MS = 2000;
const CONSENT_SEC = 90;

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

const start = Date.now(); // the consent countdown runs from the page's start
let reconnecting = 0; // the attempt under way, 0 while the link stands
let remaining = 0; // seconds the policy leaves, counted down between state messages
let perms = null; // the user's grants as last seen, to tell their changes
let userEnded = false;

export function wireSession() {
  onMessage('state', onState);
  onMessage('info', (m) => { if (m.text || m.reason) notice(String(m.text || m.reason)); });
  onMessage('error', (m) => showCard('Fehler', [para(String(m.text || ''))]));
  onLinkOpen(linkOpened);
  onLinkLost(linkClosed);
}

// The technician's end: the window closes once the gateway confirms it.
export function endByUser() {
  userEnded = true;
  send({ t: 'end' });
}

export function startClock() { setInterval(tick, 1000); }

function linkOpened() {
  if (reconnecting) {
    reconnecting = 0;
    notice('Wieder verbunden.');
  }
  refreshControls();
}

function linkClosed() {
  // Input is never carried over a lost link.
  dropInput();
  refreshControls();
  if (isEnded()) return;
  const s = sessionState();
  if (isReplay()) {
    // A replay that never got its first message was refused (token, recording): say so
    // rather than leave an empty stage.
    if (hasState()) hideCard();
    else lost();
    return;
  }
  if (reconnecting < MAX_ATTEMPTS && s.state && s.state !== 'ended') {
    reconnecting++;
    needKeyFrame();
    showCard('Verbindung zum Gateway unterbrochen', [
      para('Neuer Verbindungsversuch ' + reconnecting + ' von ' + MAX_ATTEMPTS + ' …'),
      muted('Die Sitzung am Gerät läuft weiter.'),
    ], { spinner: true });
    setTimeout(connect, RETRY_MS);
    return;
  }
  lost();
}

function lost() {
  markEnded();
  showCard('Verbindung getrennt', [
    para('Die Verbindung zum Gateway ist nicht wiederherstellbar oder der Zugangsschlüssel ist abgelaufen. Bitte im Ticket bzw. in der Geräteliste neu starten.'),
  ], { close: true });
  notifyOpener();
  refreshControls();
}

function onState(m) {
  const prev = mergeState(m);
  const s = sessionState();
  if (m.monitors !== undefined) showMonitors(m.monitors);
  if (typeof m.remainingSec === 'number') remaining = Math.max(0, m.remainingSec);
  refreshControls();

  const now = [s.userControl, s.userClip, s.userFiles].map((x) => x !== false).join('|');
  if (!isReplay() && s.state === 'active' && perms !== null && now !== perms) {
    const off = [];
    if (s.userControl === false && !s.viewOnly) off.push('Maus & Tastatur');
    if (s.userClip === false && s.allowClip) off.push('Zwischenablage');
    if (s.userFiles === false && s.allowFiles) off.push('Dateien');
    if (off.length) notice('Der Benutzer hat gesperrt: ' + off.join(', ') + '.', true);
    else notice('Der Benutzer hat alle Rechte wieder freigegeben.');
  }
  perms = now;

  if (isReplay()) {
    if (s.state === 'replay-end') {
      markReplayOver();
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
    if (hasPicture()) hideCard();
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
    para('Der Benutzer von ', bold(sessionState().deviceName || 'Gerät'),
      ' sieht jetzt die Anfrage mit Ihrem Namen, dem Grund und dem Zugriffsumfang.'),
    count,
    muted('Ohne Zustimmung wird nichts übertragen.'),
  ], { spinner: true, count });
  drawCountdown();
}

function drawCountdown() {
  const el = cardCountdown();
  if (!el) return;
  const left = Math.max(0, CONSENT_SEC - Math.floor((Date.now() - start) / 1000));
  el.textContent = left + ' s';
}

function ended() {
  const s = sessionState();
  markEnded();
  dropInput();
  const result = String(s.result || '');
  const parts = [para(END_TEXTS[result] || result)];
  if (Number(s.durationSec)) {
    parts.push(para('Dauer: ' + durText(s.durationSec) + (Number(s.inputs) ? ' · Eingaben: ' + Number(s.inputs) : '')));
  }
  parts.push(muted('Die Sitzung wird mit Notiz am Ticket und im Sicherheitsprotokoll festgehalten.'));
  showCard(NO_SESSION_RESULTS.includes(result) ? 'Keine Fernwartung' : 'Fernwartung beendet', parts, { close: true });
  refreshControls();
  notifyOpener();
  if (userEnded && result === 'techniker-beendet') setTimeout(() => window.close(), 1500);
}

function tick() {
  if (isReplay() || isEnded()) return;
  const s = sessionState();
  if (s.state === 'pending' && !reconnecting) drawCountdown();
  if (s.state === 'active') {
    remaining = Math.max(0, remaining - 1);
    const t = $('timer');
    t.textContent = 'Noch ' + durText(remaining);
    t.classList.toggle('low', remaining <= 300);
  }
}

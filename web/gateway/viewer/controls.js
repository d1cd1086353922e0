// Which of the bar's tools may be used now, and why not (as their tooltips); the title, the
// chips that describe the session and the line of the rights the user at the device granted.
import { $, setTip } from './builders.js';
import { FILES_POSSIBLE, shownFileMB } from './files.js';
import { ctlAllowed, hasState, isActive, isEnded, isReplay, sessionState } from './state.js';

const POLICY_OFF = 'Von der Richtlinie des Kunden nicht erlaubt';
const NEED_TLS = 'Dateiübertragung nur über eine verschlüsselte Verbindung (https) möglich';

export function refreshControls() {
  const s = sessionState();
  const replay = isReplay();
  const ctl = ctlAllowed();
  const active = isActive();
  for (const el of document.querySelectorAll('.ctl')) el.disabled = !ctl;
  $('aRefresh').disabled = replay || isEnded();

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
  document.title = ((replay ? 'Aufzeichnung ' : 'Fernwartung ') + name).trim();
  $('title').textContent = (replay ? 'Aufzeichnung · ' : '') + (name || 'Gerät');
  drawChips();
  drawRights(active);
  if (!active || replay) $('timer').textContent = '';
}

function drawChips() {
  const s = sessionState();
  const chips = [];
  const chip = (text, cls) => {
    const c = document.createElement('span');
    c.textContent = text;
    if (cls) c.className = cls;
    chips.push(c);
  };
  if (s.ticket) chip('Ticket ' + s.ticket);
  if (!isReplay() && hasState()) {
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
  const s = sessionState();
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

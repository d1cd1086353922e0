'use strict';
// The technician's viewer of one remote-control session, served by the gateway at "/viewer"
// with its modules below "/viewer/". The address fragment carries the session id and a view
// token (or a replay token with mode=replay); the page holds one link to the gateway (link.js),
// draws the device's picture frames on a canvas (screen.js), turns pointer and keys into input
// events (input.js) and offers the session's tools: menus, clipboard, files, chat and the
// status line. Everything that comes from the device, the gateway or the ticket system is set
// as text, never as markup.
import { para } from './viewer/builders.js';
import { showCard } from './viewer/cards.js';
import { wireChat } from './viewer/chat.js';
import { wireClipboard } from './viewer/clipboard.js';
import { refreshControls } from './viewer/controls.js';
import { wireFiles } from './viewer/files.js';
import { wireInput } from './viewer/input.js';
import { connect, setLink } from './viewer/link.js';
import { markMenus, wireMenus } from './viewer/menus.js';
import { wireMonitors } from './viewer/monitors.js';
import { loadPrefs } from './viewer/prefs.js';
import { layout, wireScreen } from './viewer/screen.js';
import { startClock, wireSession } from './viewer/session.js';
import { isReplay, markEnded, setReplay } from './viewer/state.js';
import { startStats, wireStats } from './viewer/stats.js';
import { wireWindow } from './viewer/window.js';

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

function start() {
  const f = readFragment();
  const sid = f.sid || '';
  const token = f.vt || '';
  setReplay(f.mode === 'replay');
  setLink({ sid, token, origin: f.origin || '', replay: isReplay() });
  loadPrefs();
  markMenus();
  wireMenus();
  wireInput();
  wireWindow();
  wireScreen();
  wireSession();
  wireMonitors();
  wireClipboard();
  wireFiles();
  wireChat();
  wireStats();
  if (isReplay()) {
    document.body.classList.add('replay');
    document.getElementById('endLabel').textContent = 'Schließen';
    document.getElementById('endBtn').className = 'primary';
  }
  layout();
  refreshControls();
  if (!sid || !token) {
    markEnded();
    showCard('Ungültiger Link', [para('Die Sitzung bitte aus dem Ticket oder der Geräteliste starten.')]);
    refreshControls();
    return;
  }
  showCard('Verbinde …', [para('Verschlüsselte Verbindung zum Gateway wird aufgebaut.')], { spinner: true });
  connect();
  startStats();
  startClock();
}

start();

// The status line: the link's quality from the round trip of a ping every 5 s, the frames and
// bytes per second every 2 s, and what the device says of its encoding.
import { $, decimal1 } from './builders.js';
import { onMessage, send } from './link.js';
import { takeCounts } from './screen.js';
import { isEnded, isReplay, sessionState } from './state.js';

const PROFILE_LABELS = { auto: 'Ausgewogen', best: 'Beste Qualität', fast: 'Schnell' };

let statAt = Date.now();
let rtt = null; // ms of the latest ping's round trip

function showStats() {
  if (isReplay()) return;
  const now = Date.now();
  const dt = (now - statAt) / 1000;
  if (dt < 2) return;
  const { frames, bytes } = takeCounts();
  const fps = frames / dt;
  const kbs = bytes / 1024 / dt;
  statAt = now;
  if (isEnded() || sessionState().state !== 'active') {
    $('stat1').textContent = '';
    return;
  }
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

export function wireStats() {
  onMessage('stats', showDeviceStats);
  onMessage('pong', (m) => { if (typeof m.ts === 'number') rtt = Math.max(0, Date.now() - m.ts); });
}

export function startStats() {
  setInterval(() => send({ t: 'ping', ts: Date.now() }), 5000);
  setInterval(showStats, 2000);
}

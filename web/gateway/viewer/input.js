// The technician's pointer and keys on the canvas, sent every 25 ms as one input message of at
// most 40 events, the moves in between shrunk to the latest. Nothing is queued while control is
// not allowed or the link is down, nothing is carried over a lost link, and keys still held
// when the focus leaves are released on the device.
import { clamp01, cut } from './builders.js';
import { notice } from './cards.js';
import { linkOpen, send } from './link.js';
import { pref } from './prefs.js';
import { canvas } from './screen.js';
import { ctlAllowed } from './state.js';

const INPUT_MS = 25;
const INPUT_BATCH = 40;
const TEXT_MAX = 2000;
// Key combinations go out as physical keys: name → [key, code].
const COMBO_KEYS = {
  Control: ['Control', 'ControlLeft'], Alt: ['Alt', 'AltLeft'], Shift: ['Shift', 'ShiftLeft'],
  Meta: ['Meta', 'MetaLeft'], KeyR: ['r', 'KeyR'], KeyE: ['e', 'KeyE'], KeyD: ['d', 'KeyD'],
  Tab: ['Tab', 'Tab'], Escape: ['Escape', 'Escape'], PrintScreen: ['PrintScreen', 'PrintScreen'],
};

let queue = [];
let lastMove = null;
const held = new Map(); // code → key of the keys down on the device

export function dropInput() {
  queue = [];
  lastMove = null;
}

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
  if (pref('km') === 'map') ev.map = true;
  return ev;
}

function releaseHeld() {
  if (!held.size) return;
  for (const [code, key] of held) queue.push(keyEvent(key, code, false));
  held.clear();
}

function flushInput() {
  if (lastMove) {
    queue.push(lastMove);
    lastMove = null;
  }
  if (!queue.length) return;
  if (!canQueue()) {
    queue = [];
    return;
  }
  send({ t: 'input', events: queue.splice(0, INPUT_BATCH) });
}

export function pushText(text) {
  const t = cut(text, TEXT_MAX);
  if (t && canQueue()) queue.push({ t: 'text', text: t });
}

export function sendCombo(combo) {
  if (combo === 'cad') {
    if (ctlAllowed()) send({ t: 'cad' });
    notice('Strg+Alt+Entf gesendet.');
    return;
  }
  if (!canQueue()) return;
  const keys = combo.split('+').map((n) => COMBO_KEYS[n]).filter(Boolean);
  for (const [key, code] of keys) queue.push({ t: 'key', key, code, down: true, map: true });
  for (const [key, code] of keys.slice().reverse()) queue.push({ t: 'key', key, code, down: false, map: true });
}

export function wireInput() {
  canvas.addEventListener('pointermove', (e) => {
    if (canQueue()) lastMove = Object.assign({ t: 'move' }, position(e));
  });
  canvas.addEventListener('pointerdown', (e) => {
    canvas.focus();
    if (!canQueue()) return;
    try { canvas.setPointerCapture(e.pointerId); } catch (err) { /* a synthetic pointer */ }
    queue.push(Object.assign({ t: 'down' }, position(e), { b: e.button }));
  });
  canvas.addEventListener('pointerup', (e) => {
    if (canQueue()) queue.push(Object.assign({ t: 'up' }, position(e), { b: e.button }));
  });
  canvas.addEventListener('contextmenu', (e) => e.preventDefault());
  canvas.addEventListener('wheel', (e) => {
    if (!canQueue()) return;
    e.preventDefault();
    queue.push({ t: 'wheel', d: e.deltaY > 0 ? 100 : -100 });
  }, { passive: false });
  const onKey = (e) => {
    if (!canQueue()) return;
    e.preventDefault();
    e.stopPropagation();
    const down = e.type === 'keydown';
    queue.push(keyEvent(e.key, e.code, down));
    if (down) held.set(e.code, e.key);
    else held.delete(e.code);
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

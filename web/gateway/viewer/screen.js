// The device's picture: key frames and tiles drawn on the canvas in the order they arrived,
// the canvas fitted to the stage, and the picture settings the device is asked for. Tiles are
// drawn only on a key frame received since the link last (re)opened.
import { $ } from './builders.js';
import { hideCard } from './cards.js';
import { onFrame, send } from './link.js';
import { pref } from './prefs.js';
import { isReplay, isReplayOver, sessionState } from './state.js';

export const canvas = $('screen');
const ctx = canvas.getContext('2d');
const stage = $('stage');

// One chain: frames are drawn in the order they arrived, whatever their decoding takes.
let frameChain = Promise.resolve();
let keyed = false;
let gotFrame = false;
let frames = 0;
let bytes = 0;

export function wireScreen() {
  onFrame((buf) => {
    bytes += buf.byteLength;
    frameChain = frameChain.then(() => drawFrame(buf)).catch(() => { /* a broken frame is skipped */ });
  });
  if (typeof ResizeObserver === 'function') new ResizeObserver(layout).observe(stage);
  else window.addEventListener('resize', layout);
}

// Settles once every frame received so far is drawn or skipped.
export function framesDrawn() { return frameChain; }
// After a reconnection the device sends a new key frame; tiles before it are not drawn.
export function needKeyFrame() { keyed = false; }
export function hasPicture() { return gotFrame; }

// The frames and bytes received since the last call.
export function takeCounts() {
  const out = { frames, bytes };
  frames = 0;
  bytes = 0;
  return out;
}

export function sendQuality() {
  send({ t: 'quality', mode: pref('q'), fps: Number(pref('fps')) });
}

function decodeJPEG(data) {
  return createImageBitmap(new Blob([data], { type: 'image/jpeg' }));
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
    frames++;
    keyed = true;
    if (!gotFrame) {
      gotFrame = true;
      const s = sessionState();
      // Decoding may finish after a replay's end arrived; its card stays.
      if (isReplay() ? !isReplayOver() : s.state === 'active' && !s.paused) hideCard();
    }
    return;
  }
  if (b[0] !== 2 || !keyed || b.length < 11) return;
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
    if (!keyed || imgs.some((x) => !x)) return;
    tiles.forEach((t, i) => ctx.drawImage(imgs[i], t.x, t.y));
    frames++;
  } finally {
    for (const x of imgs) if (x) x.close();
  }
}

export function layout() {
  const fit = pref('fit') === 'fit';
  stage.classList.toggle('fit', fit);
  stage.classList.toggle('actual', !fit);
  const w = canvas.width;
  const h = canvas.height;
  if (!w || !h) return;
  let k = 1;
  if (fit) k = Math.min(1, stage.clientWidth / w, stage.clientHeight / h);
  canvas.style.width = Math.max(1, Math.floor(w * k)) + 'px';
  canvas.style.height = Math.max(1, Math.floor(h * k)) + 'px';
}

// Files both ways, each guarded by its SHA-256: one to the device travels as one message of
// base64; one from the device arrives in numbered parts and is offered for saving only when it
// is complete and its size and digest match.
import { $ } from './builders.js';
import { notice } from './cards.js';
import { onMessage, send } from './link.js';
import { sessionState } from './state.js';

const MiB = 1048576;
// A file travels as one message of base64; 17 MiB of it stays below the link's 24-MiB message
// limit, where the gateway's reader would drop the whole link instead of the file.
const LINK_FILE_MAX = 17 * MiB;
const PART_MAX = 100000;
const SAVE_NOTICE_MS = 30000;

// SubtleCrypto exists only in a secure context; without it no digest can guard a file.
export const FILES_POSSIBLE = !!(window.isSecureContext && window.crypto && window.crypto.subtle);

const xfer = new Map(); // transfer id → Map(part index → base64)

function maxFileMB() {
  const v = sessionState().maxFileMB;
  return typeof v === 'number' && isFinite(v) ? v : 10;
}

// What a file may have at most: the policy's limit, but never more than the link carries.
export function shownFileMB() {
  return Math.min(maxFileMB(), LINK_FILE_MAX / MiB);
}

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
  let parts = xfer.get(m.id);
  if (!parts) {
    parts = new Map();
    xfer.set(m.id, parts);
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
  const parts = xfer.get(m.id);
  xfer.delete(m.id);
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

export function wireFiles() {
  onMessage('filepart', onFilePart);
  onMessage('filedone', onFileDone);
  onMessage('fileok', (m) => {
    notice('Datei übertragen: ' + String(m.name || '') + ' (' + (Number(m.size) || 0) + ' Byte, SHA-256 ' +
      String(m.sha256 || '').slice(0, 12) + '…)');
  });
  onMessage('fileerr', (m) => notice(m.reason ? String(m.reason) : 'Übertragung nicht möglich.', true));
  $('fileTo').addEventListener('click', () => $('filePick').click());
  $('filePick').addEventListener('change', () => {
    const f = $('filePick').files[0];
    $('filePick').value = '';
    if (f) sendFile(f);
  });
  $('fileGet').addEventListener('click', () => {
    if (send({ t: 'fileget' })) notice('Anfrage gesendet – der Benutzer wählt am Gerät die Datei aus (60 Sekunden).');
  });
}

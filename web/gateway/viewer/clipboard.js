// The clipboard both ways: the technician's text to the device on request, and the device's
// newest text kept until the technician copies it.
import { $, chars, cut } from './builders.js';
import { notice } from './cards.js';
import { onMessage, send } from './link.js';

const CLIP_MAX = 65536;
const NO_CLIPBOARD = 'Der Browser erlaubt keinen Zugriff auf die Zwischenablage – bitte „Text senden“ verwenden.';

let devClip = '';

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
  devClip = m.text;
  $('clipFrom').hidden = false;
  notice('Neuer Text in der Zwischenablage des Geräts – „Vom Gerät kopieren“.');
}

async function clipFromDevice() {
  try {
    await navigator.clipboard.writeText(devClip);
    notice('In Ihre Zwischenablage kopiert.');
    $('clipFrom').hidden = true;
  } catch (e) {
    notice('Kopieren verweigert.', true);
  }
}

export function wireClipboard() {
  onMessage('clip', onDeviceClip);
  $('clipTo').addEventListener('click', clipToDevice);
  $('clipFrom').addEventListener('click', clipFromDevice);
}

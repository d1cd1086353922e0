// The window around the picture: full screen with the keyboard lock, hiding and showing the
// bar, the end button, and the question before leaving an active session.
import { $ } from './builders.js';
import { notice } from './cards.js';
import { linkOpen } from './link.js';
import { canvas, layout } from './screen.js';
import { endByUser } from './session.js';
import { isActive, isEnded, isReplay } from './state.js';

export function wireWindow() {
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
    if (!isReplay()) notice('Vollbild – Tastenkürzel gehen an das Gerät. Zum Verlassen Esc gedrückt halten.');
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
    if (!isReplay() && linkOpen() && !isEnded()) endByUser();
    else window.close();
  });
  $('cardClose').addEventListener('click', () => window.close());
  window.addEventListener('beforeunload', (e) => {
    if (isActive()) {
      e.preventDefault();
      e.returnValue = '';
    }
  });
}

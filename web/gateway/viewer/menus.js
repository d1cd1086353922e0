// The bar's three menus (display, keyboard, actions), their keyboard use, and the dialogs two
// of their entries open (text to type on the device, the restart). A choice of display or
// keyboard is stored as a preference and applied at once.
import { $ } from './builders.js';
import { notice } from './cards.js';
import { pushText, sendCombo } from './input.js';
import { send } from './link.js';
import { pref, setPref } from './prefs.js';
import { canvas, layout, sendQuality } from './screen.js';
import { ctlAllowed } from './state.js';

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

export function markMenus() {
  for (const b of document.querySelectorAll('[data-pref]')) {
    b.setAttribute('aria-checked', String(pref(b.dataset.pref) === b.dataset.value));
  }
}

function choose(name, value, label) {
  setPref(name, value);
  markMenus();
  if (name === 'fit') layout();
  if (name === 'q') {
    notice('Bildqualität: ' + label);
    sendQuality();
  }
  if (name === 'fps') sendQuality();
  if (name === 'km') {
    notice('Tastaturmodus: ' + (value === 'map' ? 'Zuordnung (physische Tasten)' : 'Übersetzen (Zeichen)'));
  }
}

export function wireMenus() {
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
  // A press on the picture closes an open menu before it goes to the device.
  canvas.addEventListener('pointerdown', closeMenus);
  document.addEventListener('click', closeMenus);
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    if (MENUS.some(([, menu]) => !$(menu).hidden)) {
      closeMenus();
      canvas.focus();
    }
  });
  $('sizeBtn').addEventListener('click', () => { choose('fit', pref('fit') === 'fit' ? 'actual' : 'fit'); canvas.focus(); });
}

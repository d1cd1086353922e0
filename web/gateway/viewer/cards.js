// The card over the stage (connecting, waiting, ended, errors) and the notice that shows one
// short message at a time.
import { $ } from './builders.js';

const NOTICE_MS = 5000;

let countEl = null; // the countdown inside the card on screen, while it has one
let noticeTimer = 0;

// opts: spinner, close (the button that closes the window), count (the card's countdown).
export function showCard(title, parts, opts) {
  opts = opts || {};
  $('cardTitle').textContent = title;
  $('cardBody').replaceChildren(...parts);
  $('spinner').hidden = !opts.spinner;
  $('cardClose').hidden = !opts.close;
  $('card').hidden = false;
  countEl = opts.count || null;
}

export function hideCard() {
  $('card').hidden = true;
  countEl = null;
}

export function cardCountdown() { return countEl; }

export function notice(text, isError, extra, ms) {
  const n = $('notice');
  const span = document.createElement('span');
  span.textContent = text;
  n.replaceChildren(span);
  if (extra) n.append(extra);
  n.className = 'notice' + (isError ? ' error' : '');
  n.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => { n.hidden = true; }, ms || NOTICE_MS);
}

'use strict';
// The pane splitter: dragging it sets the pane's width variable, kept in the browser's storage.

// The prefix of every preference the console keeps in the browser's storage.
const PREF_PREFIX = 'sw';

function hSplitter(el, variable, min) {
  min = min || 120;
  const right = variable === '--taskw';
  el.addEventListener('mousedown', (ev) => {
    const root = document.documentElement;
    const start = parseInt(getComputedStyle(root).getPropertyValue(variable), 10) || 0;
    const sx = ev.clientX;
    let now = start;
    drag(ev, (mv) => {
      const delta = (mv.clientX - sx) * (right ? -1 : 1);
      now = Math.round(Math.min(Math.max(start + delta, min), window.innerWidth / 2));
      root.style.setProperty(variable, now + 'px');
    }, () => {
      try { localStorage.setItem(PREF_PREFIX + variable, JSON.stringify(now + 'px')); } catch (e) { /* storage may be off */ }
    });
  });
}

// The device's monitors: with two or more, one button each and "Alle" in the bar (and a
// select for screen readers); a choice asks the device for that monitor's picture.
import { $ } from './builders.js';
import { refreshControls } from './controls.js';
import { onMessage, send } from './link.js';
import { canvas } from './screen.js';
import { isReplay } from './state.js';

export function showMonitors(m) {
  const group = $('monitors');
  const sel = $('monitorSel');
  const list = m && Array.isArray(m.list) ? m.list.filter((x) => x && Number.isInteger(x.n)) : [];
  if (isReplay() || list.length < 2) {
    group.hidden = true;
    sel.hidden = true;
    group.replaceChildren();
    sel.replaceChildren();
    return;
  }
  const cur = Number.isInteger(m.cur) ? m.cur : 0;
  const label = (x) => 'Monitor ' + x.n + ' (' + Number(x.w) + '×' + Number(x.h) + ')';
  const buttons = [];
  const options = [new Option('Alle Bildschirme', '0')];
  for (const x of list) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = String(x.n);
    b.title = label(x);
    b.dataset.n = String(x.n);
    buttons.push(b);
    options.push(new Option(label(x), String(x.n)));
  }
  const all = document.createElement('button');
  all.type = 'button';
  all.textContent = 'Alle';
  all.title = 'Alle Bildschirme';
  all.dataset.n = '0';
  buttons.push(all);
  for (const b of buttons) {
    if (Number(b.dataset.n) === cur) b.classList.add('cur');
    b.setAttribute('aria-pressed', String(Number(b.dataset.n) === cur));
    b.addEventListener('click', () => { send({ t: 'monitor', n: Number(b.dataset.n) }); canvas.focus(); });
  }
  group.replaceChildren(...buttons);
  sel.replaceChildren(...options);
  sel.value = String(cur);
  group.hidden = false;
  sel.hidden = false;
  refreshControls();
}

export function wireMonitors() {
  onMessage('monitors', showMonitors);
  $('monitorSel').addEventListener('change', () => send({ t: 'monitor', n: Number($('monitorSel').value) }));
}

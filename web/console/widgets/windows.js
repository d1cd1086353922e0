'use strict';
// The console's windows over the page: cascaded or modal, moved by the title, sized by the grip,
// minimised, maximised, closed by Esc; the one last used is in front. WINDOWS lists those open.

const WINDOWS = [];
let winOpened = 0;
let winZ = 600;

function windowLayer() {
  let l = document.getElementById('windows');
  if (!l) {
    l = document.createElement('div');
    l.id = 'windows';
    document.body.appendChild(l);
  }
  return l;
}

function activateWindow(win) {
  for (const w of WINDOWS) w.el.classList.toggle('inactive', w !== win);
  const z = ++winZ;
  if (win.cover) win.cover.style.zIndex = z;
  else win.el.style.zIndex = z;
}

function createWindow(o) {
  o = o || {};
  const pw = window.innerWidth, ph = window.innerHeight;
  const w = Math.min(o.width || 900, pw - 20), h = Math.min(o.height || 640, ph - 20);
  const el = document.createElement('div');
  el.className = 'win' + (o.modal ? ' modal' : '');
  el.setAttribute('role', 'dialog');
  el.style.width = w + 'px';
  el.style.height = h + 'px';
  let left = (pw - w) / 2, top = (ph - h) / 2;
  if (!o.modal) {
    const step = (winOpened++ % 8) * 24;
    left += step - 80;
    top += step - 60;
  }
  // Cascaded or not, the whole window stays on the screen; what it holds scrolls inside it.
  el.style.left = Math.max(10, Math.min(left, pw - w - 10)) + 'px';
  el.style.top = Math.max(10, Math.min(top, ph - h - 10)) + 'px';
  el.innerHTML = '<div class="win-title"><span class="win-ico">' + (o.icon ? icon(o.icon) : '') + '</span><span class="win-text"></span>' +
    (o.modal ? '' : '<button type="button" class="win-btn win-min" title="Minimieren">&#8211;</button><button type="button" class="win-btn win-max" title="Maximieren">&#9633;</button>') +
    '<button type="button" class="win-btn win-close" title="Schließen">&#10005;</button></div><div class="win-body"></div><div class="win-grip"></div>';
  const titleText = el.querySelector('.win-text');
  const body = el.querySelector('.win-body');
  if (typeof o.body === 'string') body.innerHTML = o.body;
  else if (o.body) body.appendChild(o.body);
  const win = {
    el, body, minimized: false, title: o.title || '',
    setTitle(t) { win.title = t; titleText.textContent = t; el.setAttribute('aria-label', t); },
    close(force) {
      if (!force && o.beforeClose && o.beforeClose() === false) return false;
      const i = WINDOWS.indexOf(win);
      if (i < 0) return true;
      WINDOWS.splice(i, 1);
      (win.cover || el).remove();
      if (o.onClose) o.onClose();
      if (WINDOWS.length) activateWindow(WINDOWS[WINDOWS.length - 1]);
      return true;
    },
    restore() { win.minimized = false; el.style.display = ''; activateWindow(win); el.focus({ preventScroll: true }); },
  };
  win.setTitle(o.title || '');
  if (o.modal) {
    win.cover = document.createElement('div');
    win.cover.className = 'win-cover';
    win.cover.appendChild(el);
    windowLayer().appendChild(win.cover);
  } else windowLayer().appendChild(el);
  WINDOWS.push(win);
  activateWindow(win);

  el.addEventListener('mousedown', () => activateWindow(win));
  el.querySelector('.win-close').addEventListener('click', () => win.close());
  const max = el.querySelector('.win-max');
  const toggleMax = () => { if (!o.modal) el.classList.toggle('max'); };
  if (max) max.addEventListener('click', toggleMax);
  const min = el.querySelector('.win-min');
  if (min) min.addEventListener('click', () => { win.minimized = true; el.style.display = 'none'; });
  const bar = el.querySelector('.win-title');
  bar.addEventListener('dblclick', toggleMax);
  bar.addEventListener('mousedown', (ev) => {
    if (ev.button !== 0 || ev.target.closest('button') || el.classList.contains('max')) return;
    const sx = ev.clientX - el.offsetLeft, sy = ev.clientY - el.offsetTop;
    drag(ev, (mv) => {
      const x = Math.min(Math.max(mv.clientX - sx, 80 - el.offsetWidth), window.innerWidth - 80);
      const y = Math.min(Math.max(mv.clientY - sy, 0), window.innerHeight - 30);
      el.style.left = x + 'px';
      el.style.top = y + 'px';
    });
  });
  el.querySelector('.win-grip').addEventListener('mousedown', (ev) => {
    const sw = el.offsetWidth, sh = el.offsetHeight, sx = ev.clientX, sy = ev.clientY;
    drag(ev, (mv) => {
      el.style.width = Math.max(360, sw + mv.clientX - sx) + 'px';
      el.style.height = Math.max(200, sh + mv.clientY - sy) + 'px';
    });
  });
  el.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && !openMenus.length) {
      ev.stopPropagation();
      win.close();
    }
  });
  // A window opened from the keyboard (Enter in a list) takes the focus, so that Esc reaches
  // it; dialogs move it on to their first field.
  el.tabIndex = -1;
  el.focus({ preventScroll: true });
  return win;
}

'use strict';
// The console's menus: a popup of entries with submenus that stays inside the window, closed by
// a press outside it or by Esc; the menu bar and every context menu use it.

const openMenus = [];

function dropMenus(level) {
  while (openMenus.length > level) openMenus.pop().remove();
}

function closeMenus(level) {
  level = level || 0;
  dropMenus(level);
  if (level === 0) document.querySelectorAll('#menubar .open').forEach((e) => e.classList.remove('open'));
}

function showMenu(items, x, y, level) {
  level = level || 0;
  // The menu bar marks its open title before it asks for the menu; keep that mark.
  dropMenus(level);
  const m = document.createElement('div');
  m.className = 'menu';
  m.setAttribute('role', 'menu');
  for (const it of items || []) {
    if (it === '-') {
      const sep = document.createElement('div');
      sep.className = 'menu-sep';
      sep.setAttribute('role', 'separator');
      m.appendChild(sep);
      continue;
    }
    const e = document.createElement('div');
    e.className = 'menu-item' + (it.disabled ? ' disabled' : '');
    e.setAttribute('role', 'menuitem');
    if (it.disabled) e.setAttribute('aria-disabled', 'true');
    const ic = it.checked ? '<span class="menu-check">✓</span>' : it.icon ? icon(it.icon) : '';
    e.innerHTML = '<span class="menu-ico">' + ic + '</span><span class="menu-label"></span><span class="menu-hint"></span><span class="menu-sub">' + (it.submenu ? '▶' : '') + '</span>';
    e.querySelector('.menu-label').textContent = it.label;
    e.querySelector('.menu-hint').textContent = it.hint || '';
    e.addEventListener('mouseenter', () => {
      if (it.disabled) return;
      if (it.submenu) {
        const r = e.getBoundingClientRect();
        const sub = typeof it.submenu === 'function' ? it.submenu() : it.submenu;
        showMenu(sub, r.right, r.top, level + 1);
      } else closeMenus(level + 1);
    });
    e.addEventListener('click', (ev) => {
      ev.stopPropagation();
      if (it.disabled || it.submenu) return;
      closeMenus(0);
      if (it.action) it.action();
    });
    m.appendChild(e);
  }
  m.style.left = '0px';
  m.style.top = '0px';
  document.body.appendChild(m);
  // offsetWidth rounds down; a fractional width would end past the margin.
  const size = m.getBoundingClientRect();
  const w = Math.ceil(size.width), h = Math.ceil(size.height);
  m.style.left = Math.max(0, Math.min(x, window.innerWidth - w - 2)) + 'px';
  m.style.top = Math.max(0, Math.min(y, window.innerHeight - h - 2)) + 'px';
  openMenus.push(m);
  return m;
}

document.addEventListener('mousedown', (ev) => {
  if (!openMenus.length) return;
  if (ev.target.closest && (ev.target.closest('.menu') || ev.target.closest('#menubar'))) return;
  closeMenus(0);
}, true);

document.addEventListener('keydown', (ev) => {
  if (ev.key === 'Escape' && openMenus.length) {
    closeMenus(0);
    ev.stopImmediatePropagation();
    ev.preventDefault();
  }
}, true);

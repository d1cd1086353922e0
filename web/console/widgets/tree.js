'use strict';
// The navigation tree: rows with twisties drawn from nodes, selection and context menu through
// the caller, the arrow keys to move, open and close.

function renderTree(container, nodes, o) {
  o = o || {};
  const expanded = o.expanded || new Set();
  const visible = [];
  const ul = document.createElement('ul');
  ul.className = 'tree';
  ul.setAttribute('role', 'tree');
  const draw = (list, parent, depth) => {
    for (const n of list) {
      const li = document.createElement('li');
      li.setAttribute('role', 'treeitem');
      const kids = n.children && n.children.length;
      const open = kids && expanded.has(n.id);
      if (kids) li.setAttribute('aria-expanded', open ? 'true' : 'false');
      const rowEl = document.createElement('div');
      rowEl.className = 'tree-row' + (n.id === o.selected ? ' sel' : '');
      rowEl.style.paddingLeft = 4 + depth * 16 + 'px';
      rowEl.tabIndex = n.id === o.selected ? 0 : -1;
      rowEl.dataset.id = n.id;
      rowEl.innerHTML = '<span class="twisty">' + (kids ? (open ? '◢' : '▷') : '') + '</span>' + icon(n.icon) + '<span class="tree-label"></span>';
      rowEl.querySelector('.tree-label').textContent = n.label;
      if (n.id === o.selected) li.setAttribute('aria-selected', 'true');
      visible.push({ n, rowEl });
      li.appendChild(rowEl);
      parent.appendChild(li);
      if (open) {
        const g = document.createElement('ul');
        g.setAttribute('role', 'group');
        li.appendChild(g);
        draw(n.children, g, depth + 1);
      }
    }
  };
  draw(nodes, ul, 0);
  container.innerHTML = '';
  container.appendChild(ul);
  const redraw = (sel) => { renderTree(container, nodes, Object.assign({}, o, { selected: sel === undefined ? o.selected : sel })); };
  const toggle = (n) => {
    if (!(n.children && n.children.length)) return;
    if (expanded.has(n.id)) expanded.delete(n.id); else expanded.add(n.id);
    redraw();
  };
  for (const { n, rowEl } of visible) {
    rowEl.querySelector('.twisty').addEventListener('click', (ev) => { ev.stopPropagation(); toggle(n); });
    rowEl.addEventListener('click', () => { if (o.onSelect) o.onSelect(n); });
    rowEl.addEventListener('dblclick', () => toggle(n));
    rowEl.addEventListener('contextmenu', (ev) => {
      ev.preventDefault();
      if (o.onSelect) o.onSelect(n);
      if (o.onContext) o.onContext(n, ev.clientX, ev.clientY);
    });
    rowEl.addEventListener('keydown', (ev) => {
      const i = visible.findIndex((v) => v.n === n);
      let target = null;
      if (ev.key === 'ArrowDown') target = visible[i + 1];
      else if (ev.key === 'ArrowUp') target = visible[i - 1];
      else if (ev.key === 'ArrowRight' && n.children && n.children.length && !expanded.has(n.id)) { expanded.add(n.id); redraw(); focusSel(container); }
      else if (ev.key === 'ArrowLeft' && expanded.has(n.id)) { expanded.delete(n.id); redraw(); focusSel(container); }
      else return;
      ev.preventDefault();
      if (target && o.onSelect) { o.onSelect(target.n); focusSel(container); }
    });
  }
}

function focusSel(container) {
  const s = container.querySelector('.tree-row.sel');
  if (s) s.focus();
}

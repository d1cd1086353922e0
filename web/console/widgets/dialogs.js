'use strict';
// Modal dialogs over a window: buttons that settle a promise with the form's values (after an
// optional check that shows its error in the dialog), the yes/no question and the message box.

function collectForm(el) {
  const out = {};
  el.querySelectorAll('[name]').forEach((f) => {
    if (f.type === 'checkbox') out[f.name] = f.checked;
    else if (f.type === 'radio') { if (f.checked) out[f.name] = f.value; else if (!(f.name in out)) out[f.name] = ''; }
    else if ('value' in f) out[f.name] = String(f.value);
  });
  return out;
}

function showErr(body, message) {
  let box = body.querySelector(':scope > .err-box');
  if (!box) {
    box = document.createElement('div');
    box.className = 'err-box';
    box.setAttribute('role', 'alert');
    body.insertBefore(box, body.firstChild);
  }
  box.textContent = String(message);
}

function dialog(o) {
  o = o || {};
  return new Promise((resolve) => {
    let settled = false;
    const settle = (v) => { if (!settled) { settled = true; resolve(v); } };
    const content = document.createElement('div');
    content.className = 'dlg-content';
    if (o.html) content.innerHTML = o.html;
    const row = document.createElement('div');
    row.className = 'dlg-buttons';
    const wrap = document.createElement('div');
    wrap.className = 'dlg';
    wrap.append(content, row);
    const win = createWindow({ title: o.title, icon: o.icon, width: o.width || 460, height: o.height || 260, modal: true, body: wrap, onClose: () => settle(undefined) });
    const buttons = o.buttons || [{ label: 'OK', value: true, default: true }, { label: 'Abbrechen', value: false }];
    let defBtn = null;
    for (const b of buttons) {
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.textContent = b.label;
      if (b.default) { btn.classList.add('default'); defBtn = btn; }
      btn.addEventListener('click', async () => {
        if (b.value !== false && b.value !== undefined && b.value !== null && o.validate) {
          try {
            if ((await o.validate(content, b.value)) === false) return;
          } catch (e) {
            showErr(content, e && e.message ? e.message : e);
            return;
          }
        }
        let result = b.value;
        if (b.value === true) {
          const got = b.collect ? b.collect(content) : collectForm(content);
          result = got === undefined || got === null || (typeof got === 'object' && !Object.keys(got).length) ? true : got;
        }
        settle(result);
        win.close(true);
      });
      row.appendChild(btn);
    }
    content.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter' || !defBtn) return;
      const t = ev.target;
      if (t.tagName === 'TEXTAREA' || t.tagName === 'BUTTON') return;
      ev.preventDefault();
      defBtn.click();
    });
    if (o.onOpen) o.onOpen(content, win);
    setTimeout(() => {
      const first = [...content.querySelectorAll('input, textarea, select')].find((f) => f.type !== 'checkbox' && f.type !== 'radio' && f.type !== 'hidden' && !f.readOnly && !f.disabled);
      (first || defBtn || win.el).focus();
    }, 30);
  });
}

function confirmBox(text, title) {
  return dialog({
    title: title || 'Pelkar', icon: 'question', height: 200,
    html: '<div class="msg-row">' + icon('question', 32) + '<div class="msg-text">' + esc(text) + '</div></div>',
    buttons: [{ label: 'Ja', value: 'yes', default: true }, { label: 'Nein', value: 'no' }],
  }).then((v) => v === 'yes');
}

function messageBox(text, title, ic) {
  ic = ic || 'info';
  return dialog({
    title: title || 'Pelkar', icon: ic, width: 520, height: 220,
    html: '<div class="msg-row">' + icon(ic, 32) + '<div class="msg-text selectable">' + esc(text) + '</div></div>',
    buttons: [{ label: 'OK', value: 'ok', default: true }],
  }).then(() => undefined);
}

'use strict';
// The small dialogs the object tasks need.

// ---- dialogs ----

async function askText(title, label, ic, required) {
  const v = await dialog({
    title, icon: ic, width: 480, height: 260, html: '<label>' + esc(label) + '<textarea name="text" rows="4"></textarea></label>',
    validate: (body) => { if (required && !body.querySelector('[name=text]').value.trim()) throw new Error('Bitte einen Text eingeben.'); return true; },
  });
  if (!v || typeof v !== 'object') return v === true ? '' : undefined;
  return v.text.trim();
}

async function assignDialog(rows) {
  const u = await pickObjects('User', { title: 'Analyst auswählen', criteria: [{ field: 'roles', op: 'notempty', value: '' }] });
  if (u) doTask(ids(rows), 'assign', { user: u.id }, 'Zugewiesen an ' + u.displayName);
}

async function escalateDialog(rows) {
  const list = rows[0].class === 'ServiceRequest' ? 'SRSupportGroup' : 'IncidentTierQueue';
  let user = null;
  const v = await dialog({
    title: 'Eskalieren oder übertragen', width: 480, height: 320,
    html: '<label>Supportgruppe <select name="supportGroup"><option value=""></option>' + flatList(list).map((it) => '<option value="' + esc(it.id) + '">' + '\u00a0\u00a0'.repeat(it.depth) + esc(it.label) + '</option>').join('') + '</select></label>' +
      '<div>Zuweisen an (optional) <span class="esc-user"></span> <button type="button" class="esc-pick">…</button></div><label>Kommentar (privat)<textarea name="comment" rows="3"></textarea></label>',
    onOpen: (body) => body.querySelector('.esc-pick').addEventListener('click', async () => {
      const u = await pickObjects('User', { criteria: [{ field: 'roles', op: 'notempty', value: '' }] });
      if (u) { user = u; body.querySelector('.esc-user').textContent = u.displayName; }
    }),
  });
  if (!v || typeof v !== 'object') return;
  doTask(ids(rows), 'escalate', { supportGroup: v.supportGroup, comment: v.comment, user: user ? user.id : '' }, 'Eskaliert');
}

async function chooseTemplate(className) {
  let rows;
  try {
    rows = await api('GET', '/api/query?class=Template&criteria=' + encodeURIComponent(JSON.stringify([{ field: 'targetClass', op: 'eq', value: className }])));
  } catch (e) {
    toast(e.message, true);
    return null;
  }
  if (!rows || !rows.length) {
    await messageBox('Für diese Klasse sind keine Vorlagen vorhanden. Legen Sie eine unter Bibliothek › Vorlagen an.');
    return null;
  }
  let marked = rows[0].id;
  const v = await dialog({
    title: 'Vorlage auswählen', width: 520, height: 420,
    html: '<ul class="tpl-list">' + rows.map((r, i) => '<li tabindex="0" data-id="' + esc(r.id) + '" class="' + (i ? '' : 'marked') + '"><b>' + esc(r.displayName) + '</b><div class="muted">' + esc((r.p && r.p.description) || '') + '</div></li>').join('') + '</ul>',
    buttons: [{ label: 'OK', value: 'ok', default: true }, { label: 'Abbrechen', value: false }],
    onOpen: (body) => body.querySelectorAll('li').forEach((li) => {
      li.addEventListener('click', () => { marked = li.dataset.id; body.querySelectorAll('li').forEach((x) => x.classList.toggle('marked', x === li)); });
      li.addEventListener('dblclick', () => { marked = li.dataset.id; body.closest('.dlg').querySelector('.dlg-buttons button.default').click(); });
    }),
  });
  return v === 'ok' ? marked : null;
}

async function maintenanceDialog(rows) {
  const r0 = rows[0];
  const cur = one(rows) && r0.p ? r0.p : {};
  const end = cur.maintenanceUntil && new Date(cur.maintenanceUntil) > new Date() ? cur.maintenanceUntil : new Date(Date.now() + 2 * 3600000).toISOString();
  const v = await dialog({
    title: 'Einstellungen für den Wartungsmodus', width: 520, height: 400,
    html: '<div>Gilt für: ' + esc(rows.map((r) => r.displayName).join(', ')) + '</div><label>Kategorie <select name="category">' + flatList('MaintenanceCategory').map((it) => '<option value="' + esc(it.id) + '"' +
      (it.id === cur.maintenanceCategory ? ' selected' : '') + '>' + esc(it.label) + '</option>').join('') + '</select></label><label>Kommentar <input type="text" name="reason" value="' + esc(cur.maintenanceReason || '') + '"></label>' +
      '<fieldset><legend>Dauer</legend><label><input type="radio" name="mode" value="minutes" checked> Anzahl Minuten: <input type="number" name="minutes" value="60" min="5"></label>' +
      '<label><input type="radio" name="mode" value="until"> Bestimmte Endzeit: <input type="datetime-local" name="until" value="' + esc(toLocalInput(end)) + '"></label></fieldset>',
    validate: (body) => {
      const d = collectForm(body);
      if (d.mode === 'minutes' && !(Number(d.minutes) >= 5)) throw new Error('Mindestens 5 Minuten.');
      return true;
    },
  });
  if (!v || typeof v !== 'object') return;
  const args = { category: v.category, reason: v.reason };
  if (v.mode === 'until') args.until = fromLocalInput(v.until); else args.minutes = Math.round(Number(v.minutes));
  doTask(ids(rows), 'maintenance', args, 'Wartungsmodus gestartet');
}

async function voteDialog(row, decision) {
  const yes = decision === 'approved';
  const v = await dialog({ title: yes ? 'Genehmigen' : 'Ablehnen', width: 460, height: 240, html: '<label>Kommentar<textarea name="comment" rows="3"></textarea></label>' });
  if (!v || typeof v !== 'object') return;
  doTask([row.id], 'vote', { decision, comment: v.comment }, yes ? 'Genehmigt' : 'Abgelehnt');
}

async function passwordDialog(row) {
  const v = await dialog({
    title: 'Kennwort für ' + row.displayName, width: 460, height: 240,
    html: '<label>Neues Kennwort (mind. 10 Zeichen) <input type="password" name="password" autocomplete="new-password"></label><label class="check"><input type="checkbox" name="login" checked> Anmeldung erlauben</label>',
    validate: (body) => { if (body.querySelector('[name=password]').value.length < 10) throw new Error('Mindestens 10 Zeichen.'); return true; },
  });
  if (!v || typeof v !== 'object') return;
  try {
    await api('PATCH', '/api/objects/' + encodeURIComponent(row.id), { props: { loginEnabled: v.login }, password: v.password });
  } catch (e) {
    toast(e.message, true);
    return;
  }
  toast('Kennwort gesetzt');
  afterChange();
}

async function pingDialog(target) {
  if (!host()) {
    messageBox('Anpingen ist nur in der Desktop-Konsole (pelkar) möglich, weil der Befehl auf Ihrem Computer ausgeführt wird.');
    return;
  }
  let text;
  try {
    text = String((await hostRun('ping', target)) || '') || '(keine Ausgabe)';
  } catch (e) {
    text = e.message;
  }
  const w = createWindow({ title: 'Ping ' + target, width: 620, height: 380, body: '<pre class="pre selectable"></pre>' });
  w.body.querySelector('pre').textContent = text;
}

async function knowledgeSearch(ticket) {
  const words = String(ticket.p && ticket.p.title ? ticket.p.title : ticket.displayName || '').split(/\s+/).filter((w) => w.length > 3).slice(0, 2).join(' ');
  const query = async (q) => {
    let rows = await api('GET', '/api/query?class=KnowledgeArticle&q=' + encodeURIComponent(q));
    if (!rows || !rows.length) rows = await api('GET', '/api/query?class=KnowledgeArticle');
    return rows || [];
  };
  let rows;
  try { rows = await query(words); } catch (e) { toast(e.message, true); return; }
  let marked = null;
  const draw = (body) => {
    const ul = body.querySelector('.kb-list');
    ul.innerHTML = rows.map((r) => '<li tabindex="0" data-id="' + esc(r.id) + '">' + esc(r.displayName) + ' <span class="muted">' + esc(listLabel('KnowledgeStatus', r.p && r.p.status)) + '</span></li>').join('');
    ul.querySelectorAll('li').forEach((li) => {
      li.addEventListener('click', () => { marked = li.dataset.id; ul.querySelectorAll('li').forEach((x) => x.classList.toggle('marked', x === li)); });
      li.addEventListener('dblclick', () => openObject(li.dataset.id));
    });
  };
  const v = await dialog({
    title: 'Wissensartikel suchen', width: 560, height: 440,
    html: '<input type="search" class="kb-q" value="' + esc(words) + '" aria-label="Suchen"><ul class="kb-list tpl-list"></ul>',
    buttons: [{ label: 'Verknüpfen', value: 'link', default: true }, { label: 'Schließen', value: false }],
    onOpen: (body) => {
      draw(body);
      body.querySelector('.kb-q').addEventListener('keydown', async (ev) => {
        if (ev.key !== 'Enter') return;
        ev.preventDefault();
        ev.stopPropagation();
        try { rows = await query(ev.target.value.trim()); } catch (e) { toast(e.message, true); return; }
        draw(body);
      });
    },
  });
  if (v !== 'link' || !marked) return;
  try {
    const t = await api('GET', '/api/objects/' + encodeURIComponent(ticket.id));
    const now = relIds((t.r && t.r.knowledge) || []);
    if (!now.includes(marked)) now.push(marked);
    await api('PATCH', '/api/objects/' + encodeURIComponent(ticket.id), { props: { knowledge: now } });
  } catch (e) {
    toast(e.message, true);
    return;
  }
  toast('Wissensartikel verknüpft');
  afterChange();
}

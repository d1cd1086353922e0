'use strict';
// The tabs several form layouts share: history, activities, related items, service levels,
// mail and criteria, and the dialogs they open.

// ---- shared tabs ----

function genericTab(form) {
  const fields = (form.c.fields || []).filter((f) => !f.hidden && f.type !== 'json' && !(form.isNew && f.ro));
  const short = fields.filter((f) => f.type !== 'text' && f.type !== 'refs');
  const long = fields.filter((f) => f.type === 'text' || f.type === 'refs');
  let html = '';
  for (let i = 0; i < short.length; i += 2) html += row('1fr 1fr', [F(form, short[i].key), short[i + 1] ? F(form, short[i + 1].key) : '<div></div>']);
  for (const f of long) html += F(form, f.key);
  return sec(form.c.label + ' – Eigenschaften', html);
}

function genericLayout(form) {
  return [bindTab('Allgemein', genericTab), form.isNew ? null : historyTab()];
}

function fmtHistValue(className, key, v) {
  if (v === null || v === undefined || v === '') return '';
  if (Array.isArray(v)) return v.length ? countOf(v.length, 'Elemente') : '';
  const f = field(className, key);
  // A value the agent or Microsoft 365 reports in its own words ("clean") reads in German.
  if (FIELD_WORDS[key] && typeof v !== 'object') return fieldWord(key, v);
  if (!f) return String(v);
  if (f.type === 'enum') return listLabel(f.list, v);
  if (f.type === 'date') return fmtDate(v);
  if (f.type === 'bool') return v === true || v === 'true' ? 'Ja' : 'Nein';
  return typeof v === 'object' ? JSON.stringify(v) : String(v);
}

function historyTab() {
  return bindTab('Verlauf', (form) => {
    const h = (form.o.history || []).slice().reverse();
    if (!h.length) return '<div class="muted pad">Noch kein Verlauf.</div>';
    let html = '<table class="tbl"><thead><tr><th>Datum</th><th>Benutzer</th><th>Ereignis / Eigenschaft</th><th>Alter Wert</th><th>Neuer Wert</th></tr></thead><tbody>';
    // Entries as the store keeps them: "what" for the event, changes as field "f", old "o", new "n".
    for (const e of h) {
      const changes = e.changes || [];
      if (!changes.length) { html += '<tr><td>' + esc(fmtDate(e.at)) + '</td><td>' + esc(e.by) + '</td><td colspan="3">' + esc(e.what) + '</td></tr>'; continue; }
      changes.forEach((c, i) => {
        html += '<tr><td>' + (i ? '' : esc(fmtDate(e.at))) + '</td><td>' + (i ? '' : esc(e.by)) + '</td><td>' + esc(colLabel(form.cls, c.f)) + '</td><td>' +
          esc(fmtHistValue(form.cls, c.f, c.o)) + '</td><td>' + esc(fmtHistValue(form.cls, c.f, c.n)) + '</td></tr>';
      });
    }
    return html + '</tbody></table>';
  });
}

const LOG_FILTERS = [['all', 'Alle Einträge'], ['analyst', 'Analystenkommentare'], ['enduser', 'Endbenutzerkommentare'], ['action', 'Aktionen'], ['time', 'Einträge mit Arbeitszeit']];

function actionLog(form, collapsed) {
  const ro = form.readOnly();
  const filter = form.logFilter || 'all';
  const all = form.o.log || [];
  const keep = (e) => filter === 'all' || (filter === 'analyst' && e.kind === 'analyst') || (filter === 'enduser' && e.kind === 'enduser') ||
    (filter === 'action' && e.kind !== 'analyst' && e.kind !== 'enduser') || (filter === 'time' && e.minutes > 0);
  const total = all.reduce((s, e) => s + (Number(e.minutes) || 0), 0);
  let html = '';
  if (!ro) {
    const d = form.draftComment;
    html += '<div class="log-add"><textarea rows="3" class="log-text" aria-label="Kommentar">' + esc(d.text) + '</textarea><label><input type="checkbox" class="log-priv"' + (d.private ? ' checked' : '') + '> Privat</label>' +
      '<label>Minuten <input type="number" min="0" max="1440" class="log-min" value="' + esc(d.minutes) + '"></label><button type="button" class="log-go">Hinzufügen</button></div>';
  }
  html += '<div class="log-bar"><select class="log-filter" aria-label="Filter">' + LOG_FILTERS.map(([k, l]) => '<option value="' + k + '"' + (k === filter ? ' selected' : '') + '>' + l + '</option>').join('') +
    '</select><span class="muted">Arbeitszeit gesamt: ' + esc(hm(total)) + '</span></div><div class="log-list">';
  for (const pc of form.pendingComments) {
    html += '<div class="log-e pending"><div class="muted">(nicht gespeichert)' + (pc.private ? ' privat' : '') + (pc.minutes ? ' ' + pc.minutes + ' Min.' : '') + '</div><div class="log-t"></div></div>';
  }
  for (const e of all.slice().reverse().filter(keep)) {
    html += '<div class="log-e' + (e.private ? ' private' : '') + '"><div class="muted">' + esc(fmtDate(e.at)) + ' ' + esc(e.by) + (e.kind === 'enduser' ? ' (Endbenutzer)' : '') +
      (e.private ? ' privat' : '') + (e.minutes ? ' ' + esc(e.minutes) + ' Min.' : '') + '</div><div class="log-t">' + esc(e.text) + '</div></div>';
  }
  return sec('Aktionsprotokoll', html + '</div>', collapsed);
}

function wireActionLog(form, root) {
  const list = root.querySelectorAll('.log-e.pending .log-t');
  form.pendingComments.forEach((pc, i) => { if (list[i]) list[i].textContent = pc.text; });
  const filter = root.querySelector('.log-filter');
  if (filter) filter.addEventListener('change', () => { form.logFilter = filter.value; form.draw(); });
  const go = root.querySelector('.log-go');
  if (!go) return;
  const typed = () => ({
    text: root.querySelector('.log-text').value,
    private: root.querySelector('.log-priv').checked,
    minutes: Math.max(0, Math.min(1440, Math.round(Number(root.querySelector('.log-min').value) || 0))),
  });
  root.querySelectorAll('.log-text, .log-priv, .log-min').forEach((el) => el.addEventListener(el.type === 'checkbox' ? 'change' : 'input', () => { form.draftComment = typed(); }));
  go.addEventListener('click', async () => {
    const { text: raw, private: priv, minutes } = typed();
    const text = raw.trim();
    if (!text && !minutes) { toast('Kommentar ist leer.', true); return; }
    const c = { text, private: priv, minutes };
    if (form.isNew) { form.pendingComments = [c]; form.draftComment = emptyDraft(); form.draw(); return; }
    try {
      await form.runTask('comment', c);
    } catch (e) {
      toast(e.message, true);
      return;
    }
    form.draftComment = emptyDraft();
    await form.reload();
    if (typeof afterChange === 'function') afterChange();
  });
}

function activitiesTab() {
  return bindTab('Aktivitäten', (form) => {
    const acts = (form.o.activityList || []).concat(form.pendingActs.map((a, i) => Object.assign({ pending: i }, a)));
    let html = '<div class="acts">' + acts.map((a, i) => (i ? '<span class="act-arrow">→</span>' : '') + '<div class="act" tabindex="0" data-act="' + esc(a.id || '') + '" data-pending="' + (a.pending === undefined ? '' : a.pending) + '"><b>' +
      esc(a.displayId || '(neu)') + '</b> ' + esc(a.title) + '<div class="muted">' + esc(a.status ? listLabel('ActivityStatus', a.status) : '') + '</div>' + activityReviewers(a) + '</div>').join('') + '</div>';
    if (!acts.length) html += '<div class="muted pad">Keine Aktivitäten.</div>';
    if (form.isNew && form.templateActs.length) html += '<div class="note">Beim Speichern werden die Aktivitäten der Vorlage angelegt: ' + esc(form.templateActs.map((a) => a.title).join(' → ')) + '</div>';
    if (!form.readOnly()) html += '<div class="btn-row"><button type="button" data-a="manual">Manuelle Aktivität hinzufügen…</button><button type="button" data-a="review">Prüfaktivität hinzufügen…</button><button type="button" data-a="remove">Entfernen</button></div>';
    return html;
  }, (form, root) => {
    root.querySelectorAll('.act').forEach((b) => {
      b.addEventListener('click', () => root.querySelectorAll('.act').forEach((x) => x.classList.toggle('marked', x === b)));
      b.addEventListener('dblclick', () => { if (b.dataset.act) openObject(b.dataset.act); });
    });
    const add = async (kind) => {
      const a = await activityDialog(kind === 'review' ? 'ReviewActivity' : 'ManualActivity');
      if (!a) return;
      if (form.isNew) { form.pendingActs.push(a); form.draw(); return; }
      try { await form.runTask('addActivity', { activity: a }); } catch (e) { toast(e.message, true); return; }
      form.reload();
    };
    const on = (k, fn) => { const b = root.querySelector('[data-a=' + k + ']'); if (b) b.addEventListener('click', fn); };
    on('manual', () => add('manual'));
    on('review', () => add('review'));
    on('remove', async () => {
      const m = root.querySelector('.act.marked');
      if (!m) { toast('Bitte eine Aktivität markieren.', true); return; }
      if (m.dataset.pending !== '') { form.pendingActs.splice(Number(m.dataset.pending), 1); form.draw(); return; }
      try { await form.runTask('removeActivity', { activity: m.dataset.act }); } catch (e) { toast(e.message, true); return; }
      form.reload();
    });
  });
}

function activityReviewers(a) {
  if (!Array.isArray(a.reviewers)) return '';
  return a.reviewers.map((r) => '<div class="small">' + esc(r.user === '@manager' ? '[Vorgesetzter des betroffenen Benutzers]' : r.name || r.user) + ' ' +
    (r.decision === 'approved' ? '✓ genehmigt' : r.decision === 'rejected' ? '✕ abgelehnt' : 'ausstehend') + (r.mustVote ? ' (muss abstimmen)' : '') + (r.veto ? ' (Veto)' : '') + '</div>').join('');
}

async function activityDialog(className, init) {
  init = init || {};
  const review = className === 'ReviewActivity';
  const reviewers = (init.reviewers || []).slice();
  let assignee = null;
  const drawRev = (body) => {
    const box = body.querySelector('.revs');
    if (!box) return;
    box.innerHTML = reviewers.map((r, i) => '<div class="rev"><span></span><label class="check"><input type="checkbox" data-mv="' + i + '"' + (r.mustVote ? ' checked' : '') + '> muss abstimmen</label>' +
      '<label class="check"><input type="checkbox" data-veto="' + i + '"' + (r.veto ? ' checked' : '') + '> Veto</label><button type="button" data-rm="' + i + '">✕</button></div>').join('');
    box.querySelectorAll('.rev span').forEach((s, i) => { s.textContent = reviewers[i].user === '@manager' ? '[Vorgesetzter des betroffenen Benutzers]' : reviewers[i].name; });
    box.querySelectorAll('[data-mv]').forEach((c) => c.addEventListener('change', () => { reviewers[c.dataset.mv].mustVote = c.checked; }));
    box.querySelectorAll('[data-veto]').forEach((c) => c.addEventListener('change', () => { reviewers[c.dataset.veto].veto = c.checked; }));
    box.querySelectorAll('[data-rm]').forEach((b) => b.addEventListener('click', () => { reviewers.splice(Number(b.dataset.rm), 1); drawRev(body); }));
  };
  const stage = flatList('ActivityStage').map((it) => '<option value="' + esc(it.id) + '">' + esc(it.label) + '</option>').join('');
  const html = '<label>Titel <input type="text" name="title" value="' + esc(init.title) + '"></label><label>Beschreibung <textarea name="description" rows="3">' + esc(init.description) + '</textarea></label>' +
    '<label>Phase <select name="stage"><option value=""></option>' + stage + '</select></label>' +
    (review ? '<label>Genehmigungsbedingung <select name="approvalCondition">' + flatList('ApprovalCondition').map((it) => '<option value="' + esc(it.id) + '"' + (it.id === 'all' ? ' selected' : '') + '>' + esc(it.label) + '</option>').join('') + '</select></label>' +
      '<div class="revs"></div><button type="button" class="rev-add">Prüfer hinzufügen…</button><button type="button" class="rev-mgr">Vorgesetzten des betroffenen Benutzers hinzufügen</button>'
      : '<div>Zugewiesen an <span class="assignee"></span> <button type="button" class="pick-assignee">…</button></div>');
  const v = await dialog({
    title: review ? 'Prüfaktivität' : 'Manuelle Aktivität', width: 560, height: review ? 460 : 360, html,
    onOpen: (body) => {
      if (review) {
        drawRev(body);
        body.querySelector('.rev-add').addEventListener('click', async () => {
          const rows = await pickObjects('User', { multi: true, criteria: [{ field: 'roles', op: 'notempty', value: '' }] });
          for (const r of rows || []) if (!reviewers.some((x) => x.user === r.id)) reviewers.push({ user: r.id, name: r.displayName, mustVote: true, veto: false });
          drawRev(body);
        });
        body.querySelector('.rev-mgr').addEventListener('click', () => {
          if (!reviewers.some((x) => x.user === '@manager')) reviewers.push({ user: '@manager', name: '', mustVote: true, veto: false });
          drawRev(body);
        });
      } else {
        body.querySelector('.pick-assignee').addEventListener('click', async () => {
          const r = await pickObjects('User', { criteria: [{ field: 'roles', op: 'notempty', value: '' }] });
          if (r) { assignee = r; body.querySelector('.assignee').textContent = r.displayName; }
        });
      }
    },
    validate: (body) => {
      if (!body.querySelector('[name=title]').value.trim()) throw new Error('Titel fehlt');
      if (review && !reviewers.length) throw new Error('Mindestens einen Prüfer hinzufügen');
      return true;
    },
  });
  if (!v || typeof v !== 'object') return null;
  const out = { class: className, title: v.title.trim(), description: v.description, stage: v.stage };
  if (review) { out.approvalCondition = v.approvalCondition; out.reviewers = reviewers.map((r) => ({ user: r.user, name: r.name, mustVote: r.mustVote, veto: r.veto })); } else if (assignee) out.assignedTo = assignee.id;
  return out;
}

function relatedTab() {
  return bindTab('Zugehörige Elemente', (form) => {
    let html = '';
    let wi = form.field('relatedItems') ? F(form, 'relatedItems') : '';
    const back = form.o.relatedBack || [];
    if (back.length) wi += '<ul class="refs ro">' + back.map((x) => '<li><a href="#" data-open="' + esc(x.id) + '">' + esc(x.name || x.displayName) + '</a></li>').join('') + '</ul>';
    html += sec('Arbeitsaufgaben', wi || '<div class="muted">–</div>');
    const dep = form.o.dependents || [];
    if (dep.length) html += sec(form.cls === 'Problem' ? 'Zugeordnete Vorfälle' : 'Untergeordnete Vorfälle', '<ul class="refs ro">' + dep.map((x) => '<li><a href="#" data-open="' + esc(x.id) + '">' + esc(x.name || x.displayName) + '</a> ' + esc(listLabel('TicketStatus', x.status || '')) + '</li>').join('') + '</ul>');
    if (form.field('affectedItems')) html += sec('Konfigurationselemente', F(form, 'affectedItems', { label: ' ' }));
    if (form.field('knowledge')) html += sec('Wissensartikel', F(form, 'knowledge', { label: ' ' }));
    if (form.isNew) html += sec('Dateianhänge', '<div class="muted">Dateien können nach dem ersten Speichern angehängt werden.</div>');
    else {
      const base = '/api/objects/' + encodeURIComponent(form.o.id) + '/attachments/';
      html += sec('Dateianhänge', '<ul class="atts">' + (form.o.attachments || []).map((a) => '<li><a href="' + esc(base + encodeURIComponent(a.id)) + '" download>' + esc(a.name) + '</a> <span class="muted">' +
        esc(bytes(a.size)) + ' · ' + esc(a.by) + ' · ' + esc(fmtDate(a.at)) + '</span></li>').join('') + '</ul><input type="file" class="att-file" hidden><button type="button" class="att-add">Datei anhängen…</button>');
    }
    return html;
  }, (form, root) => {
    const b = root.querySelector('.att-add');
    if (!b) return;
    const inp = root.querySelector('.att-file');
    b.addEventListener('click', () => inp.click());
    inp.addEventListener('change', async () => {
      if (!inp.files.length) return;
      const fd = new FormData();
      fd.append('file', inp.files[0]);
      try { await api('POST', '/api/objects/' + encodeURIComponent(form.o.id) + '/attachments', fd); } catch (e) { toast(e.message, true); return; }
      toast('Datei angehängt');
      form.reload();
    });
  });
}

function sloTab() {
  return bindTab('Service Level', (form) => {
    let html = row('1fr 1fr', [F(form, 'targetResolutionTime', { ro: true }), F(form, 'firstResponseDate', { ro: true })]);
    const slos = form.o.slos || [];
    if (!slos.length) return html + '<div class="muted pad">Für dieses Element gilt kein Service-Level-Ziel.</div>';
    html += '<table class="tbl"><thead><tr><th>Name</th><th>Metrik</th><th>Start</th><th>Ziel</th><th>Warnung</th><th>Erreicht</th><th>Status</th></tr></thead><tbody>';
    for (const s of slos) {
      html += '<tr><td>' + esc(s.name) + '</td><td>' + esc(listLabel('SLOMetric', s.metric)) + '</td><td>' + esc(fmtDate(s.start)) + '</td><td>' + esc(fmtDate(s.target)) + '</td><td>' +
        esc(fmtDate(s.warn)) + '</td><td>' + esc(fmtDate(s.end)) + '</td><td>' + esc(SLO_LABELS[s.status] || s.status || '') + '</td></tr>';
    }
    html += '</tbody></table>';
    // A calendar value the rule cannot read makes the deadline a default's: say so beside it.
    for (const p of [...new Set(slos.map((s) => s.problem).filter(Boolean))]) html += errBox(p);
    return html;
  });
}

function mailTab() {
  return bindTab('E-Mail', (form) => {
    const thread = Array.isArray(form.o.p.mailThread) ? form.o.p.mailThread : [];
    const ro = form.readOnly();
    const incoming = thread.some((m) => m.dir === 'in');
    return '<div class="btn-row">' + (incoming ? '<button type="button" data-m="reply"' + (ro ? ' disabled' : '') + '>Antworten</button>' : '') +
      '<button type="button" data-m="new"' + (ro ? ' disabled' : '') + '>Neue E-Mail</button><button type="button" data-m="poll">Postfach jetzt abrufen</button></div><div class="mail-thread"></div>';
  }, (form, root) => {
    const box = root.querySelector('.mail-thread');
    if (typeof renderMailThread === 'function') renderMailThread(box, form.o, false);
    const on = (k, fn) => { const b = root.querySelector('[data-m=' + k + ']'); if (b) b.addEventListener('click', fn); };
    on('reply', () => ticketMailReply(form.o));
    on('new', () => ticketMailReply(form.o, '', true));
    on('poll', () => pollSupportMailbox());
  });
}

function criteriaTab(label) {
  return bindTab(label || 'Kriterien', (form) => (form.val('targetClass') ? '<div class="crit-box"></div><button type="button" class="crit-prev">Vorschau…</button>' : '<div class="muted pad">Bitte zuerst eine Klasse wählen.</div>'), (form, root) => {
    const box = root.querySelector('.crit-box');
    if (!box) return;
    const ed = criteriaEditor(box, form.val('targetClass'), form.val('criteria') || []);
    const sync = () => { if (ed && ed.value) form.setEdit('criteria', ed.value()); };
    box.addEventListener('change', sync);
    box.addEventListener('input', sync);
    root.querySelector('.crit-prev').addEventListener('click', async () => {
      sync();
      let rows;
      try {
        rows = await api('GET', '/api/query?class=' + encodeURIComponent(form.val('targetClass')) + '&criteria=' + encodeURIComponent(JSON.stringify(form.val('criteria') || [])));
      } catch (e) { toast(e.message, true); return; }
      rows = rows || [];
      if (!rows.length) { messageBox('Keine passenden Objekte.', 'Vorschau: 0 Treffer'); return; }
      const names = rows.slice(0, 40).map((r) => r.displayName);
      if (rows.length > 40) names.push('… und ' + (rows.length - 40) + ' weitere');
      messageBox(names.join('\n'), 'Vorschau: ' + rows.length + ' Treffer');
    });
  });
}

function classSelect(form, key, classes) {
  const v = form.val(key) || '';
  const ro = !form.isNew || form.readOnly();
  const f = form.field(key);
  const req = f && f.req && !ro;
  return '<div class="f-field' + (form.missing.has(key) ? ' missing' : '') + '"><label class="f-label' + (req ? ' req' : '') + '">Klasse' + (req ? ' *' : '') + '</label><select data-fk="' + esc(key) + '" aria-label="Klasse"' + (ro ? ' disabled' : '') + '><option value=""></option>' +
    classes.map((c) => '<option value="' + esc(c) + '"' + (c === v ? ' selected' : '') + '>' + esc(classLabel(c)) + '</option>').join('') + '</select></div>';
}

function workItemsList(items) {
  if (!items || !items.length) return '<div class="muted pad">Keine Arbeitsaufgaben.</div>';
  return '<ul class="refs ro">' + items.map((x) => '<li><a href="#" data-open="' + esc(x.id) + '">' + esc((x.displayId ? x.displayId + ' – ' : '') + (x.displayName || x.name || '')) + '</a></li>').join('') + '</ul>';
}

// Asks for the working time of a save; null cancels the save, minutes 0 saves without it.
async function timeEntryDialog(form, minutes) {
  const html = '<label>Minuten <input type="number" name="minutes" min="1" max="1440" value="' + minutes + '"></label><div class="muted">Gemessen mit der Zeituhr: ' +
    esc(Math.floor(minutes / 60) + ':' + pad2(minutes % 60)) + '</div><label>Was wurde gemacht? <textarea name="text" rows="4"></textarea></label>' +
    '<label class="check"><input type="checkbox" name="private"> Nur intern (für den Kunden im Portal nicht sichtbar)</label>';
  const v = await dialog({
    title: 'Arbeitszeit erfassen – ' + (form.o.displayId || form.c.label), width: 480, height: 340, html,
    buttons: [{ label: 'Speichern', value: true, default: true }, { label: 'Ohne Zeit speichern', value: 'skip' }, { label: 'Abbrechen', value: false }],
    validate: (body, value) => {
      if (value !== true) return true;
      if (!(Math.round(Number(body.querySelector('[name=minutes]').value)) >= 1)) throw new Error('Bitte die Minuten angeben.');
      if (!body.querySelector('[name=text]').value.trim()) throw new Error('Bitte kurz beschreiben, was gemacht wurde.');
      return true;
    },
  });
  if (v === 'skip') return { minutes: 0, text: '', private: false };
  if (!v || typeof v !== 'object') return null;
  return { minutes: Math.min(1440, Math.round(Number(v.minutes))), text: v.text.trim(), private: !!v.private };
}

'use strict';
// Object forms: one window per object with a header, tabs, an error area, the buttons and
// the object's own task pane. Layouts are a table other scripts extend; the field editors
// below are their building blocks.

const WI_CLASSES = ['Incident', 'ServiceRequest', 'ChangeRequest', 'Problem', 'ReleaseRecord', 'ManualActivity', 'ReviewActivity'];
const ALL_CLASSES = WI_CLASSES.concat(['WindowsComputer', 'User', 'Organisation', 'Printer', 'BusinessService', 'KnowledgeArticle', 'Alert']);

const openForms = {};
const LAYOUTS = {};
let formSeq = 0;

const FORM_SIZES = {
  Incident: [980, 760], ServiceRequest: [980, 760], ChangeRequest: [980, 760], Problem: [960, 740],
  ReleaseRecord: [960, 720], WindowsComputer: [960, 720], Template: [960, 720], RequestOffering: [960, 680],
};

function formSize(c) {
  if (FORM_SIZES[c.name]) return FORM_SIZES[c.name];
  return c.kind === 'config' || c.kind === 'ops' ? [820, 640] : [880, 680];
}

async function openObject(id, opts) {
  const open = openForms[id];
  if (open) { open.win.restore(); return open; }
  let o;
  try {
    o = await api('GET', '/api/objects/' + encodeURIComponent(id));
  } catch (e) {
    toast(e.message, true);
    return null;
  }
  // Two quick double clicks may both have read the object.
  if (openForms[id]) { openForms[id].win.restore(); return openForms[id]; }
  return openForm(o, o.class, opts);
}

function openForm(obj, className, opts) {
  return new FormWin(obj, className, opts || {});
}

const relIds = (list) => (list || []).map((x) => x.id);
const emptyDraft = () => ({ text: '', private: false, minutes: 0 });

class FormWin {
  constructor(obj, className, opts) {
    this.uid = 'f' + (++formSeq);
    this.isNew = !obj;
    this.cls = className;
    this.workItem = (opts && opts.workItem) || '';
    this.c = cls(className) || { name: className, label: className, fields: [], kind: '' };
    this.o = obj || { id: '', class: className, p: {}, r: {} };
    this.o.p = this.o.p || {};
    this.o.r = this.o.r || {};
    this.edits = { p: {}, r: {} };
    this.pendingComments = [];
    this.pendingActs = [];
    // What is typed into the action log's comment box and not yet added: it outlives a
    // redraw (another tab, a reload after a task) like the field edits do.
    this.draftComment = emptyDraft();
    this.tab = 0;
    this.dirty = false;
    this.newPassword = '';
    this.templateId = '';
    this.templateName = '';
    this.templateActs = [];
    this.missing = new Set();
    this.error = '';
    this.saving = false;
    this.timer = { start: Date.now(), paused: 0, pauseAt: 0 };
    const [w, h] = formSize(this.c);
    this.win = createWindow({
      width: w, height: h, icon: this.c.icon || 'view', title: this.title(),
      beforeClose: () => this.confirmClose(),
      onClose: () => { clearInterval(this.tick); if (this.o.id && openForms[this.o.id] === this) delete openForms[this.o.id]; },
    });
    this.win.reload = () => this.reload();
    this.win.form = this;
    if (this.isNew) this.prefill(opts);
    else openForms[this.o.id] = this;
    this.tick = setInterval(() => this.drawTimer(), 1000);
    this.draw();
    if (this.isNew && opts.template) this.applyTemplate(opts.template);
  }

  prefill(opts) {
    Object.assign(this.edits.p, opts.props || {});
    Object.assign(this.edits.r, opts.rels || {});
    const src = this.field('source');
    if (src && src.type === 'enum' && this.edits.p.source === undefined) {
      const item = flatList(src.list).find((it) => String(it.id).endsWith('console'));
      if (item) this.edits.p.source = item.id;
    }
  }

  async applyTemplate(id) {
    let t;
    try {
      t = await api('GET', '/api/objects/' + encodeURIComponent(id));
    } catch (e) {
      toast(e.message, true);
      return;
    }
    this.templateId = id;
    const p = t.p || {};
    const target = p.targetClass || this.cls;
    const values = p.values && typeof p.values === 'object' ? p.values : {};
    for (const [k, v] of Object.entries(values)) {
      const f = field(target, k);
      if (!f) continue;
      if (f.type === 'user' || f.type === 'ref' || f.type === 'refs') {
        const cur = this.edits.r[k];
        if (cur && cur.length) continue;
        const refs = [];
        for (const rid of Array.isArray(v) ? v : [v]) {
          if (!rid) continue;
          try {
            const r = await api('GET', '/api/objects/' + encodeURIComponent(rid));
            refs.push({ id: r.id, name: r.displayName, class: r.class });
          } catch (e) { /* an id that cannot be read is left out */ }
        }
        this.edits.r[k] = refs;
      } else if (this.edits.p[k] === undefined) this.edits.p[k] = v;
    }
    this.templateName = t.displayName || '';
    this.templateActs = Array.isArray(p.activities) ? p.activities : [];
    this.draw();
  }

  field(key) { return (this.c.fields || []).find((f) => f.key === key) || null; }
  val(key) {
    if (key in this.edits.p) return this.edits.p[key];
    const v = this.o.p[key];
    // The number and the two times of an object are its own, not properties: the fields that
    // show them read them there when no property of the name is stored.
    if ((v === undefined || v === null || v === '') && !this.isNew) {
      if (key === 'id' && this.o.displayId) return this.o.displayId;
      if (key === 'createdDate') return this.o.created;
      if (key === 'lastModified') return this.o.modified;
    }
    return v;
  }
  rel(key) { return key in this.edits.r ? this.edits.r[key] : this.o.r[key] || []; }
  kind() { return this.c.kind || ''; }
  isWorkItem() { return this.kind() === 'workitem'; }
  synced() { return !this.isNew && typeof m365Locked === 'function' && m365Locked(this.o); }

  readOnly() {
    if (this.isNew) return false;
    if (!S.write[this.cls]) return true;
    if (this.isWorkItem() && this.o.p.status === 'Closed') return true;
    if (this.o.deleted) return true;
    return this.synced() && this.cls !== 'User';
  }

  // A synchronised user keeps only the fields that live on this side editable.
  lockedField(key) {
    return this.cls === 'User' && this.synced() && !(typeof M365_USER_LOCAL !== 'undefined' && M365_USER_LOCAL.includes(key));
  }

  fieldRo(f, opts) {
    if (opts && opts.ro) return true;
    if (f.ro) return true;
    if (this.readOnly()) return true;
    return this.lockedField(f.key);
  }

  title() {
    if (this.isNew) return this.c.label + ' – Neu';
    let t = this.c.label + ' ' + (this.o.displayName || '');
    if (this.field('status')) t += ' – ' + listLabel(this.field('status').list, this.o.p.status);
    return t;
  }

  elapsed() {
    const t = this.timer;
    const now = t.pauseAt || Date.now();
    return Math.max(0, now - t.start - t.paused);
  }

  timerText() {
    const s = Math.floor(this.elapsed() / 1000);
    return Math.floor(s / 60) + ':' + pad2(s % 60);
  }

  drawTimer() {
    const el = this.win.el.querySelector('.f-timer');
    if (el) el.textContent = this.timerText();
  }

  toggleTimer() {
    const t = this.timer;
    if (t.pauseAt) { t.paused += Date.now() - t.pauseAt; t.pauseAt = 0; } else t.pauseAt = Date.now();
    const el = this.win.el.querySelector('.f-timer');
    if (el) el.classList.toggle('paused', !!t.pauseAt);
    this.drawTimer();
  }

  restartTimer() {
    const paused = !!this.timer.pauseAt;
    const now = Date.now();
    this.timer = { start: now, paused: 0, pauseAt: paused ? now : 0 };
  }

  tabs() {
    const layout = LAYOUTS[this.cls] || genericLayout;
    return layout(this).filter(Boolean);
  }

  head() {
    const c = this.c;
    const p = Object.assign({}, this.o.p, this.edits.p);
    if (c.kind === 'workitem' || c.kind === 'activity') {
      const status = this.isNew ? 'Neu' : listLabel((this.field('status') || {}).list, p.status);
      let second = '';
      if (this.cls === 'ChangeRequest' || this.cls === 'ReleaseRecord') {
        second = 'Geplant: ' + (fmtDate(p.scheduledStart) || '–');
      } else {
        const u = this.rel('affectedUser')[0];
        second = (u ? u.name : '') + (p.contactMethod ? ' · ' + p.contactMethod : '');
      }
      const slo = (this.o.slos || [])[0];
      const due = fmtDate(p.targetResolutionTime) || (slo ? fmtDate(slo.target) : '');
      return '<div class="f-head">' + classIcon(this.cls, 24) + '<div class="f-head-main"><div class="f-head-id"><b>' + esc(this.isNew ? '(neu)' : this.o.displayId) + '</b> ' +
        esc(status) + (this.templateName ? ' <span class="muted">Vorlage: ' + esc(this.templateName) + '</span>' : '') + '</div>' +
        '<div class="muted">' + esc(second) + '</div></div><div class="f-head-dates"><div>Erstellt am: ' + esc(fmtDate(this.isNew ? new Date().toISOString() : this.o.created)) + '</div>' +
        '<div>Zu lösen bis: ' + esc(due) + '</div></div><button type="button" class="f-timer' + (this.timer.pauseAt ? ' paused' : '') + '" title="Zeituhr anhalten oder fortsetzen">' + this.timerText() + '</button></div>';
    }
    if (this.cls === 'WindowsComputer') {
      return '<div class="f-head">' + classIcon(this.cls, 24) + '<div class="f-head-main"><div><b>' + esc(this.o.displayName || '(neu)') + '</b> ' + esc(healthLabel(p.health)) + '</div>' +
        '<div class="muted">' + esc([p.os, p.ipAddress].filter(Boolean).join(' · ')) + '</div></div><div class="f-head-dates"><div>Letzter Heartbeat: ' + esc(fmtDate(p.lastHeartbeat)) + '</div>' +
        '<div>Agent: ' + esc(listLabel('AgentState', p.agentState)) + '</div></div></div>';
    }
    return '<div class="f-head">' + classIcon(this.cls, 24) + '<div class="f-head-main"><b>' + esc(this.isNew ? '(neu)' : this.o.displayName) + '</b> <span class="muted">' + esc(c.label) + '</span></div></div>';
  }

  draw() {
    this.win.setTitle(this.title());
    const tabs = this.tabs();
    if (this.tab >= tabs.length) this.tab = 0;
    const tab = tabs[this.tab];
    const ro = this.readOnly();
    const showTasks = !this.isNew && this.kind() !== 'config';
    let html = '<div class="form">' + this.head();
    if (tabs.length > 1) {
      html += '<div class="f-tabs" role="tablist">' + tabs.map((t, i) => '<button type="button" role="tab" class="f-tab' + (i === this.tab ? ' active' : '') + '" data-tab="' + i + '" aria-selected="' + (i === this.tab) + '">' + esc(t.label) + '</button>').join('') + '</div>';
    }
    html += '<div class="f-main"><div class="f-body">' + (this.error ? '<div class="err-box" role="alert">' + esc(this.error) + '</div>' : '') + '<div class="f-content">' + tab.html(this) + '</div></div>' +
      (showTasks ? '<div class="f-tasks"></div>' : '') + '</div>';
    html += '<div class="f-foot">' + (ro ? '<span class="f-ro">Schreibgeschützt</span>' : '') + '<span class="grow"></span>' +
      '<button type="button" class="default" data-b="ok">OK</button><button type="button" data-b="cancel">Abbrechen</button>' +
      (this.isNew ? '' : '<button type="button" data-b="apply">Übernehmen</button>') + '</div></div>';
    this.win.body.innerHTML = html;
    const el = this.win.body;
    el.querySelectorAll('[data-tab]').forEach((b) => b.addEventListener('click', () => { this.tab = Number(b.dataset.tab); this.draw(); }));
    const timer = el.querySelector('.f-timer');
    if (timer) timer.addEventListener('click', () => this.toggleTimer());
    el.querySelector('[data-b=ok]').addEventListener('click', () => (ro ? this.win.close() : this.save(true)));
    el.querySelector('[data-b=cancel]').addEventListener('click', () => this.win.close());
    const apply = el.querySelector('[data-b=apply]');
    if (apply) apply.addEventListener('click', () => { if (!ro) this.save(false); });
    const content = el.querySelector('.f-content');
    this.wireFields(content);
    if (tab.wire) tab.wire(this, content);
    if (showTasks) this.drawTasks(el.querySelector('.f-tasks'));
  }

  drawTasks(box) {
    const tasks = typeof objectTasks === 'function' ? objectTasks([this.o], { workItem: this.workItem }).filter((t) => t === '-' || t.key !== 'edit') : [];
    // A task changes the object and draws the form anew from what the server holds, and a
    // closing one leaves it read-only: what is typed here is saved first, or the task waits.
    // The entries of a submenu are tasks as well.
    const guard = (t) => {
      if (t === '-') return t;
      if (t.sub) {
        const sub = t.sub;
        return Object.assign({}, t, { sub: () => (typeof sub === 'function' ? sub() : sub).map(guard) });
      }
      return Object.assign({}, t, {
        action: async () => {
          if (this.hasInput() && !(await this.offerSave())) return;
          if (t.action) t.action();
        },
      });
    };
    const sections = [{ title: this.o.displayName || '', key: 'form', tasks: tasks.map(guard) },
      { title: 'Allgemein', key: 'form.general', tasks: [{ label: 'Aktualisieren', icon: 'refresh', action: () => this.reload() }] }];
    if (typeof drawTaskSections === 'function') drawTaskSections(box, sections);
  }

  // Whether anything typed here is not saved yet: field edits, a comment waiting for the
  // create, or text in the comment box.
  hasInput() {
    const d = this.draftComment;
    return this.dirty || this.pendingComments.length > 0 || !!d.text.trim() || d.minutes > 0;
  }

  // Asks whether to save what is typed before a task runs; true once it is saved. Declining
  // refuses the task and keeps every input.
  async offerSave() {
    const name = this.o.displayName || this.o.displayId || '';
    const v = await dialog({
      title: 'Nicht gespeicherte Eingaben', icon: 'question', width: 520, height: 200,
      html: '<div class="msg-row">' + icon('question', 32) + '<div class="msg-text">' + esc('In „' + name + '“ gibt es Eingaben, die noch nicht gespeichert sind. ' +
        'Sie werden zuerst gespeichert, dann wird die Aufgabe ausgeführt.') + '</div></div>',
      buttons: [{ label: 'Speichern und fortfahren', value: 'save', default: true }, { label: 'Abbrechen', value: 'cancel' }],
    });
    if (v !== 'save') { toast('Bitte zuerst speichern (Übernehmen).', true); return false; }
    return this.saveInput();
  }

  // Saves the field edits (as "Übernehmen" does) and adds a typed comment (as its
  // "Hinzufügen" does); false when either does not go through, with the input kept.
  async saveInput() {
    if (this.dirty && !(await this.save(false))) return false;
    const d = this.draftComment;
    if (d.text.trim() || d.minutes > 0) {
      try {
        await this.runTask('comment', { text: d.text.trim(), private: d.private, minutes: d.minutes });
      } catch (e) {
        toast(e.message, true);
        return false;
      }
      this.draftComment = emptyDraft();
      await this.reload();
    }
    return true;
  }

  setEdit(key, value) {
    this.edits.p[key] = value;
    this.dirty = true;
    this.missing.delete(key);
  }

  setRel(key, list) {
    this.edits.r[key] = list;
    this.dirty = true;
    this.missing.delete(key);
  }

  wireFields(root) {
    root.querySelectorAll('[data-fk]').forEach((inp) => {
      const key = inp.dataset.fk;
      const f = this.field(key) || { key, type: inp.dataset.ft || 'string' };
      const ev = inp.type === 'checkbox' || inp.tagName === 'SELECT' ? 'change' : 'input';
      inp.addEventListener(ev, () => {
        let v;
        if (inp.dataset.pw) { this.newPassword = inp.value; this.dirty = true; return; }
        switch (f.type) {
          case 'bool': v = inp.checked; break;
          case 'int': v = inp.value === '' ? null : Number(inp.value); break;
          case 'date': v = fromLocalInput(inp.value); break;
          default: v = inp.value;
        }
        this.setEdit(key, v);
        if ((key === 'impact' || key === 'urgency') && (this.cls === 'Incident' || this.cls === 'Problem')) this.previewPriority(root);
      });
    });
    root.querySelectorAll('[data-pick]').forEach((b) => b.addEventListener('click', () => this.pick(b.dataset.pick)));
    root.querySelectorAll('[data-clear]').forEach((b) => b.addEventListener('click', () => { this.setRel(b.dataset.clear, []); this.draw(); }));
    // An object opened from a ticket's form remembers the ticket for the actions that log there.
    const from = WI_CLASSES.includes(this.cls) && this.o.id ? { workItem: this.o.id } : undefined;
    root.querySelectorAll('[data-open]').forEach((a) => a.addEventListener('click', (ev) => { ev.preventDefault(); openObject(a.dataset.open, from); }));
    root.querySelectorAll('[data-refs-add]').forEach((b) => b.addEventListener('click', () => this.addRefs(b.dataset.refsAdd)));
    root.querySelectorAll('[data-refs-del]').forEach((b) => b.addEventListener('click', () => {
      const key = b.dataset.refsDel;
      const marked = root.querySelector('.refs[data-refs="' + key + '"] li.marked');
      if (!marked) { toast('Bitte zuerst ein Element markieren.', true); return; }
      this.setRel(key, this.rel(key).filter((x) => x.id !== marked.dataset.id));
      this.draw();
    }));
    root.querySelectorAll('.refs li').forEach((li) => li.addEventListener('click', () => {
      li.parentNode.querySelectorAll('li').forEach((x) => x.classList.toggle('marked', x === li));
    }));
    root.querySelectorAll('.sec-head').forEach((h) => h.addEventListener('click', () => h.parentNode.classList.toggle('collapsed')));
  }

  previewPriority(root) {
    const box = root.querySelector('[data-fk=priority]');
    if (!box) return;
    const setting = this.cls === 'Incident' ? 'incidentPriorityMatrix' : 'problemPriorityMatrix';
    let m = S.settings[setting];
    if (!Array.isArray(m)) m = [[1, 2, 3], [4, 5, 6], [7, 8, 9]];
    const n = (k) => { const v = parseInt(this.val(k), 10); return v >= 1 && v <= 3 ? v : 2; };
    const rowM = m[n('impact') - 1] || [];
    if (rowM[n('urgency') - 1] !== undefined) box.value = String(rowM[n('urgency') - 1]);
  }

  pickClass(f) {
    return f.ref || 'User';
  }

  async pick(key) {
    const f = this.field(key);
    const className = this.pickClass(f);
    const criteria = key === 'assignedTo' || key === 'primaryOwner' ? [{ field: 'roles', op: 'notempty', value: '' }] : undefined;
    const r = await pickObjects(className, { criteria });
    if (!r) return;
    this.setRel(key, [{ id: r.id, name: r.displayName, class: r.class }]);
    this.draw();
  }

  async addRefs(key) {
    const f = this.field(key);
    const rows = await pickObjects(f.ref || 'CI', { multi: true });
    if (!rows) return;
    const list = this.rel(key).slice();
    for (const r of rows) {
      if (r.id === this.o.id || list.some((x) => x.id === r.id)) continue;
      list.push({ id: r.id, name: r.displayName, class: r.class });
    }
    this.setRel(key, list);
    this.draw();
  }

  validate() {
    this.missing.clear();
    for (const f of this.c.fields || []) {
      if (!f.req || this.fieldRo(f) || f.hidden) continue;
      let has;
      if (f.type === 'user' || f.type === 'ref' || f.type === 'refs') has = this.rel(f.key).length > 0;
      else { const v = this.val(f.key); has = v !== undefined && v !== null && String(v).trim() !== ''; }
      if (!has) this.missing.add(f.key);
    }
    const labels = (this.c.fields || []).filter((f) => this.missing.has(f.key)).map((f) => f.label || f.key);
    return labels.length ? 'Pflichtfeld fehlt: ' + labels.join(', ') : '';
  }

  requestProps() {
    const props = Object.assign({}, this.edits.p);
    for (const [k, list] of Object.entries(this.edits.r)) {
      const f = this.field(k);
      if (!f) continue;
      if (f.type === 'refs') props[k] = relIds(list);
      else if (f.type === 'user' || f.type === 'ref') props[k] = list.length ? list[0].id : '';
    }
    return props;
  }

  // True once saved.
  async save(close) {
    if (this.saving) return false;
    const problem = this.validate();
    if (problem) { this.error = problem; this.draw(); return false; }
    const props = this.requestProps();
    let work = null;
    if (this.isWorkItem()) {
      const minutes = Math.floor(this.elapsed() / 60000);
      if (minutes > 0) {
        work = await timeEntryDialog(this, minutes);
        if (!work) return false;
        if (!work.minutes) work = null;
      }
    }
    this.saving = true;
    this.win.body.querySelectorAll('.f-foot button').forEach((b) => { b.disabled = true; });
    let ans;
    try {
      if (this.isNew) {
        const body = { class: this.cls, props, template: this.templateId || '' };
        const pc = this.pendingComments[0] || null;
        if (work) {
          body.comment = {
            text: [pc ? pc.text : '', work.text].filter((t) => t).join('\n\n'),
            private: work.private, minutes: (pc ? pc.minutes : 0) + work.minutes,
          };
        } else if (pc) body.comment = pc;
        if (this.pendingActs.length) body.activities = this.pendingActs;
        if (this.cls === 'User' && this.newPassword) body.password = this.newPassword;
        ans = await api('POST', '/api/objects', body);
        toast(this.c.label + ' ' + (ans.displayId || ans.displayName || '') + ' gespeichert');
      } else {
        const body = { props };
        if (work) body.comment = { text: work.text, private: work.private, minutes: work.minutes };
        ans = await api('PATCH', '/api/objects/' + encodeURIComponent(this.o.id), body);
        toast('Gespeichert');
      }
    } catch (e) {
      this.saving = false;
      this.error = e.message;
      this.draw();
      return false;
    }
    this.saving = false;
    this.restartTimer();
    this.dirty = false;
    this.pendingComments = [];
    this.pendingActs = [];
    this.edits = { p: {}, r: {} };
    this.error = '';
    this.missing.clear();
    this.isNew = false;
    this.templateId = '';
    this.templateName = '';
    this.templateActs = [];
    this.o = ans;
    this.o.p = this.o.p || {};
    this.o.r = this.o.r || {};
    openForms[this.o.id] = this;
    if (typeof afterChange === 'function') afterChange();
    if (close) this.win.close(true);
    else this.draw();
    return true;
  }

  async reload() {
    if (this.isNew || !this.o.id) return;
    try {
      const o = await api('GET', '/api/objects/' + encodeURIComponent(this.o.id));
      this.o = o;
      this.o.p = o.p || {};
      this.o.r = o.r || {};
    } catch (e) {
      toast(e.message, true);
      return;
    }
    if (!this.dirty) this.edits = { p: {}, r: {} };
    if (WINDOWS.includes(this.win)) this.draw();
  }

  confirmClose() {
    if (!this.hasInput()) return true;
    confirmBox('Die Änderungen wurden nicht gespeichert. Formular trotzdem schließen?').then((yes) => {
      if (yes) this.win.close(true);
    });
    return false;
  }

  async runTask(task, args) {
    await api('POST', '/api/objects/' + encodeURIComponent(this.o.id) + '/task', { task, args: args || {} });
  }
}

// ---- field editors ----

function F(form, key, opts) {
  opts = opts || {};
  const f = form.field(key);
  if (!f) return '';
  const ro = form.fieldRo(f, opts);
  const label = opts.label || f.label || key;
  const req = f.req && !ro;
  const miss = form.missing.has(key) ? ' missing' : '';
  const lab = '<label class="f-label' + (req ? ' req' : '') + '">' + esc(label) + (req ? ' *' : '') + '</label>';
  const v = form.val(key);
  const dis = ro ? ' readonly' : '';
  const attr = ' data-fk="' + esc(key) + '" aria-label="' + esc(label) + '"' + (opts.style ? ' style="' + esc(opts.style) + '"' : '');
  let ed;
  switch (f.type) {
    case 'text':
      ed = '<textarea rows="' + (opts.rows || 5) + '"' + attr + dis + '>' + esc(v) + '</textarea>';
      break;
    case 'int':
      ed = '<input type="number"' + attr + dis + ' value="' + esc(v === null || v === undefined ? '' : v) + '">';
      break;
    case 'bool':
      return '<div class="f-field' + miss + '"><label class="f-check"><input type="checkbox"' + attr + (v === true ? ' checked' : '') + (ro ? ' disabled' : '') + '> ' + esc(label) + '</label></div>';
    case 'date':
      ed = ro ? '<input type="text" readonly aria-label="' + esc(label) + '" value="' + esc(fmtDate(v)) + '">'
        : '<input type="datetime-local"' + attr + ' value="' + esc(toLocalInput(v)) + '">';
      break;
    case 'enum':
      if (ro) ed = '<input type="text" readonly aria-label="' + esc(label) + '" value="' + esc(listLabel(f.list, v)) + '">';
      else {
        ed = '<select' + attr + '><option value=""></option>' + flatList(f.list).map((it) => '<option value="' + esc(it.id) + '"' + (String(it.id) === String(v) ? ' selected' : '') + '>' +
          '\u00a0\u00a0'.repeat(it.depth) + esc(it.label) + '</option>').join('') + '</select>';
      }
      break;
    case 'user': case 'ref': {
      const r = form.rel(key)[0];
      ed = '<span class="pick-row"><span class="picker' + (ro ? ' ro' : '') + '">' + (r ? '<a href="#" data-open="' + esc(r.id) + '">' + esc(r.name) + '</a>' : '<span class="muted"></span>') + '</span>' +
        (ro ? '' : '<button type="button" class="narrow" data-pick="' + esc(key) + '" title="Auswählen" aria-label="' + esc(label) + ' auswählen">…</button><button type="button" class="narrow" data-clear="' + esc(key) + '" title="Leeren">✕</button>') + '</span>';
      break;
    }
    case 'refs':
      ed = refsList(form, key, ro);
      break;
    default:
      if ((key === 'priority') && (form.cls === 'Incident' || form.cls === 'Problem')) {
        ed = '<input type="text" readonly class="narrow-box"' + attr + ' value="' + esc(v) + '">';
      } else {
        // A read-only enumeration shows its German label; an editable field keeps what is stored.
        const shown = ro && typeof v === 'string' ? fieldWord(key, v) : v;
        ed = '<input type="' + (opts.password ? 'password' : 'text') + '"' + attr + dis + ' value="' + esc(shown) + '">';
      }
  }
  return '<div class="f-field' + miss + '" data-field="' + esc(key) + '">' + lab + ed + '</div>';
}

function refsList(form, key, ro) {
  const list = form.rel(key);
  return '<div class="refs-box"><ul class="refs" data-refs="' + esc(key) + '">' + list.map((x) => '<li data-id="' + esc(x.id) + '"><a href="#" data-open="' + esc(x.id) + '">' + esc(x.name) + '</a></li>').join('') + '</ul>' +
    (ro ? '' : '<div><button type="button" data-refs-add="' + esc(key) + '">Hinzufügen…</button><button type="button" data-refs-del="' + esc(key) + '">Entfernen</button></div>') + '</div>';
}

function row(columns, cells) {
  return '<div class="f-row" style="grid-template-columns:' + esc(columns) + '">' + cells.join('') + '</div>';
}

function sec(title, content, collapsed) {
  return '<div class="sec' + (collapsed ? ' collapsed' : '') + '"><div class="sec-head">' + esc(title) + '</div><div class="sec-body">' + content + '</div></div>';
}

function bindTab(label, html, wire) { return { label, html, wire }; }

'use strict';
// Object forms: one window per object with a header, tabs, an error area, the buttons and
// the object's own task pane. Layouts are a table other scripts extend; the field editors
// and shared tabs below are their building blocks.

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
  val(key) { return key in this.edits.p ? this.edits.p[key] : this.o.p[key]; }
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
    const sections = [{ title: this.o.displayName || '', key: 'form', tasks },
      { title: 'Allgemein', key: 'form.general', tasks: [{ label: 'Aktualisieren', icon: 'refresh', action: () => this.reload() }] }];
    const guard = (t) => {
      if (t === '-' || t.sub) return t;
      return Object.assign({}, t, {
        action: () => {
          if (this.dirty) { toast('Bitte zuerst speichern (Übernehmen).', true); return; }
          if (t.action) t.action();
        },
      });
    };
    if (typeof drawTaskSections === 'function') drawTaskSections(box, sections.map((s) => Object.assign({}, s, { tasks: s.tasks.map(guard) })));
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

  async save(close) {
    if (this.saving) return;
    const problem = this.validate();
    if (problem) { this.error = problem; this.draw(); return; }
    const props = this.requestProps();
    let work = null;
    if (this.isWorkItem()) {
      const minutes = Math.floor(this.elapsed() / 60000);
      if (minutes > 0) {
        work = await timeEntryDialog(this, minutes);
        if (!work) return;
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
      return;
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
    if (!this.dirty && !this.pendingComments.length) return true;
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
        ed = '<input type="' + (opts.password ? 'password' : 'text') + '"' + attr + dis + ' value="' + esc(v) + '">';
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
  if (Array.isArray(v)) return v.length ? v.length + ' Element(e)' : '';
  const f = field(className, key);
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
    html += '<div class="log-add"><textarea rows="3" class="log-text" aria-label="Kommentar"></textarea><label><input type="checkbox" class="log-priv"> Privat</label>' +
      '<label>Minuten <input type="number" min="0" max="1440" class="log-min" value="0"></label><button type="button" class="log-go">Hinzufügen</button></div>';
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
  go.addEventListener('click', async () => {
    const text = root.querySelector('.log-text').value.trim();
    const minutes = Math.max(0, Math.min(1440, Math.round(Number(root.querySelector('.log-min').value) || 0)));
    const priv = root.querySelector('.log-priv').checked;
    if (!text && !minutes) { toast('Kommentar ist leer.', true); return; }
    const c = { text, private: priv, minutes };
    if (form.isNew) { form.pendingComments = [c]; form.draw(); return; }
    try {
      await form.runTask('comment', c);
    } catch (e) {
      toast(e.message, true);
      return;
    }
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
    if (dep.length) html += sec(form.cls === 'Problem' ? 'Zugeordnete Vorfälle' : 'Untergeordnete Vorfälle', '<ul class="refs ro">' + dep.map((x) => '<li><a href="#" data-open="' + esc(x.id) + '">' + esc(x.name || x.displayName) + '</a> ' + esc(x.status || '') + '</li>').join('') + '</ul>');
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
        esc(fmtDate(s.warning)) + '</td><td>' + esc(fmtDate(s.reached)) + '</td><td>' + esc(SLO_LABELS[s.status] || s.status || '') + '</td></tr>';
    }
    return html + '</tbody></table>';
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

// ---- layouts ----

function generalIncident(form) {
  const rel = form.val('parent') || (form.rel('parent')[0]) ? F(form, 'parent') : form.rel('problem').length ? F(form, 'problem') : '';
  return row('1fr 1fr', [F(form, 'affectedUser'), F(form, 'contactMethod')]) + F(form, 'title') + F(form, 'description', { rows: 4 }) +
    row('1fr 1fr', [F(form, 'classification'), F(form, 'source')]) + row('1fr 1fr 90px', [F(form, 'impact'), F(form, 'urgency'), F(form, 'priority')]) +
    row('1fr 1fr', [F(form, 'supportGroup'), F(form, 'assignedTo')]) + row('1fr 1fr', [F(form, 'primaryOwner'), F(form, 'escalated')]) + rel +
    row('1fr 1fr', [F(form, 'affectedServices'), F(form, 'affectedItems')]) + actionLog(form);
}

function billingSection(form) {
  const p = Object.assign({}, form.o.p, form.edits.p);
  const score = Number(p.csatScore) || 0;
  const rating = score ? '★'.repeat(score) + '☆'.repeat(Math.max(0, 5 - score)) + ' ' + score + ' von 5' : p.csatSent ? 'Umfrage gesendet, noch keine Antwort' : '–';
  return sec('Abrechnung & Kundenzufriedenheit', F(form, 'notBillable') + '<div>Bewertung des Kunden: ' + esc(rating) + '</div>' + (p.csatComment ? F(form, 'csatComment', { ro: true, rows: 2 }) : ''));
}

function resolutionIncident(form) {
  const entries = (form.o.log || []).filter((e) => e.minutes > 0);
  const total = form.o.p.timeWorked || entries.reduce((s, e) => s + e.minutes, 0);
  return row('1fr 1fr', [F(form, 'resolutionCategory'), F(form, 'resolvedBy', { ro: true })]) + F(form, 'resolutionDescription', { rows: 4 }) +
    row('1fr 1fr', [F(form, 'resolvedDate'), F(form, 'closedDate')]) +
    sec('Arbeitszeit', '<table class="tbl"><thead><tr><th>Datum</th><th>Analyst</th><th>Minuten</th><th>Kommentar</th></tr></thead><tbody>' +
      entries.map((e) => '<tr><td>' + esc(fmtDate(e.at)) + '</td><td>' + esc(e.by) + '</td><td>' + esc(e.minutes) + '</td><td>' + esc(e.text) + '</td></tr>').join('') +
      '</tbody></table><div>Gesamt: ' + esc(hm(total)) + '</div>') + billingSection(form);
}

LAYOUTS.Incident = (form) => [
  bindTab('Allgemein', generalIncident, wireActionLog), activitiesTab(), relatedTab(), form.isNew ? null : mailTab(),
  bindTab('Lösung', resolutionIncident), sloTab(), form.isNew ? null : historyTab(),
];

function generalTicket(form, skip) {
  const keys = (form.c.fields || []).filter((f) => !f.hidden && f.type !== 'json' && !(form.isNew && f.ro) && !skip.includes(f.key)).map((f) => f.key);
  const short = keys.filter((k) => { const t = form.field(k).type; return t !== 'text' && t !== 'refs'; });
  const long = keys.filter((k) => !short.includes(k));
  let html = '';
  for (let i = 0; i < short.length; i += 2) html += row('1fr 1fr', [F(form, short[i]), short[i + 1] ? F(form, short[i + 1]) : '<div></div>']);
  for (const k of long) html += F(form, k, { rows: 3 });
  return html;
}

const SR_RESULTS = ['implementationResults', 'notes', 'completedDate', 'closedDate'];
const BILLING = ['notBillable', 'csatScore', 'csatComment', 'csatSent'];
const hasValue = (form, k) => { const f = form.field(k); if (!f) return false; if (f.type === 'user' || f.type === 'ref' || f.type === 'refs') return form.rel(k).length > 0; const v = form.val(k); return v !== undefined && v !== null && v !== ''; };

LAYOUTS.ServiceRequest = (form) => [
  bindTab('Allgemein', (f) => generalTicket(f, SR_RESULTS.concat(BILLING, ['maintenancePlan'], ['userInput', 'offering'].filter((k) => !hasValue(f, k)))) + actionLog(f), wireActionLog),
  activitiesTab(), relatedTab(), form.isNew ? null : mailTab(),
  bindTab('Ergebnisse', (f) => fieldsGrid(f, SR_RESULTS, { notes: { rows: 4 } }) + (hasValue(f, 'maintenancePlan') ? F(f, 'maintenancePlan') : '') + billingSection(f)), sloTab(), form.isNew ? null : historyTab(),
];

const PR_KNOWN = ['knownError', 'errorDescription', 'workaround'];
const PR_RESOLUTION = ['resolutionCategory', 'resolutionDescription', 'autoResolveIncidents', 'resolvedBy', 'resolvedDate', 'closedDate'];

LAYOUTS.Problem = (form) => [
  bindTab('Allgemein', (f) => generalTicket(f, PR_KNOWN.concat(PR_RESOLUTION, BILLING)) + sec('Bekannter Fehler', fieldsGrid(f, PR_KNOWN)) + actionLog(f), wireActionLog), relatedTab(),
  bindTab('Lösung', (f) => fieldsGrid(f, PR_RESOLUTION, { resolutionDescription: { rows: 5 } })), form.isNew ? null : historyTab(),
];

LAYOUTS.ChangeRequest = (form) => [
  bindTab('Allgemein', (f) => generalTicket(f, []) + actionLog(f, true), wireActionLog), activitiesTab(), relatedTab(), form.isNew ? null : historyTab(),
];

LAYOUTS.ReleaseRecord = (form) => [bindTab('Allgemein', (f) => generalTicket(f, [])), activitiesTab(), relatedTab(), form.isNew ? null : historyTab()];

LAYOUTS.KnowledgeArticle = (form) => [
  bindTab('Allgemein', (f) => row('1fr 1fr', ['<div class="f-field"><label class="f-label">Artikel-ID</label><input type="text" readonly aria-label="Artikel-ID" value="' + esc(f.o.displayId) + '"></div>',
    f.isNew ? '<div></div>' : '<div class="f-field"><label class="f-label">Zuletzt geändert</label><input type="text" readonly aria-label="Zuletzt geändert" value="' + esc(fmtDate(f.o.modified)) + '"></div>']) +
    generalTicket(f, ['id', 'lastModified', 'endUserContent', 'analystContent'])),
  bindTab('Endbenutzerinhalt', (f) => F(f, 'endUserContent', { rows: 18, label: 'Endbenutzerinhalt' })),
  bindTab('Vorschau', (f) => '<div class="kb-preview"></div><div class="muted">Auszeichnung: # Überschrift, **fett**, *kursiv*, - Liste, [Text](https://…)</div>', (f, root) => {
    const box = root.querySelector('.kb-preview');
    const text = String(f.val('endUserContent') || '');
    if (typeof hilfeRender === 'function') box.innerHTML = hilfeRender(text);
    else { box.classList.add('pre'); box.textContent = text; }
  }),
  bindTab('Analysteninhalt', (f) => F(f, 'analystContent', { rows: 18, label: 'Analysteninhalt' })), form.isNew ? null : historyTab(),
];

// Short fields two to a row, texts and lists across the width, in the order given.
function fieldsGrid(form, keys, opts) {
  const have = keys.filter((k) => { const f = form.field(k); return f && !f.hidden && f.type !== 'json' && !(form.isNew && f.ro); });
  const long = (k) => { const t = form.field(k).type; return t === 'text' || t === 'refs'; };
  let html = '';
  let pend = [];
  const flush = () => { if (pend.length) html += row('1fr 1fr', [pend[0], pend[1] || '<div></div>']); pend = []; };
  for (const k of have) {
    if (long(k)) { flush(); html += F(form, k, Object.assign({ rows: 3 }, opts && opts[k])); continue; }
    pend.push(F(form, k, opts && opts[k]));
    if (pend.length === 2) flush();
  }
  flush();
  return html;
}

const keysBut = (form, skip) => (form.c.fields || []).map((f) => f.key).filter((k) => !skip.includes(k));

const CR_PLAN = ['scheduledStart', 'scheduledEnd', 'actualStart', 'actualEnd', 'implementationPlan', 'riskAssessment', 'backoutPlan', 'testPlan'];
const CR_RESULTS = ['implementationResults', 'postReview'];

LAYOUTS.ChangeRequest = (form) => [
  bindTab('Allgemein', (f) => generalTicket(f, CR_PLAN.concat(CR_RESULTS)) + actionLog(f, true), wireActionLog),
  bindTab('Planung', (f) => fieldsGrid(f, CR_PLAN, { implementationPlan: { rows: 5 }, riskAssessment: { rows: 5 }, backoutPlan: { rows: 5 }, testPlan: { rows: 5 } })),
  activitiesTab(), relatedTab(), bindTab('Ergebnisse', (f) => fieldsGrid(f, CR_RESULTS, { implementationResults: { rows: 6 }, postReview: { rows: 6 } })),
  form.isNew ? null : historyTab(),
];

const RR_PLAN = ['scheduledStart', 'scheduledEnd', 'implementationPlan', 'testPlan'];

LAYOUTS.ReleaseRecord = (form) => [
  bindTab('Allgemein', (f) => generalTicket(f, RR_PLAN)), bindTab('Planung', (f) => fieldsGrid(f, RR_PLAN, { implementationPlan: { rows: 6 }, testPlan: { rows: 6 } })),
  activitiesTab(), relatedTab(), form.isNew ? null : historyTab(),
];

const DECISIONS = { approved: 'Genehmigt', rejected: 'Abgelehnt' };

LAYOUTS.ReviewActivity = (form) => [
  bindTab('Allgemein', (f) => {
    const revs = Array.isArray(f.o.p.reviewers) ? f.o.p.reviewers : [];
    const mine = revs.find((r) => r.user === S.me.id && !r.decision);
    const canVote = !f.isNew && mine && f.o.p.status === 'InProgress';
    return fieldsGrid(f, keysBut(f, [])) + sec('Prüfer', '<table class="tbl"><thead><tr><th>Prüfer</th><th>Muss abstimmen</th><th>Veto</th><th>Entscheidung</th><th>Datum</th><th>Kommentar</th></tr></thead><tbody>' +
      revs.map((r) => '<tr><td>' + esc(r.user === '@manager' ? '[Vorgesetzter des betroffenen Benutzers]' : r.name || r.user) + '</td><td>' + (r.mustVote ? 'Ja' : 'Nein') + '</td><td>' + (r.veto ? 'Ja' : 'Nein') +
        '</td><td>' + esc(DECISIONS[r.decision] || 'Nicht abgestimmt') + '</td><td>' + esc(fmtDate(r.at || r.decidedAt)) + '</td><td>' + esc(r.comment) + '</td></tr>').join('') + '</tbody></table>' +
      (canVote ? '<div class="btn-row"><button type="button" data-vote="approved">Genehmigen…</button><button type="button" data-vote="rejected">Ablehnen…</button></div>' : ''));
  }, (f, root) => {
    root.querySelectorAll('[data-vote]').forEach((b) => b.addEventListener('click', () => voteDialog(f.o, b.dataset.vote)));
  }),
  form.isNew ? null : historyTab(),
];

const PC_GENERAL = ['displayName', 'dnsName', 'domain', 'ipAddress', 'os', 'osVersion', 'manufacturer', 'model', 'serialNumber', 'cpu', 'cores', 'ramMB', 'assetTag', 'purchaseDate', 'warrantyEnd',
  'assetStatus', 'location', 'primaryUser', 'org', 'managedBy', 'intuneId', 'compliance', 'encrypted', 'defenderOn', 'firewallOn'];

function pcDisks(form) {
  const p = form.o.p;
  const disks = (p.inv && Array.isArray(p.inv.disks)) ? p.inv.disks : [];
  let html = '<table class="tbl"><thead><tr><th>Laufwerk</th><th>Frei</th><th>Gesamt</th><th>Frei %</th></tr></thead><tbody>';
  for (const d of disks) {
    const total = Number(d.size || d.total) || 0, free = Number(d.free) || 0;
    const pct = total ? (free * 100) / total : 0;
    const cl = !total ? '' : pct < 10 ? ' class="bad"' : pct < 15 ? ' class="warn"' : '';
    html += '<tr><td>' + esc(d.mount || d.name) + '</td><td>' + esc(bytes(free)) + '</td><td>' + esc(bytes(total)) + '</td><td' + cl + '>' + (total ? Math.round(pct) + ' %' : '') + '</td></tr>';
  }
  html += '</tbody></table>';
  if (!disks.length) html = '<div class="muted pad">Keine Datenträger inventarisiert.</div>';
  const up = Number(p.uptimeSec) || 0;
  const svcs = (p.inv && Array.isArray(p.inv.services)) ? p.inv.services : [];
  return sec('Datenträger', html) + sec('Betrieb', '<div>Betriebszeit: ' + esc(up ? Math.floor(up / 86400) + ' Tage ' + Math.floor((up % 86400) / 3600) + ' Std.' : '–') + '</div>') +
    sec('Überwachte Dienste', svcs.length ? '<ul class="refs ro">' + svcs.map((s) => '<li>' + esc(s.name || s.displayName) + ' <span class="muted">' + esc(s.state || s.status || '') + '</span></li>').join('') + '</ul>' : '<div class="muted">–</div>');
}

// The agent reports a program as one text, its name and version separated by the last blank
// (the name alone when it has no version: then the last word holds no digit); Microsoft 365
// hands over objects.
function softwareEntry(a) {
  if (a && typeof a === 'object') return { name: a.name || a.displayName || '', version: a.version || '', publisher: a.publisher || '' };
  const text = String(a === undefined || a === null ? '' : a).trim();
  const cut = text.lastIndexOf(' ');
  if (cut < 0 || !/\d/.test(text.slice(cut + 1))) return { name: text, version: '', publisher: '' };
  return { name: text.slice(0, cut).trim(), version: text.slice(cut + 1), publisher: '' };
}

function pcSoftware(form) {
  const apps = (Array.isArray(form.o.p.apps) ? form.o.p.apps : (form.o.p.inv && Array.isArray(form.o.p.inv.software) ? form.o.p.inv.software : [])).map(softwareEntry);
  return '<input type="search" class="sw-filter" placeholder="Filtern…" aria-label="Software filtern"><table class="tbl sw-list"><thead><tr><th>Name</th><th>Version</th><th>Hersteller</th></tr></thead><tbody>' +
    apps.map((a) => '<tr><td>' + esc(a.name) + '</td><td>' + esc(a.version) + '</td><td>' + esc(a.publisher) + '</td></tr>').join('') + '</tbody></table>' +
    (apps.length ? '' : '<div class="muted pad">Keine Software inventarisiert.</div>');
}

function wireSoftware(form, root) {
  const inp = root.querySelector('.sw-filter');
  inp.addEventListener('input', () => {
    const q = inp.value.trim().toLowerCase();
    root.querySelectorAll('.sw-list tbody tr').forEach((tr) => { tr.hidden = q !== '' && !tr.textContent.toLowerCase().includes(q); });
  });
}

function pcMonitoring(form) {
  const p = form.o.p;
  const alerts = form.o.alerts || [];
  const maint = p.maintenanceUntil && new Date(p.maintenanceUntil) > new Date();
  return row('1fr 1fr', [F(form, 'health', { ro: true }), F(form, 'agentState')]) + row('1fr 1fr', [F(form, 'lastHeartbeat'), F(form, 'agentVersion')]) +
    sec('Wartungsmodus', maint ? '<div>Bis ' + esc(fmtDate(p.maintenanceUntil)) + (p.maintenanceReason ? ' – ' + esc(p.maintenanceReason) : '') + '</div>' : '<div class="muted">Nicht im Wartungsmodus.</div>') +
    sec('Warnungen', alerts.length ? '<ul class="refs ro">' + alerts.map((a) => '<li><a href="#" data-open="' + esc(a.id) + '">' + esc(a.name || a.displayName) + '</a> <span class="muted">' + esc(a.severity || '') + '</span></li>').join('') + '</ul>'
      : '<div class="muted">Keine offenen Warnungen.</div>') +
    '<div class="btn-row"><button type="button" data-mon="health"' + (typeof healthExplorer === 'function' ? '' : ' disabled') + '>Integritäts-Explorer</button>' +
    '<button type="button" data-mon="perf"' + (typeof perfWindow === 'function' ? '' : ' disabled') + '>Leistungsansicht</button></div>';
}

LAYOUTS.WindowsComputer = (form) => [
  bindTab('Allgemein', (f) => fieldsGrid(f, PC_GENERAL)),
  form.isNew ? null : bindTab('Datenträger & Betrieb', pcDisks), form.isNew ? null : bindTab('Software', pcSoftware, wireSoftware),
  form.isNew ? null : bindTab('Überwachung', pcMonitoring, (f, root) => {
    const on = (k, fn) => { const b = root.querySelector('[data-mon=' + k + ']'); if (b) b.addEventListener('click', fn); };
    on('health', () => healthExplorer(f.o.id));
    on('perf', () => perfWindow(f.o.id));
  }),
  form.isNew ? null : relatedTab(), form.isNew ? null : historyTab(),
];

const USER_LOGIN = ['userName', 'loginEnabled', 'supportMailbox', 'roles', 'upn', 'entraId', 'accountEnabled', 'licenses', 'mfaRegistered', 'mfaMethods', 'lastSignIn', 'memberOf', 'mailbox'];

LAYOUTS.User = (form) => [
  bindTab('Allgemein', (f) => fieldsGrid(f, keysBut(f, USER_LOGIN))),
  bindTab('Anmeldung & Rollen', (f) => fieldsGrid(f, USER_LOGIN, { roles: { ro: !S.me.admin } }) +
    (f.isNew && S.me.admin ? '<div class="f-field"><label class="f-label">Kennwort (mind. 10 Zeichen)</label><input type="password" data-fk="password" data-pw="1" autocomplete="new-password" aria-label="Kennwort"></div>' : '')),
  form.isNew ? null : bindTab('Arbeitsaufgaben', (f) => workItemsList(f.o.workItems)), form.isNew ? null : historyTab(),
];

const ORG_CONTRACT = ['hourlyRate', 'contractMinutes', 'contractType', 'monthlyFee', 'contractStart', 'contractEnd', 'noticeMonths', 'billingEmail', 'buyerReference', 'buyerVatId', 'serviceNumber'];

LAYOUTS.Organisation = (form) => [
  bindTab('Allgemein', (f) => fieldsGrid(f, keysBut(f, ORG_CONTRACT.concat(['agentKey'])))),
  bindTab('Vertrag & Abrechnung', (f) => fieldsGrid(f, ORG_CONTRACT)),
  form.isNew ? null : bindTab('Agent', (f) => F(f, 'agentKey', { ro: true }) + '<button type="button" class="ag-open">Agent-Installationsbefehl anzeigen</button>', (f, root) => {
    root.querySelector('.ag-open').addEventListener('click', () => agentInstallDialog(f.o));
  }),
  form.isNew ? null : bindTab('Arbeitsaufgaben', (f) => workItemsList(f.o.workItems)), form.isNew ? null : historyTab(),
];

LAYOUTS.Alert = () => [bindTab('Allgemein', (f) => fieldsGrid(f, keysBut(f, []), { description: { ro: true, rows: 5 } })), historyTab()];

const MON_CONFIG = ['warn', 'crit', 'samples', 'serviceName', 'metric', 'operator'];
const MON_ALERTS = ['generateAlert', 'alertPriority', 'autoResolve'];

function monitorConfig(form) {
  const t = form.val('target');
  if (t === 'service') return fieldsGrid(form, ['serviceName', 'samples']);
  if (t === 'healthservice') return '<div class="note">Dieser Monitor überwacht den Heartbeat des Agents; es gibt keine Schwellenwerte.</div>';
  const op = String(form.val('operator') || '');
  const dir = op.startsWith('<') ? 'Der Zustand verschlechtert sich, wenn der Wert unter den Schwellenwert fällt.' : 'Der Zustand verschlechtert sich, wenn der Wert über den Schwellenwert steigt.';
  return fieldsGrid(form, ['metric', 'operator', 'warn', 'crit', 'samples']) + '<div class="note">' + esc(dir) + '</div>';
}

LAYOUTS.Monitor = (form) => [
  bindTab('Allgemein', (f) => fieldsGrid(f, keysBut(f, MON_CONFIG.concat(MON_ALERTS, ['knowledge'])))), bindTab('Konfiguration', monitorConfig),
  bindTab('Warnungen', (f) => fieldsGrid(f, MON_ALERTS) + (f.o.alerts && f.o.alerts.length ? sec('Offene Warnungen', workItemsList(f.o.alerts)) : '')),
  bindTab('Produktwissen', (f) => F(f, 'knowledge', { rows: 16, label: 'Produktwissen' })), form.isNew ? null : historyTab(),
];

// A changed class makes the class-bound settings meaningless; they start again empty.
function classGeneral(classes, clears) {
  return bindTab('Allgemein', (f) => F(f, 'displayName') + classSelect(f, 'targetClass', classes) + fieldsGrid(f, keysBut(f, ['displayName', 'targetClass'])), (f, root) => {
    const sel = root.querySelector('select[data-fk=targetClass]');
    if (sel && clears) sel.addEventListener('change', () => { f.setEdit(clears, clears === 'values' ? {} : []); });
  });
}

LAYOUTS.Queue = (form) => [classGeneral(WI_CLASSES, 'criteria'), criteriaTab(), form.isNew ? null : historyTab()];

LAYOUTS.Group = (form) => [
  classGeneral(['WindowsComputer', 'User', 'Printer', 'BusinessService']), criteriaTab('Dynamische Mitglieder'),
  bindTab('Explizite Mitglieder', (f) => F(f, 'members', { label: 'Explizite Mitglieder' })), form.isNew ? null : historyTab(),
];

const SUB_RECIPIENTS = ['toAssigned', 'toAffected', 'toReviewers', 'toAddresses'];

LAYOUTS.Subscription = (form) => [
  bindTab('Allgemein', (f) => F(f, 'displayName') + classSelect(f, 'targetClass', ALL_CLASSES) + fieldsGrid(f, keysBut(f, ['displayName', 'targetClass'].concat(SUB_RECIPIENTS))) + sec('Empfänger', fieldsGrid(f, SUB_RECIPIENTS))),
  criteriaTab(), form.isNew ? null : historyTab(),
];

LAYOUTS.Workflow = (form) => [classGeneral(WI_CLASSES), criteriaTab(), form.isNew ? null : historyTab()];

LAYOUTS.EmailTemplate = (form) => [
  bindTab('Allgemein', (f) => F(f, 'displayName') + classSelect(f, 'targetClass', ALL_CLASSES) + fieldsGrid(f, keysBut(f, ['displayName', 'targetClass']), { body: { rows: 12 } }) +
    '<div class="note">Platzhalter: {{Feldname}} setzt eine Eigenschaft des Objekts ein, zum Beispiel {{displayId}}, {{title}}, {{status}}, {{assignedTo}}, {{affectedUser}}.</div>'),
  form.isNew ? null : historyTab(),
];

LAYOUTS.UserRole = (form) => [bindTab('Allgemein', (f) => fieldsGrid(f, keysBut(f, []))), form.isNew ? null : historyTab()];

// ---- templates, offerings, connectors ----

function tplValues(form) {
  const v = form.val('values');
  return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
}

function tplSet(form, key, value) {
  const vals = Object.assign({}, tplValues(form));
  if (value === '' || value === null || value === undefined) delete vals[key];
  else vals[key] = value;
  form.setEdit('values', vals);
}

function templateValuesTab() {
  return bindTab('Werte', (form) => {
    const target = form.val('targetClass');
    const c = target && cls(target);
    if (!c) return '<div class="muted pad">Bitte zuerst eine Klasse wählen.</div>';
    const vals = tplValues(form);
    const ro = form.readOnly();
    const dis = ro ? ' disabled' : '';
    let html = '<div class="tpl-values">';
    for (const f of c.fields || []) {
      if (f.hidden || f.ro || f.type === 'json' || f.type === 'refs' || f.type === 'date') continue;
      const v = vals[f.key];
      const k = ' data-tv="' + esc(f.key) + '" aria-label="' + esc(f.label || f.key) + '"';
      let ed;
      if (f.type === 'enum') {
        ed = '<select' + k + dis + '><option value=""></option>' + flatList(f.list).map((it) => '<option value="' + esc(it.id) + '"' + (String(it.id) === String(v) ? ' selected' : '') + '>' + '\u00a0\u00a0'.repeat(it.depth) + esc(it.label) + '</option>').join('') + '</select>';
      } else if (f.type === 'text') {
        ed = '<textarea rows="3"' + k + (ro ? ' readonly' : '') + '>' + esc(v) + '</textarea>';
      } else if (f.type === 'bool') {
        const b = v === true || v === 'true' ? 'true' : v === false || v === 'false' ? 'false' : '';
        ed = '<select' + k + ' data-bool="1"' + dis + '><option value=""></option><option value="true"' + (b === 'true' ? ' selected' : '') + '>Ja</option><option value="false"' + (b === 'false' ? ' selected' : '') + '>Nein</option></select>';
      } else if (f.type === 'user' || f.type === 'ref') {
        ed = '<span class="pick-row"><span class="picker" data-tvname="' + esc(v || '') + '">' + (v ? '(gesetzt)' : '') + '</span>' + (ro ? '' : '<button type="button" class="narrow" data-tvpick="' + esc(f.key) + '" data-ref="' + esc(f.ref || 'User') + '">…</button><button type="button" class="narrow" data-tvclear="' + esc(f.key) + '">✕</button>') + '</span>';
      } else {
        ed = '<input type="text"' + k + (ro ? ' readonly' : '') + ' value="' + esc(v) + '">';
      }
      html += '<div class="f-field"><label class="f-label">' + esc(f.label || f.key) + '</label>' + ed + '</div>';
    }
    return html + '</div>';
  }, (form, root) => {
    root.querySelectorAll('[data-tv]').forEach((inp) => inp.addEventListener(inp.tagName === 'SELECT' ? 'change' : 'input', () => {
      tplSet(form, inp.dataset.tv, inp.dataset.bool ? (inp.value === '' ? '' : inp.value === 'true') : inp.value);
    }));
    root.querySelectorAll('[data-tvpick]').forEach((b) => b.addEventListener('click', async () => {
      const r = await pickObjects(b.dataset.ref);
      if (!r) return;
      tplSet(form, b.dataset.tvpick, r.id);
      form.draw();
    }));
    root.querySelectorAll('[data-tvclear]').forEach((b) => b.addEventListener('click', () => { tplSet(form, b.dataset.tvclear, ''); form.draw(); }));
    root.querySelectorAll('[data-tvname]').forEach(async (s) => {
      const id = s.dataset.tvname;
      if (!id) return;
      try {
        const o = await api('GET', '/api/objects/' + encodeURIComponent(id));
        s.textContent = o.displayName || id;
      } catch (e) { /* stays "(gesetzt)": the object may be out of the caller's sight */ }
    });
  });
}

function templateActsTab() {
  return bindTab('Aktivitäten', (form) => {
    const acts = Array.isArray(form.val('activities')) ? form.val('activities') : [];
    const ro = form.readOnly();
    return '<ol class="tpl-acts">' + acts.map((a, i) => '<li tabindex="0" data-i="' + i + '">' + esc(a.title) + ' <span class="muted">' + esc(classLabel(a.class)) + '</span></li>').join('') + '</ol>' +
      (acts.length ? '' : '<div class="muted pad">Keine Aktivitäten.</div>') +
      (ro ? '' : '<div class="btn-row"><button type="button" data-ta="manual">Manuelle Aktivität…</button><button type="button" data-ta="review">Prüfaktivität…</button>' +
        '<button type="button" data-ta="up">Nach oben</button><button type="button" data-ta="down">Nach unten</button><button type="button" data-ta="remove">Entfernen</button></div>');
  }, (form, root) => {
    const acts = () => (Array.isArray(form.val('activities')) ? form.val('activities').slice() : []);
    const marked = () => { const m = root.querySelector('.tpl-acts li.marked'); return m ? Number(m.dataset.i) : -1; };
    const put = (list, mark) => {
      form.setEdit('activities', list);
      form.draw();
      const li = form.win.body.querySelector('.tpl-acts li[data-i="' + mark + '"]');
      if (li) li.classList.add('marked');
    };
    root.querySelectorAll('.tpl-acts li').forEach((li) => {
      li.addEventListener('click', () => root.querySelectorAll('.tpl-acts li').forEach((x) => x.classList.toggle('marked', x === li)));
      li.addEventListener('dblclick', async () => {
        if (form.readOnly()) return;
        const list = acts();
        const i = Number(li.dataset.i);
        const a = await activityDialog(list[i].class || 'ManualActivity', list[i]);
        if (a) { list[i] = a; put(list, i); }
      });
    });
    const on = (k, fn) => { const b = root.querySelector('[data-ta=' + k + ']'); if (b) b.addEventListener('click', fn); };
    const add = async (c) => { const a = await activityDialog(c); if (a) { const list = acts(); list.push(a); put(list, list.length - 1); } };
    on('manual', () => add('ManualActivity'));
    on('review', () => add('ReviewActivity'));
    const move = (d) => {
      const i = marked();
      const list = acts();
      if (i < 0) { toast('Bitte eine Aktivität markieren.', true); return; }
      const j = i + d;
      if (j < 0 || j >= list.length) return;
      [list[i], list[j]] = [list[j], list[i]];
      put(list, j);
    };
    on('up', () => move(-1));
    on('down', () => move(1));
    on('remove', () => {
      const i = marked();
      if (i < 0) { toast('Bitte eine Aktivität markieren.', true); return; }
      const list = acts();
      list.splice(i, 1);
      put(list, -1);
    });
  });
}

const TPL_ACT_CLASSES = ['Incident', 'ServiceRequest', 'ChangeRequest', 'ReleaseRecord'];

LAYOUTS.Template = (form) => [
  classGeneral(ALL_CLASSES.filter((c) => c !== 'Alert'), 'values'), templateValuesTab(),
  TPL_ACT_CLASSES.includes(form.val('targetClass')) ? templateActsTab() : null, form.isNew ? null : historyTab(),
];

const PROMPT_TYPES = [['text', 'Text'], ['textarea', 'Mehrzeiliger Text'], ['list', 'Auswahlliste'], ['bool', 'Ja/Nein'], ['date', 'Datum'], ['int', 'Zahl']];
const PROMPT_MAP = [['', '(keine)'], ['title', 'Titel'], ['description', 'Beschreibung'], ['urgency', 'Dringlichkeit'], ['classification', 'Klassifizierung'], ['contactMethod', 'Kontaktmethode'], ['area', 'Bereich'], ['priority', 'Priorität']];
const optionsOf = (pairs, cur) => pairs.map(([v, l]) => '<option value="' + esc(v) + '"' + (v === cur ? ' selected' : '') + '>' + esc(l) + '</option>').join('');

function promptsTab() {
  return bindTab('Benutzereingabeaufforderungen', (form) => {
    const list = Array.isArray(form.val('prompts')) ? form.val('prompts') : [];
    const ro = form.readOnly() ? ' disabled' : '';
    const lists = Object.keys(S.lists || {}).sort().map((k) => [k, (S.lists[k] && S.lists[k].name) || k]);
    return '<table class="tbl prompts"><thead><tr><th>Frage</th><th>Typ</th><th>Liste</th><th>Pflicht</th><th>Zuordnung</th><th></th></tr></thead><tbody>' +
      list.map((p, i) => '<tr data-i="' + i + '"><td><input type="text" data-pp="label" value="' + esc(p.label) + '" aria-label="Frage"' + ro + '></td><td><select data-pp="type"' + ro + '>' + optionsOf(PROMPT_TYPES, p.type || 'text') + '</select></td>' +
        '<td>' + (p.type === 'list' ? '<select data-pp="list"' + ro + '>' + optionsOf(lists, p.list || 'Urgency') + '</select>' : '') + '</td><td><input type="checkbox" data-pp="required"' + (p.required ? ' checked' : '') + ro + '></td>' +
        '<td><select data-pp="mapTo"' + ro + '>' + optionsOf(PROMPT_MAP, p.mapTo || '') + '</select></td><td>' + (ro ? '' : '<button type="button" class="narrow" data-prm="' + i + '">✕</button>') + '</td></tr>').join('') + '</tbody></table>' +
      (ro ? '' : '<button type="button" class="pr-add">Eingabeaufforderung hinzufügen</button>');
  }, (form, root) => {
    const get = () => (Array.isArray(form.val('prompts')) ? form.val('prompts').map((p) => Object.assign({}, p)) : []);
    root.querySelectorAll('[data-pp]').forEach((inp) => inp.addEventListener(inp.type === 'checkbox' || inp.tagName === 'SELECT' ? 'change' : 'input', () => {
      const list = get();
      const p = list[Number(inp.closest('tr').dataset.i)];
      const k = inp.dataset.pp;
      p[k] = inp.type === 'checkbox' ? inp.checked : inp.value;
      if (k === 'type' && p.type === 'list' && !p.list) p.list = 'Urgency';
      form.setEdit('prompts', list);
      if (k === 'type') form.draw();
    }));
    root.querySelectorAll('[data-prm]').forEach((b) => b.addEventListener('click', () => { const list = get(); list.splice(Number(b.dataset.prm), 1); form.setEdit('prompts', list); form.draw(); }));
    const add = root.querySelector('.pr-add');
    if (add) add.addEventListener('click', () => { const list = get(); list.push({ label: 'Neue Frage', type: 'text', required: false, mapTo: '' }); form.setEdit('prompts', list); form.draw(); });
  });
}

LAYOUTS.RequestOffering = (form) => [bindTab('Allgemein', (f) => fieldsGrid(f, keysBut(f, []), { instructions: { rows: 4 } })), promptsTab(), form.isNew ? null : historyTab()];

const SEVERITIES = [['critical', 'Kritisch'], ['warning', 'Warnung']];
const PRIORITIES = [['high', 'Hoch'], ['medium', 'Mittel'], ['low', 'Niedrig']];

function connectorRulesTab() {
  return bindTab('Warnungsweiterleitungsregeln', (form) => {
    const rules = Array.isArray(form.val('rules')) ? form.val('rules') : [];
    const ro = form.readOnly() ? ' disabled' : '';
    const checks = (i, key, pairs, cur) => pairs.map(([v, l]) => '<label><input type="checkbox" data-rk="' + key + '" value="' + v + '"' + ((cur || []).includes(v) ? ' checked' : '') + ro + '> ' + l + '</label>').join(' ');
    return '<table class="tbl rules"><thead><tr><th>Name</th><th>Schweregrad</th><th>Priorität</th><th>Vorlage</th><th>Aktiviert</th><th></th></tr></thead><tbody>' +
      rules.map((r, i) => '<tr data-i="' + i + '"><td><input type="text" data-rk="name" value="' + esc(r.name) + '" aria-label="Name"' + ro + '></td><td>' + checks(i, 'severity', SEVERITIES, r.severity) + '</td><td>' +
        checks(i, 'priority', PRIORITIES, r.priority) + '</td><td><span class="pick-row"><span class="picker" data-rtpl="' + esc(r.template || '') + '">' + (r.template ? '(gesetzt)' : 'Standard') + '</span>' +
        (ro ? '' : '<button type="button" class="narrow" data-rpick="' + i + '">…</button><button type="button" class="narrow" data-rclear="' + i + '">✕</button>') + '</span></td>' +
        '<td><input type="checkbox" data-rk="enabled"' + (r.enabled ? ' checked' : '') + ro + '></td><td>' + (ro ? '' : '<button type="button" class="narrow" data-rrm="' + i + '">✕</button>') + '</td></tr>').join('') +
      '</tbody></table>' + (ro ? '' : '<button type="button" class="rule-add">Regel hinzufügen</button>');
  }, (form, root) => {
    const get = () => (Array.isArray(form.val('rules')) ? form.val('rules').map((r) => Object.assign({}, r)) : []);
    const idx = (el) => Number(el.closest('tr').dataset.i);
    root.querySelectorAll('[data-rk]').forEach((inp) => inp.addEventListener(inp.type === 'checkbox' ? 'change' : 'input', () => {
      const list = get();
      const r = list[idx(inp)];
      const k = inp.dataset.rk;
      if (k === 'name') r.name = inp.value;
      else if (k === 'enabled') r.enabled = inp.checked;
      else r[k] = [...inp.closest('td').querySelectorAll('input:checked')].map((x) => x.value);
      form.setEdit('rules', list);
    }));
    root.querySelectorAll('[data-rpick]').forEach((b) => b.addEventListener('click', async () => {
      const t = await pickObjects('Template', { criteria: [{ field: 'targetClass', op: 'eq', value: 'Incident' }] });
      if (!t) return;
      const list = get();
      list[Number(b.dataset.rpick)].template = t.id;
      form.setEdit('rules', list);
      form.draw();
    }));
    root.querySelectorAll('[data-rclear]').forEach((b) => b.addEventListener('click', () => { const list = get(); list[Number(b.dataset.rclear)].template = ''; form.setEdit('rules', list); form.draw(); }));
    root.querySelectorAll('[data-rrm]').forEach((b) => b.addEventListener('click', () => { const list = get(); list.splice(Number(b.dataset.rrm), 1); form.setEdit('rules', list); form.draw(); }));
    root.querySelectorAll('[data-rtpl]').forEach(async (s) => {
      if (!s.dataset.rtpl) return;
      try { s.textContent = (await api('GET', '/api/objects/' + encodeURIComponent(s.dataset.rtpl))).displayName || s.dataset.rtpl; } catch (e) { /* stays "(gesetzt)" */ }
    });
    const add = root.querySelector('.rule-add');
    if (add) add.addEventListener('click', () => { const list = get(); list.push({ name: 'Neue Regel', severity: ['critical'], priority: [], template: '', enabled: true }); form.setEdit('rules', list); form.draw(); });
  });
}

// One user per line: display name; user name; e-mail; customer; department; phone.
async function importUsers(text) {
  const lines = String(text || '').split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
  if (lines.length < 2) { toast('Mindestens Überschrift und eine Zeile.', true); return null; }
  let orgs;
  try { orgs = (await api('GET', '/api/query?class=Organisation')) || []; } catch (e) { toast(e.message, true); return null; }
  let made = 0;
  const failed = [];
  for (const line of lines.slice(1)) {
    const [name = '', userName = '', email = '', customer = '', department = '', phone = ''] = line.split(';').map((x) => x.trim());
    const org = orgs.find((o) => String(o.displayName || '').toLowerCase() === customer.toLowerCase() && customer !== '');
    try {
      await api('POST', '/api/objects', { class: 'User', props: { displayName: name, userName, email, department, phone, org: org ? org.id : '', loginEnabled: false } });
      made++;
    } catch (e) {
      failed.push(name + ': ' + e.message);
    }
  }
  return [made + ' Benutzer angelegt.'].concat(failed).join('\n');
}

function connectorImportTab() {
  return bindTab('Import', () => '<div class="muted">Erste Zeile: Überschrift. Danach je Zeile: Anzeigename;Benutzername;E-Mail;Kunde;Abteilung;Telefon</div>' +
    '<textarea class="imp-text" rows="12" aria-label="Benutzerliste"></textarea><button type="button" class="imp-go">Importieren</button><div class="imp-result pre"></div>', (form, root) => {
    root.querySelector('.imp-go').addEventListener('click', async () => {
      const res = await importUsers(root.querySelector('.imp-text').value);
      if (res === null) return;
      root.querySelector('.imp-result').textContent = res;
      if (typeof afterChange === 'function') afterChange();
    });
  });
}

LAYOUTS.Connector = (form) => {
  const t = form.val('type');
  return [bindTab('Allgemein', (f) => fieldsGrid(f, keysBut(f, []))), t === 'om' ? connectorRulesTab() : t === 'csv' ? connectorImportTab() : null, form.isNew ? null : historyTab()];
};

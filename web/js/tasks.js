'use strict';
// The task pane: what can be done with the selected objects, the current view and its
// folder; the same object tasks fill a row's context menu and a form's own pane. Also the
// small dialogs those tasks need, the view and folder editors, the CSV export and the agent
// installation command.

const FOLDER_CREATE = {
  'wi.incident': [['Incident', 'Vorfall erstellen'], ['Incident', 'Vorfall aus Vorlage erstellen…', true]],
  'wi.sr': [['ServiceRequest', 'Dienstanforderung erstellen'], ['ServiceRequest', 'Dienstanforderung aus Vorlage erstellen…', true]],
  'wi.change': [['ChangeRequest', 'Änderungsanforderung erstellen…', true], ['ChangeRequest', 'Leere Änderungsanforderung erstellen']],
  'wi.problem': [['Problem', 'Problem erstellen']],
  'wi.release': [['ReleaseRecord', 'Releasedatensatz erstellen…', true]],
  'ci.computers': [['WindowsComputer', 'Computer erstellen']],
  'ci.printers': [['Printer', 'Drucker erstellen']],
  'ci.software': [['SoftwareItem', 'Software erstellen']],
  'ci.services': [['BusinessService', 'Geschäftsdienst erstellen']],
  'ci.users': [['User', 'Benutzer erstellen']],
  'ci.orgs': [['Organisation', 'Kunde erstellen']],
};

const VIEW_COLUMNS = {
  Incident: ['displayId', 'title', 'assignedTo', 'status', 'priority', 'affectedUser', 'org', 'slo', 'modified'],
  ServiceRequest: ['displayId', 'title', 'status', 'priority', 'assignedTo', 'affectedUser', 'org', 'created'],
  ChangeRequest: ['displayId', 'title', 'status', 'category', 'assignedTo', 'scheduledStart', 'org'],
  Problem: ['displayId', 'title', 'status', 'priority', 'assignedTo', 'knownError', 'modified'],
  WindowsComputer: ['health', 'displayName', 'org', 'ipAddress', 'os', 'lastHeartbeat'],
  Alert: ['severity', 'source', 'displayName', 'resolutionState', 'created', 'org'],
};
const viewColumns = (c) => VIEW_COLUMNS[c] || ['displayId', 'displayName', 'created'];

// ---- the pane ----

function drawTaskSections(box, sections) {
  if (!box) return;
  box.innerHTML = '';
  const live = (sections || []).filter((s) => (s.tasks || []).some((t) => t !== '-'));
  if (!live.length) { box.innerHTML = '<div class="muted pad">Keine Aufgaben verfügbar.</div>'; return; }
  const collapsed = pref('tasksCollapsed', {}) || {};
  for (const s of live) {
    const el = document.createElement('div');
    el.className = 'task-sec' + (collapsed[s.key] ? ' collapsed' : '');
    const head = document.createElement('div');
    head.className = 'task-head';
    head.innerHTML = '<span class="task-title"></span><span class="task-arrow">' + (collapsed[s.key] ? '▼' : '▲') + '</span>';
    head.querySelector('.task-title').textContent = s.title;
    head.addEventListener('click', () => {
      const now = pref('tasksCollapsed', {}) || {};
      now[s.key] = !now[s.key];
      setPref('tasksCollapsed', now);
      el.classList.toggle('collapsed', !!now[s.key]);
      head.querySelector('.task-arrow').textContent = now[s.key] ? '▼' : '▲';
    });
    el.appendChild(head);
    const list = document.createElement('div');
    list.className = 'task-list';
    for (const t of s.tasks) {
      if (t === '-') { const sep = document.createElement('div'); sep.className = 'task-sep'; list.appendChild(sep); continue; }
      const e = document.createElement('div');
      e.className = 'task' + (t.disabled ? ' disabled' : '') + (t.bold ? ' bold' : '');
      e.tabIndex = t.disabled ? -1 : 0;
      e.setAttribute('role', 'button');
      if (t.disabled) e.setAttribute('aria-disabled', 'true');
      e.innerHTML = '<span class="task-ico">' + (t.icon ? icon(t.icon) : '') + '</span><span class="task-label"></span>' + (t.sub ? '<span class="task-sub">▶</span>' : '');
      e.querySelector('.task-label').textContent = t.label;
      const run = () => {
        if (t.disabled) return;
        if (t.sub) {
          const r = e.getBoundingClientRect();
          showMenu(sectionItems([{ tasks: typeof t.sub === 'function' ? t.sub() : t.sub }]), r.left + 16, r.bottom);
        } else if (t.action) t.action();
      };
      e.addEventListener('click', run);
      e.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); run(); } });
      list.appendChild(e);
    }
    el.appendChild(list);
    box.appendChild(el);
  }
}

function renderTasks() {
  drawTaskSections(document.getElementById('tasksBody'), currentTaskSections());
}

function currentTaskSections() {
  const out = [];
  const sel = C.selection || [];
  if (sel.length) {
    out.push({ title: sel.length === 1 ? sel[0].displayName || '' : sel.length + ' Elemente ausgewählt', key: 'sel', tasks: objectTasks(sel) });
  }
  const n = C.node ? navNode(C.node) : null;
  if (n) out.push(...tasksForNode(n));
  return out.filter((s) => s.tasks && s.tasks.some((t) => t !== '-'));
}

function runTaskByKey(key) {
  const t = objectTasks(C.selection || []).find((x) => x !== '-' && x.key === key);
  if (t && !t.disabled && t.action) t.action();
}

// ---- running tasks ----

async function doTask(ids, task, args, message) {
  let last = null;
  for (const id of ids) {
    try {
      last = await api('POST', '/api/objects/' + encodeURIComponent(id) + '/task', { task, args: args || {} });
    } catch (e) {
      toast(e.message, true);
      afterChange();
      return null;
    }
  }
  if (message) toast(message);
  afterChange();
  return last;
}

async function afterChange() {
  if (C.view && C.node === C.view.id) await fetchView(C.view, true);
  else if (C.node && navNode(C.node) && !C.view) {
    const n = navNode(C.node);
    if (n.kind === 'page' || (n.kind === 'folder' && n.page)) showPage(n, true);
  }
  renderTasks();
  for (const w of WINDOWS.slice()) if (typeof w.reload === 'function') w.reload();
}

function newObject(className, o) {
  o = o || {};
  if (!S.write[className]) { toast('Keine Berechtigung zum Erstellen.', true); return Promise.resolve(null); }
  const go = (template) => openForm(null, className, { template: template || o.template || '', props: o.props, rels: o.rels });
  if (o.askTemplate) return chooseTemplate(className).then((t) => (t ? go(t) : null));
  return Promise.resolve(go(''));
}

// ---- object tasks ----

// `ctx.workItem`: the ticket whose form the object was opened from, for the actions that log there.
function objectTasks(rows, ctx) {
  const base = objectTasksBase(rows);
  if (typeof m365Tasks !== 'function' || !rows || !rows.length) return base;
  const extra = m365Tasks(rows, ctx) || [];
  if (!extra.length) return base;
  const i = base.findIndex((t) => t !== '-' && t.key === 'delete');
  if (i < 0) return base.concat(['-'], extra);
  return base.slice(0, i).concat(['-'], extra, base.slice(i));
}

const isLocked = (r) => typeof m365Locked === 'function' && m365Locked(r);
const ids = (rows) => rows.map((r) => r.id);
const one = (rows) => rows.length === 1;
const inMaint = (r) => { const u = r.p && r.p.maintenanceUntil; return !!u && new Date(u) > new Date(); };
const firstRel = (r, k) => (r.r && Array.isArray(r.r[k]) && r.r[k][0]) || null;

function deleteTask(rows, canEdit) {
  if (!canEdit) return null;
  return {
    key: 'delete', label: 'Löschen', icon: 'delete', action: async () => {
      const q = rows.length === 1 ? '„' + (rows[0].displayName || '') + '“ löschen?\n\nGelöschte Elemente können unter Verwaltung › Gelöschte Elemente wiederhergestellt werden.'
        : rows.length + ' Elemente löschen?';
      if (await confirmBox(q)) doTask(ids(rows), 'delete', {}, 'Gelöscht');
    },
  };
}

function editTask(rows, canEdit) {
  if (!one(rows)) return null;
  return { key: 'edit', label: canEdit ? 'Bearbeiten' : 'Öffnen', icon: 'edit', bold: true, action: () => openObject(rows[0].id) };
}

function assignTask(rows, canEdit) {
  return {
    label: 'Zuweisen', icon: 'user', disabled: !canEdit, sub: [
      { label: 'Mir', action: () => doTask(ids(rows), 'assignToMe', {}, 'Ihnen zugewiesen') },
      { label: 'An Analyst…', action: () => assignDialog(rows) },
      { label: 'Zuweisung aufheben', action: () => doTask(ids(rows), 'assign', { user: '' }, 'Zuweisung aufgehoben') },
    ],
  };
}

const TICKET_STATES = [['Offen', 'Open', 'Status: Offen'], ['In Bearbeitung', 'InProgress', 'Status: In Bearbeitung'], ['Warten auf Kunden', 'WaitCustomer', 'Warten auf Kunden'],
  ['Warten auf Termin', 'WaitAppt', 'Warten auf Termin'], ['Warten auf Dritte', 'WaitThird', 'Warten auf Dritte'], ['Eskaliert', 'Escalated', 'Eskaliert'], ['Geschlossen', 'Closed', 'Geschlossen']];

function statusTask(rows, canEdit) {
  return { label: 'Status ändern', icon: 'status', disabled: !canEdit, sub: TICKET_STATES.map(([l, s, m]) => ({ label: l, action: () => doTask(ids(rows), 'setStatus', { status: s }, m) })) };
}

function requestStatusTask(rows, canEdit) {
  const st = (l, s, m, ask) => ({
    label: l, action: async () => {
      if (ask && !(await confirmBox(ask))) return;
      doTask(ids(rows), 'setStatus', { status: s }, m);
    },
  });
  return {
    label: 'Status ändern', icon: 'status', disabled: !canEdit, sub: [st('Anhalten', 'OnHold', 'Angehalten'), st('Fortsetzen', 'InProgress', 'Fortgesetzt'), st('Abschließen', 'Completed', 'Abgeschlossen'),
      st('Abbrechen', 'Cancelled', 'Abgebrochen', 'Ausgewählte Arbeitsaufgaben abbrechen? Offene Aktivitäten werden ebenfalls abgebrochen.'), st('Schließen', 'Closed', 'Geschlossen')],
  };
}

function createRelatedTask(rows, label, className) {
  return {
    label, icon: 'new', disabled: !one(rows) || !S.write[className], action: async () => {
      const ans = await doTask(ids(rows), 'createRelated', { class: className }, '');
      if (ans && ans.id) openObject(ans.id);
    },
  };
}

function computerTasks(rows) {
  const pc = one(rows) ? (rows[0].r && (rows[0].r.affectedItems || []).find((x) => x.class === 'WindowsComputer')) : null;
  return [
    { label: 'Zugehörigen Computer anpingen', icon: 'ping', disabled: !pc, action: () => pingDialog(pc.name) },
    { label: 'Remotedesktop', icon: 'rdp', disabled: !pc, action: () => hostRun('rdp', pc.name).catch((e) => toast(e.message, true)) },
  ];
}

function mailTask(rows, canEdit) {
  const r = rows[0];
  const has = one(rows) && Array.isArray(r.p && r.p.mailThread) && r.p.mailThread.length > 0;
  return {
    label: has ? 'E-Mail beantworten…' : 'E-Mail senden…', icon: 'mail', disabled: !canEdit || !one(rows) || typeof ticketMailReply !== 'function',
    action: async () => {
      let o = r;
      try { o = await api('GET', '/api/objects/' + encodeURIComponent(r.id)); } catch (e) { toast(e.message, true); return; }
      ticketMailReply(o, '', !has);
    },
  };
}

function apptTask(rows) {
  return { label: 'Termin planen…', icon: 'calendar', disabled: !one(rows) || !S.write.Appointment || typeof apptDialog !== 'function', action: () => apptDialog({ workItem: rows[0] }) };
}

function templateApplyTask(rows, className, canEdit) {
  return {
    label: 'Vorlage anwenden…', icon: 'template', disabled: !canEdit, action: async () => {
      const t = await chooseTemplate(className);
      if (t) doTask(ids(rows), 'applyTemplate', { template: t }, 'Vorlage angewendet');
    },
  };
}

function knowledgeTask(rows) {
  return { label: 'Nach Wissensartikeln suchen', icon: 'knowledge', disabled: !one(rows), action: () => knowledgeSearch(rows[0]) };
}

function objectTasksBase(rows) {
  rows = rows || [];
  if (!rows.length) return [];
  const className = rows[0].class;
  const canEdit = !!S.write[className] && !rows.some((r) => isLocked(r) && r.class !== 'User');
  if (rows.some((r) => r.class !== className)) return [deleteTask(rows, rows.every((r) => S.write[r.class] && !(isLocked(r) && r.class !== 'User')))].filter(Boolean);
  if (rows[0].deleted) {
    const out = [{ label: 'Wiederherstellen', icon: 'restore', action: () => doTask(ids(rows), 'restore', {}, 'Wiederhergestellt') }];
    if (S.me.admin) {
      out.push({
        label: 'Endgültig löschen', icon: 'delete', action: async () => {
          if (await confirmBox(rows.length + ' Element(e) endgültig löschen? Das kann nicht rückgängig gemacht werden.')) doTask(ids(rows), 'purge', {}, 'Endgültig gelöscht');
        },
      });
    }
    return out;
  }
  const edit = editTask(rows, canEdit);
  const del = deleteTask(rows, canEdit);
  const r0 = rows[0];
  let list;
  switch (className) {
    case 'Incident':
      list = [assignTask(rows, canEdit), statusTask(rows, canEdit), createRelatedTask(rows, 'Änderungsanforderung erstellen', 'ChangeRequest'), createRelatedTask(rows, 'Problem erstellen', 'Problem'),
        createRelatedTask(rows, 'Releasedatensatz erstellen', 'ReleaseRecord'), createRelatedTask(rows, 'Dienstanforderung erstellen', 'ServiceRequest'), edit, mailTask(rows, canEdit), apptTask(rows),
        { label: 'Eskalieren oder übertragen…', icon: 'escalate', disabled: !canEdit, action: () => escalateDialog(rows) },
        {
          label: 'Verknüpfung mit übergeordnetem Element', icon: 'link', disabled: !canEdit, sub: [
            {
              label: 'Mit übergeordnetem Vorfall verknüpfen…', action: async () => {
                const p = await pickObjects('Incident', { title: 'Übergeordneten Vorfall auswählen', criteria: [{ field: 'isParent', op: 'eq', value: 'true' }] });
                if (p) doTask(ids(rows), 'linkParent', { parent: p.id }, 'Verknüpft');
              },
            },
            { label: 'Verknüpfung aufheben', disabled: !rows.some((r) => firstRel(r, 'parent')), action: () => doTask(ids(rows), 'unlinkParent', {}, 'Verknüpfung aufgehoben') },
          ],
        },
        {
          label: 'Problem verknüpfen…', icon: 'problem', disabled: !canEdit, action: async () => {
            const p = await pickObjects('Problem');
            if (p) doTask(ids(rows), 'linkProblem', { problem: p.id }, 'Mit Problem verknüpft');
          },
        },
        {
          label: 'Mit neuem übergeordnetem Vorfall verknüpfen', icon: 'link', disabled: !canEdit, action: async () => {
            const ans = await doTask(ids(rows), 'newParent', {}, 'Übergeordneter Vorfall erstellt');
            if (ans && ans.id) openObject(ans.id);
          },
        },
        ...computerTasks(rows),
        {
          label: 'Benutzereingabe anfordern…', icon: 'question', disabled: !canEdit, action: async () => {
            const t = await askText('Benutzereingabe anfordern', 'Frage an den betroffenen Benutzer (erscheint im Portal):', 'question', true);
            if (t !== undefined) doTask(ids(rows), 'requestUserInput', { text: t }, 'Rückfrage gesendet, Status: Ausstehend');
          },
        },
        knowledgeTask(rows),
        {
          label: 'Erste Reaktion oder Kommentar…', icon: 'comment', disabled: !canEdit, action: async () => {
            const t = await askText('Erste Reaktion festlegen', 'Kommentar an den Benutzer (optional):', 'comment', false);
            if (t !== undefined) doTask(ids(rows), 'firstResponse', { text: t }, 'Erste Reaktion gesetzt');
          },
        },
        templateApplyTask(rows, 'Incident', canEdit), del];
      break;
    case 'ChangeRequest':
      list = [assignTask(rows, canEdit), statusTask(rows, canEdit), edit, mailTask(rows, canEdit), apptTask(rows), templateApplyTask(rows, className, canEdit), computerTasks(rows)[0], del];
      break;
    case 'ServiceRequest': case 'ReleaseRecord':
      list = [assignTask(rows, canEdit), requestStatusTask(rows, canEdit), edit, mailTask(rows, canEdit), apptTask(rows),
        className === 'ServiceRequest' ? createRelatedTask(rows, 'Vorfall erstellen', 'Incident') : null, templateApplyTask(rows, className, canEdit), computerTasks(rows)[0], del];
      break;
    case 'Problem':
      list = [assignTask(rows, canEdit), statusTask(rows, canEdit), edit, mailTask(rows, canEdit), apptTask(rows), createRelatedTask(rows, 'Änderungsanforderung erstellen', 'ChangeRequest'), knowledgeTask(rows), del];
      break;
    case 'ManualActivity': case 'ReviewActivity': {
      const running = one(rows) && r0.p && r0.p.status === 'InProgress';
      list = [edit];
      if (className === 'ManualActivity' && one(rows)) {
        list.push({
          label: 'Als abgeschlossen markieren…', disabled: !running, action: async () => {
            const t = await askText('Aktivität abschließen', 'Kommentar', 'ok', false);
            if (t !== undefined) doTask(ids(rows), 'setStatus', { status: 'Completed', comment: t }, 'Abgeschlossen');
          },
        }, {
          label: 'Als fehlgeschlagen markieren…', disabled: !running, action: async () => {
            const t = await askText('Aktivität fehlgeschlagen', 'Begründung', 'error', true);
            if (t !== undefined) doTask(ids(rows), 'setStatus', { status: 'Failed', comment: t }, 'Fehlgeschlagen');
          },
        });
      }
      if (className === 'ReviewActivity' && one(rows)) {
        list.push({ label: 'Genehmigen…', disabled: !running, action: () => voteDialog(r0, 'approved') }, { label: 'Ablehnen…', disabled: !running, action: () => voteDialog(r0, 'rejected') });
      }
      list.push({ label: 'Überspringen', disabled: !one(rows) || !canEdit || (r0.p && r0.p.status === 'Completed'), action: () => doTask(ids(rows), 'setStatus', { status: 'Skipped' }, 'Übersprungen') },
        assignTask(rows, canEdit), {
          label: 'Übergeordnete Arbeitsaufgabe öffnen', disabled: !one(rows) || !firstRel(r0, 'parentWorkItem'), action: () => openObject(firstRel(r0, 'parentWorkItem').id),
        });
      break;
    }
    case 'WindowsComputer': {
      const pending = rows.every((r) => r.p && r.p.agentState === 'pending');
      const maint = rows.some(inMaint);
      list = [edit];
      if (pending) {
        list.push({ label: 'Genehmigen', icon: 'ok', action: () => doTask(ids(rows), 'approveAgent', {}, 'Agent genehmigt') },
          { label: 'Ablehnen', icon: 'error', action: () => doTask(ids(rows), 'rejectAgent', {}, 'Agent abgelehnt') });
      }
      list.push({ label: 'Integritäts-Explorer', icon: 'health', disabled: !one(rows) || typeof healthExplorer !== 'function', action: () => healthExplorer(r0.id) },
        { label: 'Leistungsansicht', icon: 'perf', disabled: typeof perfWindow !== 'function', action: () => perfWindow(rows) },
        {
          label: 'Wartungsmodus', icon: 'maintenance', sub: [
            { label: 'Starten…', action: () => maintenanceDialog(rows) },
            { label: 'Einstellungen bearbeiten…', disabled: !maint, action: () => maintenanceDialog(rows) },
            { label: 'Beenden', disabled: !maint, action: () => doTask(ids(rows), 'maintenance', { minutes: 0 }, 'Wartungsmodus beendet') },
          ],
        },
        {
          label: 'Integrität zurücksetzen', icon: 'refresh', action: async () => {
            if (await confirmBox('Integrität aller Monitore zurücksetzen? Offene Warnungen dieser Monitore werden geschlossen.')) doTask(ids(rows), 'resetHealth', {}, 'Integrität zurückgesetzt');
          },
        },
        { label: 'Anpingen', icon: 'ping', disabled: !one(rows), action: () => pingDialog((r0.p && (r0.p.dnsName || r0.p.ipAddress)) || r0.displayName) },
        { label: 'Remotedesktop', icon: 'rdp', disabled: !one(rows), action: () => hostRun('rdp', (r0.p && r0.p.ipAddress) || r0.displayName).catch((e) => toast(e.message, true)) },
        {
          label: 'Vorfall für diesen Computer erstellen', icon: 'incident', disabled: !one(rows), action: () => {
            const rels = { affectedItems: [{ id: r0.id, name: r0.displayName, class: r0.class }] };
            const u = firstRel(r0, 'primaryUser');
            if (u) rels.affectedUser = [u];
            newObject('Incident', { rels });
          },
        }, del);
      break;
    }
    case 'KnowledgeArticle':
      list = [edit, { label: 'Veröffentlichen', disabled: !canEdit, action: () => doTask(ids(rows), 'publish', {}, 'Veröffentlicht') },
        { label: 'Archivieren', disabled: !canEdit, action: () => doTask(ids(rows), 'archive', {}, 'Archiviert') },
        { label: 'Als Entwurf markieren', disabled: !canEdit, action: () => doTask(ids(rows), 'draft', {}, 'Entwurf') }, del];
      break;
    case 'Organisation':
      list = [edit, { label: 'Agent-Installationsbefehl anzeigen', icon: 'agent', disabled: !one(rows), action: () => agentInstallDialog(r0) }];
      if (S.me.admin) {
        list.push({
          label: 'Agent-Schlüssel erneuern', icon: 'key', action: async () => {
            if (await confirmBox('Neuen Agent-Schlüssel erzeugen? Bereits installierte Agents laufen weiter, neue Installationen benötigen den neuen Schlüssel.')) doTask(ids(rows), 'rotateKey', {}, 'Schlüssel erneuert');
          },
        });
      }
      list.push({ label: 'Vorfall für diesen Kunden erstellen', icon: 'incident', disabled: !one(rows), action: () => newObject('Incident', { rels: { org: [{ id: r0.id, name: r0.displayName, class: r0.class }] } }) }, del);
      break;
    case 'User': {
      const forUser = { label: 'Vorfall für diesen Benutzer erstellen', icon: 'incident', disabled: !one(rows), action: () => newObject('Incident', { rels: { affectedUser: [{ id: r0.id, name: r0.displayName, class: r0.class }] } }) };
      if (rows.some(isLocked)) { list = [edit, forUser]; break; }
      list = [edit];
      if (S.me.admin) {
        list.push({ label: 'Kennwort festlegen…', icon: 'key', disabled: !one(rows), action: () => passwordDialog(r0) },
          { label: 'Zwei-Faktor zurücksetzen…', icon: 'mfa', disabled: !one(rows) || typeof resetUserMFA !== 'function', action: () => resetUserMFA(r0) });
      }
      list.push(forUser, del);
      break;
    }
    case 'Appointment':
      list = [
        { label: 'Bearbeiten / verschieben…', icon: 'calendar', bold: true, disabled: !one(rows) || !S.write.Appointment || typeof apptDialog !== 'function', action: () => apptDialog({ appointment: r0 }) },
        { label: 'Erledigt', icon: 'ok', disabled: !canEdit, action: () => scheduleStatus(rows, 'done', 'Erledigt.') },
        {
          label: 'Absagen', icon: 'error', disabled: !canEdit, action: async () => {
            if (await confirmBox('Termin(e) absagen?')) scheduleStatus(rows, 'cancelled', 'Abgesagt.');
          },
        },
        { label: 'Kalenderdatei (.ics)', icon: 'calendar', disabled: !one(rows), action: () => downloadFile('/api/schedule/' + encodeURIComponent(r0.id) + '/ics') },
        { label: 'Ticket öffnen', icon: 'incident', disabled: !one(rows) || !firstRel(r0, 'workItem'), action: () => openObject(firstRel(r0, 'workItem').id) }, del];
      break;
    case 'Alert':
      list = alertTasks(rows, canEdit);
      break;
    case 'Monitor': {
      const on = !(r0.p && (r0.p.enabled === false || r0.p.enabled === 'false'));
      list = [edit, {
        label: on ? 'Deaktivieren' : 'Aktivieren', icon: on ? 'error' : 'ok', disabled: !canEdit, action: async () => {
          for (const r of rows) {
            try {
              await api('PATCH', '/api/objects/' + encodeURIComponent(r.id), { props: { enabled: !on } });
            } catch (e) {
              toast(e.message, true);
              break;
            }
          }
          afterChange();
        },
      }, {
        label: 'Außerkraftsetzung erstellen…', icon: 'override', disabled: !one(rows) || !S.write.Override,
        action: () => newObject('Override', { rels: { monitor: [{ id: r0.id, name: r0.displayName, class: r0.class }] } }),
      }, del];
      break;
    }
    case 'Group':
      list = [edit, { label: 'Mitglieder anzeigen', icon: 'group', disabled: !one(rows), action: () => groupMembers(r0) }];
      if (r0.p && r0.p.targetClass === 'WindowsComputer') list.push({ label: 'Wartungsmodus für Gruppe…', icon: 'maintenance', disabled: !canEdit, action: () => maintenanceDialog(rows) });
      list.push(del);
      break;
    case 'Template':
      list = [edit, {
        label: 'Arbeitsaufgabe aus Vorlage erstellen', icon: 'new', disabled: !one(rows) || !(r0.p && S.write[r0.p.targetClass]),
        action: () => newObject(r0.p.targetClass, { template: r0.id }),
      }, del];
      break;
    default:
      list = [edit, del];
  }
  return list.filter(Boolean);
}

// The schedule's own routes; a console in front of a server without them says so.
async function scheduleStatus(rows, status, message) {
  for (const r of rows) {
    try {
      await api('POST', '/api/schedule/' + encodeURIComponent(r.id) + '/status', { status });
    } catch (e) {
      toast(notYet(e), true);
      afterChange();
      return;
    }
  }
  toast(message);
  afterChange();
}

const notYet = (e) => ((e.status === 404 || e.status === 405) && !e.serverError ? 'Diese Funktion ist in dieser Version noch nicht verfügbar.' : e.message);

function downloadFile(url) {
  const a = document.createElement('a');
  a.href = url;
  a.download = '';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

function alertTasks(rows, canEdit) {
  const r0 = rows[0];
  const pc = firstRel(r0, 'computer');
  const mon = firstRel(r0, 'monitor');
  const inc = firstRel(r0, 'incident');
  const list = [
    { label: 'Warnung schließen', icon: 'ok', bold: true, disabled: !canEdit, action: () => doTask(ids(rows), 'setResolutionState', { state: '255' }, 'Warnung geschlossen') },
    {
      label: 'Lösungsstatus festlegen', icon: 'status', disabled: !canEdit,
      sub: flatList('ResolutionState').map((it) => ({ label: it.label, action: () => doTask(ids(rows), 'setResolutionState', { state: String(it.id) }, 'Lösungsstatus: ' + it.label) })),
    },
  ];
  if (inc) list.push({ label: 'Vorfall öffnen', icon: 'incident', disabled: !one(rows), action: () => openObject(inc.id) });
  else {
    list.push({
      label: 'Vorfall erstellen', icon: 'incident', disabled: !canEdit || !S.write.Incident, action: async () => {
        const ans = await doTask(ids(rows), 'alertIncident', {}, 'Vorfall erstellt');
        if (ans && ans.id) openObject(ans.id);
      },
    });
  }
  list.push({ label: 'Integritäts-Explorer', icon: 'health', disabled: !pc || typeof healthExplorer !== 'function', action: () => healthExplorer(pc.id) },
    { label: 'Leistungsansicht', icon: 'perf', disabled: !pc || typeof perfWindow !== 'function', action: () => perfWindow(pc.id) },
    { label: 'Monitor-Eigenschaften', icon: 'monitor', disabled: !mon, action: () => openObject(mon.id) },
    {
      label: 'Außerkraftsetzungen', icon: 'override', disabled: !S.write.Override || !pc || !mon || !one(rows), sub: [
        { label: 'Monitor für diesen Computer deaktivieren', action: () => disableMonitorFor(mon, pc) },
        {
          label: 'Monitor außer Kraft setzen…', action: () => newObject('Override', {
            props: { displayName: mon.name + ' – ' + pc.name }, rels: { monitor: [mon], computer: [pc] },
          }),
        },
      ],
    },
    { label: 'Computer öffnen', icon: 'computer', disabled: !pc, action: () => openObject(pc.id) },
    {
      label: 'Wartungsmodus starten…', icon: 'maintenance', disabled: !pc, action: async () => {
        let c;
        try { c = await api('GET', '/api/objects/' + encodeURIComponent(pc.id)); } catch (e) { toast(e.message, true); return; }
        maintenanceDialog([c]);
      },
    });
  return list;
}

async function disableMonitorFor(mon, pc) {
  try {
    await api('POST', '/api/objects', { class: 'Override', props: { displayName: mon.name + ' – ' + pc.name + ' deaktiviert', monitor: mon.id, computer: pc.id, enabled: 'false' } });
  } catch (e) {
    toast(e.message, true);
    return;
  }
  toast('Monitor für diesen Computer deaktiviert');
  afterChange();
}

async function groupMembers(g) {
  let full, rows = [];
  try {
    full = await api('GET', '/api/objects/' + encodeURIComponent(g.id));
    const crit = Array.isArray(full.p && full.p.criteria) ? full.p.criteria : [];
    if (crit.length) rows = await api('GET', '/api/query?class=' + encodeURIComponent((full.p && full.p.targetClass) || 'CI') + '&criteria=' + encodeURIComponent(JSON.stringify(crit)));
  } catch (e) {
    toast(e.message, true);
    return;
  }
  const names = new Set((rows || []).map((r) => r.displayName || ''));
  for (const m of (full.r && full.r.members) || []) names.add(m.name || '');
  names.delete('');
  const list = [...names].sort((a, b) => a.localeCompare(b, 'de'));
  messageBox(list.length ? list.join('\n') : 'Die Gruppe hat keine Mitglieder.', 'Mitglieder von „' + (full.displayName || '') + '“');
}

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

// ---- node tasks ----

const canAuthor = () => !!S.me.admin || (S.me.profiles || []).includes('author') || (S.me.profiles || []).includes('advop');

function folderOf(n) {
  if (n.kind === 'view' || n.kind === 'page') return navNode(n.parent) || n;
  return n;
}

function tasksForNode(n) {
  if (!n) return [];
  const out = [];
  const folder = folderOf(n);
  const creates = (FOLDER_CREATE[folder.id] || []).map(([c, label, ask]) => ({ c, label, ask }));
  if (n.kind === 'view') {
    const own = !n.system && (n.owner === S.me.id || canAuthor());
    const inMy = wsOf(n.id) === 'ws.my';
    const tasks = [];
    if (n.class && S.write[n.class] && !creates.some((x) => x.c === n.class)) tasks.push({ label: classLabel(n.class) + ' erstellen', icon: 'new', action: () => newObject(n.class) });
    if (own) {
      tasks.push({ label: 'Ansicht bearbeiten…', icon: 'edit', action: () => editView(n) }, {
        label: 'Ansicht löschen', icon: 'delete', action: async () => {
          if (!(await confirmBox('Ansicht „' + n.name + '“ löschen?'))) return;
          try { await api('DELETE', '/api/nav/' + encodeURIComponent(n.id)); } catch (e) { toast(e.message, true); return; }
          await refreshSession();
          selectNode(n.parent);
        },
      });
    }
    tasks.push({ label: 'Aktualisieren', icon: 'refresh', action: () => refresh(false) },
      { label: 'Spalten anpassen…', icon: 'columns', action: () => personalize(n) },
      { label: 'Zu „Mein Arbeitsbereich“ hinzufügen', icon: 'favorite', disabled: inMy, action: () => addToMy(n) },
      { label: 'Ansicht als CSV exportieren', icon: 'export', action: () => exportView(n) });
    out.push({ title: n.name, key: 'view', tasks });
  } else if (n.kind === 'page') {
    out.push({ title: n.name, key: 'page', tasks: [{ label: 'Aktualisieren', icon: 'refresh', action: () => refresh(false) }] });
  }
  const ft = creates.map((x) => ({ label: x.label, icon: 'new', disabled: !S.write[x.c], action: () => newObject(x.c, { askTemplate: !!x.ask }) }));
  if (folder.id === 'ci.computers' || folder.id === 'adm.devices') ft.push({ label: 'Agent installieren…', icon: 'agent', action: () => agentInstallDialog() });
  if (folder.id === 'ws.authoring' || folder.id === 'auth.mpo') {
    ft.push({ label: 'Windows-Dienst überwachen…', icon: 'monitor', disabled: !S.write.Monitor || typeof serviceMonitorWizard !== 'function', action: () => serviceMonitorWizard() });
  }
  if (folder.kind === 'folder' || !folder.kind) {
    const may = wsOf(folder.id) === 'ws.my' || canAuthor();
    if (may) ft.push({ label: 'Ansicht erstellen…', icon: 'view', action: () => editView(null, folder.id) }, { label: 'Ordner erstellen…', icon: 'folder', action: () => createFolder(folder.id) });
    if (!folder.system && folder.parent) {
      ft.push({
        label: 'Ordner löschen', icon: 'delete', action: async () => {
          if (!(await confirmBox('Ordner „' + folder.name + '“ löschen?'))) return;
          try { await api('DELETE', '/api/nav/' + encodeURIComponent(folder.id)); } catch (e) { toast(e.message, true); return; }
          await refreshSession();
          selectNode(folder.parent);
        },
      });
    }
  }
  if (ft.length) out.push({ title: folder.name, key: 'folder', tasks: ft });
  return out;
}

async function refreshSession() {
  try { await loadSession(); } catch (e) { toast(e.message, true); }
}

const VIEW_CLASSES = [['Incident'], ['ServiceRequest'], ['ChangeRequest'], ['Problem'], ['ReleaseRecord'], ['Activity', 'Aktivität (alle)'], ['ManualActivity'], ['ReviewActivity'],
  ['WorkItem', 'Arbeitsaufgabe (alle)'], ['WindowsComputer'], ['User'], ['Organisation'], ['Printer'], ['BusinessService'], ['KnowledgeArticle'], ['Alert']];

function groupChoices(className) {
  const seen = new Set();
  const out = [];
  for (const c of classesFor(className)) {
    for (const f of c.fields || []) {
      if (!['enum', 'user', 'ref'].includes(f.type) || seen.has(f.key)) continue;
      seen.add(f.key);
      out.push(f);
    }
  }
  return out;
}

async function editView(n, parent) {
  const editing = !!n;
  let className = editing ? n.class : 'Incident';
  let crit = editing ? (n.criteria || []).slice() : [];
  let ed = null;
  const drawEditor = (body) => {
    ed = criteriaEditor(body.querySelector('.ve-crit'), className, crit);
    const g = body.querySelector('[name=group]');
    const cur = editing ? n.group || '' : '';
    g.innerHTML = '<option value=""></option>' + groupChoices(className).map((f) => '<option value="' + esc(f.key) + '"' + (f.key === cur ? ' selected' : '') + '>' + esc(f.label) + '</option>').join('');
  };
  const v = await dialog({
    title: editing ? 'Ansicht bearbeiten: ' + n.name : 'Ansicht erstellen', width: 720, height: 560,
    html: '<label>Name <input type="text" name="name" value="' + esc(editing ? n.name : '') + '"></label><label>Klasse <select name="class"' + (editing ? ' disabled' : '') + '>' +
      VIEW_CLASSES.map(([c, l]) => '<option value="' + c + '"' + (c === className ? ' selected' : '') + '>' + esc(l || classLabel(c)) + '</option>').join('') + '</select></label>' +
      '<div class="ve-crit"></div><label>Gruppieren nach <select name="group"></select></label>',
    onOpen: (body) => {
      drawEditor(body);
      body.querySelector('[name=class]').addEventListener('change', (ev) => { className = ev.target.value; crit = []; drawEditor(body); });
    },
    validate: (body) => { if (!body.querySelector('[name=name]').value.trim()) throw new Error('Name fehlt'); return true; },
    collect: (body) => Object.assign(collectForm(body), { criteria: ed && ed.value ? ed.value() : crit }),
  });
  if (!v || typeof v !== 'object') return;
  const where = editing ? n.parent : parent;
  const body = {
    parent: where, name: v.name.trim(), kind: 'view', class: className, criteria: v.criteria || [],
    columns: editing && n.columns && n.columns.length ? n.columns : viewColumns(className), group: v.group || '', icon: (cls(className) || {}).icon || 'view',
  };
  let ans;
  try {
    ans = editing ? await api('PUT', '/api/nav/' + encodeURIComponent(n.id), body) : await api('POST', '/api/nav', body);
  } catch (e) {
    toast(e.message, true);
    return;
  }
  await refreshSession();
  C.expanded.add(where);
  selectNode((ans && ans.id) || (editing ? n.id : where));
}

async function createFolder(parent) {
  const v = await dialog({
    title: 'Ordner erstellen', width: 420, height: 200, html: '<label>Name <input type="text" name="name"></label>',
    validate: (body) => { if (!body.querySelector('[name=name]').value.trim()) throw new Error('Name fehlt'); return true; },
  });
  if (!v || typeof v !== 'object') return;
  let ans;
  try { ans = await api('POST', '/api/nav', { parent, name: v.name.trim(), kind: 'folder' }); } catch (e) { toast(e.message, true); return; }
  await refreshSession();
  C.expanded.add(parent);
  selectNode((ans && ans.id) || parent);
}

async function addToMy(n) {
  const vp = viewPrefs(n);
  try {
    await api('POST', '/api/nav', {
      parent: 'my.fav', name: n.name, kind: 'view', class: n.class, criteria: n.criteria || [], columns: vp.columns || n.columns || viewColumns(n.class),
      group: n.group || '', icon: n.icon || (cls(n.class) || {}).icon || 'view',
    });
  } catch (e) {
    toast(e.message, true);
    return;
  }
  await refreshSession();
  toast('Zu „Mein Arbeitsbereich“ hinzugefügt');
  renderNav();
}

// A spreadsheet takes a cell that starts with a formula sign as a formula; the quote keeps
// it text. Numbers and dates are shown as such and stay as they are.
function csvCell(v, plain) {
  let s = String(v === null || v === undefined ? '' : v);
  if (!plain && /^[=+\-@\t\r]/.test(s)) s = "'" + s;
  if (/[;"\r\n]/.test(s)) s = '"' + s.replace(/"/g, '""') + '"';
  return s;
}

function csvText(className, columns, rows) {
  const plain = (c) => {
    if (c === 'created' || c === 'modified' || c === 'deletedAt') return true;
    const f = field(className, c);
    return !!f && (f.type === 'int' || f.type === 'date');
  };
  const lines = [columns.map((c) => csvCell(colLabel(className, c), false)).join(';')];
  for (const r of rows) lines.push(columns.map((c) => csvCell(cellValue(r, c), plain(c))).join(';'));
  return '\ufeff' + lines.join('\r\n') + '\r\n';
}

function exportView(n) {
  if (!C.grid) return;
  const text = csvText(C.grid.o.className, C.grid.o.columns, C.grid.visible());
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = ((n && n.name) || 'Ansicht') + '.csv';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// ---- agent installation ----

const shq = (s) => "'" + String(s).replace(/'/g, "'\\''") + "'";

// The shell line that installs the agent on a Linux computer. It runs nothing it has not
// checked: the download lands in a fresh folder, and only a file whose SHA-256 matches the
// one the console computed of its own download is started.
function agentInstallCommand(server, downloadUrl, sha256, key) {
  if (!/^[0-9a-f]{64}$/.test(String(sha256 || ''))) return '';
  return 'd="$(mktemp -d)" && curl -fsSL -o "$d/pelkar" ' + shq(downloadUrl) +
    ' && { echo ' + shq(sha256 + '  pelkar') + ' | (cd "$d" && sha256sum -c --status -) || { echo ' +
    shq('Abbruch: Die Prüfsumme der heruntergeladenen Datei stimmt nicht. Es wurde nichts gestartet.') + ' >&2; false; }; }' +
    ' && chmod 700 "$d/pelkar" && sudo "$d/pelkar" agent install --server ' + shq(server) + ' --key ' + shq(key);
}
window.agentInstallCommand = agentInstallCommand;

async function agentDownloadHash() {
  if (!window.isSecureContext || !window.crypto || !crypto.subtle) return null;
  const res = await fetch('/download/agent', { credentials: 'same-origin' });
  if (!res.ok) throw new Error('Der Agent kann nicht geladen werden (' + res.status + ').');
  const buf = await crypto.subtle.digest('SHA-256', await res.arrayBuffer());
  return [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

async function agentInstallDialog(customer) {
  let list;
  try {
    list = customer ? [customer] : await api('GET', '/api/query?class=Organisation');
  } catch (e) {
    toast(e.message, true);
    return;
  }
  if (!list || !list.length) {
    messageBox('Legen Sie zuerst unter Konfigurationselemente › Kunden einen Kunden an. Jeder Kunde hat einen eigenen Agent-Schlüssel.');
    return;
  }
  const full = [];
  for (const o of list) {
    try { full.push(await api('GET', '/api/objects/' + encodeURIComponent(o.id))); } catch (e) { toast(e.message, true); return; }
  }
  let hash = null, hashErr = '';
  try { hash = await agentDownloadHash(); } catch (e) { hashErr = e.message; }
  const origin = location.origin;
  const local = location.protocol === 'http:' && (location.hostname === 'localhost' || location.hostname.startsWith('127.'));
  const port = location.port || (location.protocol === 'https:' ? '443' : '80');
  const html = '<label>Kunde <select class="ag-org">' + full.map((o) => '<option value="' + esc(o.id) + '">' + esc(o.displayName) + '</option>').join('') + '</select></label>' +
    '<div>Befehl für eine Root-Shell auf dem Zielcomputer (Linux):</div><textarea class="ag-cmd selectable" rows="6" readonly aria-label="Befehl"></textarea>' +
    (hash ? '' : '<div class="err-box ag-unverified">' + esc(hashErr || 'Der Download kann hier nicht geprüft werden: Die Konsole ist nicht über HTTPS geöffnet, deshalb steht keine Prüfsumme zur Verfügung. Öffnen Sie die Konsole über HTTPS, um den Befehl zu erhalten.') + '</div>') +
    (local ? '<div class="warn-box ag-local">Die Konsole ist über ' + esc(location.hostname) + ' geöffnet. Andere Computer erreichen diesen Server nur über seinen Namen oder seine Adresse im Netz; ersetzen Sie die Adresse im Befehl und geben Sie Port ' + esc(port) + ' in der Firewall frei.</div>' : '');
  await dialog({
    title: 'Agent auf einem Computer installieren', width: 720, height: 440, html,
    buttons: [{ label: 'Befehl kopieren', value: 'copy' }, { label: 'Schließen', value: false, default: true }],
    validate: async (body, value) => {
      if (value !== 'copy') return true;
      try {
        await navigator.clipboard.writeText(body.querySelector('.ag-cmd').value);
        toast('Befehl kopiert');
      } catch (e) {
        toast('Kopieren nicht möglich – bitte markieren und Strg+C drücken', true);
      }
      return false;
    },
    onOpen: (body) => {
      const sel = body.querySelector('.ag-org');
      const draw = () => {
        const o = full.find((x) => x.id === sel.value) || full[0];
        body.querySelector('.ag-cmd').value = hash ? agentInstallCommand(origin, origin + '/download/agent', hash, (o.p && o.p.agentKey) || '') : '';
      };
      sel.addEventListener('change', draw);
      draw();
    },
  });
}

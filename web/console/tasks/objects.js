'use strict';
// The object tasks: they fill the task pane, a row's context menu and a form's own pane.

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
          label: 'Mit neuem übergeordnetem Vorfall verknüpfen…', icon: 'link', disabled: !canEdit, action: async () => {
            // It makes a new ticket: say which and ask first.
            const one = rows.length === 1;
            const ask = one
              ? 'Einen neuen übergeordneten Vorfall mit Titel, Beschreibung und Klassifizierung von ' + (rows[0].displayId || '') + ' „' + cellValue(rows[0], 'title') + '“ anlegen und ' + (rows[0].displayId || 'den Vorfall') + ' damit verknüpfen?'
              : 'Für jeden der ' + rows.length + ' ausgewählten Vorfälle einen eigenen neuen übergeordneten Vorfall anlegen und verknüpfen?';
            if (!(await confirmBox(ask, 'Übergeordneten Vorfall erstellen'))) return;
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

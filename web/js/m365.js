'use strict';
// Microsoft 365: which console objects are mirrored from a customer's tenant and therefore
// read-only here, and which user fields stay local on a synchronised user.

const M365_USER_LOCAL = ['loginEnabled', 'roles', 'mailSignature', 'supportMailbox', 'portalAudit'];

const M365_CLASSES = ['User', 'EntraGroup', 'Mailbox', 'WindowsComputer', 'MobileDevice', 'License', 'SharePointSite', 'IntuneApp', 'IntunePolicy', 'Printer', 'PersonalDevice'];
const M365_KEYS = ['entraId', 'intuneId', 'exoId', 'skuId', 'siteId', 'entraDeviceId'];

// The same rule the server applies, so the console offers nothing the server would refuse.
// Printers are the agent's too; only those the sync wrote are the tenant's.
function m365Locked(o) {
  if (!o || !M365_CLASSES.includes(o.class)) return false;
  const p = o.p || {};
  if (o.class === 'Printer') return typeof p.source === 'string' && p.source.startsWith('Intune');
  if (o.class === 'PersonalDevice') return true;
  return M365_KEYS.some((k) => typeof p[k] === 'string' && p[k] !== '');
}

// ---- tasks on customers and synced objects ----

const m365Advanced = () => !!S.me.admin || (S.me.profiles || []).includes('advop');
const m365One = (rows) => rows.length === 1;
const m365Synced = (r) => M365_KEYS.some((k) => typeof (r.p || {})[k] === 'string' && r.p[k] !== '');
const m365Link = (r) => ({ id: r.id, name: r.displayName || '', class: r.class });
const m365Rel1 = (r, k) => (r.r && Array.isArray(r.r[k]) && r.r[k][0]) || null;

// The ticket a technician opened the object from travels with the task list (its form passes
// it); the server checks that the caller may write that ticket.
const m365WorkItemOf = (ctx) => (ctx && typeof ctx.workItem === 'string' ? ctx.workItem : '');

async function m365Action(row, action, args) {
  return (await api('POST', '/api/m365/' + encodeURIComponent(row.id) + '/action', { action, args: args || {} })) || {};
}

// Runs an action that changes something; the list and the open forms show the result.
async function m365Change(row, action, args, message) {
  try {
    const ans = await m365Action(row, action, args);
    toast(typeof message === 'function' ? message(ans) : message);
    if (typeof afterChange === 'function') afterChange();
    return ans;
  } catch (e) {
    toast(e.message, true);
    return null;
  }
}

function scoreColor(percent) {
  const p = Number(percent) || 0;
  return p >= 70 ? '#2e8b37' : p >= 45 ? '#d79b00' : '#c4281c';
}

// Copy buttons name the field whose value they copy, so that the value itself stays in the
// one field of the dialog.
function bindCopy(root) {
  root.querySelectorAll('[data-copy]').forEach((b) => b.addEventListener('click', async () => {
    const f = root.querySelector('[name="' + b.dataset.copy + '"]');
    if (!f) return;
    try {
      await navigator.clipboard.writeText(f.value);
    } catch (e) {
      f.select();
      document.execCommand('copy');
    }
    b.textContent = 'Kopiert';
    setTimeout(() => { b.textContent = 'Kopieren'; }, 1500);
  }));
}

const m365SecretField = (label, name) => '<div class="field">' + esc(label) + '<div class="m365-row"><input type="text" name="' + name + '" readonly aria-label="' + esc(label) + '">' +
  '<button type="button" data-copy="' + name + '">Kopieren</button></div></div>';

// Secrets are put into the fields after the dialog is built and the fields are emptied when it
// closes, so nothing of them outlives the dialog.
async function m365SecretDialog(title, html, values, height) {
  let body = null;
  await dialog({
    title, icon: 'key', width: 560, height, html, buttons: [{ label: 'Schließen', value: false, default: true }],
    onOpen: (b) => {
      body = b;
      for (const [name, v] of Object.entries(values)) b.querySelector('[name="' + name + '"]').value = v;
      bindCopy(b);
    },
  });
  if (body) body.querySelectorAll('input').forEach((f) => { f.value = ''; });
}

async function bitlockerDialog(row) {
  let ans;
  try { ans = await m365Action(row, 'bitlocker', {}); } catch (e) { toast(e.message, true); return; }
  const keys = ans.keys || [];
  const values = {};
  const html = '<p class="muted">Wiederherstellungsschlüssel aus Entra ID. Die Anzeige wurde protokolliert.</p>' + keys.map((k, i) => {
    values['key' + i] = k.key || '';
    return '<div class="m365-key"><div><b>' + esc(k.volume || 'Laufwerk') + '</b> · gesichert ' + esc(fmtDate(k.created)) + '</div>' + m365SecretField('Schlüssel', 'key' + i) + '</div>';
  }).join('');
  ans = null;
  await m365SecretDialog('BitLocker – ' + (row.displayName || ''), html, values, 200 + 90 * keys.length);
}

async function lapsDialog(row) {
  let ans;
  try { ans = await m365Action(row, 'laps', {}); } catch (e) { toast(e.message, true); return; }
  const html = '<p class="muted">Von Windows LAPS in Entra ID gesichert (gesichert ' + esc(fmtDate(ans.backup)) + '). Die Anzeige wurde protokolliert.</p>' +
    m365SecretField('Konto', 'account') + m365SecretField('Kennwort', 'password');
  const values = { account: ans.account || '', password: ans.password || '' };
  ans = null;
  await m365SecretDialog('Lokales Admin-Kennwort – ' + (row.displayName || ''), html, values, 300);
}

const OFFBOARD_BOXES = [['resetPassword', 'Kennwort auf ein zufälliges Kennwort zurücksetzen', true], ['removeMfa', 'MFA-Methoden entfernen', true],
  ['convertShared', 'Postfach in freigegebenes Postfach umwandeln (ohne Lizenz nutzbar)', true]];
const OFFBOARD_LATER = [['removeLicenses', 'Lizenzen entziehen', true], ['removeGroups', 'Aus allen (nicht dynamischen) Gruppen entfernen', true],
  ['retireDevices', 'Zugeordnete Geräte abkoppeln (Unternehmensdaten aus Intune entfernen)', false]];

async function offboardDialog(user, workItem) {
  const name = user.displayName || (user.p && user.p.displayName) || '';
  const box = ([k, l, on]) => '<label class="check"><input type="checkbox" name="' + k + '"' + (on ? ' checked' : '') + '> ' + esc(l) + '</label>';
  const html = '<p>Offboarding-Standardprozess. Jeder Schritt wird am Benutzer und – falls aus einem Ticket gestartet – im Aktionsprotokoll vermerkt.</p>' +
    '<label class="check"><input type="checkbox" checked disabled> Anmeldung sperren und alle Sitzungen widerrufen</label>' + OFFBOARD_BOXES.map(box).join('') +
    '<div class="field">Vollzugriff auf das Postfach für (optional, z. B. Vorgesetzter)<div class="m365-row"><input type="text" class="ob-succ" readonly aria-label="Nachfolger">' +
    '<button type="button" class="ob-pick" title="Nachfolger auswählen">…</button><button type="button" class="ob-clear" title="Auswahl leeren">×</button></div></div>' +
    '<label>Weiterleitung an (optional) <input type="text" name="forwardTo"></label>' + OFFBOARD_LATER.map(box).join('');
  let successor = null;
  const org = m365Rel1(user, 'org');
  let ans = null;
  const v = await dialog({
    title: 'Offboarding – ' + name, icon: 'user', width: 620, height: 520, html,
    buttons: [{ label: 'Offboarding durchführen', value: true, default: true }, { label: 'Abbrechen', value: false }],
    onOpen: (b) => {
      const show = () => { b.querySelector('.ob-succ').value = successor ? successor.displayName || '' : ''; };
      b.querySelector('.ob-pick').addEventListener('click', async () => {
        const criteria = [{ field: 'entraId', op: 'notempty', value: '' }];
        if (org) criteria.push({ field: 'org', op: 'eq', value: org.id });
        const u = await pickObjects('User', { title: 'Nachfolger auswählen', criteria });
        if (u) { successor = u; show(); }
      });
      b.querySelector('.ob-clear').addEventListener('click', () => { successor = null; show(); });
    },
    validate: async (b) => {
      const d = collectForm(b);
      const args = { forwardTo: (d.forwardTo || '').trim(), successor: successor ? successor.id : null, workItem: workItem || '' };
      for (const [k] of OFFBOARD_BOXES.concat(OFFBOARD_LATER)) args[k] = !!d[k];
      ans = await m365Action(user, 'offboard', args);
      return true;
    },
  });
  if (!v || !ans) return;
  await messageBox('Durchgeführt:\n\n' + (ans.steps || []).map((s) => '• ' + s).join('\n'), 'Offboarding ' + name);
  if (typeof afterChange === 'function') afterChange();
}

async function syncOrg(id, name) {
  if (!name) {
    const t = await m365Tenant(id).catch(() => null);
    name = t ? t.name : '';
  }
  toast('Microsoft 365 wird für ' + (name || '') + ' abgeglichen …');
  try {
    const rows = (await api('POST', '/api/m365/' + encodeURIComponent(id) + '/sync', {})) || [];
    const first = Array.isArray(rows) ? rows[0] : null;
    if (first && first.error) toast(first.error, true);
    else toast('Abgeglichen: ' + ((first && first.summary) || ''));
  } catch (e) { toast(e.message, true); }
  if (typeof loadOrgs === 'function') loadOrgs();
  if (typeof afterChange === 'function') afterChange();
}

// The connection settings of one customer, with the mode the dialog needs.
async function m365Tenant(id) {
  const all = (await api('GET', '/api/m365/tenants')) || {};
  const t = (all.tenants || []).find((x) => x.id === id);
  return t ? Object.assign({ mode: all.mode || 'off', testTenants: all.testTenants }, t) : null;
}

async function m365Connect(row) {
  let t;
  try { t = await m365Tenant(row.id); } catch (e) { toast(e.message, true); return; }
  if (!t) { toast('Objekt nicht gefunden', true); return; }
  m365ConnectDialog(t, t.mode, () => { if (typeof afterChange === 'function') afterChange(); });
}

function m365OrgTasks(rows) {
  const r = rows[0];
  const adv = m365Advanced() && m365One(rows);
  if (!adv) return [];
  const connected = !!(r.p && r.p.tenantId);
  const out = [{ label: connected ? 'Microsoft-365-Verbindung bearbeiten…' : 'Mit Microsoft 365 verbinden…', icon: 'm365', bold: !connected, action: () => m365Connect(r) }];
  if (connected) {
    out.push({
      label: 'Jetzt abgleichen', icon: 'refresh', action: () => {
        toast('Abgleich läuft');
        api('POST', '/api/m365/' + encodeURIComponent(r.id) + '/sync', {}).then(() => afterChange(), (e) => toast(e.message, true));
      },
    });
    out.push({
      label: 'Microsoft 365 trennen (gekündigt)…', icon: 'delete', action: async () => {
        if (!(await confirmBox('Verbindung zu ' + (r.displayName || '') + ' trennen?'))) return;
        try {
          const ans = (await api('POST', '/api/m365/' + encodeURIComponent(r.id) + '/disconnect', {})) || {};
          const n = Number(ans.removed) || 0;
          toast('Getrennt' + (n ? ' (' + n + ')' : ''));
        } catch (e) { toast(e.message, true); }
        afterChange();
      },
    });
  }
  return out;
}

function m365MediaTasks(rows, wi) {
  if (!m365Advanced()) return [];
  const r = rows[0];
  const one = m365One(rows);
  const status = (r.p && r.p.mediaStatus) || '';
  const org = m365Rel1(r, 'org');
  const done = (ok) => (ans) => ans.warning || ok;
  return [
    {
      label: 'Freigeben (Intune)…', icon: 'ok', bold: true, disabled: !one || status === 'approved', action: async () => {
        const q = 'Wechseldatenträger „' + (r.displayName || '') + '" für ' + ((org && org.name) || 'den Kunden') +
          ' freigeben? Die Hardware-ID wird als Ausnahme in Intune zugelassen – alle übrigen Wechseldatenträger bleiben gesperrt.';
        if (await confirmBox(q)) m365Change(r, 'approveMedia', { workItem: wi }, done('Freigegeben – Intune-Ausnahme gesetzt'));
      },
    },
    {
      label: 'Sperren', icon: 'block', disabled: !one || status !== 'approved', action: async () => {
        if (await confirmBox('Freigabe von „' + (r.displayName || '') + '" zurücknehmen und wieder sperren?')) m365Change(r, 'blockMedia', { workItem: wi }, done('Gesperrt'));
      },
    },
    {
      label: 'Für diesen Datenträger einen Vorfall erstellen', icon: 'incident', disabled: !one || !S.write.Incident,
      action: () => newObject('Incident', { rels: { affectedItems: [m365Link(r)] } }),
    },
  ];
}

function m365IncidentTasks(rows, wi) {
  const r = rows[0];
  const one = m365One(rows);
  const linked = m365Rel1(r, 'ticket');
  const open = ((r.p && r.p.secStatus) || '') !== 'resolved';
  const out = [];
  if (!linked) {
    out.push({
      label: 'Ticket erstellen', icon: 'incident', bold: true, disabled: !one || !S.write.Incident, action: async () => {
        const ans = await m365Change(r, 'incidentToTicket', { workItem: wi }, 'Ticket erstellt und verknüpft');
        if (ans && ans.ticket) openObject(ans.ticket);
      },
    });
  } else {
    out.push({ label: 'Verknüpftes Ticket öffnen', icon: 'incident', action: () => openObject(linked.id) });
  }
  out.push({ label: 'In Bearbeitung setzen', icon: 'status', disabled: !one || !open, action: () => m365Change(r, 'secInvestigate', { workItem: wi }, 'Status: In Bearbeitung') });
  out.push({ label: 'Als gelöst markieren', icon: 'ok', disabled: !one || !open, action: () => m365Change(r, 'secResolve', { workItem: wi }, 'Als gelöst markiert') });
  return out;
}

function m365DeviceTasks(rows) {
  const devices = rows.filter((r) => r.p && r.p.intuneId);
  if (devices.length !== rows.length) return [];
  const r = rows[0];
  const one = m365One(rows);
  const out = [];
  if (r.class === 'WindowsComputer') {
    const can = one && m365Advanced();
    out.push({ label: 'BitLocker-Wiederherstellungsschlüssel anzeigen…', icon: 'key', disabled: !can, action: () => bitlockerDialog(r) });
    out.push({ label: 'Lokales Admin-Kennwort (LAPS) anzeigen…', icon: 'key', disabled: !can, action: () => lapsDialog(r) });
  }
  if (S.write.Incident) {
    const user = m365Rel1(r, 'primaryUser');
    out.push({
      label: 'Für dieses Gerät einen Vorfall erstellen', icon: 'incident', disabled: !one,
      action: () => newObject('Incident', { rels: Object.assign({ affectedItems: [m365Link(r)] }, user ? { affectedUser: [user] } : {}) }),
    });
  }
  return out;
}

function m365Tasks(rows, ctx) {
  rows = rows || [];
  const wi = m365WorkItemOf(ctx);
  if (!rows.length || rows.some((r) => r.class !== rows[0].class || r.deleted)) return [];
  const r = rows[0];
  switch (r.class) {
    case 'Organisation': return m365OrgTasks(rows);
    case 'User': {
      if (!m365Synced(r) || !m365Advanced() || !m365One(rows)) return [];
      const off = (r.p || {}).m365Removed === true || (r.p || {}).accountEnabled === false;
      return [{
        label: 'Austritt / Offboarding…', icon: 'user', disabled: off, action: async () => {
          try { offboardDialog(await api('GET', '/api/objects/' + encodeURIComponent(r.id)), wi); } catch (e) { toast(e.message, true); }
        },
      }];
    }
    case 'WindowsComputer':
    case 'MobileDevice': return m365DeviceTasks(rows);
    case 'RemovableMedia': return m365MediaTasks(rows, wi);
    case 'SecurityIncident': return m365IncidentTasks(rows, wi);
    case 'EntraGroup': return m365One(rows) ? [{ label: 'Mitglieder anzeigen', icon: 'group', action: () => openObject(r.id) }] : [];
    default: return [];
  }
}

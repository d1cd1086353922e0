'use strict';
// The forms of templates, request offerings and connectors.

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

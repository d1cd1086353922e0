'use strict';
// The criteria editor of a view: rows of field, operator and value, the value as the field's
// choices or as text; it returns a function that reads the criteria as edited.

const CRIT_OPS = [['eq', 'ist gleich'], ['ne', 'ist ungleich'], ['contains', 'enthält'], ['notcontains', 'enthält nicht'], ['in', 'ist einer von (Komma)'],
  ['lt', 'ist kleiner als'], ['le', 'ist kleiner/gleich'], ['gt', 'ist größer als'], ['ge', 'ist größer/gleich'], ['empty', 'ist leer'], ['notempty', 'ist nicht leer']];
const SLO_CHOICES = [['breached', 'Verletzt'], ['warning', 'Warnung'], ['active', 'Aktiv'], ['met', 'Erfüllt']];

function criteriaEditor(container, className, criteria) {
  const fields = [{ key: 'displayId', label: 'ID' }, { key: 'createdDate', label: 'Erstellt am', type: 'date' }];
  const seen = new Set(['displayId', 'createdDate']);
  const classes = classesFor(className);
  for (const c of classes) for (const f of c.fields || []) {
    if (f.type === 'json' || f.type === 'text' || seen.has(f.key)) continue;
    seen.add(f.key);
    fields.push(f);
  }
  if (className === 'WorkItem' || classes.some((c) => c.kind === 'workitem')) fields.push({ key: '@slo', label: 'Service Level-Status' });
  const list = (criteria || []).map((c) => ({ field: c.field, op: c.op || 'eq', value: c.value === undefined || c.value === null ? '' : String(c.value) }));
  const fieldOf = (k) => fields.find((f) => f.key === k) || { key: k, label: k };
  const opts = (pairs, cur) => pairs.map(([v, l]) => '<option value="' + esc(v) + '"' + (v === cur ? ' selected' : '') + '>' + esc(l) + '</option>').join('');

  const valueInput = (c) => {
    const f = fieldOf(c.field);
    if (c.op === 'empty' || c.op === 'notempty') return null;
    let choices = null;
    if (f.key === '@slo') choices = SLO_CHOICES;
    else if (f.type === 'enum') choices = flatList(f.list).map((it) => [String(it.id), '\u00a0'.repeat(it.depth * 3) + it.label]);
    else if (f.type === 'bool') choices = [['true', 'Ja'], ['false', 'Nein']];
    else if (f.type === 'user' || f.type === 'ref' || f.type === 'refs') {
      choices = [['@me', '[Ich]']];
      if (c.value && c.value !== '@me') choices.push([c.value, c.name || c.value]);
      choices.push(['@pick', 'Objekt auswählen…']);
    }
    if (choices) {
      const s = document.createElement('select');
      if (!c.value && choices.length) c.value = choices[0][0];
      s.innerHTML = opts(choices, c.value);
      s.addEventListener('change', async () => {
        if (s.value !== '@pick') { c.value = s.value; return; }
        const picked = await pickObjects(f.ref || 'User', {});
        if (picked) { c.value = picked.id; c.name = picked.displayName; }
        draw();
      });
      return s;
    }
    const i = document.createElement('input');
    i.type = 'text';
    if (f.type === 'date' && !c.value) c.value = '@today';
    if (f.type === 'date') i.placeholder = '@today, @today-7 oder JJJJ-MM-TT';
    i.value = c.value;
    i.addEventListener('input', () => { c.value = i.value; });
    return i;
  };

  const draw = () => {
    container.innerHTML = '';
    container.classList.add('crit-editor');
    if (!list.length) {
      const n = document.createElement('div');
      n.className = 'muted';
      n.textContent = 'Keine Kriterien – alle Objekte der Klasse.';
      container.appendChild(n);
    }
    list.forEach((c, i) => {
      const row = document.createElement('div');
      row.className = 'crit-row';
      const fs = document.createElement('select');
      fs.innerHTML = opts(fields.map((f) => [f.key, f.label || f.key]), c.field);
      fs.addEventListener('change', () => { c.field = fs.value; c.value = ''; draw(); });
      const os = document.createElement('select');
      os.innerHTML = opts(CRIT_OPS, c.op);
      os.addEventListener('change', () => { c.op = os.value; draw(); });
      const rm = document.createElement('button');
      rm.type = 'button';
      rm.className = 'crit-rm';
      rm.title = 'Entfernen';
      rm.textContent = '✕';
      rm.addEventListener('click', () => { list.splice(i, 1); draw(); });
      row.append(fs, os);
      const v = valueInput(c);
      if (v) row.appendChild(v);
      row.appendChild(rm);
      container.appendChild(row);
    });
    const add = document.createElement('button');
    add.type = 'button';
    add.textContent = 'Kriterium hinzufügen';
    add.addEventListener('click', () => {
      list.push({ field: (fields[1] || fields[0]).key, op: 'eq', value: '' });
      draw();
    });
    container.appendChild(add);
  };
  draw();
  return () => list.map((c) => ({ field: c.field, op: c.op, value: c.op === 'empty' || c.op === 'notempty' ? '' : c.value || '' }));
}

'use strict';
// The object picker: a dialog that searches objects of a class (or of one of its kinds) and
// returns the one or several chosen.

const PSEUDO_CLASS_LABELS = { CI: 'Konfigurationselement', WorkItem: 'Arbeitsaufgabe' };

function pickObjects(className, o) {
  o = o || {};
  const c = cls(className);
  const label = PSEUDO_CLASS_LABELS[className] || (c && c.label) || 'Objekt';
  const several = classesFor(className);
  const multi = several.length > 1 && !c;
  const cols = className === 'User' ? ['displayName', 'userName', 'email', 'org'] : className === 'WindowsComputer' ? ['displayName', 'org', 'ipAddress', 'os'] : ['displayName', 'class', 'org'];
  let grid = null;
  const html = '<div class="pick">' + (multi ? '<select class="pick-class"><option value="">Alle</option>' + several.map((k) => '<option value="' + esc(k.name) + '">' + esc(k.plural || k.label) + '</option>').join('') + '</select>' : '') +
    '<input type="search" class="pick-q" placeholder="Nach Objekten suchen…"><button type="button" class="pick-go">Suchen</button></div>' +
    '<div class="pick-grid"></div><div class="muted">' + (o.multi ? 'Mehrfachauswahl mit Strg oder Umschalt.' : 'Doppelklick wählt aus.') + '</div>';
  return dialog({
    title: o.title || label + ' auswählen', icon: 'search', width: 720, height: 520, html,
    buttons: [{ label: 'OK', value: 'ok', default: true }, { label: 'Abbrechen', value: false }],
    onOpen: (body) => {
      const q = body.querySelector('.pick-q');
      const sel = body.querySelector('.pick-class');
      let seq = 0;
      const search = async () => {
        const mine = ++seq;
        let qs = 'class=' + encodeURIComponent((sel && sel.value) || className) + '&q=' + encodeURIComponent(q.value.trim()) + '&limit=500';
        if (o.criteria && o.criteria.length) qs += '&criteria=' + encodeURIComponent(JSON.stringify(o.criteria));
        try {
          const rows = await api('GET', '/api/query?' + qs);
          if (mine === seq) grid.setRows(rows || []);
        } catch (e) {
          if (mine === seq) showErr(body, e.message);
        }
      };
      grid = new Grid(body.querySelector('.pick-grid'), { columns: cols, className, empty: 'Keine Objekte gefunden.', onOpen: () => { body.closest('.dlg').querySelector('.dlg-buttons button.default').click(); } });
      body.querySelector('.pick-go').addEventListener('click', search);
      q.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); ev.stopPropagation(); search(); } });
      if (sel) sel.addEventListener('change', search);
      search();
    },
  }).then((v) => {
    if (v !== 'ok' || !grid) return undefined;
    const rows = grid.selected();
    if (!rows.length) return undefined;
    return o.multi ? rows : rows[0];
  });
}

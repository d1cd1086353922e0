'use strict';
// The monitoring windows: one computer's health explorer, the performance chart (as a window
// and as the panel the overview page embeds) and the wizard for a Windows-service monitor.
// Everything the server hands over (names, knowledge, contexts, reported services) is put into
// the page as text only: agents report those strings and nobody vouches for them.

const STATE_LABELS = {
  healthy: 'Fehlerfrei', warning: 'Warnung', critical: 'Kritisch', maintenance: 'Wartungsmodus',
  unknown: 'Nicht überwacht', disabled: 'Deaktiviert',
};

// A state the table does not know yet (a newer server) is shown as the server wrote it rather
// than hidden behind a guess.
function stateLabel(state) {
  if (state === undefined || state === null) return '';
  return Object.prototype.hasOwnProperty.call(STATE_LABELS, state) ? STATE_LABELS[state] : String(state);
}

function stateIco(state, size) {
  return icon(Object.prototype.hasOwnProperty.call(STATE_LABELS, state) ? state : 'unknown', size, stateLabel(state));
}

// ---- chart arithmetic, kept free of the page so it can be checked on its own ----

const PERF_COUNTERS = [
  ['cpu', 'Prozessor – % Prozessorzeit'],
  ['mem', 'Arbeitsspeicher – % belegt'],
  ['disk', 'Logischer Datenträger – % freier Speicherplatz'],
];
const PERF_PERIODS = [1, 6, 12, 24];
const PERF_COLORS = ['#2b6cc4', '#c4281c', '#2e8b37', '#d79b00', '#7b3fb5', '#00838f', '#d2527f', '#6d4c41', '#5d6673', '#9e9d24'];

function perfCounterOf(metric) {
  if (metric === 'cpu' || metric === 'mem') return metric;
  return metric.startsWith('disk:') ? 'disk' : '';
}

function perfLabel(name, metric) {
  if (metric.startsWith('disk:')) return name + ' – ' + metric.slice(5) + ' frei %';
  return name + ' – ' + (metric === 'cpu' ? '% Prozessorzeit' : '% Arbeitsspeicher');
}

// One series per computer and metric key, computers in the given order, keys sorted; points
// before `start` are dropped and a series left without points is not drawn at all. Colours go
// by position so that a series keeps its colour while only its visibility changes.
function perfSeries(data, ids, counters, start) {
  const out = [];
  for (const id of ids) {
    const entry = data && data[id];
    if (!entry || !Array.isArray(entry.samples)) continue;
    const name = typeof entry.name === 'string' ? entry.name : '';
    const keys = new Set();
    for (const s of entry.samples) if (s && s.v && typeof s.v === 'object') for (const k of Object.keys(s.v)) keys.add(k);
    for (const metric of [...keys].sort()) {
      const counter = perfCounterOf(metric);
      if (!counter || !counters.includes(counter)) continue;
      const points = [];
      for (const s of entry.samples) {
        if (!s || typeof s.t !== 'number' || s.t < start || !s.v) continue;
        const v = s.v[metric];
        if (typeof v === 'number' && isFinite(v)) points.push([s.t, v]);
      }
      if (!points.length) continue;
      out.push({ key: id + '|' + metric, label: perfLabel(name, metric), points });
    }
  }
  out.forEach((s, i) => { s.color = PERF_COLORS[i % PERF_COLORS.length]; });
  return out;
}

function perfClamp(v) { return Math.max(0, Math.min(100, v)); }

function perfStep(hours) { return hours <= 1 ? 600 : hours <= 6 ? 3600 : 7200; }

// Vertical grid lines on whole local steps (10 minutes, hours, even hours) between start and
// end, both Unix seconds, each with its hours:minutes label.
function perfTicks(start, end, hours) {
  const step = perfStep(hours);
  const d = new Date(start * 1000);
  d.setSeconds(0, 0);
  if (step === 600) d.setMinutes(Math.ceil(d.getMinutes() / 10) * 10);
  else d.setMinutes(0);
  if (d.getTime() < start * 1000) d.setTime(d.getTime() + (step === 600 ? 600000 : 3600000));
  if (step === 7200 && d.getHours() % 2) d.setTime(d.getTime() + 3600000);
  const out = [];
  for (let t = d.getTime() / 1000; t <= end; t += step) {
    const at = new Date(t * 1000);
    out.push({ t, label: pad2(at.getHours()) + ':' + pad2(at.getMinutes()) });
  }
  return out;
}

function perfStats(points) {
  if (!points || !points.length) return null;
  let min = Infinity, max = -Infinity;
  for (const [, v] of points) { min = Math.min(min, v); max = Math.max(max, v); }
  return { min, max, last: points[points.length - 1][1] };
}

function perfNum(v) { return typeof v === 'number' && isFinite(v) ? v.toFixed(1).replace('.', ',') : '–'; }

// ---- chart panel ----

const PERF_EMPTY = 'Keine Daten. Links Computer und oben Leistungsindikatoren auswählen.';

function perfSvg(series, hidden, start, end, hours, width, height) {
  const L = 34, R = 10, T = 8, B = 22;
  const w = Math.max(40, width - L - R), h = Math.max(40, height - T - B);
  const x = (t) => (L + ((t - start) / (end - start)) * w).toFixed(1);
  const y = (v) => (T + ((100 - perfClamp(v)) / 100) * h).toFixed(1);
  let g = '';
  for (let v = 0; v <= 100; v += 20) {
    g += '<line class="perf-hgrid" x1="' + L + '" x2="' + (L + w) + '" y1="' + y(v) + '" y2="' + y(v) + '" stroke="#d5dbe3"/>' +
      '<text x="' + (L - 4) + '" y="' + (Number(y(v)) + 3) + '" text-anchor="end" font-size="10" fill="#5d6673">' + v + '</text>';
  }
  for (const tk of perfTicks(start, end, hours)) {
    g += '<line class="perf-vgrid" x1="' + x(tk.t) + '" x2="' + x(tk.t) + '" y1="' + T + '" y2="' + (T + h) + '" stroke="#e4e8ee"/>' +
      '<text class="perf-tick" x="' + x(tk.t) + '" y="' + (T + h + 14) + '" text-anchor="middle" font-size="10" fill="#5d6673">' + tk.label + '</text>';
  }
  for (const s of series) {
    if (hidden.has(s.key)) continue;
    const pts = s.points.map(([t, v]) => x(t) + ',' + y(v)).join(' ');
    g += '<polyline class="perf-line" data-key="' + esc(s.key) + '" fill="none" stroke="' + s.color + '" stroke-width="1.5" points="' + pts + '"/>';
  }
  return '<svg class="perf-svg" width="' + width + '" height="' + height + '" viewBox="0 0 ' + width + ' ' + height + '">' + g + '</svg>';
}

async function perfPanel(container, computers, selected) {
  const pcs = (computers || []).map((r) => ({ id: r.id, name: r.displayName || (r.p && r.p.displayName) || r.id, health: r.health || (r.p && r.p.health) || '' }));
  // By name, so that the list and the legend read in the same order whoever opened the panel.
  const coll = new Intl.Collator('de');
  pcs.sort((a, b) => coll.compare(a.name, b.name));
  const checked = new Set(selected || []);
  const counters = new Set(['cpu']);
  const hidden = new Set();
  let hours = 6, data = {}, loadedAt = Date.now() / 1000;

  container.innerHTML = '<div class="perf">' +
    '<div class="perf-bar">' + PERF_COUNTERS.map(([k, l]) => '<label><input type="checkbox" data-counter="' + k + '"' + (counters.has(k) ? ' checked' : '') + '> ' + esc(l) + '</label>').join('') +
    '<label class="perf-period">Zeitraum <select>' + PERF_PERIODS.map((p) => '<option value="' + p + '"' + (p === hours ? ' selected' : '') + '>Letzte ' + p + ' Std.</option>').join('') + '</select></label></div>' +
    '<div class="perf-main"><ul class="perf-pcs"></ul><div class="perf-chart"></div></div>' +
    '<div class="perf-legend"><div class="perf-leg-title">Legende</div><div class="perf-leg-rows"></div></div></div>';
  const list = container.querySelector('.perf-pcs');
  const chart = container.querySelector('.perf-chart');
  const legend = container.querySelector('.perf-leg-rows');
  for (const pc of pcs) {
    const li = document.createElement('li');
    li.innerHTML = '<label><input type="checkbox"' + (checked.has(pc.id) ? ' checked' : '') + '> ' + stateIco(pc.health) + ' <span></span></label>';
    li.querySelector('span').textContent = pc.name;
    li.querySelector('input').addEventListener('change', (ev) => {
      if (ev.target.checked) checked.add(pc.id); else checked.delete(pc.id);
      load();
    });
    list.appendChild(li);
  }

  const ids = () => pcs.filter((pc) => checked.has(pc.id)).map((pc) => pc.id);
  const draw = () => {
    const start = loadedAt - hours * 3600;
    const series = perfSeries(data, ids(), [...counters], start);
    if (!series.length) {
      chart.innerHTML = '<div class="perf-empty muted"></div>';
      chart.firstChild.textContent = PERF_EMPTY;
    } else {
      chart.innerHTML = perfSvg(series, hidden, start, loadedAt, hours, Math.max(200, chart.clientWidth), Math.max(140, chart.clientHeight));
    }
    legend.innerHTML = '';
    for (const s of series) {
      const st = perfStats(s.points);
      const row = document.createElement('label');
      row.className = 'perf-leg';
      row.title = 'Min ' + perfNum(st.min) + ' · Max ' + perfNum(st.max);
      row.innerHTML = '<input type="checkbox"' + (hidden.has(s.key) ? '' : ' checked') + '><span class="perf-swatch"></span><span class="perf-leg-name"></span><span class="perf-leg-last"></span>';
      row.querySelector('.perf-swatch').style.background = s.color;
      row.querySelector('.perf-leg-name').textContent = s.label;
      row.querySelector('.perf-leg-last').textContent = perfNum(st.last);
      row.querySelector('input').addEventListener('change', (ev) => {
        if (ev.target.checked) hidden.delete(s.key); else hidden.add(s.key);
        draw();
      });
      legend.appendChild(row);
    }
  };
  // A later answer must not be overwritten by an earlier, slower one.
  let seq = 0;
  const load = async () => {
    const mine = ++seq;
    const want = ids();
    if (!want.length) { data = {}; loadedAt = Date.now() / 1000; draw(); return; }
    try {
      const got = await api('GET', '/api/perf?hours=' + hours + '&ids=' + want.map(encodeURIComponent).join(','));
      if (mine !== seq) return;
      data = got || {};
      loadedAt = Date.now() / 1000;
    } catch (e) {
      if (mine !== seq) return;
      toast(e.message, true);
    }
    draw();
  };
  container.querySelectorAll('[data-counter]').forEach((cb) => cb.addEventListener('change', () => {
    if (cb.checked) counters.add(cb.dataset.counter); else counters.delete(cb.dataset.counter);
    draw();
  }));
  container.querySelector('.perf-period select').addEventListener('change', (ev) => { hours = Number(ev.target.value); load(); });
  if (typeof ResizeObserver === 'function') {
    let last = '';
    new ResizeObserver(() => {
      const size = chart.clientWidth + 'x' + chart.clientHeight;
      if (size !== last) { last = size; draw(); }
    }).observe(chart);
  }
  await load();
  return { refresh: load };
}

// Callers hand over the computer rows, one row, or only ids; names then come from the list.
async function perfWindow(which) {
  const given = (Array.isArray(which) ? which : [which]).filter((r) => r !== undefined && r !== null).map((r) => (typeof r === 'object' ? r : { id: String(r) }));
  const win = createWindow({ title: 'Leistungsansicht', icon: 'perf', width: 1000, height: 640 });
  win.body.classList.add('perf-win');
  let pcs;
  try {
    pcs = (await api('GET', '/api/query?class=WindowsComputer')) || [];
  } catch (e) {
    showErr(win.body, e.message);
    return win;
  }
  const nameOf = (r) => {
    const row = pcs.find((p) => p.id === r.id);
    return r.displayName || (row && (row.displayName || (row.p && row.p.displayName))) || r.id;
  };
  win.setTitle('Leistungsansicht – ' + given.map(nameOf).join(', '));
  await perfPanel(win.body, pcs, given.map((r) => r.id));
  return win;
}

// ---- health explorer ----

const HE_ROOT_TEXT = 'Die Entitätsintegrität fasst die Zustände der vier Kategorien Verfügbarkeit, Konfiguration, Leistung und Sicherheit zusammen. Der schlechteste Zustand eines untergeordneten Monitors bestimmt den Gesamtzustand (Rollup „schlechtester Zustand“).';
const HE_CAT_TEXT = 'Aggregatmonitor: übernimmt den schlechtesten Zustand der untergeordneten Monitore.';
const HE_NONE_TEXT = 'Für diesen Monitor ist kein Produktwissen hinterlegt.';

// The default view of open alerts, else the first view of alerts in the navigation tree;
// a button that leads nowhere is worse than none.
function alertViewNode() {
  const views = (S.nav || []).filter((n) => n.kind === 'view' && n.class === 'Alert');
  return views.find((n) => n.id === 'm365.mon.alerts') || views[0] || null;
}

function heFirstFaulty(node) {
  const kids = node.children || [];
  if (!kids.length) return node.state === 'critical' || node.state === 'warning' ? node : null;
  for (const c of kids) {
    const f = heFirstFaulty(c);
    if (f) return f;
  }
  return null;
}

function heFind(node, key) {
  if (node.key === key) return node;
  for (const c of node.children || []) {
    const f = heFind(c, key);
    if (f) return f;
  }
  return null;
}

async function healthExplorer(id) {
  const win = createWindow({ title: 'Integritäts-Explorer', icon: 'health', width: 1000, height: 620 });
  const body = win.body;
  body.classList.add('he');
  const alerts = alertViewNode();
  body.innerHTML = '<div class="he-bar">' +
    '<button type="button" data-he="reset">Integrität zurücksetzen</button>' +
    '<button type="button" data-he="reload">Neu berechnen</button>' +
    '<button type="button" data-he="scope">Alle Monitore anzeigen</button>' +
    '<button type="button" data-he="perf">Leistungsansicht</button>' +
    (alerts ? '<button type="button" data-he="alerts">Warnungsansicht</button>' : '') + '</div>' +
    '<div class="he-main"><div class="he-left"><div class="he-note" hidden>Bereich ist auf fehlerhafte untergeordnete Monitore beschränkt. <a href="#">Löschen</a></div><div class="he-tree"></div></div>' +
    '<div class="he-right"><div class="f-tabs"><button type="button" class="f-tab" data-tab="k">Wissen</button><button type="button" class="f-tab" data-tab="e"></button></div><div class="he-pane"></div></div></div>';
  const $h = (sel) => body.querySelector(sel);
  let names = {}, data = null, limited = true, selected = 'entity', tab = 'k';
  const expanded = new Set();

  // Limiting hides every healthy node below the root, categories included.
  const toTree = (n) => {
    const kids = (n.children || []).filter((c) => !limited || c.state !== 'healthy');
    return { id: n.key, label: n.name || '', icon: Object.prototype.hasOwnProperty.call(STATE_LABELS, n.state) ? n.state : 'unknown', children: kids.map(toTree) };
  };
  const visible = (tree, key) => tree.id === key || (tree.children || []).some((c) => visible(c, key));

  const eventsFor = (node) => {
    const all = Array.isArray(data.events) ? data.events : [];
    if (!node || node.key === 'entity' || String(node.key).startsWith('cat:')) return all;
    return all.filter((e) => e.key === node.key);
  };

  const drawPane = () => {
    const node = heFind(data.tree, selected) || data.tree;
    const events = eventsFor(node);
    $h('[data-tab="e"]').textContent = 'Zustandsänderungsereignisse (' + events.length + ')';
    body.querySelectorAll('.f-tab').forEach((b) => b.classList.toggle('active', b.dataset.tab === tab));
    const pane = $h('.he-pane');
    if (tab === 'k') {
      pane.innerHTML = '<h3 class="he-name"></h3><div class="he-state">' + stateIco(node.state) + ' <span></span></div><div class="he-know selectable"></div>';
      pane.querySelector('.he-name').textContent = node.name || '';
      pane.querySelector('.he-state span').textContent = stateLabel(node.state);
      const fallback = node.key === 'entity' ? HE_ROOT_TEXT : String(node.key).startsWith('cat:') ? HE_CAT_TEXT : HE_NONE_TEXT;
      pane.querySelector('.he-know').textContent = node.knowledge || fallback;
      return;
    }
    if (!events.length) {
      pane.innerHTML = '<div class="muted">Keine Zustandsänderungen.</div>';
      return;
    }
    pane.innerHTML = '<table class="ptable he-events"><thead><tr><th>Zeit</th><th>Von</th><th>Nach</th><th>Monitor</th><th>Kontext</th></tr></thead><tbody>' +
      events.map((e) => '<tr><td>' + esc(fmtDate(e.at, false)) + '</td><td>' + stateIco(e.from) + '</td><td>' + stateIco(e.to) + '</td><td>' +
        esc((names[e.monitor] || e.monitor || '') + (e.target ? ' – ' + e.target : '')) + '</td><td>' + esc(e.context || '') + '</td></tr>').join('') + '</tbody></table>';
  };

  const drawTree = () => {
    const tree = toTree(data.tree);
    if (!visible(tree, selected)) selected = 'entity';
    $h('.he-note').hidden = !limited;
    $h('[data-he="scope"]').textContent = limited ? 'Alle Monitore anzeigen' : 'Nur fehlerhafte Monitore';
    renderTree($h('.he-tree'), [tree], { expanded, selected, onSelect: (n) => { selected = n.id; drawTree(); focusSel($h('.he-tree')); } });
    drawPane();
  };

  const load = async () => {
    try {
      const mons = (await api('GET', '/api/query?class=Monitor')) || [];
      names = {};
      for (const m of mons) names[m.id] = m.displayName || (m.p && m.p.displayName) || '';
      data = await api('GET', '/api/health/' + encodeURIComponent(id));
    } catch (e) {
      showErr(body, e.message);
      return;
    }
    const old = body.querySelector(':scope > .err-box');
    if (old) old.remove();
    win.setTitle('Integritäts-Explorer für ' + (data.computer || ''));
    expanded.clear();
    expanded.add(data.tree.key);
    for (const c of data.tree.children || []) if (c.state !== 'healthy') expanded.add(c.key);
    const first = heFirstFaulty(data.tree);
    selected = first ? first.key : data.tree.key;
    drawTree();
  };

  const on = (name, fn) => { const b = $h('[data-he="' + name + '"]'); if (b) b.addEventListener('click', fn); };
  on('reload', load);
  on('scope', () => { limited = !limited; if (data) drawTree(); });
  $h('.he-note a').addEventListener('click', (ev) => { ev.preventDefault(); limited = false; if (data) drawTree(); });
  on('perf', () => perfWindow([{ id, displayName: data ? data.computer : '' }]));
  on('alerts', () => selectNode(alerts.id));
  on('reset', async () => {
    const name = data ? data.computer : '';
    if (!(await confirmBox('Integrität aller Monitore von ' + name + ' zurücksetzen? Die Monitore werden beim nächsten Agent-Bericht neu bewertet.'))) return;
    try {
      await api('POST', '/api/objects/' + encodeURIComponent(id) + '/task', { task: 'resetHealth', args: {} });
    } catch (e) {
      toast(e.message, true);
      return;
    }
    toast('Integrität zurückgesetzt');
    await load();
  });
  body.querySelectorAll('.f-tab').forEach((b) => b.addEventListener('click', () => { tab = b.dataset.tab; if (data) drawPane(); }));
  await load();
  return win;
}

// ---- service-monitor wizard ----

const SVC_NAME_RE = /^[A-Za-z0-9_.$ -]{1,80}$/;
const WIZ_STEPS = ['Allgemeine Eigenschaften', 'Dienstdetails', 'Warnungen', 'Zusammenfassung'];

function wizSamples(v) {
  const n = Math.round(Number(v));
  return isFinite(n) ? Math.max(1, Math.min(10, n)) : 1;
}

function serviceKnowledge(svc) {
  return 'Zusammenfassung\nDer Windows-Dienst „' + svc + '“ wird auf den Zielcomputern nicht ausgeführt.\n\n' +
    'Ursachen\nDer Dienst „' + svc + '“ wurde beendet, ist abgestürzt oder konnte nicht starten (Abhängigkeiten, Anmeldekonto, Starttyp).\n\n' +
    'Lösungen\nDen Dienst „' + svc + '“ in der Dienstverwaltung starten, die Ereignisanzeige auf Fehler des Dienstes prüfen und den Starttyp kontrollieren.';
}

async function serviceMonitorWizard() {
  const win = createWindow({ title: 'Assistent für Überwachung von Windows-Diensten', icon: 'monitor', width: 760, height: 520, modal: true });
  const body = win.body;
  body.classList.add('wiz');
  const v = { displayName: '', description: '', mp: 'Benutzerdefinierte Dienstüberwachung', serviceName: '', group: '', generateAlert: 'critical', alertPriority: 'medium', samples: 1 };
  let groups = [], services = [], step = 0;
  try {
    const [gs, pcs] = await Promise.all([api('GET', '/api/query?class=Group'), api('GET', '/api/query?class=WindowsComputer&inv=1')]);
    groups = (gs || []).filter((g) => (g.targetClass || (g.p && g.p.targetClass)) === 'WindowsComputer');
    const seen = new Map();
    for (const pc of pcs || []) {
      const inv = pc.inv || (pc.p && pc.p.inv) || {};
      for (const s of Array.isArray(inv.services) ? inv.services : []) {
        if (s && typeof s.name === 'string' && s.name && !seen.has(s.name)) seen.set(s.name, typeof s.display === 'string' ? s.display : '');
      }
    }
    services = [...seen].sort((a, b) => a[0].localeCompare(b[0]));
  } catch (e) {
    showErr(body, e.message);
  }
  const gName = (gid) => { const g = groups.find((x) => x.id === gid); return g ? g.displayName || (g.p && g.p.displayName) || gid : '(alle Windows-Computer)'; };
  const opts = (listId, cur) => listItems(listId).map((it) => '<option value="' + esc(it.id) + '"' + (it.id === cur ? ' selected' : '') + '>' + esc(it.label) + '</option>').join('');

  body.insertAdjacentHTML('beforeend', '<div class="wiz-main"><ol class="wiz-steps">' + WIZ_STEPS.map((s) => '<li>' + esc(s) + '</li>').join('') + '</ol><div class="wiz-page"></div></div>' +
    '<div class="dlg-buttons"><button type="button" data-w="back">&lt; Zurück</button><button type="button" data-w="next" class="default">Weiter &gt;</button>' +
    '<button type="button" data-w="create">Erstellen</button><button type="button" data-w="cancel">Abbrechen</button></div>');
  const page = body.querySelector('.wiz-page');

  const read = () => {
    page.querySelectorAll('[name]').forEach((f) => { v[f.name] = f.value; });
    if ('samples' in v) v.samples = wizSamples(v.samples);
  };
  const fieldRow = (label, inner) => '<label class="wiz-row"><span>' + esc(label) + '</span>' + inner + '</label>';
  const draw = () => {
    body.querySelectorAll('.wiz-steps li').forEach((li, i) => li.classList.toggle('active', i === step));
    if (step === 0) {
      page.innerHTML = '<h3>Allgemeine Eigenschaften</h3>' +
        fieldRow('Name *', '<input name="displayName" value="' + esc(v.displayName) + '">') +
        fieldRow('Beschreibung', '<textarea name="description" rows="3">' + esc(v.description) + '</textarea>') +
        fieldRow('Management Pack', '<input name="mp" value="' + esc(v.mp) + '">');
    } else if (step === 1) {
      page.innerHTML = '<h3>Dienstdetails</h3>' +
        fieldRow('Dienstname *', '<input name="serviceName" list="wiz-services" value="' + esc(v.serviceName) + '">') + '<datalist id="wiz-services"></datalist>' +
        fieldRow('Zielgruppe', '<select name="group"><option value="">(alle Windows-Computer)</option>' +
          groups.map((g) => '<option value="' + esc(g.id) + '"' + (g.id === v.group ? ' selected' : '') + '>' + esc(gName(g.id)) + '</option>').join('') + '</select>');
      const dl = page.querySelector('datalist');
      for (const [name, display] of services) {
        const o = document.createElement('option');
        o.value = name;
        if (display) o.label = display;
        dl.appendChild(o);
      }
    } else if (step === 2) {
      page.innerHTML = '<h3>Warnungen</h3>' +
        fieldRow('Warnung bei', '<select name="generateAlert">' + opts('AlertOn', v.generateAlert) + '</select>') +
        fieldRow('Priorität', '<select name="alertPriority">' + opts('AlertPriority', v.alertPriority) + '</select>') +
        fieldRow('Aufeinanderfolgende Proben (1–10)', '<input name="samples" type="number" min="1" max="10" value="' + esc(v.samples) + '">');
      const s = page.querySelector('[name="samples"]');
      s.addEventListener('change', () => { s.value = wizSamples(s.value); });
    } else {
      const rows = [['Name', v.displayName], ['Beschreibung', v.description], ['Management Pack', v.mp], ['Dienstname', v.serviceName], ['Zielgruppe', gName(v.group)],
        ['Warnung bei', listLabel('AlertOn', v.generateAlert)], ['Priorität', listLabel('AlertPriority', v.alertPriority)], ['Aufeinanderfolgende Proben', String(v.samples)]];
      page.innerHTML = '<h3>Zusammenfassung</h3><table class="ptable wiz-sum"><tbody>' + rows.map(([k, x]) => '<tr><th>' + esc(k) + '</th><td>' + esc(x) + '</td></tr>').join('') + '</tbody></table>';
    }
    body.querySelector('[data-w="back"]').disabled = step === 0;
    body.querySelector('[data-w="next"]').disabled = step === WIZ_STEPS.length - 1;
    body.querySelector('[data-w="create"]').disabled = step !== WIZ_STEPS.length - 1;
    body.querySelector('[data-w="next"]').classList.toggle('default', step !== WIZ_STEPS.length - 1);
    body.querySelector('[data-w="create"]').classList.toggle('default', step === WIZ_STEPS.length - 1);
    const first = page.querySelector('input, textarea, select');
    if (first) first.focus();
  };
  // Checks the steps up to `upto`; the first fault names itself and sends the user there.
  const check = (upto) => {
    v.displayName = String(v.displayName).trim();
    v.serviceName = String(v.serviceName).trim();
    if (upto >= 0 && !v.displayName) return [0, 'Bitte einen Namen eingeben.'];
    if (upto >= 1 && !SVC_NAME_RE.test(v.serviceName)) return [1, 'Bitte einen gültigen Dienstnamen eingeben.'];
    return null;
  };
  const clearErr = () => { const b = body.querySelector(':scope > .err-box'); if (b) b.remove(); };
  const go = (to) => { read(); clearErr(); step = to; draw(); };
  body.querySelector('[data-w="back"]').addEventListener('click', () => go(Math.max(0, step - 1)));
  body.querySelector('[data-w="next"]').addEventListener('click', () => {
    read();
    const bad = check(step);
    if (bad) { step = bad[0]; draw(); showErr(body, bad[1]); return; }
    go(Math.min(WIZ_STEPS.length - 1, step + 1));
  });
  body.querySelector('[data-w="cancel"]').addEventListener('click', () => win.close());
  body.querySelector('[data-w="create"]').addEventListener('click', async (ev) => {
    read();
    const bad = check(WIZ_STEPS.length);
    if (bad) { step = bad[0]; draw(); showErr(body, bad[1]); return; }
    const props = {
      displayName: v.displayName, description: v.description, mp: v.mp, serviceName: v.serviceName, generateAlert: v.generateAlert,
      alertPriority: v.alertPriority, samples: v.samples, autoResolve: true, enabled: true, knowledge: serviceKnowledge(v.serviceName),
    };
    if (v.group) props.group = v.group;
    ev.target.disabled = true;
    try {
      await api('POST', '/api/objects', { class: 'Monitor', props });
    } catch (e) {
      ev.target.disabled = false;
      showErr(body, e.message);
      return;
    }
    toast('Monitor „' + v.displayName + '“ erstellt');
    win.close(true);
    if (typeof refresh === 'function') refresh(true);
  });
  draw();
  return win;
}

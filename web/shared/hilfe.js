// The help markup: articles and the end-user text of knowledge articles, shared by the
// console's preview and the portal's help view. Every text is escaped before any markup is
// applied, because console users write articles that every end user opens.
'use strict';

(function () {
  function esc(s) {
    return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  function svg(body, vb) {
    return '<svg class="h-ico" viewBox="' + (vb || '0 0 16 16') + '" width="16" height="16" aria-hidden="true" focusable="false">' + body + '</svg>';
  }
  function letter(bg, ch) {
    return svg('<rect x="1" y="1" width="14" height="14" rx="3" fill="' + bg + '"/><text x="8" y="12" text-anchor="middle" font-size="10" font-weight="700" fill="#fff" font-family="Segoe UI,Arial,sans-serif">' + ch + '</text>');
  }
  const ICONS = {
    win: svg('<rect x="1" y="1" width="6.5" height="6.5" fill="#0078d4"/><rect x="8.5" y="1" width="6.5" height="6.5" fill="#0078d4"/><rect x="1" y="8.5" width="6.5" height="6.5" fill="#0078d4"/><rect x="8.5" y="8.5" width="6.5" height="6.5" fill="#0078d4"/>'),
    suche: svg('<circle cx="6.5" cy="6.5" r="4.5" fill="none" stroke="#333" stroke-width="1.6"/><path d="M10 10l4.5 4.5" stroke="#333" stroke-width="1.8" stroke-linecap="round"/>'),
    explorer: svg('<path d="M1 4h5l1.5 1.5H15V14H1z" fill="#f8c642"/><path d="M1 6h14v8H1z" fill="#ffd75e"/>'),
    edge: svg('<circle cx="8" cy="8" r="7" fill="#1b9de2"/><path d="M4 9.5c0-3 2-5 4.5-5s3.5 1.8 3.5 3.3H6.5c0 1.6 1.3 2.7 3.2 2.7 1 0 2-.3 2.8-.8v2.2c-.9.5-2 .8-3.3.8C6 12.7 4 11.4 4 9.5z" fill="#fff"/>'),
    outlook: letter('#0f6cbd', 'O'),
    teams: letter('#5b5fc7', 'T'),
    word: letter('#185abd', 'W'),
    excel: letter('#107c41', 'X'),
    powerpoint: letter('#c43e1c', 'P'),
    onedrive: svg('<path d="M4.5 13h8.2a2.8 2.8 0 0 0 .4-5.6A4 4 0 0 0 5.6 6 3.5 3.5 0 0 0 4.5 13z" fill="#0364b8"/>'),
    sharepoint: svg('<circle cx="7" cy="6" r="5" fill="#038387"/><circle cx="11" cy="10" r="4" fill="#1a9ba1"/><rect x="1" y="5" width="8" height="8" rx="1.5" fill="#036c70"/><text x="5" y="11.5" text-anchor="middle" font-size="7" font-weight="700" fill="#fff" font-family="Segoe UI,Arial,sans-serif">S</text>'),
    wlan: svg('<path d="M1.5 6a9.5 9.5 0 0 1 13 0M3.8 8.5a6.3 6.3 0 0 1 8.4 0M6 11a3 3 0 0 1 4 0" fill="none" stroke="#222" stroke-width="1.5" stroke-linecap="round"/><circle cx="8" cy="13.2" r="1.2" fill="#222"/>'),
    ton: svg('<path d="M2 6h3l4-3v10l-4-3H2z" fill="#222"/><path d="M11 5.5a3.5 3.5 0 0 1 0 5M12.8 3.5a6 6 0 0 1 0 9" fill="none" stroke="#222" stroke-width="1.3" stroke-linecap="round"/>'),
    akku: svg('<rect x="1" y="4.5" width="12" height="7" rx="1.5" fill="none" stroke="#222" stroke-width="1.3"/><rect x="13.5" y="6.5" width="1.5" height="3" fill="#222"/><rect x="2.6" y="6" width="6.5" height="4" fill="#222"/>'),
    uhr: '',
    vpn: svg('<path d="M8 1l6 2.5v4C14 11 11.5 13.8 8 15 4.5 13.8 2 11 2 7.5v-4z" fill="#0078d4"/><rect x="5.5" y="7" width="5" height="4" rx=".6" fill="#fff"/><path d="M6.5 7V5.8a1.5 1.5 0 0 1 3 0V7" fill="none" stroke="#fff" stroke-width="1.1"/>'),
    datei: svg('<path d="M3 1h6.5L13 4.5V15H3z" fill="#fff" stroke="#777"/><path d="M9.5 1v3.5H13" fill="none" stroke="#777"/>'),
    ordner: svg('<path d="M1 3h5l1.5 1.5H15V13H1z" fill="#f8c642"/><path d="M1 5.5h14V13H1z" fill="#ffd75e"/>'),
    zahnrad: svg('<circle cx="8" cy="8" r="5" fill="none" stroke="#444" stroke-width="2.6" stroke-dasharray="2.2 1.7"/><circle cx="8" cy="8" r="3" fill="none" stroke="#444" stroke-width="1.5"/>'),
    person: svg('<circle cx="8" cy="5" r="3" fill="#555"/><path d="M2 15c0-3.3 2.7-5.5 6-5.5s6 2.2 6 5.5z" fill="#555"/>'),
    wolke: svg('<path d="M4.5 12.5h7.3a2.6 2.6 0 0 0 .3-5.2A3.8 3.8 0 0 0 5 6.2a3.2 3.2 0 0 0-.5 6.3z" fill="none" stroke="#0364b8" stroke-width="1.3"/>'),
    haken: svg('<circle cx="8" cy="8" r="6.5" fill="none" stroke="#107c10" stroke-width="1.4"/><path d="M5 8.2l2 2 4-4.2" fill="none" stroke="#107c10" stroke-width="1.6"/>'),
    immer: svg('<circle cx="8" cy="8" r="7" fill="#107c10"/><path d="M4.8 8.2l2.1 2.1 4.3-4.5" fill="none" stroke="#fff" stroke-width="1.7"/>'),
    sync: svg('<path d="M13 7A5 5 0 0 0 4 4.5M3 9a5 5 0 0 0 9 2.5" fill="none" stroke="#0364b8" stroke-width="1.5"/><path d="M4 1.8v3h3M12 14.2v-3H9" fill="none" stroke="#0364b8" stroke-width="1.5"/>'),
    fehler: svg('<circle cx="8" cy="8" r="7" fill="#d13438"/><path d="M5.3 5.3l5.4 5.4M10.7 5.3l-5.4 5.4" stroke="#fff" stroke-width="1.7"/>'),
    geteilt: svg('<circle cx="5.5" cy="5.5" r="2.5" fill="#555"/><circle cx="11.5" cy="6.5" r="2" fill="#888"/><path d="M1 14c0-2.8 2-4.5 4.5-4.5S10 11.2 10 14zM10.5 14c0-1.5-.4-2.8-1.2-3.7A3.6 3.6 0 0 1 15 13.5v.5z" fill="#555"/>'),
    pause: svg('<circle cx="8" cy="8" r="7" fill="none" stroke="#555" stroke-width="1.3"/><rect x="5.5" y="5" width="1.8" height="6" fill="#555"/><rect x="8.7" y="5" width="1.8" height="6" fill="#555"/>'),
  };

  function hilfeIcon(name) {
    const n = String(name == null ? '' : name);
    return Object.prototype.hasOwnProperty.call(ICONS, n) ? ICONS[n] : '';
  }

  // Inline markup over text that is escaped already.
  function inl(escaped) {
    let s = escaped;
    s = s.replace(/\[\[([^\]]{1,24})\]\]/g, '<kbd class="h-key">$1</kbd>');
    s = s.replace(/\*\*([^*]+)\*\*/g, '<b>$1</b>');
    s = s.replace(/(^|[\s(„])\*([^\s*][^*]*?)\*(?=[\s.,;:!?)“]|$)/g, '$1<i>$2</i>');
    s = s.replace(/`([^`]+)`/g, '<code>$1</code>');
    s = s.replace(/\[([^\]]+)\]\((https:\/\/[^\s)]+)\)/g, '<a href="$2" target="_blank" rel="noopener noreferrer">$1</a>');
    return s;
  }
  function fmt(text) {
    return inl(esc(text));
  }

  // ---- screen views ----

  // One view's state: its properties and the running number of its marks.
  function View(lines) {
    this.props = {};
    this.badge = 0;
    for (const line of lines) {
      const m = /^\s*([A-Za-zÄÖÜäöüß]+)\s*:\s*(.*)$/.exec(line);
      if (!m) continue;
      const k = m[1].toLowerCase();
      const v = m[2].trim();
      this.props[k] = Object.prototype.hasOwnProperty.call(this.props, k) ? this.props[k] + ' | ' + v : v;
    }
  }
  View.prototype.text = function (k) {
    return Object.prototype.hasOwnProperty.call(this.props, k) ? this.props[k] : '';
  };
  View.prototype.has = function (k) {
    return Object.prototype.hasOwnProperty.call(this.props, k);
  };
  // The list's entries with their marks; numbers are handed out in the order lists are read.
  View.prototype.list = function (k) {
    const out = [];
    for (let raw of this.text(k).split('|')) {
      raw = raw.trim();
      if (!raw) continue;
      const e = { text: raw, sel: false, mark: 0 };
      if (raw[0] === '*') {
        e.text = raw.slice(1).trim();
        e.sel = true;
        e.mark = ++this.badge;
      } else if (raw[0] === '+') {
        e.text = raw.slice(1).trim();
        e.sel = true;
      }
      out.push(e);
    }
    return out;
  };

  function cls(e, base) {
    return base + (e.sel ? ' h-sel' : '') + (e.mark ? ' h-mark' : '');
  }
  function badge(e) {
    return e.mark ? '<span class="h-badge">' + e.mark + '</span>' : '';
  }
  function split2(text) {
    const i = text.indexOf('~');
    return i < 0 ? [text.trim(), ''] : [text.slice(0, i).trim(), text.slice(i + 1).trim()];
  }
  function isFile(name, strict) {
    return (strict ? /\.[A-Za-z0-9]{3,4}$/ : /\.[A-Za-z0-9]+$/).test(name);
  }
  function controls() {
    return '<span class="h-ctl"><span>—</span><span>☐</span><span>✕</span></span>';
  }
  function buttons(list, cl) {
    if (!list.length) return '';
    return '<div class="' + cl + '">' + list.map((e) => '<span class="' + cls(e, 'h-btn' + (e.sel ? ' h-primary' : '')) + '">' + fmt(e.text) + badge(e) + '</span>').join('') + '</div>';
  }
  function rowText(e) {
    const [a, b] = split2(e.text);
    return '<span class="h-rt">' + fmt(a) + (b ? '<small>' + fmt(b) + '</small>' : '') + '</span>';
  }

  function vFenster(v, arg) {
    const nav = v.list('nav');
    const rows = v.list('zeilen');
    const knopf = v.list('knopf');
    let h = '<div class="h-win h-fenster"><div class="h-title">' + ICONS.zahnrad + '<span>' + fmt(arg || 'Einstellungen') + '</span>' + controls() + '</div><div class="h-body">';
    if (v.has('nav')) {
      h += '<div class="h-side"><div class="h-user">' + ICONS.person + '<span><b>Benutzer</b><small>benutzer@firma.example</small></span></div>' +
        '<div class="h-search">' + ICONS.suche + '<span>Einstellung suchen</span></div>' +
        nav.map((e) => '<div class="' + cls(e, 'h-navi') + '">' + fmt(e.text) + badge(e) + '</div>').join('') + '</div>';
    }
    h += '<div class="h-main">';
    if (v.has('pfad')) h += '<div class="h-pfad">' + fmt(v.text('pfad')) + '</div>';
    for (const e of rows) {
      const [a, b] = split2(e.text);
      const sw = /^(.*?)\s*=\s*(an|aus)$/i.exec(a);
      let tail = '<span class="h-arrow">›</span>';
      let label = a;
      if (sw) {
        label = sw[1];
        const on = sw[2].toLowerCase() === 'an';
        tail = '<span class="h-switch' + (on ? ' h-on' : '') + '"><i></i>' + (on ? 'Ein' : 'Aus') + '</span>';
      }
      h += '<div class="' + cls(e, 'h-row') + '"><span class="h-rt">' + fmt(label) + (b ? '<small>' + fmt(b) + '</small>' : '') + '</span>' + tail + badge(e) + '</div>';
    }
    h += buttons(knopf, 'h-btns');
    if (v.has('text')) h += '<p>' + fmt(v.text('text')) + '</p>';
    return h + '</div></div></div>';
  }

  const APPS = { word: '#185abd', excel: '#107c41', outlook: '#0f6cbd', powerpoint: '#c43e1c', teams: '#5b5fc7' };

  function vMenueband(v, arg) {
    const words = arg.split(/\s+/).filter(Boolean);
    const app = (words[0] || 'word').toLowerCase();
    const doc = words.slice(1).join(' ') || 'Dokument1';
    const color = APPS[app] || APPS.word;
    const tabs = v.has('tabs') ? v.list('tabs') : [{ text: 'Datei', sel: false, mark: 0 }, { text: 'Start', sel: true, mark: 0 }];
    const knoepfe = v.list('knoepfe');
    const menue = v.list('menue');
    const name = app.charAt(0).toUpperCase() + app.slice(1);
    let h = '<div class="h-win h-office h-app-' + (APPS[app] ? app : 'word') + '"><div class="h-title h-apptitle">' + (ICONS[app] || ICONS.word) +
      '<span>' + fmt(doc) + ' – ' + esc(name) + '</span>' + controls() + '</div>';
    h += '<div class="h-tabs">' + tabs.map((e) => '<span class="' + cls(e, 'h-tab') + '">' + fmt(e.text) + badge(e) + '</span>').join('') + '</div>';
    h += '<div class="h-ribbon">' + knoepfe.map((e) => '<span class="' + cls(e, 'h-rbtn') + '">' + fmt(e.text) + badge(e) + '</span>').join('') +
      (v.has('gruppe') ? '<span class="h-group">' + fmt(v.text('gruppe')) + '</span>' : '') + '</div>';
    if (menue.length) {
      h += '<div class="h-menu">' + menue.map((e) => e.text === '—' ? '<div class="h-sep"></div>' : '<div class="' + cls(e, 'h-mi') + '">' + fmt(e.text) + badge(e) + '</div>').join('') + '</div>';
    }
    h += app === 'excel' ? '<div class="h-doc h-grid"></div>' : '<div class="h-doc"><div class="h-page"><i></i><i></i><i></i><i></i></div></div>';
    return h + '</div>';
  }

  function taskItem(e) {
    const t = e.text.toLowerCase();
    let inner;
    if (t === 'start') inner = ICONS.win;
    else if (t === 'uhr') inner = '<span class="h-clock">09:41<br>16.10.2026</span>';
    else if (ICONS[t]) inner = ICONS[t];
    else inner = '<span>' + fmt(e.text) + '</span>';
    return '<span class="' + cls(e, 'h-tb') + '">' + inner + badge(e) + '</span>';
  }
  function vTaskleiste(v) {
    const links = v.list('links');
    const rechts = v.list('rechts');
    const popup = v.list('popup');
    let h = '<div class="h-desk">';
    if (popup.length) {
      const head = popup[0];
      h += '<div class="h-popup"><div class="' + cls(head, 'h-phead') + '">' + fmt(head.text) + badge(head) + '</div>' +
        popup.slice(1).map((e) => '<div class="' + cls(e, 'h-row') + '">' + rowText(e) + badge(e) + '</div>').join('') + '</div>';
    }
    h += '<div class="h-bar"><span class="h-center">' + links.map(taskItem).join('') + '</span><span class="h-tray">' + rechts.map(taskItem).join('') + '</span></div>';
    return h + '</div>';
  }

  function vKontext(v, arg) {
    const name = arg || 'Datei';
    const items = v.list('eintraege');
    return '<div class="h-ctx"><div class="h-obj">' + (isFile(name, false) ? ICONS.datei : ICONS.ordner) + '<span>' + fmt(name) + '</span></div><div class="h-menu">' +
      items.map((e) => e.text === '—' ? '<div class="h-sep"></div>' : '<div class="' + cls(e, 'h-mi') + '">' + fmt(e.text) + badge(e) + '</div>').join('') + '</div></div>';
  }

  function vDialog(v, arg) {
    const felder = v.list('felder');
    const haken = v.list('haken');
    const knoepfe = v.list('knoepfe');
    let h = '<div class="h-win h-dialog"><div class="h-title"><span>' + fmt(arg) + '</span><span class="h-ctl"><span>✕</span></span></div><div class="h-main">';
    if (v.has('text')) h += '<p>' + fmt(v.text('text')) + '</p>';
    for (const e of felder) {
      const i = e.text.indexOf('=');
      const label = i < 0 ? e.text : e.text.slice(0, i).trim();
      const value = i < 0 ? '' : e.text.slice(i + 1).trim();
      h += '<label class="' + cls(e, 'h-field') + '"><span>' + fmt(label) + '</span><span class="h-input">' + fmt(value) + '</span>' + badge(e) + '</label>';
    }
    for (const e of haken) {
      const on = /^\[x\]/i.test(e.text);
      const label = e.text.replace(/^\[[x ]?\]\s*/i, '');
      h += '<div class="' + cls(e, 'h-check') + '"><span class="h-box' + (on ? ' h-on' : '') + '">' + (on ? '✓' : '') + '</span>' + fmt(label) + badge(e) + '</div>';
    }
    h += buttons(knoepfe, 'h-btns h-right');
    return h + '</div></div>';
  }

  const LOCK = svg('<rect x="3.5" y="7" width="9" height="7" rx="1.2" fill="#616161"/><path d="M5.5 7V5a2.5 2.5 0 0 1 5 0v2" fill="none" stroke="#616161" stroke-width="1.4"/>');

  function vBrowser(v, arg) {
    const words = arg.split(/\s+/).filter(Boolean);
    const addr = words[0] || '';
    const title = words.slice(1).join(' ');
    const leiste = v.list('leiste');
    const zeilen = v.list('zeilen');
    const knopf = v.list('knopf');
    const a = addr.toLowerCase();
    let h = '<div class="h-win h-browser"><div class="h-addr"><span class="h-lock">' + LOCK + '</span><span class="h-url">' + esc(addr) + '</span>' + controls() + '</div>';
    if (title) {
      const icon = /onedrive|my\.sharepoint|-my\./.test(a) ? ICONS.onedrive : a.includes('sharepoint') ? ICONS.sharepoint : a.includes('outlook') ? ICONS.outlook : ICONS.win;
      h += '<div class="h-apphead">' + icon + '<span>' + fmt(title) + '</span></div>';
    }
    if (leiste.length) h += '<div class="h-toolbar">' + leiste.map((e) => '<span class="' + cls(e, 'h-tool') + '">' + fmt(e.text) + badge(e) + '</span>').join('') + '</div>';
    h += '<div class="h-main">';
    for (const e of zeilen) {
      const [n, sub] = split2(e.text);
      const icon = isFile(n, true) ? ICONS.datei : sub === '-' ? '' : ICONS.ordner;
      h += '<div class="' + cls(e, 'h-row') + '">' + icon + '<span class="h-rt">' + fmt(n) + (sub && sub !== '-' ? '<small>' + fmt(sub) + '</small>' : '') + '</span>' + badge(e) + '</div>';
    }
    if (v.has('text')) h += '<p>' + fmt(v.text('text')) + '</p>';
    h += buttons(knopf, 'h-btns');
    return h + '</div></div>';
  }

  function vHandy(v, arg) {
    const zeilen = v.list('zeilen');
    const knoepfe = v.list('knoepfe');
    let h = '<div class="h-phone"><div class="h-screen"><div class="h-ptitle">' + fmt(arg) + '</div>';
    if (v.has('gross')) h += '<div class="h-big">' + fmt(v.text('gross')) + '</div>';
    h += zeilen.map((e) => '<div class="' + cls(e, 'h-row') + '">' + rowText(e) + badge(e) + '</div>').join('');
    h += buttons(knoepfe, 'h-btns h-stack');
    return h + '</div></div>';
  }

  function vExplorer(v, arg) {
    const nav = v.list('nav');
    const files = v.list('dateien');
    let h = '<div class="h-win h-explorer"><div class="h-title">' + ICONS.explorer + '<span>' + fmt(arg || 'Datei-Explorer') + '</span>' + controls() + '</div><div class="h-body"><div class="h-side">';
    for (const e of nav) {
      const t = e.text.toLowerCase();
      const icon = t.includes('onedrive') ? ICONS.onedrive : /sharepoint|firma|gmbh|partner/.test(t) ? ICONS.sharepoint : ICONS.ordner;
      h += '<div class="' + cls(e, 'h-navi') + '">' + icon + fmt(e.text) + badge(e) + '</div>';
    }
    h += '</div><div class="h-main"><div class="h-row h-headrow"><span class="h-rt">Name</span><span class="h-status">Status</span></div>';
    for (const e of files) {
      const [n, st] = split2(e.text);
      h += '<div class="' + cls(e, 'h-row') + '">' + (isFile(n, true) ? ICONS.datei : ICONS.ordner) + '<span class="h-rt">' + fmt(n) + '</span><span class="h-status">' + hilfeIcon(st.toLowerCase()) + '</span>' + badge(e) + '</div>';
    }
    return h + '</div></div></div>';
  }

  function vTasten(v, arg) {
    const keys = arg.split('+').map((k) => k.trim()).filter(Boolean);
    let h = '<div class="h-keys">' + keys.map((k) => '<kbd class="h-key">' + (k.toLowerCase() === 'win' ? ICONS.win : esc(k)) + '</kbd>').join('<span class="h-plus">+</span>') + '</div>';
    if (v.has('text')) h += '<div class="h-keytext">' + fmt(v.text('text')) + '</div>';
    return h;
  }

  function vLegende(lines) {
    let h = '<div class="h-legend">';
    for (const line of lines) {
      const m = /^\s*(\w+)\s*:\s*(.*)$/.exec(line);
      if (!m || m[1].toLowerCase() === 'bild') continue;
      h += '<div class="h-row">' + hilfeIcon(m[1]) + '<span class="h-rt">' + fmt(m[2].trim()) + '</span></div>';
    }
    return h + '</div>';
  }

  const KINDS = {
    fenster: vFenster, menueband: vMenueband, taskleiste: vTaskleiste, kontext: vKontext, dialog: vDialog,
    browser: vBrowser, handy: vHandy, explorer: vExplorer, tasten: vTasten,
  };

  function renderView(kind, arg, lines) {
    const k = kind.toLowerCase();
    const v = new View(lines);
    let inner;
    if (k === 'legende') inner = vLegende(lines);
    else if (Object.prototype.hasOwnProperty.call(KINDS, k)) inner = KINDS[k](v, arg);
    else return '<figure class="h-view h-raw"><pre>' + lines.map(esc).join('\n') + '</pre></figure>';
    const cap = v.has('bild') ? '<figcaption>' + fmt(v.text('bild')) + '</figcaption>' : '';
    return '<figure class="h-view h-' + k + '">' + inner + cap + '</figure>';
  }

  // ---- lines ----

  function hilfeRender(text) {
    const lines = String(text == null ? '' : text).replace(/\r/g, '').split('\n');
    const out = [];
    let para = [];
    let list = null; // {kind: 'ol'|'ul', items: [{html, sub: []}]}

    function closePara() {
      if (para.length) out.push('<p>' + para.map(fmt).join('<br>') + '</p>');
      para = [];
    }
    function closeList() {
      if (!list) return;
      if (list.kind === 'ol') {
        out.push('<ol class="h-steps">' + list.items.map((it, i) => '<li><span class="h-num">' + (i + 1) + '</span><div>' + it.html +
          (it.sub.length ? '<ul>' + it.sub.map((s) => '<li>' + s + '</li>').join('') + '</ul>' : '') + '</div></li>').join('') + '</ol>');
      } else {
        out.push('<ul class="h-bullets">' + list.items.map((it) => '<li>' + it.html + '</li>').join('') + '</ul>');
      }
      list = null;
    }
    function addItem(kind, t) {
      closePara();
      if (list && list.kind !== kind) closeList();
      if (!list) list = { kind: kind, items: [] };
      list.items.push({ html: fmt(t), sub: [] });
    }

    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      let m;
      if ((m = /^:::\s*(\w+)(.*)$/.exec(line))) {
        closePara();
        closeList();
        const block = [];
        let j = i + 1;
        while (j < lines.length && !/^:::\s*$/.test(lines[j])) block.push(lines[j++]);
        i = j;
        out.push(renderView(m[1], m[2].trim(), block));
      } else if ((m = /^(###|##)\s+(.*)$/.exec(line))) {
        closePara();
        closeList();
        const tag = m[1] === '##' ? 'h3' : 'h4';
        out.push('<' + tag + '>' + fmt(m[2].trim()) + '</' + tag + '>');
      } else if ((m = /^\s*\d+[.)]\s+(.*)$/.exec(line))) {
        addItem('ol', m[1]);
      } else if (list && list.kind === 'ol' && (m = /^ {2,}[-•]\s+(.*)$/.exec(line))) {
        list.items[list.items.length - 1].sub.push(fmt(m[1]));
      } else if ((m = /^\s*[-•]\s+(.*)$/.exec(line))) {
        addItem('ul', m[1]);
      } else if ((m = /^>\s*(.*)$/.exec(line))) {
        closePara();
        closeList();
        const t = m[1];
        const kind = /^achtung/i.test(t) ? 'h-warn' : /^tipp/i.test(t) ? 'h-tip' : 'h-info';
        out.push('<div class="h-note ' + kind + '">' + fmt(t) + '</div>');
      } else if (/^\s*$/.test(line)) {
        closePara();
        closeList();
      } else if (list && /^ {2,}\S/.test(line)) {
        const it = list.items[list.items.length - 1];
        it.html += '<br>' + fmt(line.trim());
      } else {
        closeList();
        para.push(line);
      }
    }
    closePara();
    closeList();
    return '<div class="hilfe">' + out.join('') + '</div>';
  }

  window.hilfeRender = hilfeRender;
  window.hilfeIcon = hilfeIcon;
})();

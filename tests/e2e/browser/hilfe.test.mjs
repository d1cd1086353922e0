// The help markup in the console page: a table of the renderer's rules, every article of the
// library, the drawn views in a screenshot, and the guide block of a Microsoft 365 node.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startServer, launchBrowser, guardedPage, shot, signIn, shutDown } from './harness.mjs';

const ARTICLES = new URL('../../../src/hilfe/artikel/', import.meta.url);

let srv, browser, page, sid;

before(async () => {
  srv = await startServer();
  sid = await srv.setup();
  browser = await launchBrowser();
  page = await guardedPage(browser.context);
  await signIn(page, srv, sid);
  await page.goto(srv.url + '/');
  await page.waitForFunction(() => typeof hilfeRender === 'function' && typeof selectNode === 'function');
});

after(() => shutDown(browser, srv));

test('renderer rules', async () => {
  const got = await page.evaluate(() => {
    const dom = (src) => {
      const d = document.createElement('div');
      d.innerHTML = hilfeRender(src);
      return d.firstElementChild;
    };
    const texts = (el, sel) => [...el.querySelectorAll(sel)].map((e) => e.textContent);
    // Icons compared as the browser serialises them.
    const ico = (n) => {
      const t = document.createElement('div');
      t.innerHTML = hilfeIcon(n);
      return t.firstElementChild ? t.firstElementChild.outerHTML : '';
    };
    const out = [];
    const add = (name, actual, expected) => out.push([name, actual, expected]);

    let el = dom('a <b>fett</b> & "x"');
    add('container', el.className, 'hilfe');
    add('html is text', [el.querySelector('b') === null, el.textContent], [true, 'a <b>fett</b> & "x"']);
    el = dom(null);
    add('missing text', el.outerHTML, '<div class="hilfe"></div>');
    el = dom('[a](http://beispiel.example) [b](https://login.microsoft.com/x)');
    const links = [...el.querySelectorAll('a')];
    add('only https links', links.map((a) => [a.textContent, a.target, a.rel.includes('noopener')]), [['b', '_blank', true]]);
    add('http stays text', el.textContent.includes('[a](http://beispiel.example)'), true);
    el = dom('5. eins\n6. zwei\n\n7. drei');
    add('steps restart after a blank line', [...el.querySelectorAll('ol')].map((o) => texts(o, '.h-num')), [['1', '2'], ['1']]);
    el = dom('1. Schritt\n  - a\n  - b\n2. weiter');
    add('sub-items', [el.querySelectorAll('ol > li').length, texts(el, 'ol ul li')], [2, ['a', 'b']]);
    el = dom('- x\n  - y');
    add('indented bullets stay bullets', [el.querySelectorAll('ul').length, texts(el, 'ul li')], [1, ['x', 'y']]);
    el = dom('1. Schritt\n  weiter im Schritt');
    add('continuation', el.querySelector('li div').innerHTML.includes('<br>weiter im Schritt'), true);
    el = dom('[[Strg]] + [[C]] **fett** *kursiv* `code` 2*3*4');
    add('inline', [texts(el, 'kbd'), texts(el, 'b'), texts(el, 'i'), texts(el, 'code'), el.textContent.includes('2*3*4')],
      [['Strg', 'C'], ['fett'], ['kursiv'], ['code'], true]);
    el = dom('> achtung: heiß\n> Tipp: gut\n> Wichtig: hm\n> Hinweis: so');
    add('note kinds', [...el.querySelectorAll('.h-note')].map((n) => n.classList[1]), ['h-warn', 'h-tip', 'h-info', 'h-info']);
    el = dom('## Zwei\n### Drei\n# Eins');
    add('headings', [texts(el, 'h3'), texts(el, 'h4'), el.querySelector('p').textContent], [['Zwei'], ['Drei'], '# Eins']);
    el = dom(':::fenster\nnav: *A | B | *C\nzeilen: *D | Ton = an | Mikro=AUS\n:::');
    add('badges across lists', texts(el, '.h-badge'), ['1', '2', '3']);
    add('marked are outlined', el.querySelectorAll('.h-mark').length, 3);
    add('switches', texts(el, '.h-switch'), ['Ein', 'Aus']);
    add('window controls', texts(el, '.h-ctl span'), ['—', '☐', '✕']);
    add('settings defaults', [el.querySelector('.h-title').textContent.includes('Einstellungen'), el.textContent.includes('Einstellung suchen')], [true, true]);
    el = dom(':::fenster\nnav: *A\nnav: *B\n:::\n:::fenster\nnav: *X\n:::');
    add('one list of two lines, badges per view', [...el.querySelectorAll('figure')].map((f) => texts(f, '.h-navi')), [['A1', 'B2'], ['X1']]);
    el = dom(':::taskleiste\nlinks: start | *suche\nrechts: uhr\npopup: Kopf | *Zeile ~ klein\n:::');
    const bar = el.querySelector('.h-bar');
    const pop = el.querySelector('.h-popup');
    add('taskbar popup numbered after the bar', [texts(bar, '.h-badge'), texts(pop, '.h-badge')], [['1'], ['2']]);
    add('clock', el.querySelector('.h-clock').textContent, '09:4116.10.2026');
    const icon = (addr) => dom(':::browser ' + addr + ' Titel\n:::').querySelector('.h-apphead svg').outerHTML;
    add('browser icons', [
      icon('https://firma-my.sharepoint.com/x') === ico('onedrive'),
      icon('https://FIRMA.SharePoint.com/x') === ico('sharepoint'),
      icon('https://outlook.office.com') === ico('outlook'),
      icon('https://beispiel.example') === ico('win')], [true, true, true, true]);
    el = dom(':::browser https://a.example/?q=<x>&b=**c** Seite\nzeilen: Ordner ~ - | Bericht.docx ~ klein | Liste\n:::');
    add('address escaped, not formatted', [el.querySelector('.h-url').textContent, el.querySelector('.h-url b')], ['https://a.example/?q=<x>&b=**c**', null]);
    add('browser rows', [...el.querySelectorAll('.h-main .h-row')].map((r) => [r.querySelectorAll('svg').length, r.textContent]),
      [[0, 'Ordner'], [1, 'Bericht.docxklein'], [1, 'Liste']]);
    el = dom(':::dialog Titel\nhaken: [x] an | [ ] aus | []leer | [X] groß\nknoepfe: *OK | Abbrechen\n:::');
    add('check boxes', [...el.querySelectorAll('.h-check')].map((c) => [c.querySelector('.h-box').classList.contains('h-on'), c.textContent.replace('✓', '')]),
      [[true, 'an'], [false, 'aus'], [false, 'leer'], [true, 'groß']]);
    add('primary button', el.querySelector('.h-primary').textContent, 'OK1');
    el = dom(':::menueband excel Umsatz\n:::\n:::menueband gibtsnicht\n:::');
    const [xl, other] = el.querySelectorAll('.h-office');
    add('ribbon', [xl.className.includes('h-app-excel'), xl.querySelector('.h-title > span').textContent === 'Umsatz – Excel', texts(xl, '.h-tab'), xl.querySelector('.h-tab.h-sel').textContent, !!xl.querySelector('.h-grid')],
      [true, true, ['Datei', 'Start'], 'Start', true]);
    add('ribbon default', [other.className.includes('h-app-word'), other.querySelector('.h-title > span').textContent === 'Dokument1 – Gibtsnicht'], [true, true]);
    el = dom(':::explorer\nnav: OneDrive - Firma | Partner AG | Privat\ndateien: a.docx ~ wolke | Ordner ~ FEHLER\n:::');
    add('explorer', [el.querySelector('.h-title').textContent.includes('Datei-Explorer'),
      [...el.querySelectorAll('.h-navi svg')].map((s) => s.outerHTML === ico('onedrive') ? 'o' : s.outerHTML === ico('sharepoint') ? 's' : 'f'),
      [...el.querySelectorAll('.h-status')].slice(1).map((s) => s.innerHTML === ico('wolke') || s.innerHTML === ico('fehler'))],
    [true, ['o', 's', 'f'], [true, true]]);
    el = dom(':::tasten win + <b> + Strg\ntext: Text\n:::');
    add('keys', [el.querySelectorAll('.h-keys kbd').length, el.querySelector('.h-keys kbd svg') !== null, el.querySelector('.h-keys').textContent], [3, true, '+<b>+Strg']);
    el = dom(':::legende\nwolke: Nur **online**\nunbekannt: ohne\n:::');
    add('legend', [el.querySelectorAll('.h-legend .h-row').length, el.querySelectorAll('.h-legend svg').length, texts(el, '.h-legend b')], [2, 1, ['online']]);
    el = dom(':::kontext Bericht.pdf\neintraege: Öffnen | — | *Löschen\n:::\n:::kontext Projekt\n:::');
    add('context', [el.querySelectorAll('.h-sep').length, el.querySelector('.h-obj svg').outerHTML === ico('datei'), el.querySelectorAll('.h-obj')[1].querySelector('svg').outerHTML === ico('ordner')], [1, true, true]);
    el = dom(':::xyz <img src=x onerror=alert(1)>\n<script>x()</script>\n:::');
    add('unknown kind is escaped text', [el.querySelector('img'), el.querySelector('script'), el.querySelector('pre').textContent], [null, null, '<script>x()</script>']);
    el = dom(':::fenster <img src=x>\nbild: <i>Unterschrift</i>\nzeilen: *<b>x</b>\n:::');
    add('view texts escaped', [el.querySelector('img'), el.querySelector('figcaption').textContent, el.querySelector('.h-row b')], [null, '<i>Unterschrift</i>', null]);
    el = dom(':::handy Titel\ngross: 42\nzeilen: a\nnie geschlossen\n\n1. kein Schritt');
    add('an unclosed view takes the rest', [el.children.length, el.querySelector('.h-big').textContent, el.querySelector('ol')], [1, '42', null]);
    el = dom(':::\ntext');
    add('lone ::: is text', el.querySelector('p').innerHTML, ':::<br>text');
    add('icon names', [hilfeIcon('uhr'), hilfeIcon('nix'), hilfeIcon('haken').startsWith('<svg')], ['', '', true]);
    return out;
  });
  for (const [name, actual, expected] of got) assert.deepEqual(actual, expected, name);
  page.check();
});

function bodies() {
  return fs.readdirSync(ARTICLES).filter((f) => f.endsWith('.md')).map((f) => {
    const text = fs.readFileSync(new URL(f, ARTICLES), 'utf8').replace(/\r\n/g, '\n');
    return [f, text.slice(text.indexOf('\n---\n', 3) + 5).trim()];
  });
}

test('every article renders without leftover markup', async () => {
  const list = bodies();
  assert.equal(list.length, 87);
  const left = await page.evaluate((items) => items.filter(([, body]) => {
    const d = document.createElement('div');
    d.innerHTML = hilfeRender(body);
    document.body.appendChild(d);
    const t = d.textContent;
    d.remove();
    return t.includes('**') || t.includes('[[') || t.includes(':::');
  }).map(([f]) => f), list);
  assert.deepEqual(left, []);
  page.check();
});

test('all ten views drawn', async () => {
  const body = [
    '> Tipp: grün', '> Achtung: rot', '> Hinweis: blau',
    '1. Einstellungen öffnen **(1)**',
    ':::fenster Einstellungen', 'nav: *System | Apps', 'pfad: System > Sound', 'zeilen: *Ausgabe ~ Headset | Mono = aus', 'knopf: *Testen', ':::',
    ':::menueband word Bericht', 'tabs: Datei | +Einfügen', 'knoepfe: Tabelle | Seitenzahl', 'menue: Oben | — | Unten', 'gruppe: Kopf- und Fußzeile', ':::',
    ':::taskleiste', 'links: start | suche | explorer | edge | outlook | teams', 'rechts: onedrive | wlan | ton | akku | uhr', 'popup: Schnelleinstellungen | WLAN ~ Büro', ':::',
    ':::kontext Bericht.docx', 'eintraege: Öffnen | — | Teilen', ':::',
    ':::dialog Speichern', 'text: Wohin?', 'felder: Name = Bericht', 'haken: [x] Öffnen', 'knoepfe: +Speichern | Abbrechen', ':::',
    ':::browser https://firma-my.sharepoint.com Dateien', 'leiste: Neu | Hochladen', 'zeilen: Ordner ~ gestern | a.xlsx ~ heute', ':::',
    ':::handy Authenticator', 'gross: 42', 'knoepfe: Ja | Nein', ':::',
    ':::explorer', 'nav: OneDrive - Firma | Firma GmbH', 'dateien: a.docx ~ haken | b ~ wolke | c.pdf ~ sync', ':::',
    ':::tasten Win + Umschalt + S', 'text: Ausschnitt', ':::',
    ':::legende', 'immer: Immer verfügbar', 'geteilt: Freigegeben', 'pause: Angehalten', ':::',
  ].join('\n');
  const n = await page.evaluate((src) => {
    const d = document.createElement('div');
    d.id = 'hilfe-probe';
    d.style.cssText = 'position:fixed;inset:0;overflow:auto;background:#fff;z-index:99999;padding:16px';
    d.innerHTML = hilfeRender(src);
    document.body.appendChild(d);
    return [d.querySelectorAll('figure').length, d.querySelectorAll('.h-badge').length, getComputedStyle(d.querySelector('.h-badge')).backgroundColor];
  }, body);
  assert.deepEqual(n, [10, 3, 'rgb(209, 52, 56)']);
  await page.setViewportSize({ width: 900, height: 3200 });
  await shot(page, 'hilfe-ansichten');
  await page.evaluate(() => document.getElementById('hilfe-probe').remove());
  page.check();
});

test('guide block of a Microsoft 365 node', async () => {
  await srv.create(sid, 'Organisation', { displayName: 'Kunde A', tenantId: '00000000-0000-0000-0000-00000000000a' });
  await page.goto(srv.url + '/');
  await page.waitForFunction(() => typeof selectNode === 'function' && typeof navNode === 'function' && navNode('m365.dev.personal'));
  await page.evaluate(() => selectNode('m365.dev.personal'));
  const det = page.locator('details.guide');
  await det.waitFor();
  await det.locator('summary').click();
  assert.equal(await det.locator('summary').textContent(), 'So aktivieren Sie das in Intune / Microsoft 365');
  assert.equal(await det.locator('.g-card').count(), 4);
  assert.equal(await det.locator('h3').textContent(), 'Status je Mandant');
  assert.equal(await det.locator('.g-status tbody tr').count(), 1);
  await shot(page, 'hilfe-leitfaden');
  page.check();
});

// The core helpers and the widgets, driven as tables inside a signed-in console page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, guardedPage, shot, signIn, shutDown } from './harness.mjs';

let srv, browser, page;

before(async () => {
  srv = await startServer();
  const admin = await srv.setup();
  browser = await launchBrowser();
  page = await guardedPage(browser.context);
  await signIn(page, srv, admin);
  await page.goto(srv.url + '/');
  await page.locator('.v-grid .g-empty').waitFor();
});

after(() => shutDown(browser, srv));

test('formats and list access', async () => {
  const got = await page.evaluate(() => {
    const list = Object.values(S.lists).find((l) => l.items && l.items.length);
    const first = list.items[0];
    return [
      ['bytes 1536', bytes(1536), '2 KB'],
      ['bytes 1.5 GiB', bytes(1.5 * 1024 ** 3), '1,5 GB'],
      ['bytes 226.7 GiB', bytes(226.7 * 1024 ** 3), '226,7 GB'],
      ['bytes 1023', bytes(1023), '1023 B'],
      ['bytes 0', bytes(0), ''],
      ['bytes 2 TiB', bytes(2 * 1024 ** 4), '2 TB'],
      ['dur 1d 1h 1m', dur(86400 + 3600 + 60), '1 Tage 1 Std.'],
      ['dur 1h 1m', dur(3660), '1 Std. 1 Min.'],
      ['dur 0', dur(0), ''],
      ['hm 90.4', hm(90.4), '1:30 Std.'],
      ['esc', esc('<a href="x">\'&'), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;'],
      ['esc null', esc(null), ''],
      ['fmtDate zero', fmtDate('0001-01-01T00:00:00Z'), ''],
      ['fmtDate Berlin summer', fmtDate('2026-07-01T10:05:09Z'), '01.07.2026 12:05'],
      ['fmtDate long', fmtDate('2026-01-01T10:05:09Z', false), '01.01.2026 11:05:09'],
      ['toLocalInput', toLocalInput('2026-01-01T10:05:00Z'), '2026-01-01T11:05'],
      ['fromLocalInput', fromLocalInput('2026-01-01T11:05'), '2026-01-01T10:05:00.000Z'],
      ['ago past', ago(new Date(Date.now() - 3 * 3600e3).toISOString()), 'vor 3 Std.'],
      ['ago future', ago(new Date(Date.now() + 2 * 86400e3 + 5e3).toISOString()), 'in 2 Tg.'],
      ['listLabel removed', listLabel(list.id, 'längst-entfernt'), 'längst-entfernt'],
      ['listLabel item', listLabel(list.id, first.id), first.label],
      ['listLabel empty', listLabel(list.id, ''), ''],
      ['colLabel pseudo', colLabel('Incident', 'modified'), 'Zuletzt geändert'],
      ['colLabel unknown', colLabel('Incident', 'gibtsnicht'), 'gibtsnicht'],
      ['classesFor Activity', classesFor('Activity').map((c) => c.name).join(), 'ManualActivity,ReviewActivity'],
      ['sortValue displayId', sortValue({ displayId: 'IR120', class: 'Incident' }, 'displayId'), 120],
      ['sortValue severity', sortValue({ class: 'Alert', p: { severity: 'warning' } }, 'severity'), 2],
      ['cellValue relation', cellValue({ class: 'Incident', r: { assignedTo: [{ name: 'A' }, { name: 'B' }] } }, 'assignedTo'), 'A, B'],
      ['cellValue enum', cellValue({ class: 'Alert', p: { severity: 'critical' } }, 'severity'), 'Kritisch'],
      ['unknown symbol draws view', icon('gibtsnicht'), icon('view')],
    ];
  });
  for (const [name, actual, want] of got) assert.equal(actual, want, name);
  page.check();
});

test('menus stay inside the window', async () => {
  const boxes = await page.evaluate(() => [[innerWidth - 3, innerHeight - 3], [0, 0], [-50, -50]].map(([x, y]) => {
    const items = [{ label: 'Ein ziemlich langer Menüeintrag', hint: 'Strg+1' }, '-', { label: 'Zwei', disabled: true }, { label: 'Drei', checked: true }];
    const r = showMenu(items, x, y).getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, w: innerWidth, h: innerHeight };
  }));
  for (const b of boxes) {
    assert.ok(b.left >= 0 && b.top >= 0, JSON.stringify(b));
    assert.ok(b.right <= b.w - 2 && b.bottom <= b.h - 2, JSON.stringify(b));
  }
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.menu').count(), 0);
  // The menu bar's menus are the same widget; the security script's entries are on.
  await page.locator('#menubar .mb-item', { hasText: 'Extras' }).click();
  const extras = page.locator('.menu .menu-item', { hasText: 'Kennwort ändern…' });
  assert.doesNotMatch(await extras.getAttribute('class'), /disabled/);
  await page.locator('#menubar .mb-item', { hasText: 'Ansicht' }).hover();
  await page.locator('.menu .menu-item', { hasText: 'Fenster' }).hover();
  await page.locator('.menu .menu-item', { hasText: '(keine geöffneten Formulare)' }).waitFor();
  await shot(page, 'menu-open');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.menu').count(), 0);
  page.check();
});

test('dialogs: a throwing validation keeps the fields, Escape settles with nothing', async () => {
  await page.evaluate(() => {
    window.result = dialog({
      title: 'Probe', html: '<label>Name<input name="name"></label><label class="check"><input type="checkbox" name="ok"> Bestätigt</label>',
      validate: (body) => { if (body.querySelector('[name=name]').value !== 'Erika') throw new Error('Bitte „Erika“ eingeben'); },
    });
  });
  await page.fill('.win [name=name]', 'Erik');
  await page.click('.win button:has-text("OK")');
  await page.locator('.win .err-box', { hasText: 'Bitte „Erika“ eingeben' }).waitFor();
  assert.equal(await page.inputValue('.win [name=name]'), 'Erik');
  await shot(page, 'dialog-error');
  await page.fill('.win [name=name]', 'Erika');
  await page.press('.win [name=name]', 'Enter');
  assert.deepEqual(await page.evaluate(() => window.result), { name: 'Erika', ok: false });
  assert.equal(await page.locator('.win').count(), 0);

  await page.evaluate(() => { window.result = dialog({ title: 'Weg', html: '<input name="x">' }).then((v) => ({ v: v === undefined ? 'nichts' : v })); });
  await page.locator('.win [name=x]').waitFor();
  // Esc from the field the dialog moves the focus to.
  await page.waitForFunction(() => document.activeElement && document.activeElement.name === 'x');
  await page.keyboard.press('Escape');
  assert.deepEqual(await page.evaluate(() => window.result), { v: 'nichts' });
  page.check();
});

test('grid: severity groups, a filter on the display id', async () => {
  const out = await page.evaluate(() => {
    const el = document.createElement('div');
    document.body.appendChild(el);
    const alert = (id, title, severity) => ({ id, class: 'Alert', displayId: 'AL' + id, displayName: title, p: { title, severity } });
    const g = new Grid(el, { columns: ['title', 'severity'], className: 'Alert', sort: 'title', group: 'severity' });
    g.setRows([alert(1, 'a', 'info'), alert(2, 'b', 'warning'), alert(3, 'c', 'critical'), alert(4, 'd', 'info')]);
    const groups = [...el.querySelectorAll('tr.g-group')].map((tr) => tr.textContent);
    const f = new Grid(el, { columns: ['title'], className: 'Alert', filter: 'al3' });
    f.setRows([alert(1, 'a', 'info'), alert(3, 'c', 'critical')]);
    const kept = [...el.querySelectorAll('tr.g-row')].map((tr) => tr.textContent);
    el.remove();
    return { groups, kept };
  });
  assert.deepEqual(out.groups, ['◢ Schweregrad: Kritisch (1)', '◢ Schweregrad: Warnung (1)', '◢ Schweregrad: Information (2)']);
  assert.deepEqual(out.kept, ['c']);
  page.check();
});

test('picker: OK with nothing selected answers nothing', async () => {
  await page.evaluate(() => { window.result = pickObjects('User').then((v) => ({ v: v === undefined ? 'nichts' : v })); });
  await page.locator('.win .pick-grid tr.g-row').first().waitFor();
  assert.equal(await page.textContent('.win .win-text'), 'Benutzer auswählen');
  await shot(page, 'picker');
  await page.click('.win button:has-text("OK")');
  assert.deepEqual(await page.evaluate(() => window.result), { v: 'nichts' });

  await page.evaluate(() => { window.result = pickObjects('User').then((v) => v && v.displayName); });
  await page.locator('.win .pick-grid tr.g-row', { hasText: 'Anna Admin' }).dblclick();
  assert.equal(await page.evaluate(() => window.result), 'Anna Admin');
  page.check();
});

test('temporary criteria: the operators on list rows', async () => {
  const got = await page.evaluate(() => {
    const row = { class: 'Incident', displayId: 'IR7', p: { title: 'Drucker im Flur', priority: 9, status: 'Active', knownError: false },
      r: { assignedTo: [{ id: S.me.id, name: 'Anna Admin' }, { id: 'u2', name: 'Bert' }] } };
    const cases = [
      ['displayId', 'eq', 'ir7', true], ['displayId', 'ne', 'IR8', true],
      ['assignedTo', 'eq', '@me', true], ['assignedTo', 'eq', 'u3', false],
      ['title', 'contains', 'FLUR', true], ['title', 'notcontains', 'flur', false],
      ['status', 'in', 'Pending, Active', true], ['status', 'in', 'Pending', false],
      ['knownError', 'empty', '', true], ['title', 'notempty', '', true], ['org', 'empty', '', true],
      ['priority', 'lt', '10', true], ['priority', 'ge', '10', false], ['priority', 'le', '9', true],
      ['title', 'gt', 'Auto', true], ['org', 'lt', 'zzz', false],
    ];
    return cases.map(([field, op, value, want]) => [field + ' ' + op + ' ' + value, critHolds(row, { field, op, value }), want]);
  });
  for (const [name, actual, want] of got) assert.equal(actual, want, name);

  const edited = await page.evaluate(() => {
    const el = document.createElement('div');
    document.body.appendChild(el);
    const get = criteriaEditor(el, 'Incident', []);
    const empty = el.textContent.includes('Keine Kriterien – alle Objekte der Klasse.');
    [...el.querySelectorAll('button')].find((b) => b.textContent === 'Kriterium hinzufügen').click();
    const first = get();
    const [fieldSel] = el.querySelectorAll('.crit-row select');
    fieldSel.value = 'status';
    fieldSel.dispatchEvent(new Event('change'));
    const status = get();
    el.querySelector('.crit-row select:nth-of-type(2)').value = 'empty';
    el.querySelector('.crit-row select:nth-of-type(2)').dispatchEvent(new Event('change'));
    const emptied = get();
    el.remove();
    return { empty, first, status, emptied };
  });
  assert.ok(edited.empty);
  assert.deepEqual(edited.first, [{ field: 'createdDate', op: 'eq', value: '@today' }]);
  assert.equal(edited.status[0].field, 'status');
  assert.notEqual(edited.status[0].value, '', 'a choice takes its first option');
  assert.deepEqual(edited.emptied, [{ field: 'status', op: 'empty', value: '' }]);
  page.check();
});

test('workspace buttons follow wunCount, 0 leaves only small ones', async () => {
  const counts = await page.evaluate(() => [0, 3, 99].map((n) => {
    setWunCount(n);
    return [document.querySelectorAll('#wunderbar .wun').length, document.querySelectorAll('#wun-mini .wun:not(.wun-cfg)').length];
  }));
  const all = counts[0][1];
  assert.deepEqual(counts, [[0, all], [3, all - 3], [all, 0]]);
  await page.evaluate(() => setWunCount(5));
  page.check();
});

test('windows cascade, refuse to close when asked, and stack on activation', async () => {
  const got = await page.evaluate(() => {
    let allow = false, closed = 0;
    const a = createWindow({ title: 'Eins', width: 400, height: 300, beforeClose: () => allow, onClose: () => closed++ });
    const b = createWindow({ title: 'Zwei', width: 400, height: 300 });
    const shift = [b.el.offsetLeft - a.el.offsetLeft, b.el.offsetTop - a.el.offsetTop];
    a.el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    const raised = Number(a.el.style.zIndex) > Number(b.el.style.zIndex) && b.el.classList.contains('inactive');
    const refused = a.close() === false && document.body.contains(a.el);
    allow = true;
    a.close();
    const gone = !document.body.contains(a.el) && closed === 1;
    b.setTitle('Drei');
    const label = b.el.getAttribute('aria-label');
    b.close();
    return { shift, raised, refused, gone, label };
  });
  assert.deepEqual(got, { shift: [24, 24], raised: true, refused: true, gone: true, label: 'Drei' });
  page.check();
});

test('tree keys move the selection and open nodes', async () => {
  await page.locator('.tree-row.sel').focus();
  const sel = () => page.locator('.tree-row.sel .tree-label').textContent();
  assert.equal(await sel(), 'Alle offenen Vorfälle');
  await page.keyboard.press('ArrowUp');
  assert.equal(await sel(), 'Vorfallverwaltung');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.locator('.tree-row', { hasText: 'Alle offenen Vorfälle' }).count(), 0);
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowDown');
  assert.equal(await sel(), 'Alle offenen Vorfälle');
  assert.equal(await page.evaluate(() => C.node), 'wi.inc.open');
  page.check();
});

test('a missing route and a refusal fail differently', async () => {
  page.expect(/status of 40[45] /);
  const got = await page.evaluate(async () => {
    const fail = (p, m) => api(m || 'GET', p).then(() => null, (e) => [e.status, e.serverError, e.message]);
    return [await fail('/api/gibt-es-noch-nicht'), await fail('/api/gibt-es-noch-nicht', 'POST'), await fail('/api/objects/gibtsnicht')];
  });
  assert.deepEqual(got[0], [404, false, 'Fehler 404']);
  assert.deepEqual(got[1].slice(0, 2), [405, false]);
  assert.equal(got[2][0], 404);
  assert.equal(got[2][1], true);
  assert.notEqual(got[2][2], 'Fehler 404');
  page.check();
});

test('the guard reports what the page policy refuses', async () => {
  const refusal = page.waitForEvent('console', { predicate: (m) => /script-src/.test(m.text()), timeout: 60000 });
  await page.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.ranInline = true';
    document.body.appendChild(s);
  });
  // The refusal reaches the guard as a console message of its own, some time later; a script
  // let through would have run within appendChild.
  await refusal;
  assert.equal(await page.evaluate(() => window.ranInline), undefined);
  assert.throws(() => page.check(), /CSP: script-src/);
});

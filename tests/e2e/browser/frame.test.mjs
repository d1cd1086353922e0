// The console frame against a server with a few objects: the incident view and its grid,
// history and keys, and the customer filter of the customer workspaces.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, shot, openConsole, shutDown, handled } from './harness.mjs';

let srv, browser, page, admin;
const XSS = '<img src=x onerror=alert(1)>';
const orgs = {};

before(async () => {
  srv = await startServer();
  admin = await srv.setup();
  const user = (await srv.create(admin, 'User', { displayName: 'Uwe Anwender' })).id;
  for (const title of ['Drucker druckt nicht', XSS, 'VPN bricht ab']) {
    await srv.create(admin, 'Incident', { title, affectedUser: user, classification: 'cls.print' });
  }
  for (const name of ['Beta AG', 'Alpha GmbH']) {
    orgs[name] = (await srv.create(admin, 'Organisation', { displayName: name, tenantId: name.toLowerCase().replace(/\W/g, '') + '.onmicrosoft.com' })).id;
  }
  await srv.create(admin, 'Organisation', { displayName: 'Ohne Mandant KG' });
  // The guides of the customer workspaces come later; until then their route does not exist.
  ({ browser, page } = await openConsole(srv, admin, [/status of 404 .*\/api\/guides\?node=/]));
});

after(() => shutDown(browser, srv));

const rows = () => page.locator('.v-grid tr.g-row');
const titles = () => page.$$eval('.v-grid tr.g-row', (trs) => trs.map((tr) => tr.children[2].textContent));
const selectedTitles = () => page.$$eval('.v-grid tr.g-row.sel', (trs) => trs.map((tr) => tr.children[2].textContent));

test('the incident view: rows, count, a hostile title as text, sorting and selection', async () => {
  await rows().nth(2).waitFor();
  assert.equal(await rows().count(), 3);
  assert.equal(await page.textContent('#stInfo'), '3 Elemente');
  assert.ok((await titles()).includes(XSS));
  assert.equal(await page.locator('.v-grid img').count(), 0);

  const head = page.locator('.v-grid th[data-col=title]');
  await head.click();
  assert.match(await head.textContent(), /▲/);
  assert.deepEqual(await titles(), ['<img src=x onerror=alert(1)>', 'Drucker druckt nicht', 'VPN bricht ab']);
  await head.click();
  assert.match(await head.textContent(), /▼/);
  assert.deepEqual(await titles(), ['VPN bricht ab', 'Drucker druckt nicht', '<img src=x onerror=alert(1)>']);
  await shot(page, 'frame-view');

  // Shift before any click selects that row alone; then Ctrl toggles, Shift spans from the anchor.
  await rows().nth(1).click({ modifiers: ['Shift'] });
  assert.deepEqual(await selectedTitles(), ['Drucker druckt nicht']);
  await rows().nth(0).click();
  await rows().nth(2).click({ modifiers: ['Control'] });
  assert.deepEqual(await selectedTitles(), ['VPN bricht ab', '<img src=x onerror=alert(1)>']);
  await rows().nth(2).click({ modifiers: ['Control'] });
  assert.deepEqual(await selectedTitles(), ['VPN bricht ab']);
  await rows().nth(0).click({ modifiers: ['Shift'] });
  assert.equal((await selectedTitles()).length, 3);
  // The sort survives in the view's own settings.
  assert.deepEqual(await page.evaluate(() => pref('view.wi.inc.open', {})), { sort: 'title', desc: true });
  page.check();
});

test('a global search with one hit selects it, outside the history', async () => {
  const hist = await page.evaluate(() => C.hist.length);
  // "VPN" alone also finds the help library's VPN article.
  await page.fill('#gsearch', 'VPN bricht');
  await page.press('#gsearch', 'Enter');
  await page.locator('.view h2', { hasText: 'Suchergebnisse für „VPN bricht“' }).waitFor();
  await page.locator('.v-grid tr.g-row.sel').waitFor();
  // The 87 help articles take the numbers 2 to 88 at the first start.
  assert.deepEqual(await page.$$eval('.v-grid tr.g-row', (l) => l.map((tr) => tr.children[2].textContent)), ['IR91 - VPN bricht ab']);
  assert.equal(await page.evaluate(() => C.selection.length), 1);
  assert.equal(await page.evaluate(() => C.hist.length), hist);
  await page.evaluate(() => selectNode('wi.inc.open'));
  await rows().nth(2).waitFor();
  page.check();
});

test('history, keys and the start node', async () => {
  const sessionCalls = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/session') sessionCalls.push(r); });
  await page.locator('#center').click({ position: { x: 5, y: 5 } });
  const again = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/session', { timeout: 60000 });
  await page.keyboard.press('F5');
  await again;
  await page.waitForLoadState('networkidle');  // a second load would come before the page rests
  assert.equal(sessionCalls.length, 1, 'F5 loads the session again');

  await page.locator('.tree-row', { hasText: 'Geschlossene Vorfälle' }).click();
  await page.locator('.view h2', { hasText: 'Geschlossene Vorfälle' }).waitFor();
  const before = await page.evaluate(() => C.hist.length);
  await page.keyboard.press('Alt+ArrowLeft');
  await page.locator('.view h2', { hasText: 'Alle offenen Vorfälle' }).waitFor();
  await page.keyboard.press('Alt+ArrowRight');
  await page.locator('.view h2', { hasText: 'Geschlossene Vorfälle' }).waitFor();
  assert.equal(await page.evaluate(() => C.hist.length), before, 'moving adds no entry');

  await page.click('#tbHist');
  const items = await page.$$eval('.menu .menu-label', (l) => l.map((e) => e.textContent));
  assert.deepEqual(items.slice(0, 2), ['Aufgaben › Vorfallverwaltung › Geschlossene Vorfälle', 'Aufgaben › Vorfallverwaltung › Alle offenen Vorfälle']);
  await page.locator('.menu .menu-item', { hasText: 'Alle offenen Vorfälle' }).click();
  await page.locator('.view h2', { hasText: 'Alle offenen Vorfälle' }).waitFor();
  assert.equal(await page.evaluate(() => C.hist.length), before);
  assert.equal(await page.isDisabled('#tbFwd'), false);

  await page.keyboard.press('Control+2');
  await page.locator('#navTitle', { hasText: 'Infrastruktur' }).waitFor();
  // The workspace's overview page: no Microsoft 365 connection is set up here.
  await page.locator('.p-body .m365-setup').waitFor();
  await page.keyboard.press('Control+1');
  await page.locator('#navTitle', { hasText: 'Aufgaben' }).waitFor();

  // A stored last node that has gone: the console starts at the open incidents.
  await page.evaluate(() => setPref('lastNode', 'v.gibtsnicht'));
  await page.reload();
  await page.locator('.view h2', { hasText: 'Alle offenen Vorfälle' }).waitFor();
  page.check();
});

test('the customer filter lives in the customer workspaces only', async () => {
  const views = [];
  page.on('request', (r) => { const u = new URL(r.url()); if (u.pathname.startsWith('/api/view/')) views.push(u); });
  const box = page.locator('#tenantBox');
  assert.ok(await box.isHidden());
  await page.evaluate(() => selectNode('m365.u.all'));
  await box.waitFor();
  assert.deepEqual(await page.$$eval('#tenantSel option', (l) => l.map((o) => o.textContent)), ['Alle', 'Alpha GmbH', 'Beta AG']);
  const put = page.waitForRequest((r) => r.url().endsWith('/api/me/tenant') && r.method() === 'PUT');
  const filtered = page.waitForResponse((r) => {
    const u = new URL(r.url());
    return u.pathname === '/api/view/m365.u.all' && u.searchParams.get('org') === orgs['Beta AG'];
  });
  await page.selectOption('#tenantSel', orgs['Beta AG']);
  assert.deepEqual((await put).postDataJSON(), { org: orgs['Beta AG'] });
  await handled(page, filtered);
  await shot(page, 'tenant-filter');
  const asked = ['sec.inc.open', 'net.all', 'wi.inc.open'].map((n) => page.waitForRequest(
    (r) => new URL(r.url()).pathname === '/api/view/' + n, { timeout: 60000 }));
  for (const id of ['sec.inc.open', 'net.all', 'wi.inc.open']) {
    await page.evaluate((n) => selectNode(n), id);
    assert.equal(await box.isVisible(), id !== 'wi.inc.open', id);
  }
  await Promise.all(asked);
  const org = Object.fromEntries(views.map((u) => [u.pathname.split('/').pop(), u.searchParams.get('org')]));
  assert.deepEqual(org, { 'm365.u.all': orgs['Beta AG'], 'sec.inc.open': orgs['Beta AG'], 'net.all': orgs['Beta AG'], 'wi.inc.open': null });
  assert.equal((await srv.ok('GET', '/api/session', undefined, admin)).me.tenant, orgs['Beta AG']);
  page.check();
});

test('late view answers are dropped; the guide block once guides answer', async () => {
  // An answer for a node that is no longer selected must not fill the grid.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/view/wi.inc.open*', async (r) => { await held; await r.continue(); });
  await page.evaluate(() => selectNode('wi.inc.open'));
  await page.locator('.tree-row', { hasText: 'Geschlossene Vorfälle' }).click();
  await page.locator('.view h2', { hasText: 'Geschlossene Vorfälle' }).waitFor();
  await page.locator('.v-grid .g-empty').waitFor();
  const late = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/view/wi.inc.open');
  release();
  await handled(page, late);
  assert.equal(await rows().count(), 0);
  assert.equal(await page.textContent('#stInfo'), '0 Elemente');
  await page.unroute('**/api/view/wi.inc.open*');

  // Without guides the block stays away; with an answer it shows cards and status.
  await page.route('**/api/guides?*', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{"guides":[],"rows":[]}' }));
  const none = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/guides');
  await page.evaluate(() => selectNode('m365.u.all'));
  await page.locator('.v-grid .g-empty, .v-grid tr.g-row').first().waitFor();
  await handled(page, none);
  assert.equal(await page.locator('.guide').count(), 0);
  const guides = {
    guides: [{ key: 'mfa', title: 'MFA für alle', what: 'Eine Richtlinie <b>anlegen</b>.', path: 'Entra › Schutz', perm: 'Policy.Read.All' },
      { key: 'mfa', title: 'MFA für Admins', what: 'Auch für Admins.', path: 'Entra › Rollen', perm: 'Policy.Read.All', license: 'Entra ID P1' }],
    rows: [{ id: 'a', name: 'Alpha GmbH', items: { mfa: { ok: true, detail: '3 von 3' } } }, { id: 'b', name: 'Beta AG', items: {} }],
  };
  await page.unroute('**/api/guides?*');
  await page.route('**/api/guides?*', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(guides) }));
  await page.evaluate(() => selectNode('m365.u.all', true));
  const block = page.locator('.guide');
  await block.waitFor({ state: 'attached' });
  await block.locator('summary').click();
  assert.equal(await block.locator('.g-card').count(), 2);
  assert.match(await block.locator('.g-card').first().textContent(), /Eine Richtlinie <b>anlegen<\/b>\./);
  assert.match(await block.locator('.g-card').nth(1).textContent(), /Lizenz: Entra ID P1/);
  assert.deepEqual(await block.locator('.g-status th').allTextContents(), ['Mandant', 'MFA für alle']);
  assert.deepEqual(await block.locator('.g-status tbody td').allTextContents(), ['Alpha GmbH', '✓ aktiv3 von 3', 'Beta AG', '?']);
  assert.equal(await page.evaluate(() => pref('guideOpen', false)), true);
  await page.unroute('**/api/guides?*');
  page.check();
});

// What a newcomer meets on the pages, checked as they would see it: the portal's search on a
// phone, the texts of the console's pages, and the questions asked before one click makes
// what cannot be taken back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, guardedPage, signIn, shot, shutDown, PASSWORD } from './harness.mjs';

let srv, browser, admin, customer, thomas;

before(async () => {
  srv = await startServer();
  admin = await srv.setup();
  const org = (await srv.create(admin, 'Organisation', { displayName: 'Bäckerei Sonnenschein und Söhne' })).id;
  thomas = (await srv.create(admin, 'User', { displayName: 'Thomas Brandt', userName: 'thomas', email: 'thomas@baeckerei.test', loginEnabled: true, org }, { password: PASSWORD })).id;
  customer = await srv.login('thomas');
  browser = await launchBrowser();
});

after(() => shutDown(browser, srv));

test('on a phone the portal keeps its search box a field to type in', async () => {
  const page = await guardedPage(browser.context);
  await page.setViewportSize({ width: 390, height: 844 });
  await signIn(page, srv, customer);
  await page.goto(srv.url + '/portal/');
  await page.locator('#startTiles').waitFor();
  const box = await page.locator('#search').boundingBox();
  const brand = await page.locator('#brand').boundingBox();
  const view = await page.locator('#view').boundingBox();
  const badge = await page.locator('#userBadge').boundingBox();
  assert.ok(badge.y < box.y && badge.x + badge.width <= 390, 'die Initialen neben dem Namen: ' + JSON.stringify([badge, brand]));
  await shot(page, 'portal-phone-search');
  assert.ok(box.width >= 250, 'Suchfeld ' + JSON.stringify(box));
  assert.ok(box.x >= 56 && box.x + box.width <= 390, JSON.stringify(box));
  assert.ok(box.y >= brand.y + brand.height - 1, 'unter dem Namen: ' + JSON.stringify([box, brand]));
  assert.ok(view.y >= box.y + box.height, 'die Ansicht beginnt unter der Leiste: ' + JSON.stringify([view, box]));
  await page.locator('#search').fill('Kennwort');
  await page.locator('#search').press('Enter');
  await page.locator('#view', { hasText: 'Kennwort zurücksetzen' }).waitFor();
  page.check();
  await page.close();
});

test('at 1440 px the list keeps every ticket number whole and a title of over thirty characters', async () => {
  const long = 'Drucker im Sekretariat druckt seit heute früh keine Seiten mehr aus';
  for (let i = 0; i < 3; i++) await srv.create(admin, 'Incident', { title: i ? 'Kurz ' + i : long, classification: 'cls.print', affectedUser: thomas });
  const page = await guardedPage(browser.context);
  await page.setViewportSize({ width: 1440, height: 900 });
  await signIn(page, srv, admin);
  await page.goto(srv.url + '/');
  await page.locator('#app').waitFor();
  await page.evaluate(() => selectNode('wi.inc.open'));
  await page.locator('#center .v-grid tr.g-row').nth(2).waitFor();
  const cells = await page.evaluate(() => {
    const heads = [...document.querySelectorAll('#center .v-grid thead th')].map((th) => th.textContent.trim());
    const at = (name) => heads.indexOf(name);
    return [...document.querySelectorAll('#center .v-grid tr.g-row')].map((tr) => {
      const td = tr.children;
      const id = td[at('ID')], title = td[at('Titel')];
      return { id: id.textContent, idCut: id.scrollWidth > id.clientWidth, title: title.textContent, titleWidth: title.clientWidth, titleCut: title.scrollWidth > title.clientWidth };
    });
  });
  await shot(page, 'console-list-1440');
  for (const c of cells) assert.ok(!c.idCut, 'Nummer abgeschnitten: ' + JSON.stringify(c));
  const shown = cells.find((c) => c.title === long);
  // Over thirty characters of the grid's font (it was cut at about twenty).
  const forty = await page.evaluate((t) => gridLabelWidth(t.slice(0, 32)), long);
  assert.ok(shown.titleWidth >= forty, JSON.stringify([shown, forty]));
  page.check();
  await page.close();
});

test('a new parent incident is made only after the question says what happens', async () => {
  const page = await guardedPage(browser.context);
  await page.setViewportSize({ width: 1440, height: 900 });
  await signIn(page, srv, admin);
  await page.goto(srv.url + '/');
  await page.locator('#app').waitFor();
  const count = async () => ((await srv.ok('GET', '/api/query?class=Incident', undefined, admin)) || []).length;
  const before = await count();
  await page.evaluate(() => selectNode('wi.inc.open'));
  const row = page.locator('#center .v-grid tr.g-row', { hasText: 'Kurz 1' });
  await row.click();
  const number = (await row.locator('td').nth(1).innerText()).trim();
  const task = page.locator('#tasksBody .task', { has: page.locator('.task-label', { hasText: /^Mit neuem übergeordnetem Vorfall verknüpfen…$/ }) });
  const ask = page.locator('.win', { has: page.locator('.win-text', { hasText: 'Übergeordneten Vorfall erstellen' }) });
  await task.click();
  assert.equal(await ask.locator('.msg-text').innerText(),
    'Einen neuen übergeordneten Vorfall mit Titel, Beschreibung und Klassifizierung von ' + number + ' „Kurz 1“ anlegen und ' + number + ' damit verknüpfen?');
  await ask.locator('button', { hasText: 'Nein' }).click();
  await ask.waitFor({ state: 'detached' });
  assert.equal(await count(), before);
  await task.click();
  await ask.locator('button', { hasText: 'Ja' }).click();
  await page.locator('.toast', { hasText: 'Übergeordneter Vorfall erstellt' }).waitFor();
  assert.equal(await count(), before + 1);
  page.check();
  await page.close();
});

test('a customer\'s computers are in one list whatever manages them', async () => {
  const mine = (await srv.ok('GET', '/api/query?class=Organisation', undefined, admin)).find((o) => o.displayName === 'Bäckerei Sonnenschein und Söhne').id;
  const other = (await srv.create(admin, 'Organisation', { displayName: 'Andere GmbH' })).id;
  await srv.ok('PATCH', '/api/objects/' + mine, { props: { tenantId: '11111111-2222-4333-8444-555555555555' } }, admin);
  await srv.ok('PATCH', '/api/objects/' + other, { props: { tenantId: '66666666-7777-4888-8999-000000000000' } }, admin);
  await srv.create(admin, 'WindowsComputer', { displayName: 'SRV-AGENT', org: mine, agentState: 'managed' });
  await srv.create(admin, 'WindowsComputer', { displayName: 'PC-INTUNE', org: mine, intuneId: 'intune-1', managedBy: 'Intune' });
  await srv.create(admin, 'WindowsComputer', { displayName: 'PC-ANDERE', org: other, agentState: 'managed' });
  const page = await guardedPage(browser.context);
  await page.setViewportSize({ width: 1440, height: 900 });
  await signIn(page, srv, admin);
  await page.goto(srv.url + '/');
  await page.locator('#app').waitFor();
  await page.evaluate(() => selectNode('m365.dev.every'));
  await page.locator('#tenantSel option', { hasText: 'Bäckerei Sonnenschein und Söhne' }).waitFor({ state: 'attached' });
  await page.selectOption('#tenantSel', mine);
  await page.locator('#center .v-grid tr.g-row', { hasText: 'PC-INTUNE' }).waitFor();
  await page.waitForFunction(() => !document.querySelector('#center .v-grid').innerText.includes('PC-ANDERE'));
  const names = await page.locator('#center .v-grid tr.g-row').allInnerTexts();
  assert.ok(names.some((t) => t.includes('SRV-AGENT')) && names.some((t) => t.includes('PC-INTUNE')), names.join('\n'));
  assert.ok(!names.some((t) => t.includes('PC-ANDERE')), names.join('\n'));
  assert.equal(await page.locator('#center .v-head h2').innerText(), 'Alle Computer');
  page.check();
  await page.close();
});

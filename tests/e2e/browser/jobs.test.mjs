// The console's follow-up of work that outlives its request: a 202 with a job id is polled
// until the job's own answer, with its progress in the status bar.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, guardedPage, signIn } from './harness.mjs';

let srv, browser, page, admin, org;

before(async () => {
  srv = await startServer();
  admin = await srv.setup({ email: 'admin@example.com' });
  await srv.ok('PUT', '/api/settings', { m365Mode: 'sim' }, admin);
  org = (await srv.create(admin, 'Organisation', { displayName: 'Kunde A', tenantId: '11111111-2222-4333-8444-555555555555' })).id;
  browser = await launchBrowser();
  page = await guardedPage(browser.context);
  await signIn(page, srv, admin);
  await page.goto(srv.url + '/');
  await page.locator('#app').waitFor();
});

after(async () => {
  if (browser) await browser.close();
  if (srv) await srv.stop();
});

test('"Alle jetzt abgleichen" follows the job to its rows', async () => {
  const job = '0123456789abcdef0123456789abcdef';
  let polls = 0;
  await page.route('**/api/m365/all/sync', (r) => r.fulfill({ status: 202, json: { job, running: true, progress: '' } }));
  await page.route('**/api/jobs/' + job, (r) => {
    polls++;
    if (polls === 1) return r.fulfill({ status: 202, json: { job, running: true, progress: 'Kunde 0 von 1 abgeglichen' } });
    return r.fulfill({ status: 200, json: [{ org, summary: '1 Benutzer' }] });
  });
  // No default node shows the tenant overview: a folder of our own does.
  const { id: node } = await srv.ok('POST', '/api/nav', { parent: 'ws.admin', name: 'Mandanten', kind: 'folder', page: 'm365-tenants' }, admin);
  await page.evaluate(() => loadSession());
  await page.evaluate((id) => selectNode(id), node);
  const all = page.locator('#center .p-body').getByText('Alle jetzt abgleichen');
  await all.waitFor();
  await all.click();
  await page.waitForFunction(() => document.getElementById('stInfo').textContent === 'Kunde 0 von 1 abgeglichen');
  await page.getByText('1/1 Mandanten abgeglichen').waitFor();
  assert.equal(polls, 2);
  assert.notEqual(await page.locator('#stInfo').innerText(), 'Kunde 0 von 1 abgeglichen');
  page.check();
});

// The quarterly report page in a real browser: five quarters by the browser's clock, the
// current one marked running, the customers with their contract type and, without Microsoft
// 365, no score; "Bericht (PDF)" downloads the chosen quarter's report; no console error.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startServer, shot, openConsole, shutDown } from './harness.mjs';

let srv, browser, page, admin;

before(async () => {
  srv = await startServer();
  admin = await srv.setup();
  await srv.create(admin, 'Organisation', { displayName: 'Praxis Müller', contractType: 'quota', contractMinutes: 600 });
  ({ browser, page } = await openConsole(srv, admin));
});

after(async () => { await shutDown(browser, srv); });

const body = () => page.locator('#center .p-body');

test('the qbr page offers five quarters and downloads the report', async () => {
  await page.evaluate(() => selectNode('rep.qbr'));
  await body().locator('.qbr-orgs').waitFor();
  const options = await body().locator('.qbr-quarter option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
  const now = new Date();
  let y = now.getFullYear(), q = Math.floor(now.getMonth() / 3) + 1;
  const want = [];
  for (let i = 0; i < 5; i++) {
    want.push([y + '-Q' + q, y + ' · Q' + q + (i === 0 ? ' (laufend)' : '')]);
    if (--q === 0) { q = 4; y--; }
  }
  assert.deepEqual(options, want);
  const row = body().locator('.qbr-orgs tr', { hasText: 'Praxis Müller' });
  assert.match(await row.innerText(), /Stundenkontingent/);
  assert.match(await row.innerText(), /ohne Microsoft 365/);
  assert.match(await body().innerText(), /Der Kundenbericht ist die Grundlage für das Quartalsgespräch/);

  await body().locator('.qbr-quarter').selectOption(want[1][0]);
  await body().locator('.qbr-orgs').waitFor();
  await shot(page, 'qbr-page');
  const [dl] = await Promise.all([page.waitForEvent('download'), body().locator('.qbr-orgs button', { hasText: 'Bericht (PDF)' }).click()]);
  const [qy, qn] = want[1][0].split('-');
  assert.match(dl.suggestedFilename(), new RegExp('^Kundenbericht-Praxis-Mueller-' + qn + '-' + qy + '-\\d{4}-\\d\\d-\\d\\d\\.pdf$'));
  const file = await dl.path();
  assert.ok(fs.readFileSync(file).subarray(0, 5).equals(Buffer.from('%PDF-')));
  page.check();
});

// The maintenance and expiry pages in the browser against a running server: the package
// dialog with all templates ticked and its second run, "Jetzt ausführen", the remaining-time
// badge's wording, the expiry key figures by distance; no console error.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, shot, openConsole, shutDown } from './harness.mjs';

let srv, browser, page, admin;

before(async () => {
  srv = await startServer();
  admin = await srv.setup();
  ({ browser, page } = await openConsole(srv, admin));
});

after(() => shutDown(browser, srv));

const body = () => page.locator('#center .p-body');

async function open(node) {
  await page.evaluate((n) => selectNode(n), node);
  await page.waitForFunction(() => { const b = document.querySelector('#center .p-body'); return b && b.querySelector('.kpis'); });
}

async function runPackage() {
  await body().locator('button', { hasText: 'Wartungspaket anlegen…' }).click();
  const dlg = page.locator('.win', { has: page.locator('.mt-tpls') });
  await dlg.waitFor();
  assert.equal(await dlg.locator('[data-mt-key]:checked').count(), 11);
  await dlg.locator('select[name=org]').selectOption({ label: 'Zahnarzt Berger' });
  await dlg.locator('button', { hasText: 'Anlegen' }).click();
  const box = page.locator('.win', { has: page.locator('.win-text', { hasText: 'Wartungspaket' }) }).last();
  await box.locator('.msg-text').waitFor();
  const text = await box.locator('.msg-text').innerText();
  await box.locator('button', { hasText: 'OK' }).click();
  return text;
}

test('the maintenance page makes the package once and runs a plan now', async () => {
  await srv.create(admin, 'Organisation', { displayName: 'Zahnarzt Berger' });
  await open('wi.maint.due');
  assert.match(await body().innerText(), /Noch keine Wartungspläne/);
  assert.equal(await runPackage(), '11 Wartungspläne angelegt.');
  await body().locator('.mt-table tbody tr', { hasText: 'Rücksicherung testen' }).waitFor();
  assert.equal(await body().locator('.mt-table tbody tr').count(), 11);
  assert.equal(await runPackage(), 'Alle gewählten Pläne gibt es schon.');
  await shot(page, 'maintenance');
  const row = body().locator('.mt-table tbody tr', { hasText: 'Lizenzen abgleichen' });
  await row.locator('button', { hasText: 'Jetzt ausführen' }).click();
  await page.locator('.toast', { hasText: 'Ticket erzeugt.' }).waitFor();
  page.check();
});

test('the badge words the remaining days', async () => {
  const words = await page.evaluate(() => [-2, -1, 0, 1, 20].map((d) => {
    const el = document.createElement('div');
    el.innerHTML = daysBadge(d);
    return el.textContent;
  }));
  assert.deepEqual(words, ['seit 2 Tagen', 'seit 1 Tag', 'heute', 'in 1 Tag', 'in 20 Tagen']);
  assert.equal(await page.evaluate(() => daysBadge(undefined)), '');
});

test('the expiry page counts its key figures by distance', async () => {
  const org = (await srv.create(admin, 'Organisation', { displayName: 'Kanzlei Berg' })).id;
  const day = 24 * 3600 * 1000;
  for (const [name, days] of [['Alt', -5], ['Bald', 3], ['Monat', 20], ['Quartal', 60], ['Jahr', 200]]) {
    const at = new Date(Date.now() + days * day + 3600 * 1000).toISOString().replace(/\.\d+Z$/, 'Z');
    await srv.create(admin, 'AuditDocument', { displayName: name, validUntil: at, org });
  }
  await open('sec.expiry');
  await body().locator('.ex-table tbody tr', { hasText: 'Quartal' }).waitFor();
  const figures = await body().locator('.kpi').evaluateAll((ks) => ks.map((k) => [k.querySelector('.kpi-l').textContent, k.querySelector('.kpi-v').textContent]));
  assert.deepEqual(figures, [['abgelaufen', '1'], ['≤ 14 Tage', '1'], ['≤ 30 Tage', '1'], ['≤ 90 Tage', '1']]);
  assert.match(await body().innerText(), /Jahr/);
  await shot(page, 'expiries');
  page.check();
});

// The onboarding checklist and the licence reconciliation in the browser against a running
// server: the overview's bars and counts, confirming through the dialog and withdrawing
// without one, the billed quantity edited in the table, hiding free products; no console error.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, shot, openConsole, shutDown } from './harness.mjs';

let srv, browser, page, admin, done, open;

before(async () => {
  srv = await startServer();
  admin = await srv.setup();
  done = (await srv.create(admin, 'Organisation', { displayName: 'Autohaus Abel' })).id;
  open = (await srv.create(admin, 'Organisation', { displayName: 'Zahnarzt Berger' })).id;
  const { customers } = await srv.ok('GET', '/api/onboarding?org=' + done, undefined, admin);
  for (const it of customers[0].items) {
    await srv.ok('POST', '/api/onboarding/confirm', { org: done, key: it.key, done: true, note: '' }, admin);
  }
  ({ browser, page } = await openConsole(srv, admin));
});

after(() => shutDown(browser, srv));

const body = () => page.locator('#center .p-body');
const confirms = [];

async function openPage(node, ready) {
  await page.evaluate((n) => selectNode(n), node);
  await body().locator(ready).first().waitFor();
}

test('the overview shows the bars and counts, the checklist confirms and withdraws', async () => {
  page.on('request', (r) => { if (r.url().endsWith('/api/onboarding/confirm')) confirms.push(r.postDataJSON()); });
  await openPage('cust.onboarding', '.ob-table');
  const figures = await body().locator('.kpi').evaluateAll((ks) => ks.map((k) => [k.querySelector('.kpi-l').textContent, k.querySelector('.kpi-v').textContent]));
  assert.deepEqual(figures, [['Kunden', '2'], ['vollständig', '1'], ['unter 60 %', '1']]);
  const rows = await body().locator('.ob-table tbody tr').evaluateAll((trs) => trs.map((tr) => {
    const bar = tr.querySelector('.ob-bar > span');
    return [tr.cells[0].textContent, bar.style.width, bar.getAttribute('style').includes('--ok'), tr.cells[1].textContent.trim(), tr.cells[2].textContent, tr.cells[3].textContent !== 'offen'];
  }));
  assert.deepEqual(rows, [['Autohaus Abel', '100%', true, '100 %', '23 von 23', true], ['Zahnarzt Berger', '0%', false, '0 %', '0 von 23', false]]);
  await shot(page, 'onboarding-overview');

  await body().locator('.ob-table tbody tr', { hasText: 'Zahnarzt Berger' }).locator('button', { hasText: 'Checkliste' }).click();
  await body().locator('.ob-items').first().waitFor();
  assert.equal(await body().locator('h3').count(), 5);
  const gdap = () => body().locator('.ob-items tbody tr', { hasText: 'Partnerzugriff nur über GDAP' });
  await gdap().locator('button', { hasText: 'Bestätigen…' }).click();
  const dlg = page.locator('.win', { has: page.locator('.win-text', { hasText: 'Punkt bestätigen' }) });
  await dlg.waitFor();
  assert.match(await dlg.innerText(), /Partnerzugriff nur über GDAP/);
  await dlg.locator('textarea[name=note]').fill('  Rollen am Telefon geprüft ');
  await dlg.locator('.dlg-buttons button', { hasText: 'Bestätigen' }).click();
  await gdap().locator('text=bestätigt von Anna Admin').waitFor();
  assert.deepEqual(confirms, [{ org: open, key: 'gdap', done: true, note: '  Rollen am Telefon geprüft ' }]);
  const figure = (label) => body().locator('.kpi', { hasText: label }).locator('.kpi-v').innerText();
  assert.equal(await figure('Punkte'), '1 / 23');
  assert.equal(await figure('zu bestätigen'), '3');
  const stored = await srv.ok('GET', '/api/onboarding?org=' + open, undefined, admin);
  assert.equal(stored.customers[0].items.find((i) => i.key === 'gdap').confirmed.note, 'Rollen am Telefon geprüft');
  await shot(page, 'onboarding-checklist');

  await gdap().locator('button', { hasText: 'Zurücknehmen' }).click();
  await gdap().locator('button', { hasText: 'Bestätigen…' }).waitFor();
  assert.equal(await page.locator('.win', { has: page.locator('.win-text', { hasText: 'Punkt bestätigen' }) }).count(), 0);
  assert.deepEqual(confirms[1], { org: open, key: 'gdap', done: false, note: '' });
  assert.equal(await figure('Punkte'), '0 / 23');
  // An automatic item offers the confirmation by hand.
  const stamm = body().locator('.ob-items tbody tr', { hasText: 'Stammdaten vollständig' });
  assert.match(await stamm.innerText(), /fehlt: Kundennummer, Anschrift, Telefon, E-Mail/);
  await stamm.locator('button', { hasText: 'Manuell bestätigen…' }).waitFor();

  await body().locator('.msp-org').selectOption({ label: 'Übersicht aller Kunden' });
  await body().locator('.ob-table').waitFor();
  page.check();
});

test('the licence table saves the billed quantity and hides free products', async () => {
  const lic = (await srv.create(admin, 'License', { displayName: 'Business Premium', salePrice: '9,90' })).id;
  await openPage('m365.lic.recon', '.lr-table');
  const row = () => body().locator('.lr-table tbody tr', { hasText: 'Business Premium' });
  const revenue = () => row().locator('td').nth(6).innerText();
  assert.equal(await revenue(), '–');

  const edit = async (value) => {
    const sent = page.waitForRequest((r) => r.method() === 'PATCH' && r.url().endsWith('/api/objects/' + lic));
    const reloaded = page.waitForResponse((r) => r.url().includes('/api/licenses/recon') && r.request().method() === 'GET');
    const old = await body().locator('.lr-table').elementHandle();
    await row().locator('.lr-qty').fill(value);
    await row().locator('.lr-qty').press('Tab');
    const r = await sent;
    await page.locator('.toast', { hasText: 'Gespeichert.' }).last().waitFor();
    await reloaded;
    // The page draws the table anew only once all its answers are in, which may be well after
    // this one; until then the table from before the edit stands.
    await page.waitForFunction((t) => !t.isConnected, old);
    await old.dispose();
    await body().locator('.lr-table').waitFor();
    return r;
  };
  let r = await edit('12');
  assert.deepEqual(r.postDataJSON(), { props: { billedQty: '12' } });
  assert.equal(r.headers()['x-requested-with'], 'Pelkar');
  assert.equal(await row().locator('.lr-qty').inputValue(), '12');
  assert.match(await revenue(), /^118,8\d? €$/);
  assert.match(await row().innerText(), /12 abgerechnet, aber nur 0 gekauft/);
  assert.match(await body().locator('.kpi', { hasText: 'Lizenzumsatz je Monat' }).innerText(), /118,8/);
  await shot(page, 'license-recon');

  r = await edit('');
  assert.deepEqual(r.postDataJSON(), { props: { billedQty: '' } });
  assert.equal(await revenue(), '–');
  assert.equal(await row().locator('.lr-qty').inputValue(), '');
  page.check();
});

test('free products are hidden while the box is ticked', async () => {
  // No tenant of the simulator sells a free product, so the server's answer gets one more row
  // of the shape it gives for one.
  await page.route('**/api/licenses/recon*', async (route) => {
    const res = await route.fetch();
    const json = await res.json();
    json.rows = (json.rows || []).concat([{ id: 'frei', org: '', orgName: '', name: 'Power Automate Free', sku: 'FLOW_FREE', total: 10000, assigned: 3, unused: 9997,
      billedQty: null, salePrice: '', price: 0, renewal: '', renewDays: 0, free: true, hints: null }]);
    await route.fulfill({ response: res, json });
  });
  await openPage('m365.lic.recon', '.lr-table');
  const free = body().locator('.lr-table tbody tr', { hasText: 'FLOW_FREE' });
  assert.equal(await body().locator('.lr-free').isChecked(), true);
  assert.equal(await free.count(), 0);
  await body().locator('.lr-free').uncheck();
  await free.waitFor();
  assert.match(await free.innerText(), /FLOW_FREE · kostenlos/);
  assert.match(await free.innerText(), /✓ stimmt/);
  await body().locator('.lr-free').check();
  await free.waitFor({ state: 'detached' });
  await body().locator('.lr-table tbody tr', { hasText: 'Business Premium' }).waitFor();
  await page.unroute('**/api/licenses/recon*');
  page.check();
});

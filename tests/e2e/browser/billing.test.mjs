// The billing page in the browser against a running server: thirteen months newest first,
// opening on the previous month; an empty month; a month close that shows its invoice number;
// an XRechnung refused for missing seller data in a message box; no console error.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, shot, openConsole, shutDown } from './harness.mjs';

let srv, browser, page, admin;

before(async () => {
  srv = await startServer();
  admin = await srv.setup();
  // The refused XRechnung answers 409 on purpose; the browser logs every such answer.
  ({ browser, page } = await openConsole(srv, admin, [/status of 409/]));
});

after(() => shutDown(browser, srv));

const body = () => page.locator('#center .p-body');
const MONTHS = ['Januar', 'Februar', 'März', 'April', 'Mai', 'Juni', 'Juli', 'August', 'September', 'Oktober', 'November', 'Dezember'];

async function openBilling() {
  await page.evaluate(() => selectNode('rep.billing'));
  await page.waitForFunction(() => { const b = document.querySelector('#center .p-body'); return b && b.querySelector('.kpis, .ptable'); });
}

test('the billing page lists, closes and refuses an invoice with its reason', async () => {
  await openBilling();
  const options = await body().locator('.bl-month option').allInnerTexts();
  assert.equal(options.length, 13);
  const now = new Date();
  const label = (i) => { const d = new Date(now.getFullYear(), now.getMonth() - i, 1); return MONTHS[d.getMonth()] + ' ' + d.getFullYear(); };
  assert.deepEqual(options, Array.from({ length: 13 }, (_, i) => label(i)));
  const selected = await body().locator('.bl-month').evaluate((s) => s.options[s.selectedIndex].text);
  assert.equal(selected, label(1));
  assert.match(await body().innerText(), /Keine abrechenbaren Leistungen in diesem Monat\./);

  await srv.create(admin, 'Organisation', { displayName: 'Pauschal AG', contractType: 'flat', monthlyFee: '490' });
  await openBilling();
  const row = body().locator('.bl-table tbody tr', { hasText: 'Pauschal AG' });
  await row.locator('text=490,00 €').first().waitFor();
  assert.match(await row.innerText(), /offen/);

  await row.locator('button', { hasText: 'XRechnung' }).click();
  const box = page.locator('.win', { has: page.locator('.win-text', { hasText: 'Download nicht möglich' }) });
  await box.waitFor();
  assert.match(await box.innerText(), /XRechnung nicht möglich – Rechnungssteller: Straße/);
  await shot(page, 'billing-refused');
  await box.locator('button', { hasText: 'OK' }).click();

  // Closing asks first and says what it does; "Nein" leaves the month open.
  const ask = page.locator('.win', { has: page.locator('.win-text', { hasText: 'Monat abschließen' }) });
  await row.locator('button', { hasText: 'Abschließen' }).click();
  assert.equal(await ask.locator('.msg-text').innerText(), 'Die Abrechnung von Pauschal AG für ' + label(1) +
    ' abschließen? Der Stand (490,00 € netto) wird festgehalten und die nächste fortlaufende Rechnungsnummer vergeben; danach lässt sich die XRechnung erzeugen.');
  await ask.locator('button', { hasText: 'Nein' }).click();
  await ask.waitFor({ state: 'detached' });
  assert.match(await row.innerText(), /offen/);
  assert.equal((await srv.ok('GET', '/api/billing?month=' + encodeURIComponent(await body().locator('.bl-month').inputValue()), undefined, admin)).customers.find((c) => c.name === 'Pauschal AG').closed || null, null);
  await row.locator('button', { hasText: 'Abschließen' }).click();
  await ask.locator('button', { hasText: 'Ja' }).click();
  await body().locator('.bl-table tbody tr', { hasText: '✓ abgeschlossen' }).waitFor();
  const closed = await body().locator('.bl-table tbody tr', { hasText: 'Pauschal AG' }).innerText();
  assert.match(closed, /Rechnung RE-\d{4}-0001/);
  assert.match(closed, /Wieder öffnen/);
  await shot(page, 'billing-closed');
  page.check();
});

test('a customer with nothing to bill offers neither a close nor an XRechnung', async () => {
  await srv.create(admin, 'Organisation', { displayName: 'Ruhige KG', contractType: 'hourly' });
  await openBilling();
  const row = body().locator('.bl-table tbody tr', { hasText: 'Ruhige KG' });
  await row.waitFor();
  assert.match(await row.innerText(), /nichts abzurechnen/);
  assert.deepEqual(await row.locator('button').allInnerTexts(), ['Leistungsnachweis']);
  page.check();
});

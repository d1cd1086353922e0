// The e-mail-code login of a server in demo mode: an unknown address gets the hint with an
// address to try, the code screen holds the code already, and a wrong code shows the error
// without the demo notice.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, guardedPage, shot, shutDown } from './harness.mjs';

let srv, browser, page;

before(async () => {
  srv = await startServer(['--demo']);
  browser = await launchBrowser();
  page = await guardedPage(browser.context);
});

after(() => shutDown(browser, srv));

test('demo code login', async () => {
  await page.goto(srv.url + '/portal/');
  await page.click('#toCode');
  await page.fill('#otpEmail', 'niemand@nirgends.test');
  await page.click('#otpForm button[type=submit]');
  const hint = await page.locator('#otpForm .err-box').innerText();
  const m = /^Demo-Modus: Zu dieser E-Mail-Adresse gibt es keinen Benutzer\. Zum Testen z\. B\. (\S+) verwenden\.$/.exec(hint);
  assert.ok(m, hint);

  await page.fill('#otpEmail', m[1]);
  await page.click('#otpForm button[type=submit]');
  await page.locator('#demoBox').waitFor();
  const code = await page.locator('#otpCode').inputValue();
  assert.match(code, /^\d{6}$/);
  assert.equal(await page.locator('#demoBox').innerText(), 'Demo-Modus Ihr Code lautet ' + code + ' – er ist bereits eingetragen.');
  await shot(page, 'portal-demo-code');

  page.expect(/401/);
  await page.fill('#otpCode', code === '000000' ? '000001' : '000000');
  await page.click('#codeForm button[type=submit]');
  await page.locator('#codeForm .err-box', { hasText: 'Code ungültig oder abgelaufen' }).waitFor();
  assert.equal(await page.locator('#demoBox').count(), 0);
  assert.equal(await page.locator('#otpCode').inputValue(), '');
  page.check();
});

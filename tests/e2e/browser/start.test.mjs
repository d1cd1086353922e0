// Start-up of the console: first setup, login with and without a second factor, end users,
// and what the one API wrapper does with headers and failures.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, guardedPage, fresh, shot, signIn, totp, PASSWORD, shutDown } from './harness.mjs';

let srv, browser, page, admin;

before(async () => {
  srv = await startServer();
  browser = await launchBrowser();
  page = await guardedPage(browser.context);
});

after(() => shutDown(browser, srv));

async function loginForm(user, password) {
  await page.fill('input[name=user]', user);
  await page.fill('input[name=password]', password);
  await page.click('button:has-text("Verbinden")');
}

test('setup on a fresh data folder opens the frame', async () => {
  await fresh(page, srv.url);
  await page.reload();
  await page.getByText('Willkommen. Legen Sie das erste Administratorkonto an. Kunden, Analysten und Computer folgen danach.').waitFor();
  // The session load is not made before setup; nothing is refused yet.
  await page.fill('input[name=company]', 'Muster GmbH');
  await page.fill('input[name=name]', 'Anna Admin');
  await page.fill('input[name=userName]', 'anna');
  await page.fill('input[name=password]', '123456789');
  page.expect(/status of 400/);
  await page.click('button:has-text("Einrichten")');
  await page.getByText('Das Kennwort muss mindestens 10 Zeichen lang sein').waitFor();
  assert.equal(await page.inputValue('input[name=userName]'), 'anna', 'the form keeps what was typed');
  await shot(page, 'setup-error');

  await page.fill('input[name=password]', PASSWORD);
  await page.click('button:has-text("Einrichten")');
  await page.locator('#app').waitFor();
  assert.equal(await page.title(), 'Pelkar – Konsole');
  assert.equal(await page.textContent('#stConn'), 'Verbunden mit ' + srv.addr);
  assert.equal(await page.textContent('#stUser'), 'Anna Admin (Administrator)');
  assert.equal(await page.locator('#wunderbar .wun').count(), 5);
  // The seeded tree has eight workspaces ("Mein Arbeitsbereich" among them): three stay small.
  assert.equal(await page.locator('#wun-mini .wun:not(.wun-cfg)').count(), 3);
  await page.locator('.view h2', { hasText: 'Alle offenen Vorfälle' }).waitFor();
  await page.getByText('Für diese Ansicht sind keine Elemente vorhanden.').waitFor();
  // Every workspace button draws its own symbol, none falls back to the plain view symbol.
  const drawings = await page.$$eval('#wunderbar .wun svg, #wun-mini .wun:not(.wun-cfg) svg', (l) => l.map((s) => s.innerHTML));
  const plain = await page.evaluate(() => icon('view'));
  assert.equal(new Set(drawings).size, 8);
  assert.ok(drawings.every((d) => !plain.includes(d)));
  await shot(page, 'frame-empty');
  await shot(page, 'workspace-buttons');
  page.check();
  admin = await srv.login('anna');
});

test('login: wrong password, second factor, end user', async () => {
  const tech = await srv.create(admin, 'User', { displayName: 'Tom Technik', userName: 'tom', loginEnabled: true, roles: ['role.incident'] }, { password: PASSWORD });
  await srv.create(admin, 'User', { displayName: 'Emil Ende', userName: 'emil', loginEnabled: true, roles: ['role.enduser'] }, { password: PASSWORD });
  const tomSid = await srv.login('tom');
  const start = await srv.ok('POST', '/api/me/mfa/start', {}, tomSid);
  const secret = /[?&]secret=([A-Z2-7]+)/.exec(start.uri)[1];
  await srv.ok('POST', '/api/me/mfa/confirm', { code: totp(secret) }, tomSid);
  assert.ok(tech.id);

  await fresh(page, srv.url);
  page.expect(/status of 401/);
  await page.reload();
  await page.locator('input[name=user]').waitFor();
  assert.equal(await page.inputValue('#lgServer'), srv.addr);
  assert.ok(await page.isDisabled('#lgChange'), '"Ändern…" needs the desktop window');
  assert.ok(await page.isChecked('#lgRemember'));
  await loginForm('anna', 'falsch-falsch');
  await page.getByText('Benutzername oder Kennwort ist falsch').waitFor();
  await shot(page, 'login-error');

  await loginForm('tom', PASSWORD);
  await page.getByText('Zwei-Faktor-Anmeldung für tom').waitFor();
  await page.fill('#mfaCode', '000000');
  await page.click('button:has-text("Anmelden")');
  await page.getByText('Der Code aus der Authenticator-App ist falsch oder abgelaufen').waitFor();
  await shot(page, 'login-mfa');
  // The enrolment spent the current code; the server also takes the next one.
  const code = totp(secret, 30);
  await page.fill('#mfaCode', code);
  await page.click('button:has-text("Anmelden")');
  await page.locator('#app').waitFor();
  assert.equal(await page.textContent('#stUser'), 'Tom Technik');

  await fresh(page, srv.url);
  await page.reload();
  await loginForm('emil', PASSWORD);
  await page.getByText('Dieses Konto hat keinen Zugriff auf die Konsole. Bitte das Self-Service-Portal verwenden (Extras › Self-Service-Portal).').waitFor();
  assert.equal(await page.getAttribute('a:has-text("Zum Portal")', 'href'), '/portal/');
  assert.ok(await page.locator('#app').isHidden());
  page.check();
});

test('the API wrapper: header on every call, bare 500, expired session, 401 at start', async () => {
  await signIn(page, srv, admin);
  const seen = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) seen.push([r.method(), r.headers()['x-requested-with']]); });
  await page.goto(srv.url + '/');
  await page.locator('#app').waitFor();
  await page.getByText('Für diese Ansicht sind keine Elemente vorhanden.').waitFor();
  assert.ok(seen.some(([m]) => m === 'GET'));
  assert.deepEqual(seen.filter(([, h]) => h !== 'Pelkar'), []);

  await page.route('**/api/view/**', (r) => r.fulfill({ status: 500, body: '' }));
  page.expect(/status of 500/);
  await page.keyboard.press('F5');
  await page.locator('.v-grid .err-box', { hasText: 'Fehler 500' }).waitFor();
  await page.unroute('**/api/view/**');

  // A 401 carrying "reauth" asks for the password; cancelling fails the call, with no reload.
  await page.route('**/api/view/**', (r) => r.fulfill({ status: 401, contentType: 'application/json', body: '{"error":"Bitte Kennwort bestätigen","reauth":true}' }));
  page.expect(/status of 401/);
  await page.click('#tbRefresh');
  await page.locator('.win', { hasText: 'Identität bestätigen' }).locator('button', { hasText: 'Abbrechen' }).click();
  await page.locator('.v-grid .err-box', { hasText: 'Abgebrochen' }).waitFor();
  await page.unroute('**/api/view/**');
  assert.ok(await page.locator('#app').isVisible());

  // Dropping the session on the server: the next call reloads to the login form.
  await srv.ok('POST', '/api/logout', {}, admin);
  const reloaded = page.waitForEvent('load');
  await page.click('#tbRefresh');
  await reloaded;
  await page.locator('input[name=user]').waitFor();
  assert.ok(await page.locator('#app').isHidden());

  // At start a 401 only shows the form: count the loads for a while.
  let loads = 0;
  const onLoad = () => loads++;
  page.on('load', onLoad);
  await page.reload();
  await page.locator('input[name=user]').waitFor();
  await page.waitForTimeout(500);
  page.off('load', onLoad);
  assert.equal(loads, 1);
  page.check();
  admin = await srv.login('anna');
});

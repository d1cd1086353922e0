// The self-service portal page in a real browser: the frame and its password login, the start
// view and the catalogue, the request form with a refused upload, the own requests and their
// withdrawal, the help views with hostile article content, the session ended on the server,
// approvals one at a time and several waiting at once, the login with a second factor, and the
// page's helpers as a table.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, guardedPage, shot, signIn, shutDown, totp, until, PASSWORD } from './harness.mjs';

let srv, browser, page, admin, bakery, anna;
const sent = [];
// What the page's next prompts are answered with; null cancels one.
const replies = [];
const prompts = [];

before(async () => {
  srv = await startServer();
  // Without a company name the portal names the provider by its default.
  admin = await srv.setup({ company: undefined });
  bakery = (await srv.create(admin, 'Organisation', { displayName: 'Bäckerei Test' })).id;
  anna = (await srv.create(admin, 'User', { displayName: 'Dr. Anna Beck', userName: 'anna.beck', email: 'anna@baeckerei.test', loginEnabled: true, org: bakery },
    { password: PASSWORD })).id;
  // One small file passes, the other is over the limit.
  await srv.ok('PUT', '/api/settings', { attachmentMaxKB: 1 }, admin);
  await srv.create(admin, 'KnowledgeArticle', { title: 'Kundenregel', description: 'Nur für uns', category: 'kc.customer', status: 'published',
    endUserContent: 'Vorsicht <img src=x onerror=alert(1)> bitte', externalUrl: 'javascript:alert(1)' });
  await srv.create(admin, 'KnowledgeArticle', { title: 'Mit Verweis', description: 'Weiterlesen', category: 'kc.customer', status: 'published',
    endUserContent: 'Text', externalUrl: 'https://hilfe.example/x' });
  browser = await launchBrowser();
  page = await guardedPage(browser.context);
  page.on('request', (r) => { if (r.url().includes('/api/')) sent.push([r.method(), new URL(r.url()).pathname, r.headers()['x-requested-with'] || '']); });
  page.on('dialog', (d) => {
    if (d.type() !== 'prompt') return d.accept();
    prompts.push(d.message());
    const r = replies.shift();
    return r === null ? d.dismiss() : d.accept(r);
  });
});

after(() => shutDown(browser, srv));

const text = () => page.locator('#view').innerText();

test('frame, login, start view and catalogue', async () => {
  await page.goto(srv.url + '/portal');
  assert.equal(new URL(page.url()).pathname, '/portal/');
  const scripts = await page.evaluate(() => [...document.scripts].map((s) => new URL(s.src).pathname));
  assert.ok(scripts.indexOf('/portal/portal_org.js') >= 0 && scripts.indexOf('/portal/portal_org.js') < scripts.indexOf('/portal/portal.js'), scripts.join(' '));
  await page.locator('#pwForm').waitFor();
  const login = await page.locator('#login').innerText();
  assert.match(login, /Self-Service-Portal/);
  assert.match(login, /Mit E-Mail-Code anmelden/);
  assert.equal(await page.locator('#pwRemember').isChecked(), true);
  await shot(page, 'portal-login');

  page.expect(/401/);
  await page.fill('#pwUser', 'anna.beck');
  await page.fill('#pwPass', 'falsch');
  await page.click('#pwForm button[type=submit]');
  await page.locator('#login .err-box', { hasText: 'Benutzername oder Kennwort ist falsch' }).waitFor();
  page.check();

  await page.fill('#pwUser', ' anna.beck ');
  await page.fill('#pwPass', PASSWORD);
  await page.click('#pwForm button[type=submit]');
  await page.locator('#startTiles').waitFor();
  assert.equal(await page.title(), 'Pelkar – Self-Service-Portal');
  assert.match(await text(), /Willkommen, Anna\b/);
  assert.equal(await page.locator('#userBadge').innerText(), 'DA');
  assert.equal(await page.locator('#startTiles a.tile[href^="#/offering/"]').count(), 6);
  assert.match(await page.locator('#startTiles a.all').innerText(), /Gesamten Servicekatalog anzeigen\s+2 Dienstangebote/);
  assert.equal(await page.locator('#railOrg').isVisible(), false);
  await shot(page, 'portal-start');

  await srv.create(admin, 'RequestOffering', { displayName: 'Software bestellen', template: 'tpl.inc.portal', serviceOffering: 'so.support', status: 'published' });
  await page.reload();
  await page.locator('#startTiles').waitFor();
  assert.equal(await page.locator('#startTiles a.tile[href^="#/offering/"]').count(), 6);
  await page.click('#rail a[data-view=catalog]');
  await page.locator('.side-main').waitFor();
  assert.equal(await page.locator('.side-main a.tile').count(), 7);
  assert.match(await text(), /Software bestellen/);
  page.check();
});

test('request form, refused upload, request view and withdrawal', async () => {
  await page.goto(srv.url + '/portal/#/offering/ro.incident');
  await page.locator('#reqForm').waitFor();
  await shot(page, 'portal-form-1');
  await page.click('#reqForm button[type=submit]');
  assert.equal(await page.locator('#f0').getAttribute('class'), 'field invalid');
  assert.equal(await page.locator('#f0 .field-err').innerText(), 'Dieses Feld ist erforderlich.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'q0');

  // The category choice is the list depth-first, each level indented by two blanks.
  const order = await page.evaluate(() => {
    const want = flatList('IncidentClassification').map((it) => '\u00a0\u00a0'.repeat(it.depth) + it.label);
    const got = [...document.querySelectorAll('#q2 option')].slice(1).map((o) => o.textContent);
    return { want, got, deep: flatList('IncidentClassification').some((it) => it.depth > 0) };
  });
  assert.deepEqual(order.got, order.want);

  await page.fill('#q0', 'Drucker druckt nicht');
  await page.fill('#q1', 'Papierstau im Fach 2');
  await page.selectOption('#q2', 'cls.print');
  await page.selectOption('#q3', '1');
  await page.setInputFiles('#files', [
    { name: 'klein.txt', mimeType: 'text/plain', buffer: Buffer.from('kurz') },
    { name: 'gross.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(256 * 1024, 7) },
  ]);
  await page.click('#reqForm button[type=submit]');
  await page.locator('#send').waitFor();
  const review = await text();
  assert.match(review, /Druckerprobleme/);
  assert.match(review, /Hoch/);
  await shot(page, 'portal-form-2');

  page.expect(/Failed to load resource/);
  await page.click('#send');
  await page.locator('.card.done').waitFor();
  const done = await page.locator('.card.done').innerText();
  assert.match(done, /✓ Ihre Anfrage IR\d+ wurde übermittelt\./);
  assert.match(await page.locator('.card.done b').innerText(), /^IR\d+$/);
  const bad = await page.locator('.toast-err').innerText();
  assert.match(bad, /^gross\.bin: .+/);
  await shot(page, 'portal-form-3');
  page.check();

  await page.click('text=Anfrage anzeigen');
  await page.locator('#withdraw').waitFor();
  // The description is made of the answers: it is shown once, under "Ihre Angaben".
  assert.equal((await text()).split('Papierstau im Fach 2').length, 2, await text());
  assert.equal(await page.locator('#description').count(), 0);
  assert.match(await page.locator('#answers').innerText(), /Drucker druckt nicht/);
  assert.deepEqual(await page.locator('#files a').allInnerTexts(), ['klein.txt']);
  await shot(page, 'portal-request');
  await page.click('#withdraw');
  await page.locator('.toast', { hasText: 'Anfrage zurückgezogen' }).waitFor();
  await page.locator('#view .status', { hasText: 'Zurückgezogen' }).first().waitFor();
  assert.equal(await page.locator('#comment').count(), 0);
  assert.equal(await page.locator('#withdraw').count(), 0);
});

test('six open requests, the header on every change, and a session ended on the server', async () => {
  const sid = await srv.login('anna.beck');
  for (let i = 1; i <= 6; i++) {
    await srv.ok('POST', '/api/portal/submit', { offering: 'ro.incident', answers: { 0: 'Störung ' + i, 1: 'x', 2: 'cls.print', 3: '1' } }, sid);
  }
  await page.goto(srv.url + '/portal/#/');
  await page.locator('#startOpen').waitFor();
  assert.equal(await page.locator('#startOpen tr').count(), 5);
  assert.equal(await page.locator('#allOpen').innerText(), 'Alle 6 offenen Anfragen');

  const writes = sent.filter(([m]) => m !== 'GET');
  assert.ok(writes.length >= 4, JSON.stringify(writes));
  assert.deepEqual(writes.filter(([, , h]) => h !== 'Pelkar'), []);

  const cookie = (await page.context().cookies()).find((c) => c.name === 'sid');
  await srv.ok('POST', '/api/logout', {}, cookie.value);
  page.expect(/401/);
  await page.click('#rail a[data-view=requests]');
  await page.locator('#pwForm').waitFor();
  assert.equal(await page.locator('#rail').isVisible(), false);
  page.check();
});

test('help views, hostile article content and outside links', async () => {
  await page.fill('#pwUser', 'anna.beck');
  await page.fill('#pwPass', PASSWORD);
  await page.click('#pwForm button[type=submit]');
  // The login keeps the address: the list it was asked for comes up.
  await page.locator('#rqList').waitFor();
  await page.goto(srv.url + '/portal/#/help');
  await page.locator('#helpCats').waitFor();
  await shot(page, 'portal-help');
  const cats = await page.locator('#helpCats a.tile b').allInnerTexts();
  const order = ['Windows 11', 'Anmeldung & Microsoft 365', 'Outlook', 'Teams', 'Word', 'Excel', 'OneDrive', 'SharePoint & Teams-Dateien', 'Sicherheit'];
  const named = cats.filter((c) => order.includes(c));
  assert.deepEqual(named, order.filter((c) => named.includes(c)));
  assert.ok(named.length >= 3, cats.join(', '));
  const rest = cats.slice(named.length);
  assert.deepEqual(cats.slice(0, named.length), named, 'die benannten Themen zuerst: ' + cats.join(', '));
  assert.deepEqual(rest, [...rest].sort((a, b) => a.localeCompare(b, 'de')));
  assert.ok(rest.includes('Kunde'), cats.join(', '));

  await page.fill('#helpQ', 'abwesenheit');
  await page.click('#helpForm button');
  await page.locator('#hits').waitFor();
  assert.match(await page.locator('#hits').innerText(), /^[1-9]\d* Treffer für „abwesenheit“$/);

  await page.goto(srv.url + '/portal/#/help/' + encodeURIComponent('thema:Kunde'));
  await page.locator('a', { hasText: 'Kundenregel' }).click();
  await page.locator('article.article').waitFor();
  assert.match(await page.locator('article .md').innerText(), /Vorsicht <img src=x onerror=alert\(1\)> bitte/);
  assert.equal(await page.locator('article .md img').count(), 0);
  assert.equal(await page.locator('#moreInfo').count(), 0);
  await shot(page, 'portal-article');
  await page.goto(srv.url + '/portal/#/help/' + encodeURIComponent('thema:Kunde'));
  await page.locator('a', { hasText: 'Mit Verweis' }).click();
  await page.locator('#moreInfo').waitFor();
  assert.deepEqual(await page.locator('#moreInfo').evaluate((a) => [a.href, a.target, a.rel]), ['https://hilfe.example/x', '_blank', 'noopener noreferrer']);
  page.check();
});

test('activities: a manager rejects without a reason, then approves', async () => {
  const tim = (await srv.create(admin, 'User', { displayName: 'Tim Chef', userName: 'tim', loginEnabled: true, org: bakery }, { password: PASSWORD })).id;
  await srv.create(admin, 'User', { displayName: 'Jonas Becker', userName: 'jonas', loginEnabled: true, org: bakery, manager: tim }, { password: PASSWORD });
  await srv.ok('POST', '/api/portal/submit', { offering: 'ro.newuser', answers: { 0: 'Max Neu', 1: '2026-09-01' } }, await srv.login('jonas'));
  const timSid = await srv.login('tim');
  // The approval is set up by the workflow after the submission returns.
  await until(async () => (await srv.ok('GET', '/api/portal/home', undefined, timSid)).activityCount === 1, 'Genehmigung für Tim');
  await signIn(page, srv, timSid);
  await page.goto('about:blank');
  await page.goto(srv.url + '/portal/#/');
  await page.locator('#startTiles').waitFor();
  assert.equal(await page.locator('#actBadge').innerText(), '1');
  assert.equal(await page.locator('#actBadge').isVisible(), true);
  await page.click('#rail a[data-view=activities]');
  await page.locator('.activity').waitFor();
  await shot(page, 'portal-activities');
  const before = sent.length;
  await page.click('.activity button[data-act=reject]');
  await page.locator('.toast-err', { hasText: 'Bitte begründen Sie die Ablehnung.' }).waitFor();
  assert.deepEqual(sent.slice(before).filter(([m]) => m === 'POST'), []);
  await page.fill('.activity textarea', 'passt');
  await page.click('.activity button[data-act=approve]');
  await page.locator('.toast', { hasText: 'Genehmigt' }).waitFor();
  await page.locator('#view', { hasText: 'Keine offenen Aktivitäten. 👍' }).waitFor();
  assert.equal(await page.locator('#actBadge').isVisible(), false);
  page.check();
});

// Waits until the workflow has set up `n` approvals for the session's user.
async function approvalsFor(sid, n) {
  await until(async () => (await srv.ok('GET', '/api/portal/home', undefined, sid)).activityCount === n, n + ' Genehmigungen');
  assert.equal((await srv.ok('GET', '/api/portal/home', undefined, sid)).activityCount, n);
}

test('activities: of several approvals, each card decides its own', async () => {
  const mara = (await srv.create(admin, 'User', { displayName: 'Mara Meister', userName: 'mara', loginEnabled: true, org: bakery }, { password: PASSWORD })).id;
  await srv.create(admin, 'User', { displayName: 'Kai Koch', userName: 'kai', loginEnabled: true, org: bakery, manager: mara }, { password: PASSWORD });
  const kai = await srv.login('kai');
  for (const name of ['Max Neu', 'Erika Neu', 'Otto Neu']) await srv.ok('POST', '/api/portal/submit', { offering: 'ro.newuser', answers: { 0: name, 1: '2026-09-01' } }, kai);
  const maraSid = await srv.login('mara');
  await approvalsFor(maraSid, 3);
  const waiting = (await srv.ok('GET', '/api/portal/activities', undefined, maraSid)).map((a) => a.id);
  await signIn(page, srv, maraSid);
  await page.goto('about:blank');
  await page.goto(srv.url + '/portal/#/activities');
  const cards = page.locator('.activity');
  await cards.nth(2).waitFor();
  assert.equal(await page.locator('#actBadge').innerText(), '3');

  // The middle one is rejected with its reason, the last approved; the first stays open.
  await cards.nth(1).locator('textarea').fill('Stelle nicht besetzt');
  await cards.nth(1).locator('button[data-act=reject]').click();
  await page.locator('.toast', { hasText: 'Abgelehnt' }).waitFor();
  await page.locator('#actBadge', { hasText: '2' }).waitFor();
  await cards.nth(1).locator('button[data-act=approve]').click();
  await page.locator('.toast', { hasText: 'Genehmigt' }).waitFor();
  await page.locator('#actBadge', { hasText: '1' }).waitFor();
  assert.equal(await cards.count(), 1);
  assert.deepEqual((await srv.ok('GET', '/api/portal/activities', undefined, maraSid)).map((a) => a.id), [waiting[0]]);
  const decided = async (id) => (await srv.ok('GET', '/api/objects/' + id, undefined, admin)).p.status;
  assert.deepEqual([await decided(waiting[1]), await decided(waiting[2])], ['Rejected', 'Completed']);
  page.check();
});

test('password login with a second factor: cancelled, a wrong code, then the right one', async () => {
  await srv.create(admin, 'User', { displayName: 'Eva Zweifach', userName: 'eva', loginEnabled: true, org: bakery }, { password: PASSWORD });
  const evaSid = await srv.login('eva');
  const secret = /[?&]secret=([A-Z2-7]+)/.exec((await srv.ok('POST', '/api/me/mfa/start', {}, evaSid)).uri)[1];
  await srv.ok('POST', '/api/me/mfa/confirm', { code: totp(secret) }, evaSid);
  // The enrolment spent the current code; the server also takes the next one.
  const code = totp(secret, 30);
  const logins = () => sent.filter(([m, p]) => m === 'POST' && p === '/api/login').length;
  const login = async () => {
    await page.fill('#pwUser', 'eva');
    await page.fill('#pwPass', PASSWORD);
    await page.click('#pwForm button[type=submit]');
  };
  await page.context().clearCookies();
  page.expect(/401/);
  await page.goto(srv.url + '/portal/');
  await page.locator('#pwForm').waitFor();

  prompts.length = 0;
  let before = logins();
  replies.push(null);
  await login();
  await page.locator('#login .err-box', { hasText: 'Anmeldung abgebrochen' }).waitFor();
  assert.deepEqual(prompts, ['Code aus der Authenticator-App (oder Notfallcode):']);
  assert.equal(logins() - before, 1);

  replies.push(code === '000000' ? '000001' : '000000');
  await login();
  await page.locator('#login .err-box', { hasText: 'Der Code aus der Authenticator-App ist falsch oder abgelaufen' }).waitFor();
  assert.equal(await page.locator('#startTiles').count(), 0);

  before = logins();
  replies.push(' ' + code + ' ');
  await login();
  await page.locator('#startTiles').waitFor();
  assert.match(await text(), /Willkommen, Eva\b/);
  assert.equal(logins() - before, 2);
  assert.equal(prompts.length, 3);
  page.check();
});

test('compliance view, its refusal, and the search', async () => {
  await page.goto(srv.url + '/portal/#/compliance');
  await page.locator('#view h1', { hasText: 'Sicherheit & Compliance' }).waitFor();
  assert.ok(await page.locator('#view .tile.score').count() >= 1);
  assert.match(await text(), /Was wir für Sie absichern[\s\S]*Was bei Ihnen liegt \(organisatorisch\)[\s\S]*Nachweise für Ihre Zertifizierung/);
  assert.ok(await page.locator('#view table.list').count() >= 1);
  await shot(page, 'portal-compliance');

  await page.goto(srv.url + '/portal/#/search/' + encodeURIComponent('kennwort'));
  await page.locator('#view h2', { hasText: 'Anforderungsangebote' }).waitFor();
  assert.equal(await page.locator('#search').inputValue(), 'kennwort');
  assert.match(await text(), /Anforderungsangebote \(1\)[\s\S]*Kennwort zurücksetzen[\s\S]*Hilfeartikel \(\d+\)/);

  // The administrator belongs to no customer: the server's refusal shows in the error box.
  page.expect(/404/);
  await signIn(page, srv, admin);
  await page.goto('about:blank');
  await page.goto(srv.url + '/portal/#/compliance');
  await page.locator('#view .err-box', { hasText: 'Keine Daten' }).waitFor();
  page.check();
});

// Not a check: the figures for a large customer table, drawn and filtered by the page's own
// functions, beside a bare innerHTML assignment of the same rows.
test('large table: drawing and filtering 24,000 rows', async (t) => {
  const got = await page.evaluate(() => {
    const columns = ['Gerät', 'Software', 'Version', 'Hersteller', 'Installiert'];
    const rows = [];
    for (let i = 0; i < 24000; i++) rows.push(['PC-' + (i % 40), 'Programm ' + i, '1.' + (i % 97), 'Hersteller ' + (i % 13), '2026-01-' + String(1 + (i % 28)).padStart(2, '0')]);
    const box = document.createElement('div');
    document.body.appendChild(box);
    let t0 = performance.now();
    box.innerHTML = tableHtml({ title: 'Software', columns, rows }, true);
    wireTable(box, 'software');
    const draw = performance.now() - t0;
    const input = box.querySelector('.tbl-filter');
    t0 = performance.now();
    input.value = 'programm 1234';
    input.dispatchEvent(new Event('input'));
    const visible = [...box.querySelectorAll('tbody tr')].filter((tr) => !tr.hidden).length;
    const filter = performance.now() - t0;
    const plain = '<table><tbody>' + rows.map((r) => '<tr>' + r.map((c) => '<td>' + c + '</td>').join('') + '</tr>').join('') + '</tbody></table>';
    t0 = performance.now();
    box.innerHTML = plain;
    const bare = performance.now() - t0;
    box.remove();
    return { draw, filter, bare, visible };
  });
  assert.equal(got.visible, 11);
  t.diagnostic('24000 Zeilen: anzeigen ' + got.draw.toFixed(0) + ' ms, filtern ' + got.filter.toFixed(0) + ' ms, reines innerHTML ' + got.bare.toFixed(0) + ' ms');
});

test('helpers', async () => {
  const got = await page.evaluate(() => [
    [workTime(125), workTime(45), workTime(undefined), workTime('x')],
    [quotaBar(540, 600), quotaBar(600, 600), quotaBar(900, 600)],
    [pctClass(79.9), pctClass(80), pctClass(49.9), pctClass(50)],
    [pDate('1999-12-31T10:00:00Z'), pDate('0001-01-01T00:00:00Z'), pDate(''), pDate('kaputt'), pDate('2026-03-05T10:07:00Z'), pDate('2026-03-05T10:07:00Z', true)],
    [firstName('Dr. Anna Beck'), initials('Dr. Anna Beck'), firstName('Lena Wolf'), initials('lena')],
    ['https://hilfe.example/a b', ' HTTP://x.example ', 'javascript:alert(1)', 'data:text/html,x', 'hilfe/relativ', '//x.example/y', 'https://', ''].map(safeLink),
  ]);
  assert.deepEqual(got, [
    ['2 h 05 min', '45 min', '0 min', '0 min'],
    [{ width: 90, cls: 'warn' }, { width: 100, cls: 'bad' }, { width: 100, cls: 'bad' }],
    ['warn', 'ok', 'bad', 'warn'],
    ['', '', '', '', '05.03.2026', '05.03.2026 11:07'],
    ['Anna', 'DA', 'Lena', 'L'],
    ['https://hilfe.example/a%20b', 'http://x.example/', '', '', '', '', '', ''],
  ]);
});

// The device windows' pages in a real browser: each page's HTML comes from the driver, the
// test stands in for the window's bound functions and checks texts, calls and the height.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { launchBrowser, guardedPage } from './harness.mjs';

const DRIVER = process.env.PELKAR_WINDOWS_DRIVER;
let browser;

function pageHTML(which, arg) {
  assert.ok(DRIVER, 'PELKAR_WINDOWS_DRIVER fehlt');
  return execFileSync(DRIVER, ['page', which, JSON.stringify(arg || {})], { encoding: 'utf8' });
}

// A page with recorded calls: every bound name is a function the test defines itself.
async function open(html, binds, { clock = false } = {}) {
  const page = await guardedPage(browser.context);
  if (clock) await page.clock.install();
  await page.evaluate((names) => {
    window.calls = [];
    window.__ready = (h) => window.calls.push(['__ready', h]);
    for (const n of names) window[n] = (...a) => { window.calls.push([n, ...a]); return Promise.resolve(window.answers?.[n] ?? null); };
  }, binds);
  await page.setContent(html);
  await page.waitForFunction(() => window.calls.some((c) => c[0] === '__ready'));
  return page;
}

const calls = (page) => page.evaluate(() => window.calls);

before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

test('consent: defaults, escaping, files, answers', async () => {
  let page = await open(pageHTML('consent', {}), ['answer']);
  assert.equal(await page.locator('p b').first().textContent(), 'Ihr IT-Support');
  assert.match(await page.locator('body').textContent(), /Ihr IT-Support von Ihr IT-Dienstleister möchte sich mit Ihrem Bildschirm verbinden/);
  assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
  const h = (await calls(page)).find((c) => c[0] === '__ready')[1];
  assert.ok(h > 150 && h < 600, 'Höhe ' + h);
  await page.keyboard.press('Escape');
  assert.deepEqual((await calls(page)).filter((c) => c[0] === 'answer'), [['answer', false]]);
  page.check();
  await page.close();

  page = await open(pageHTML('consent', { tech: 'Tom <b>&', org: 'A&B', files: true, maxFileMB: 0, clip: true, record: true, keepDays: 30, forUser: 'Eva', ticket: 'Drucker' }), ['answer']);
  const text = await page.locator('body').innerText();
  assert.match(text, /Tom <b>& von A&B/);
  assert.match(text, /\(bis 1 MB, Ordner Downloads\/Fernwartung\)/);
  assert.match(text, /Zwischenablage \(Text\) in beide Richtungen/);
  assert.match(text, /Ja – verschlüsselt gespeichert, Löschung nach 30 Tagen/);
  assert.match(text, /Nicht Ihr Anliegen\? Dann bitte ablehnen\./);
  await page.getByRole('button', { name: 'Annehmen' }).click();
  await page.getByRole('button', { name: 'Ablehnen' }).click();
  assert.deepEqual((await calls(page)).filter((c) => c[0] === 'answer'), [['answer', true]]);
  page.check();
  await page.close();

  page = await open(pageHTML('consent', { resume: true, tech: 'Tom' }), ['answer']);
  assert.equal(await page.locator('h1').textContent(), 'Fernwartung fortsetzen?');
  assert.match(await page.locator('body').innerText(), /Ihr Gerät wurde neu gestartet\. Tom von Ihr IT-Dienstleister möchte die Fernwartung fortsetzen\./);
  await page.close();
});

test('consent: the count-down refuses after 60 s', async () => {
  const page = await open(pageHTML('consent', {}), ['answer'], { clock: true });
  assert.equal(await page.locator('#countdown').textContent(), 'Ohne Antwort wird in 60 Sekunden abgelehnt.');
  await page.clock.runFor(59000);
  assert.equal(await page.locator('#countdown').textContent(), 'Ohne Antwort wird in 1 Sekunden abgelehnt.');
  assert.deepEqual((await calls(page)).filter((c) => c[0] === 'answer'), []);
  await page.clock.runFor(1000);
  assert.equal(await page.locator('#countdown').textContent(), 'Ohne Antwort wird in 0 Sekunden abgelehnt.');
  assert.deepEqual((await calls(page)).filter((c) => c[0] === 'answer'), [['answer', false]]);
  page.check();
  await page.close();
});

test('notice: heights, switches, escaping', async () => {
  const rows = [
    [{ canToggle: true, ctl: true, peer: { viewOnly: true } }, 132],
    [{ canToggle: true, ctl: true, peer: { viewOnly: true, record: true } }, 156],
    [{ canToggle: true, ctl: true, clip: true, peer: { clip: true, files: true } }, 283],
    [{ canToggle: true, ctl: true, peer: { clip: true, files: true, record: true } }, 307],
    [{ canToggle: false, peer: { clip: true } }, 132],
  ];
  for (const [arg, want] of rows) {
    const got = JSON.parse(pageHTML('notice', arg));
    assert.equal(got.height, want, JSON.stringify(arg));
  }
  const spec = JSON.parse(pageHTML('notice', { canToggle: true, ctl: true, clip: true, files: false, peer: { tech: 'Tom <b>&', clip: true, files: true } }));
  const page = await open(spec.html, ['endSession', 'setPerm']);
  assert.equal(await page.locator('#line').textContent(), 'Tom <b>& sieht und steuert Ihren Bildschirm.');
  assert.equal(await page.getByRole('switch').count(), 3);
  const control = page.getByRole('switch', { name: 'Maus und Tastatur' });
  assert.equal(await control.getAttribute('aria-checked'), 'true');
  assert.equal(await page.getByRole('switch', { name: 'Dateien' }).getAttribute('aria-checked'), 'false');
  await control.click();
  assert.equal(await control.getAttribute('aria-checked'), 'false');
  assert.equal(await page.locator('#line').textContent(), 'Tom <b>& sieht Ihren Bildschirm (Steuerung gesperrt).');
  assert.match(await page.locator('.row').first().innerText(), /Aus/);
  await page.getByRole('button', { name: 'Fernwartung beenden' }).click();
  const c = (await calls(page)).filter((x) => x[0] !== '__ready');
  assert.deepEqual(c, [['setPerm', 'control', false], ['endSession']]);
  page.check();
  await page.close();
  // No switches for the RFB host's notice, nor for a view-only session.
  const rfb = await open(JSON.parse(pageHTML('notice', { peer: { tech: 'Tom', clip: true } })).html, ['endSession', 'setPerm']);
  assert.equal(await rfb.getByRole('switch').count(), 0);
  await rfb.close();
});

test('helper page: every state', async () => {
  const page = await open(pageHTML('helper'), ['helperState', 'helperConsent', 'helperQuit']);
  const show = async (state) => {
    await page.evaluate((s) => { window.answers = { helperState: JSON.stringify(s) }; }, state);
    await page.waitForTimeout(600);
    return page.locator('#box').innerText();
  };
  assert.match(await show({ state: 'connecting' }), /Verbindung zum IT-Support wird hergestellt …/);
  let t = await show({ state: 'waiting', code: '123 456' });
  assert.match(t, /Nennen Sie Ihrem Techniker diesen Code:/);
  assert.match(t, /123 456/);
  t = await show({ state: 'consent', code: '123', tech: 'Tom <b>', techOrg: 'A&B', viewOnly: true, purpose: 'Drucker', record: true, keepDays: 7, maxMin: 30 });
  assert.match(t, /Tom <b> \(A&B\) möchte Ihren Bildschirm ansehen \(ohne Steuerung\)\./);
  assert.match(t, /Grund: Drucker/);
  assert.match(t, /Die Sitzung wird aufgezeichnet \(verschlüsselt, Löschung nach 7 Tagen\)\./);
  assert.match(t, /Höchstdauer 30 Minuten\. Sie können jederzeit beenden\./);
  await page.getByRole('button', { name: 'Zulassen' }).click();
  await page.getByRole('button', { name: 'Ablehnen' }).click();
  t = await show({ state: 'consent', tech: 'Tom' });
  assert.match(t, /Tom möchte Ihren Bildschirm sehen und Maus und Tastatur steuern\./);
  t = await show({ state: 'active', tech: 'Tom', viewing: true, record: true, purpose: 'X', message: 'Netz langsam' });
  assert.match(t, /Tom ist verbunden und sieht und steuert Ihren Bildschirm\./);
  assert.match(t, /● Aufzeichnung läuft/);
  assert.match(t, /Netz langsam/);
  assert.match(await show({ state: 'active', tech: 'Tom' }), /Tom ist verbunden\./);
  await page.getByRole('button', { name: 'Fernwartung beenden' }).click();
  t = await show({ state: 'ended', message: 'Sitzung vorbei' });
  assert.match(t, /Die Fernwartung ist beendet\.\s+Sitzung vorbei/);
  await page.getByRole('button', { name: 'Schließen' }).click();
  assert.equal(await page.locator('#box .err').count(), 0);
  await show({ state: 'error', message: 'Kein Netz' });
  assert.equal(await page.locator('#box .err').innerText(), 'Kein Netz');
  const c = (await calls(page)).filter((x) => x[0] !== '__ready' && x[0] !== 'helperState');
  assert.deepEqual(c, [['helperConsent', true], ['helperConsent', false], ['helperQuit'], ['helperQuit']]);
  page.check();
  await page.close();
});

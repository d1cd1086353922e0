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

// A page with recorded calls: every bound name is a function the test defines itself. With
// `clock` the page's timers are fake; 'paused' stops its time before the page starts, so that
// only runFor moves it (an installed clock otherwise runs on with real time, which a loaded
// machine stretches past the next tick between two steps of a test).
async function open(html, binds, { clock = false } = {}) {
  const page = await guardedPage(browser.context);
  if (clock) await page.clock.install();
  if (clock === 'paused') await page.clock.pauseAt(Date.now() + 3600000);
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
  const page = await open(pageHTML('consent', {}), ['answer'], { clock: 'paused' });
  try {
    assert.equal(await page.locator('#countdown').textContent(), 'Ohne Antwort wird in 60 Sekunden abgelehnt.');
    await page.clock.runFor(59000);
    assert.equal(await page.locator('#countdown').textContent(), 'Ohne Antwort wird in 1 Sekunden abgelehnt.');
    assert.deepEqual((await calls(page)).filter((c) => c[0] === 'answer'), []);
    await page.clock.runFor(1000);
    assert.equal(await page.locator('#countdown').textContent(), 'Ohne Antwort wird in 0 Sekunden abgelehnt.');
    assert.deepEqual((await calls(page)).filter((c) => c[0] === 'answer'), [['answer', false]]);
    page.check();
  } finally {
    // The clock belongs to the browser context that the later pages share.
    await page.clock.resume();
  }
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
  // A window of its own size and title: the page reports no height of its own.
  assert.equal(await page.title(), 'Pelkar – Fernwartung');
  await page.waitForFunction(() => window.calls.some((c) => c[0] === '__ready'));
  assert.deepEqual((await calls(page)).find((c) => c[0] === '__ready'), ['__ready', 0]);
  // The page asks every 400 ms; the first question after the change has drawn its answer
  // before any later task of the page runs.
  const show = async (state) => {
    const n = await page.evaluate((s) => {
      window.answers = { helperState: JSON.stringify(s) };
      return window.calls.filter((c) => c[0] === 'helperState').length;
    }, state);
    await page.waitForFunction((k) => window.calls.filter((c) => c[0] === 'helperState').length > k, n, { timeout: 60000 });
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

test('chat: polling, bubbles, escaping, sending', async () => {
  const plain = await open(pageHTML('chat', {}), ['chatPoll', 'chatSend']);
  assert.equal(await plain.locator('.top b').textContent(), 'Chat mit Ihrem IT-Support');
  await plain.close();

  const page = await open(pageHTML('chat', { who: 'Tom <b>&' }), ['chatPoll', 'chatSend'], { clock: true });
  assert.equal(await page.locator('.top b').textContent(), 'Chat mit Tom <b>&');
  assert.match(await page.locator('.top').innerText(), /Der Verlauf wird zum Ticket gespeichert\./);
  // The window keeps its size: the page reports 0.
  assert.deepEqual((await calls(page)).find((c) => c[0] === '__ready'), ['__ready', 0]);
  const log = page.getByRole('log');
  assert.equal(await log.getAttribute('aria-live'), 'polite');
  const field = page.getByRole('textbox', { name: 'Nachricht' });
  assert.equal(await field.getAttribute('maxlength'), '1000');
  assert.equal(await field.getAttribute('placeholder'), 'Nachricht schreiben');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'msg');
  assert.equal(await page.getByRole('button', { name: 'Senden' }).getAttribute('title'), 'Senden');

  // Polls answered by the test, with the time each came.
  await page.evaluate(() => {
    window.lines = [];
    window.polls = [];
    window.chatPoll = (n) => {
      window.polls.push([n, Date.now()]);
      return Promise.resolve(JSON.stringify(window.lines.slice(n)));
    };
  });
  const polls = () => page.evaluate(() => window.polls);
  // The clock stands still from here on: every 600 ms window holds exactly one poll.
  await page.clock.pauseAt(Date.now() + 60000);
  const base = (await polls()).length;
  await page.clock.runFor(600);
  let p = await polls();
  assert.equal(p.length, base + 1);
  const last = p[p.length - 1];
  const next = last[1] + 600 - (await page.evaluate(() => Date.now()));
  if (next > 1) await page.clock.runFor(next - 1);
  assert.equal((await polls()).length, base + 1);
  await page.clock.runFor(1);
  p = await polls();
  assert.equal(p.length, base + 2);
  assert.equal(p[p.length - 1][1] - last[1], 600);
  assert.equal(await page.locator('.bubble').count(), 0);

  await page.evaluate(() => {
    window.lines = [
      { from: 'Tom', text: '<i>x</i>', me: false },
      { from: 'Eva', text: 'Hallo', me: true },
      { from: 'Tom', text: 'Drei', me: false },
    ];
  });
  await page.clock.runFor(600);
  const bubbles = page.locator('.bubble');
  assert.equal(await bubbles.count(), 3);
  assert.deepEqual(await bubbles.evaluateAll((bs) => bs.map((b) => [b.firstChild.textContent, b.lastChild.textContent, getComputedStyle(b).alignSelf])), [
    ['Tom', '<i>x</i>', 'flex-start'],
    ['Eva', 'Hallo', 'flex-end'],
    ['Tom', 'Drei', 'flex-start'],
  ]);
  assert.equal(await page.locator('.log i').count(), 0);
  await page.clock.runFor(600);
  p = await polls();
  assert.equal(p[p.length - 1][0], 3);
  assert.equal(await bubbles.count(), 3);
  // A failed poll is skipped; the page keeps polling.
  await page.evaluate(() => { window.chatPoll = (n) => { window.polls.push([n, Date.now()]); return Promise.reject(new Error('weg')); }; });
  const before = (await polls()).length;
  await page.clock.runFor(1200);
  assert.equal((await polls()).length, before + 2);

  await field.fill('     ');
  await field.press('Enter');
  await field.fill('  Hallo Welt  ');
  await field.press('Enter');
  assert.equal(await field.inputValue(), '');
  await field.fill('Zweite');
  await page.getByRole('button', { name: 'Senden' }).click();
  const sent = (await calls(page)).filter((c) => c[0] === 'chatSend');
  assert.deepEqual(sent, [['chatSend', 'Hallo Welt'], ['chatSend', 'Zweite']]);
  page.check();
  await page.close();
});

// Picks a file through the page's own button.
async function pick(page, name, buffer) {
  const [chooser] = await Promise.all([
    page.waitForEvent('filechooser'),
    page.getByRole('button', { name: 'Durchsuchen …' }).click(),
  ]);
  assert.equal(chooser.isMultiple(), false);
  await chooser.setFiles({ name, mimeType: 'application/octet-stream', buffer });
}

test('file pick: parts, progress, limits, decline', async () => {
  const binds = ['fileChunk', 'fileDone', 'fileDecline'];
  let page = await open(pageHTML('pick', { who: 'Tom <b>&', maxMB: 2 }), binds);
  assert.equal(await page.locator('h1').textContent(), 'Datei senden?');
  assert.match(await page.locator('p').first().innerText(),
    /^Tom <b>& möchte eine Datei von Ihrem Gerät erhalten\. Sie wählen die Datei selbst aus – übertragen wird nur diese eine Datei\n\(höchstens 2 MB\)\. Name und Prüfsumme werden protokolliert\.$/);
  assert.equal(await page.locator('#name').textContent(), 'Keine Datei ausgewählt');
  const send = page.getByRole('button', { name: 'Senden' });
  assert.equal(await send.isDisabled(), true);
  // Disabled, the button looks it: neither the accent's fill nor its white text.
  const look = () => send.evaluate((b) => { const c = getComputedStyle(b); return [c.backgroundColor, c.color, c.cursor]; });
  const off = await look();
  assert.notEqual(off[0], 'rgb(15, 108, 189)', 'Hintergrund ' + off);
  assert.notEqual(off[1], 'rgb(255, 255, 255)', 'Schrift ' + off);
  assert.equal(off[2], 'default');
  assert.equal(await page.locator('#progress').isVisible(), false);
  assert.equal(await page.getByRole('alert').isVisible(), false);
  const h = (await calls(page)).find((c) => c[0] === '__ready')[1];
  assert.ok(h > 150 && h < 360, 'Höhe ' + h);

  // Limits: exactly maxMB MB is taken, one byte more is not; an empty file is refused.
  const mb2 = 2 * 1048576;
  const rows = [
    [mb2 + 1, 'Die Datei ist größer als 2 MB.'],
    [0, 'Die Datei ist leer.'],
    [mb2, ''],
  ];
  for (const [size, err] of rows) {
    await pick(page, 'f' + size + '.bin', Buffer.alloc(size, 7));
    assert.equal(await page.locator('#name').textContent(), 'f' + size + '.bin');
    assert.equal(await send.isDisabled(), err !== '', String(size));
    if (!err) assert.deepEqual(await look(), ['rgb(15, 108, 189)', 'rgb(255, 255, 255)', 'pointer'], 'frei');
    if (err) {
      assert.equal(await page.getByRole('alert').textContent(), err);
      assert.equal(await page.getByRole('alert').isVisible(), true);
    } else {
      assert.equal(await page.getByRole('alert').isVisible(), false);
    }
  }

  // 1,440,001 bytes: two full parts and one of a single byte, then fileDone.
  const data = Buffer.alloc(1440001);
  for (let i = 0; i < data.length; i++) data[i] = (i * 7919 + (i >> 9)) & 0xff;
  await pick(page, 'daten.bin', data);
  await page.evaluate(() => {
    window.parts = [];
    window.fileChunk = (...a) => { window.parts.push(a); window.calls.push(['fileChunk']); return Promise.resolve(null); };
  });
  await send.click();
  await page.waitForFunction(() => window.calls.some((c) => c[0] === 'fileDone'));
  const parts = await page.evaluate(() => window.parts);
  assert.deepEqual(parts.map(([n, s, i, b, last]) => [n, s, i, b.length, last]), [
    ['daten.bin', 1440001, 0, 960000, false],
    ['daten.bin', 1440001, 1, 960000, false],
    ['daten.bin', 1440001, 2, 4, true],
  ]);
  assert.ok(Buffer.concat(parts.map((x) => Buffer.from(x[3], 'base64'))).equals(data));
  assert.deepEqual((await calls(page)).filter((c) => c[0] !== '__ready').map((c) => c[0]), ['fileChunk', 'fileChunk', 'fileChunk', 'fileDone']);
  assert.equal(await page.getByRole('progressbar').getAttribute('aria-valuenow'), '100');
  assert.equal(await page.locator('#progress').isVisible(), true);
  assert.equal(await send.isDisabled(), true);
  assert.equal(await page.getByRole('button', { name: 'Durchsuchen …' }).isDisabled(), true);
  page.check();
  await page.close();

  // maxMB 0 refuses every file that is not empty; Escape and "Ablehnen" decline.
  page = await open(pageHTML('pick', { who: 'Tom', maxMB: 0 }), binds);
  await pick(page, 'a.txt', Buffer.from('a'));
  assert.equal(await page.getByRole('alert').textContent(), 'Die Datei ist größer als 0 MB.');
  assert.equal(await page.getByRole('button', { name: 'Senden' }).isDisabled(), true);
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'Ablehnen' }).click();
  assert.deepEqual((await calls(page)).filter((c) => c[0] !== '__ready'), [['fileDecline'], ['fileDecline']]);
  page.check();
  await page.close();
});

// The gateway's browser viewer in a real browser, against the gateway binary: the device side
// (agent link and session worker) is the python peer gw_peer.py, whose pictures python3-pil
// draws; page.routeWebSocket cuts the viewer link or plays the gateway where a case needs a
// state the gateway would take minutes to reach.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startGateway, launchBrowser, guardedPage, guard, shot, until } from './harness.mjs';

let gw, peer, browser;

before(async () => {
  gw = await startGateway();
  peer = await gw.peer();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (peer) await peer.stop();
  if (gw) await gw.stop();
});

const viewerURL = (sid, vt, extra = '') =>
  gw.url + '/viewer#sid=' + encodeURIComponent(sid) + '&vt=' + encodeURIComponent(vt) + extra;

// A session whose worker has joined (and accepted unless `consent` is false).
const session = (args = {}) => peer.cmd('session', Object.assign({ consent: true }, args));

// The next message of type t that the session's worker got from the gateway.
const toWorker = (sid, t, pred) =>
  peer.next((m) => m.ev === 'worker' && m.sid === sid && m.msg.t === t && (!pred || pred(m.msg)));

// A fresh viewer page with no stored preferences; `setup(page)` runs before it loads.
async function viewer(sid, vt, extra = '', setup) {
  const page = await guardedPage(browser.context);
  page.on('dialog', (d) => d.accept());
  await page.goto(gw.url + '/');
  await page.evaluate(() => localStorage.clear());
  await page.goto('about:blank');
  if (setup) await setup(page);
  if (sid) await page.goto(viewerURL(sid, vt, extra));
  return page;
}

async function noticeShown(page, text) {
  await page.locator('#notice:not([hidden])', { hasText: text }).waitFor();
}

const pixel = (page, x, y) => page.evaluate(([x, y]) =>
  Array.from(document.getElementById('screen').getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3)), [x, y]);

async function waitPixel(page, x, y, rgb) {
  await page.waitForFunction(([x, y, rgb]) => {
    const d = document.getElementById('screen').getContext('2d').getImageData(x, y, 1, 1).data;
    return rgb.every((v, i) => Math.abs(d[i] - v) < 48);
  }, [x, y, rgb]);
}

const near = (px, rgb) => px.every((v, i) => Math.abs(v - rgb[i]) < 48);
const RED = [255, 0, 0], BLUE = [0, 0, 255], WHITE = [255, 255, 255];

// Input events the worker got until `done` holds for all of them, with the messages' sizes.
async function inputs(sid, done) {
  const all = [];
  const sizes = [];
  while (!done(all)) {
    const m = await toWorker(sid, 'input');
    sizes.push(m.msg.events.length);
    all.push(...m.msg.events);
  }
  return { all, sizes };
}

// A page ready for input: active, the first picture drawn.
async function activeViewer(args = {}) {
  const s = await session(args);
  const page = await viewer(s.sid, s.vt);
  // The viewer is attached once its first state arrived; from then on a key frame reaches it.
  await page.locator('#cardTitle', { hasText: 'Verbunden' }).waitFor();
  await peer.cmd('key', { sid: s.sid, w: 320, h: 200 });
  await page.locator('#card').waitFor({ state: 'hidden' });
  return { s, page };
}

test('ein Link ohne Sitzung, die Verbindung, das Warten auf Zustimmung und ein Ende ohne Antwort', async () => {
  // A browser of its own: the fake clock holds for every page of a context.
  const own = await launchBrowser();
  const page = await guardedPage(own.context);
  await page.goto(gw.url + '/viewer');
  assert.equal(await page.textContent('#cardTitle'), 'Ungültiger Link');
  assert.equal(await page.textContent('#cardBody'), 'Die Sitzung bitte aus dem Ticket oder der Geräteliste starten.');

  // The gateway played by the test, so that the page's clock can jump past the 90 seconds.
  let gate;
  const linked = new Promise((resolve) => { gate = resolve; });
  await page.routeWebSocket(/\/ws\/viewer\?sid=attrappe&vt=vt-1$/, (ws) => gate(ws));
  await page.goto('about:blank');
  await page.clock.install({ time: new Date('2026-03-02T09:00:00Z') });
  await page.clock.pauseAt(new Date('2026-03-02T09:00:10Z'));
  await page.goto(viewerURL('attrappe', 'vt-1'));
  const ws = await linked;
  assert.equal(await page.textContent('#cardTitle'), 'Verbinde …');
  assert.equal(page.url(), gw.url + '/viewer', 'Fragment aus der Adresse entfernt');
  ws.send(JSON.stringify({ t: 'state', state: 'pending', deviceName: 'PC-Empfang', ticket: 'T-4711' }));
  await page.locator('#cardTitle', { hasText: 'Warten auf Bestätigung am Gerät' }).waitFor();
  assert.equal(await page.textContent('#cardBody strong'), 'PC-Empfang');
  assert.equal(await page.textContent('#cardBody .count'), '90 s');
  await page.clock.fastForward(30000);
  await page.locator('#cardBody .count', { hasText: /^60 s$/ }).waitFor();
  for (const step of [70000, 60000]) {
    await page.clock.fastForward(step);
    await page.locator('#cardBody .count', { hasText: /^0 s$/ }).waitFor();
  }
  assert.match(await page.textContent('#chips'), /Ticket T-4711/);
  ws.send(JSON.stringify({ t: 'state', state: 'ended', result: 'keine-antwort', durationSec: 0 }));
  await page.locator('#cardTitle', { hasText: 'Keine Fernwartung' }).waitFor();
  const body = await page.textContent('#cardBody');
  assert.match(body, /^Keine Antwort am Gerät \(90 Sekunden\) – Sitzung abgebrochen/);
  assert.doesNotMatch(body, /Dauer/);
  assert.ok(await page.locator('#cardClose').isVisible());
  page.check();
  await own.close();
});

test('die Karten der Zustände, eine Pause und das Ende mit Dauer', async () => {
  const page = await viewer();
  const sent = [];
  let gate;
  const linked = new Promise((resolve) => { gate = resolve; });
  await page.routeWebSocket(/\/ws\/viewer\?sid=karten&/, (ws) => {
    ws.onMessage((m) => sent.push(JSON.parse(m)));
    gate(ws);
  });
  await page.goto(viewerURL('karten', 'vt-2'));
  const ws = await linked;
  const state = (m) => ws.send(JSON.stringify(Object.assign({ t: 'state' }, m)));
  const cases = [
    [{ state: 'active', paused: false, rebooting: false, deviceName: 'PC-7' }, 'Verbunden', 'Der Benutzer hat angenommen. Bild wird aufgebaut …'],
    [{ paused: true, rebooting: true }, 'Gerät startet neu', 'Die Sitzung ist pausiert. Nach dem Neustart muss der Benutzer die Fortsetzung erneut bestätigen (bis 10 Minuten).'],
    [{ rebooting: false }, 'Verbindung zum Gerät unterbrochen', 'Das Gerät verbindet sich automatisch wieder (bis 60 Sekunden, ohne neue Zustimmung).'],
    [{ state: 'pending', paused: false, consentBy: 'anna' }, 'Gerät ist wieder online', 'Warten auf die erneute Bestätigung des Benutzers am Gerät.'],
    [{ state: 'active' }, 'Verbunden', 'Der Benutzer hat angenommen. Bild wird aufgebaut …'],
    [{ state: 'ended', result: 'techniker-beendet', durationSec: 3725, inputs: 12 }, 'Fernwartung beendet',
      'Von Ihnen beendetDauer: 1 Std. 2 Min. · Eingaben: 12Die Sitzung wird mit Notiz am Ticket und im Sicherheitsprotokoll festgehalten.'],
  ];
  for (const [m, title, body] of cases) {
    state(m);
    await page.locator('#cardTitle', { hasText: new RegExp('^' + title + '$') }).waitFor();
    assert.equal(await page.textContent('#cardBody'), body, title);
  }
  // Every return to an active, unpaused session asks for the chosen quality again.
  assert.equal(sent.filter((m) => m.t === 'quality').length, 2, JSON.stringify(sent));
  ws.send(JSON.stringify({ t: 'error', text: 'Sitzung <ungültig>' }));
  await page.locator('#cardTitle', { hasText: 'Fehler' }).waitFor();
  assert.equal(await page.textContent('#cardBody'), 'Sitzung <ungültig>');
  page.check();
  await page.close();
});

test('Bilder: Schlüsselbild, Kachel, Kachel vor dem Schlüsselbild nach Wiederverbindung, neue Größe', async () => {
  const s = await session({ session: { record: true } });
  const page = await viewer();
  let link = null;
  await page.routeWebSocket(new RegExp('/ws/viewer\\?sid=' + s.sid), (ws) => { link = { ws, server: ws.connectToServer() }; });
  await page.goto(viewerURL(s.sid, s.vt));
  await page.locator('#cardTitle', { hasText: 'Verbunden' }).waitFor();
  await peer.cmd('key', { sid: s.sid, w: 320, h: 200, rects: [[100, 60, 120, 80, 'red']] });
  await page.locator('#card').waitFor({ state: 'hidden' });
  assert.deepEqual(await page.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]), [320, 200]);
  assert.ok(near(await pixel(page, 160, 100), RED) && near(await pixel(page, 10, 10), WHITE));
  await shot(page, 'viewer-schluesselbild');
  await peer.cmd('tiles', { sid: s.sid, tiles: [[128, 0, 128, 128, 'blue']] });
  await waitPixel(page, 150, 10, BLUE);
  assert.ok(near(await pixel(page, 100, 150), WHITE), 'außerhalb der Kachel unverändert');

  // Cut the link: the page retries and comes back; a tile before the next key frame is ignored.
  const first = link;
  first.ws.close();
  first.server.close();
  await page.locator('#cardBody', { hasText: 'Neuer Verbindungsversuch 1 von 12 …' }).waitFor();
  assert.equal(await page.textContent('#cardTitle'), 'Verbindung zum Gateway unterbrochen');
  await noticeShown(page, 'Wieder verbunden.');
  assert.notEqual(link, first);
  await page.locator('#card').waitFor({ state: 'hidden' });
  const tile = await peer.cmd('build', { tiles: [[0, 0, 128, 128, 'lime']] });
  link.ws.send(Buffer.from(tile.b64, 'base64'));
  link.ws.send(JSON.stringify({ t: 'info', text: 'Marke' }));
  await noticeShown(page, 'Marke');
  await page.evaluate(async () => (await import('/viewer/screen.js')).framesDrawn());
  assert.ok(near(await pixel(page, 10, 10), WHITE), 'Kachel ohne Schlüsselbild gemalt');

  await peer.cmd('key', { sid: s.sid, w: 400, h: 300, rects: [[200, 100, 50, 50, 'red']] });
  await page.waitForFunction(() => document.getElementById('screen').width === 400 && document.getElementById('screen').height === 300);
  assert.ok(near(await pixel(page, 220, 120), RED));
  await peer.cmd('tiles', { sid: s.sid, tiles: [[256, 128, 128, 128, 'blue']] });
  await waitPixel(page, 300, 150, BLUE);

  await peer.cmd('send', { sid: s.sid, msg: { t: 'stats', mode: 'fast', q: 60, targetFps: 14.7, fps: 10, kbs: 50, w: 1280, h: 720, srcW: 1920, srcH: 1080, encMs: 4.6, codec: 'JPEG-Kacheln' } });
  await page.locator('#stat2', { hasText: 'JPEG-Kacheln · 1280×720 (Gerät 1920×1080) · Qualität 60 · Schnell · Ziel 15 Bilder/s · Kodierung 5 ms' }).waitFor();
  // The page pings every 5 s; the gateway's pong gives the round trip.
  await page.locator('#stat1', { hasText: /^Verbindung (gut|mittel|schlecht) · \d+ ms · \d+,\d Bilder\/s · \d+ kB\/s$/ }).waitFor();
  page.check();
  await page.close();
});

test('Eingaben: Klick, gebündelte Bewegungen, Tastaturmodi, losgelassene Tasten, Kombinationen, Einfügen', async () => {
  const { s, page } = await activeViewer();
  await page.click('#screen');
  const click = await inputs(s.sid, (all) => all.some((e) => e.t === 'up'));
  const down = click.all.find((e) => e.t === 'down');
  const up = click.all.find((e) => e.t === 'up');
  for (const e of [down, up]) {
    assert.equal(e.b, 0);
    assert.ok(Math.abs(e.x - 0.5) < 0.02 && Math.abs(e.y - 0.5) < 0.02, JSON.stringify(e));
  }

  // 200 moves and 100 wheel turns at once: moves shrink to the latest, no message over 40.
  await page.evaluate(() => {
    const c = document.getElementById('screen');
    const r = c.getBoundingClientRect();
    for (let i = 0; i < 200; i++) {
      c.dispatchEvent(new PointerEvent('pointermove', { clientX: r.left + i, clientY: r.top + 1, bubbles: true }));
      if (i % 2) c.dispatchEvent(new WheelEvent('wheel', { deltaY: i % 4 === 1 ? 100 : -100, bubbles: true, cancelable: true }));
    }
    // Past the edge: still within 0 … 1.
    c.dispatchEvent(new PointerEvent('pointermove', { clientX: r.right + 50, clientY: r.top - 20, bubbles: true }));
  });
  const burst = await inputs(s.sid, (all) => all.filter((e) => e.t === 'wheel').length >= 100 &&
    all.some((e) => e.t === 'move' && e.x === 1));
  assert.ok(burst.sizes.length >= 3 && burst.sizes.every((n) => n <= 40), JSON.stringify(burst.sizes));
  const moves = burst.all.filter((e) => e.t === 'move');
  assert.ok(moves.length <= burst.sizes.length, 'Bewegungen zusammengefasst: ' + moves.length);
  assert.deepEqual(moves.at(-1), { t: 'move', x: 1, y: 0 });
  assert.deepEqual(burst.all.filter((e) => e.t === 'wheel').slice(0, 2).map((e) => e.d), [100, -100]);

  await page.focus('#screen');
  await page.keyboard.press('KeyA');
  const mapped = await inputs(s.sid, (all) => all.some((e) => e.t === 'key' && !e.down));
  assert.deepEqual(mapped.all.filter((e) => e.t === 'key'), [
    { t: 'key', key: 'a', code: 'KeyA', down: true, map: true },
    { t: 'key', key: 'a', code: 'KeyA', down: false, map: true }]);
  await page.click('#mKeys');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Zuordnung (Tasten)');
  await page.click('#menuKeys [data-value="translate"]');
  await noticeShown(page, 'Tastaturmodus: Übersetzen (Zeichen)');
  assert.equal(await page.evaluate(() => localStorage.getItem('tolvi.viewer.km')), 'translate');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'screen');
  await page.keyboard.down('Shift');
  await page.keyboard.press('B');
  const translated = await inputs(s.sid, (all) => all.some((e) => e.code === 'KeyB' && !e.down));
  assert.ok(translated.all.filter((e) => e.t === 'key').every((e) => !('map' in e)));
  assert.ok(translated.all.some((e) => e.key === 'B' && e.down));
  // Shift is still down when the window loses focus: the device gets its release.
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  const released = await inputs(s.sid, (all) => all.some((e) => e.code === 'ShiftLeft' && !e.down));
  assert.deepEqual(released.all.find((e) => e.code === 'ShiftLeft' && !e.down), { t: 'key', key: 'Shift', code: 'ShiftLeft', down: false });
  await page.keyboard.up('Shift');

  await page.click('#mKeys');
  await page.click('#menuKeys [data-combo="Control+Shift+Escape"]');
  const combo = await inputs(s.sid, (all) => all.filter((e) => e.map && !e.down).length >= 3);
  assert.deepEqual(combo.all.filter((e) => e.map).map((e) => (e.down ? '+' : '-') + e.code),
    ['+ControlLeft', '+ShiftLeft', '+Escape', '-Escape', '-ShiftLeft', '-ControlLeft']);

  await page.click('#cad');
  await noticeShown(page, 'Strg+Alt+Entf gesendet.');
  const cad = await peer.next((m) => m.ev === 'agent' && m.sid === s.sid && m.msg.t === 'cad');
  assert.deepEqual(cad.msg, { t: 'cad', sid: s.sid });

  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text/plain', 'abc');
    document.getElementById('screen').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  const pasted = await inputs(s.sid, (all) => all.some((e) => e.t === 'text'));
  assert.deepEqual(pasted.all.filter((e) => e.t === 'text'), [{ t: 'text', text: 'abc' }]);
  await page.click('#mKeys');
  await page.click('#textOpen');
  await page.fill('#textIn', 'Grüße aus der Ferne');
  await page.click('#textSend');
  const typed = await inputs(s.sid, (all) => all.some((e) => e.t === 'text'));
  assert.deepEqual(typed.all.filter((e) => e.t === 'text'), [{ t: 'text', text: 'Grüße aus der Ferne' }]);

  // Two monitors: one button each and "Alle"; a click asks for that monitor.
  await peer.cmd('send', { sid: s.sid, msg: { t: 'monitors', list: [{ n: 1, w: 1920, h: 1080 }, { n: 2, w: 1280, h: 1024 }], cur: 0 } });
  await page.locator('#monitors button', { hasText: 'Alle' }).waitFor();
  assert.equal(await page.getAttribute('#monitors button[data-n="2"]', 'title'), 'Monitor 2 (1280×1024)');
  assert.match(await page.getAttribute('#monitors button[data-n="0"]', 'class'), /cur/);
  await page.click('#monitors button[data-n="2"]');
  assert.deepEqual((await toWorker(s.sid, 'monitor')).msg, { t: 'monitor', n: 2 });

  await page.click('#mActions');
  await page.click('#aRestart');
  await page.click('#restartGo');
  const restart = await peer.next((m) => m.ev === 'agent' && m.sid === s.sid && m.msg.t === 'restart');
  assert.deepEqual(restart.msg, { t: 'restart', sid: s.sid, tech: 'Max' });
  await noticeShown(page, 'Neustart angefordert');
  page.check();
  await page.close();
});

test('Qualität bleibt nach dem Neuladen gewählt; nur ansehen und vom Benutzer gesperrte Steuerung', async () => {
  const { s, page } = await activeViewer();
  await toWorker(s.sid, 'quality', (m) => m.mode === 'auto' && m.fps === 0);
  await page.click('#mView');
  await page.click('text=Schnell (wenig Bandbreite)');
  await noticeShown(page, 'Bildqualität: Schnell (wenig Bandbreite)');
  await page.click('#mView');
  await page.click('text=bis 15 Bilder/s');
  assert.deepEqual((await toWorker(s.sid, 'quality', (m) => m.fps === 15)).msg, { t: 'quality', mode: 'fast', fps: 15 });

  // Away and back with a new token once the gateway has let the first viewer go.
  await page.goto('about:blank');
  await until(async () => !(await peer.cmd('signed', { method: 'GET', path: '/api/session/' + s.sid })).body.viewerConnected, 'erster Betrachter getrennt');
  peer.drain((m) => m.sid === s.sid && m.msg && m.msg.t === 'quality');
  const again = await peer.cmd('token', { kind: 'view', sid: s.sid });
  await page.goto(viewerURL(s.sid, again.token));
  assert.deepEqual((await toWorker(s.sid, 'quality')).msg, { t: 'quality', mode: 'fast', fps: 15 });
  await page.click('#mView');
  assert.equal(await page.getAttribute('#menuView [data-value="fast"]', 'aria-checked'), 'true');
  assert.equal(await page.getAttribute('#menuView [data-value="15"]', 'aria-checked'), 'true');
  assert.equal(await page.getAttribute('#menuView [data-value="auto"]', 'aria-checked'), 'false');
  await page.keyboard.press('Escape');
  assert.ok(await page.locator('#menuView').isHidden());

  // The user withdraws control at the device.
  await peer.cmd('send', { sid: s.sid, msg: { t: 'perms', control: false, clip: true, files: true, by: 'anna' } });
  await noticeShown(page, 'Der Benutzer hat gesperrt: Maus & Tastatur.');
  assert.match(await page.textContent('#chips'), /Steuerung vom Benutzer gesperrt/);
  assert.ok(await page.locator('#cad').isDisabled());
  await page.close();

  const ro = await activeViewer({ session: { viewOnly: true, allowClip: true, allowFiles: true } });
  await ro.page.locator('#chips', { hasText: 'Nur ansehen' }).waitFor();
  for (const id of ['#cad', '#clipTo', '#fileTo', '#fileGet', '#aLock', '#aRestart']) {
    assert.ok(await ro.page.locator(id).isDisabled(), id + ' gesperrt');
  }
  assert.ok(await ro.page.locator('#chatBtn').isEnabled(), 'Chat bleibt');
  assert.doesNotMatch(await ro.page.textContent('#rights'), /Maus/);
  page.check();
  ro.page.check();
  await ro.page.close();
});

function sha256(b) { return crypto.createHash('sha256').update(b).digest('hex'); }

test('Dateien vom Gerät und an das Gerät, mit Prüfsumme, Lücke und Grenzen', async () => {
  const { s, page } = await activeViewer({ session: { allowFiles: true, maxFileMB: 100 } });
  // A policy above what the link carries is promised only up to that.
  await page.locator('#fileTo:not([disabled])').waitFor();
  assert.equal(await page.getAttribute('#fileTo', 'title'), 'Datei an das Gerät senden (bis 17 MB, wird protokolliert)');
  await page.locator('#fileGet:not([disabled])').waitFor();
  await page.click('#fileGet');
  await noticeShown(page, 'Anfrage gesendet – der Benutzer wählt am Gerät die Datei aus (60 Sekunden).');
  await toWorker(s.sid, 'fileget');

  const bytes = crypto.randomBytes(5000);
  const parts = [bytes.subarray(0, 2000), bytes.subarray(2000, 4000), bytes.subarray(4000)];
  const sendFile = async (id, name, digest, skip) => {
    for (let i = 0; i < parts.length; i++) {
      if (i !== skip) await peer.cmd('send', { sid: s.sid, msg: { t: 'filepart', id, idx: i, data: parts[i].toString('base64') } });
    }
    await peer.cmd('send', { sid: s.sid, msg: { t: 'filedone', id, name, size: bytes.length, sha256: digest, parts: 3 } });
  };
  await sendFile('a'.repeat(20), 'bericht.bin', sha256(bytes));
  await page.locator('#notice a', { hasText: 'Speichern' }).waitFor();
  assert.match(await page.textContent('#notice'), new RegExp('^Datei vom Gerät: bericht\\.bin \\(5000 Byte, SHA-256 ' + sha256(bytes).slice(0, 12) + '…\\)'));
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#notice a')]);
  assert.equal(download.suggestedFilename(), 'bericht.bin');
  const saved = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'viewer-file-')), 'bericht.bin');
  await download.saveAs(saved);
  assert.equal(execFileSync('sha256sum', [saved], { encoding: 'utf8' }).split(' ')[0], sha256(bytes));
  fs.rmSync(path.dirname(saved), { recursive: true, force: true });

  await sendFile('b'.repeat(20), 'falsch.bin', sha256(Buffer.from('anders')));
  await noticeShown(page, 'Prüfsumme stimmt nicht – Datei verworfen.');
  await sendFile('c'.repeat(20), 'luecke.bin', sha256(bytes), 1);
  await noticeShown(page, 'Datei unvollständig – bitte erneut anfordern.');
  assert.equal(await page.locator('#notice a').count(), 0);

  // To the device: a small file arrives with its digest; 20 MiB is refused before sending.
  const note = Buffer.from('Notiz für das Gerät\n');
  await page.setInputFiles('#filePick', { name: 'notiz.txt', mimeType: 'text/plain', buffer: note });
  const file = (await toWorker(s.sid, 'file')).msg;
  assert.deepEqual([file.name, file.sha256, Buffer.from(file.data, 'base64').equals(note)], ['notiz.txt', sha256(note), true]);
  await peer.cmd('send', { sid: s.sid, msg: { t: 'fileok', name: 'notiz.txt', size: note.length, sha256: sha256(note) } });
  await noticeShown(page, 'Datei übertragen: notiz.txt (' + note.length + ' Byte, SHA-256 ' + sha256(note).slice(0, 12) + '…)');
  await page.setInputFiles('#filePick', { name: 'gross.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(20 * 1048576, 7) });
  await noticeShown(page, 'Datei zu groß für die Übertragung (höchstens 17 MB).');
  await page.click('#fileGet');
  await toWorker(s.sid, 'fileget');
  assert.deepEqual(peer.drain((m) => m.sid === s.sid && m.msg.t === 'file'), [], 'nichts gesendet');
  page.check();
  await page.close();

  const small = await activeViewer({ session: { allowFiles: true, maxFileMB: 1 } });
  await small.page.locator('#fileTo:not([disabled])').waitFor();
  assert.equal(await small.page.getAttribute('#fileTo', 'title'), 'Datei an das Gerät senden (bis 1 MB, wird protokolliert)');
  await small.page.setInputFiles('#filePick', { name: 'mittel.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(1048577, 1) });
  await noticeShown(small.page, 'Datei größer als das Limit der Richtlinie (1 MB).');
  small.page.check();
  await small.page.close();
});

test('ohne verschlüsselte Verbindung bleiben beide Datei-Knöpfe gesperrt', async () => {
  // A name that is not a loopback address makes plain http an insecure context, though it
  // still resolves to this machine.
  const own = await launchBrowser(['--host-resolver-rules=MAP gateway.test 127.0.0.1']);
  const s = await session({ session: { allowFiles: true } });
  const page = await guardedPage(own.context);
  await page.goto(viewerURL(s.sid, s.vt).replace('127.0.0.1', 'gateway.test'));
  await page.locator('#cardTitle', { hasText: 'Verbunden' }).waitFor();
  assert.equal(await page.evaluate(() => window.isSecureContext), false);
  for (const id of ['#fileTo', '#fileGet']) {
    assert.ok(await page.locator(id).isDisabled(), id);
    assert.equal(await page.getAttribute(id, 'title'), 'Dateiübertragung nur über eine verschlüsselte Verbindung (https) möglich');
  }
  assert.ok(await page.locator('#cad').isEnabled(), 'Steuerung bleibt');
  page.check();
  await own.close();
});

test('Chat in beide Richtungen, Gerätenamen als Text, Zwischenablage ohne Zugriff', async () => {
  const s = await session({ host: '<b>x</b>', consent: false, session: { allowClip: true } });
  const page = await viewer(s.sid, s.vt, '', (p) => p.addInitScript(() =>
    Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true })));
  await page.locator('#cardTitle', { hasText: 'Warten auf Bestätigung am Gerät' }).waitFor();
  assert.equal(await page.textContent('#cardBody strong'), '<b>x</b>');
  assert.equal(await page.locator('#cardBody b').count(), 0);
  assert.ok(Number((await page.textContent('#cardBody .count')).replace(' s', '')) <= 90);
  assert.equal(await page.textContent('#title'), '<b>x</b>');
  assert.equal(await page.title(), 'Fernwartung <b>x</b>');

  await peer.cmd('consent', { sid: s.sid });
  await page.locator('#cardTitle', { hasText: 'Verbunden' }).waitFor();
  await peer.cmd('send', { sid: s.sid, msg: { t: 'chat', text: 'Hallo <i>Technik</i>' } });
  await page.locator('#chat').waitFor();
  await page.locator('#chatLog .chat-line', { hasText: 'Hallo <i>Technik</i>' }).waitFor();
  assert.equal(await page.textContent('#chatLog .chat-line .who'), 'Benutzer');
  assert.equal(await page.locator('#chatLog i').count(), 0);
  await page.fill('#chatIn', '  Guten Tag  ');
  await page.press('#chatIn', 'Enter');
  assert.deepEqual((await toWorker(s.sid, 'chat')).msg, { t: 'chat', from: 'Max', text: 'Guten Tag' });
  await page.locator('#chatLog .chat-line.me', { hasText: 'Guten Tag' }).waitFor();
  assert.equal(await page.textContent('#chatLog .chat-line.me .who'), 'Sie');
  // While the page is hidden the device's lines count on the chat button.
  await page.evaluate(() => Object.defineProperty(document, 'hidden', { get: () => true, configurable: true }));
  await peer.cmd('send', { sid: s.sid, msg: { t: 'chat', text: 'Noch da?' } });
  await page.locator('#chatBadge:not([hidden])', { hasText: '1' }).waitFor();
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { get: () => false, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  assert.ok(await page.locator('#chatBadge').isHidden());

  await page.locator('#clipTo:not([disabled])').waitFor();
  await page.click('#clipTo');
  await noticeShown(page, 'Der Browser erlaubt keinen Zugriff auf die Zwischenablage – bitte „Text senden“ verwenden.');
  await peer.cmd('send', { sid: s.sid, msg: { t: 'clip', text: 'vom Gerät' } });
  await noticeShown(page, 'Neuer Text in der Zwischenablage des Geräts – „Vom Gerät kopieren“.');
  assert.ok(await page.locator('#clipFrom').isVisible());
  page.check();
  await page.close();
});

test('zwölf vergebliche Wiederverbindungen: getrennt und genau eine Nachricht an das öffnende Fenster', async () => {
  const s = await session();
  const opener = await guardedPage(browser.context);
  await opener.goto(gw.url + '/');
  await opener.evaluate(() => {
    window.got = [];
    window.addEventListener('message', (e) => window.got.push({ data: e.data, origin: e.origin }));
  });
  let cut = false;
  let link = null;
  await browser.context.routeWebSocket(new RegExp('/ws/viewer\\?sid=' + s.sid), (ws) => {
    if (cut) ws.close();
    else link = { ws, server: ws.connectToServer() };
  });
  const [popup] = await Promise.all([
    browser.context.waitForEvent('page'),
    opener.evaluate((u) => { window.open(u); }, viewerURL(s.sid, s.vt, '&origin=' + encodeURIComponent(gw.url))),
  ]);
  const page = await guard(popup);
  await page.locator('#cardTitle', { hasText: 'Verbunden' }).waitFor();
  cut = true;
  link.ws.close();
  link.server.close();
  await page.locator('#cardBody', { hasText: 'Neuer Verbindungsversuch 1 von 12 …' }).waitFor();
  await page.locator('#cardTitle', { hasText: 'Verbindung getrennt' }).waitFor({ timeout: 90000 });
  assert.match(await page.textContent('#cardBody'), /nicht wiederherstellbar/);
  await opener.waitForFunction(() => window.got.length > 0);
  assert.deepEqual(await opener.evaluate(() => window.got), [{ data: { tolviRemote: 'ended', sid: s.sid }, origin: gw.url }]);
  opener.check();
  page.check();
  await page.close();
  await opener.close();
});

test('Wiedergabe einer Aufzeichnung: nur Größe, Vollbild und Schließen, dann das Ende', async () => {
  const s = await session({ session: { record: true } });
  await peer.cmd('key', { sid: s.sid, w: 320, h: 200, rects: [[0, 0, 60, 60, 'red']] });
  await peer.cmd('tiles', { sid: s.sid, tiles: [[128, 0, 128, 128, 'blue']] });
  await peer.cmd('send', { sid: s.sid, msg: { t: 'end' } });
  await peer.next((m) => m.ev === 'worker' && m.sid === s.sid && m.msg.t === 'end');
  // The worker hears of the end before the gateway has written the last queued frames to the
  // file; it logs the end once they are in, and only then is the whole recording there.
  await until(() => gw.log().includes('session.ended ' + s.sid + ' '), 'Ende der Sitzung im Gateway-Protokoll');
  const rt = await peer.cmd('token', { kind: 'replay', sid: s.sid });
  const page = await viewer(s.sid, rt.token, '&mode=replay');
  await page.locator('#cardTitle', { hasText: 'Ende der Aufzeichnung' }).waitFor();
  assert.equal(await page.textContent('#cardBody'), 'Die Wiedergabe ist beendet.');
  await waitPixel(page, 150, 10, BLUE);
  assert.ok(near(await pixel(page, 20, 20), RED));
  const usable = await page.evaluate(() => Array.from(document.querySelectorAll('button'))
    .filter((b) => b.getClientRects().length && !b.disabled && !b.closest('#card')).map((b) => b.id));
  assert.deepEqual(usable.sort(), ['endBtn', 'fullBtn', 'mView', 'sizeBtn']);
  assert.equal(await page.textContent('#endBtn'), 'Schließen');
  assert.equal(await page.textContent('#title'), 'Aufzeichnung · Gerät');
  await page.click('#mView');
  const entries = await page.evaluate(() => Array.from(document.querySelectorAll('#menuView button'))
    .filter((b) => b.getClientRects().length).map((b) => b.textContent));
  assert.deepEqual(entries, ['An Fenster anpassen', 'Originalgröße (100 %)']);
  assert.ok(await page.locator('#status').isHidden());
  page.check();
  await page.close();
});

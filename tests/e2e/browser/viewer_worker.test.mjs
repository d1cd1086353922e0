// The whole road in a real browser: the session worker ("fernwartung-agent session") captures
// an Xvfb screen and joins the gateway binary, and the gateway's viewer page shows that screen
// and sends its clicks back. The device's agent link is the python peer gw_peer.py; what the
// screen shows is a probe window (tests/platform/x11_probe.py) of one colour on a black root,
// which also reports the input that reaches it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startGateway, launchBrowser, guardedPage, shot, until } from './harness.mjs';

const HERE = path.dirname(new URL(import.meta.url).pathname);
const PROBE = path.join(HERE, '..', '..', 'platform', 'x11_probe.py');
const W = 1280, H = 720;
// Left of the middle: clear of the notices at the bottom and the banner at the top.
const RECT = { x: 160, y: 240, w: 360, h: 240 };
const ORANGE = [255, 136, 0], BLACK = [0, 0, 0];

let gw, peer, browser, xvfb, probe, worker, tmp;

// Xvfb picks a free display itself and names it on the descriptor given to -displayfd.
async function startXvfb() {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-nolisten', 'tcp', '-br', '-screen', '0', W + 'x' + H + 'x24'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (c) => { err += c; });
  const display = await new Promise((resolve, reject) => {
    let got = '';
    proc.stdio[3].on('data', (c) => {
      got += c;
      if (got.includes('\n')) resolve(':' + got.trim());
    });
    proc.on('exit', (code) => reject(new Error('Xvfb beendet (' + code + '):\n' + err)));
  });
  return { proc, display };
}

// The probe's lines as they come; `next(pred)` waits for the first matching one not taken.
async function startProbe(display) {
  const geometry = RECT.w + 'x' + RECT.h + '+' + RECT.x + '+' + RECT.y;
  const proc = spawn('/usr/bin/python3', [PROBE, '--geometry', geometry, '--color', 'ff8800', '--focus'],
    { env: Object.assign({}, process.env, { DISPLAY: display }), stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (c) => { err += c; });
  const seen = [];
  const waiters = [];
  let rest = '';
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (chunk) => {
    rest += chunk;
    let i;
    while ((i = rest.indexOf('\n')) >= 0) {
      const e = JSON.parse(rest.slice(0, i));
      rest = rest.slice(i + 1);
      const w = waiters.findIndex((x) => x.pred(e));
      if (w >= 0) waiters.splice(w, 1)[0].resolve(e);
      else seen.push(e);
    }
  });
  const p = {
    proc,
    next(pred, ms = 90000) {
      const i = seen.findIndex(pred);
      if (i >= 0) return Promise.resolve(seen.splice(i, 1)[0]);
      return new Promise((resolve, reject) => {
        const w = { pred, resolve: (e) => { clearTimeout(timer); resolve(e); } };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(w), 1);
          reject(new Error('Probe-Fenster meldet nichts Passendes:\n' + JSON.stringify(seen.slice(-20)) + '\n' + err));
        }, ms);
        waiters.push(w);
      });
    },
  };
  await p.next((e) => 'ready' in e);
  return p;
}

// The worker process as the device service starts it, with its request in TOLVI_RC_REQ.
function startWorker(req, display) {
  const dir = path.join(tmp, 'geraet');
  fs.mkdirSync(dir, { recursive: true });
  const env = Object.assign({}, process.env, {
    DISPLAY: display, XDG_DATA_HOME: dir, TOLVI_RC_FILES: path.join(dir, 'empfang'), TOLVI_RC_TEST: '1',
    TOLVI_RC_REQ: Buffer.from(JSON.stringify(req)).toString('base64'),
  });
  for (const k of ['TOLVI_RC_REQFILE', 'TOLVI_RC_TEST_UI', 'TOLVI_RC_PICKFILE', 'USERNAME']) delete env[k];
  const proc = spawn(process.env.PELKAR_BIN, ['fernwartung-agent', 'session'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (c) => { err += c; });
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  const logPath = path.join(dir, 'TOLVI Fernwartung', 'sitzung.log');
  const log = () => (fs.existsSync(logPath) ? fs.readFileSync(logPath, 'utf8') : '');
  return { proc, exited, diag: () => log() + err };
}

async function kill(proc) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
  const done = new Promise((resolve) => proc.on('exit', resolve));
  proc.kill('SIGKILL');
  await done;
}

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'viewer-worker-'));
  gw = await startGateway();
  peer = await gw.peer();
  browser = await launchBrowser();
  xvfb = await startXvfb();
  probe = await startProbe(xvfb.display);
});

after(async () => {
  if (browser) await browser.close();
  if (worker) await kill(worker.proc);
  if (probe) await kill(probe.proc);
  if (xvfb) await kill(xvfb.proc);
  if (peer) await peer.stop();
  if (gw) await gw.stop();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// The colours of the points `at` (fractions of the picture) in a PNG, decoded by the browser.
async function colours(page, png, at) {
  return page.evaluate(async ([b64, at]) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const img = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const c = new OffscreenCanvas(img.width, img.height);
    const ctx = c.getContext('2d');
    ctx.drawImage(img, 0, 0);
    return at.map(([fx, fy]) => Array.from(ctx.getImageData(Math.floor(fx * img.width), Math.floor(fy * img.height), 1, 1).data.slice(0, 3)));
  }, [png.toString('base64'), at]);
}

const near = (px, rgb) => px.every((v, i) => Math.abs(v - rgb[i]) < 48);

test('der Sitzungsteil auf Xvfb im Betrachter: das gezeichnete Rechteck im Bild, ein Klick im Betrachter am Probe-Fenster', async () => {
  const s = await peer.cmd('session', { worker: false });
  assert.equal(s.req.t, 'request');
  worker = startWorker(Object.assign({}, s.req, { server: gw.url, auto: 'accept' }), xvfb.display);

  const page = await guardedPage(browser.context);
  await page.goto(gw.url + '/viewer#sid=' + encodeURIComponent(s.sid) + '&vt=' + encodeURIComponent(s.vt));
  try {
    await page.locator('#card').waitFor({ state: 'hidden', timeout: 90000 });
  } catch (e) {
    throw new Error('kein Bild im Betrachter: ' + (await page.textContent('#cardTitle')) + '\n' + worker.diag() + '\n' + gw.log());
  }
  assert.deepEqual(await page.evaluate(() => [document.getElementById('screen').width, document.getElementById('screen').height]), [W, H]);
  // Until the picture is read back from what is on the page, a key frame may still be on its way.
  await page.waitForFunction(([x, y]) => {
    const d = document.getElementById('screen').getContext('2d').getImageData(x, y, 1, 1).data;
    return d[0] > 200 && d[1] > 90 && d[1] < 180 && d[2] < 50;
  }, [RECT.x + RECT.w / 2, RECT.y + RECT.h / 2]);

  // What the page shows, not what the canvas holds: the rectangle where it is on the screen,
  // 16 device pixels inside each corner orange, 16 outside black.
  const png = await page.locator('#screen').screenshot();
  await shot(page, 'viewer-geraet-xvfb');
  const inside = [[RECT.x + 16, RECT.y + 16], [RECT.x + RECT.w - 16, RECT.y + 16],
    [RECT.x + 16, RECT.y + RECT.h - 16], [RECT.x + RECT.w - 16, RECT.y + RECT.h - 16]];
  const outside = [[RECT.x - 16, RECT.y + RECT.h / 2], [RECT.x + RECT.w + 16, RECT.y + RECT.h / 2],
    [RECT.x + RECT.w / 2, RECT.y - 16], [RECT.x + RECT.w / 2, RECT.y + RECT.h + 16], [W - 40, H / 2]];
  const frac = (pts) => pts.map(([x, y]) => [(x + 0.5) / W, (y + 0.5) / H]);
  const blank = await browser.context.newPage();
  const got = await colours(blank, png, frac(inside).concat(frac(outside)));
  await blank.close();
  got.slice(0, inside.length).forEach((px, i) => assert.ok(near(px, ORANGE), 'innen ' + inside[i] + ': ' + px));
  got.slice(inside.length).forEach((px, i) => assert.ok(near(px, BLACK), 'außen ' + outside[i] + ': ' + px));

  // A click on a point of the rectangle in the viewer lands there on the device, in the probe.
  const target = [RECT.x + 90, RECT.y + 60];
  const box = await page.locator('#screen').boundingBox();
  await page.mouse.click(box.x + (target[0] + 0.5) / W * box.width, box.y + (target[1] + 0.5) / H * box.height);
  await probe.next((e) => e.ev === 'bpress' && e.button === 1);
  await probe.next((e) => e.ev === 'brelease' && e.button === 1);
  const loc = execFileSync('xdotool', ['getmouselocation'], { env: Object.assign({}, process.env, { DISPLAY: xvfb.display }), encoding: 'utf8' });
  const m = /^x:(\d+) y:(\d+) /.exec(loc);
  assert.ok(m && Math.abs(Number(m[1]) - target[0]) <= 2 && Math.abs(Number(m[2]) - target[1]) <= 2, 'Zeiger ' + loc);
  page.check();

  // The gateway's end ends the worker process.
  const end = await peer.cmd('signed', { method: 'POST', path: '/api/session/' + s.sid + '/end', body: {} });
  assert.equal(end.status, 200, JSON.stringify(end.body));
  let exit;
  worker.exited.then((code) => { exit = { code }; });
  await until(() => exit, 'das Ende des Sitzungsteils ' + s.sid);
  assert.equal(exit.code, 0, worker.diag());
  assert.match(worker.diag(), new RegExp('Sitzungsteil ' + s.sid + ' beendet'));
  await page.close();
});

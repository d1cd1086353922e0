// The monitoring windows in the browser against a running server whose states come from real
// agent reports: the health explorer of a faulty and a healthy computer, its reset (allowed and
// refused), the performance chart of two computers with a day of samples, the pure chart
// arithmetic, and the service-monitor wizard from its checks to the stored monitor.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, guardedPage, shot, signIn, PASSWORD, openConsole, shutDown, until } from './harness.mjs';

let srv, browser, page, admin, tom, org, key;
const pcs = {};

async function agent(path, body, dev) {
  const headers = { 'Content-Type': 'application/json' };
  if (dev) { headers.Authorization = 'Bearer ' + dev.token; headers['X-Device-ID'] = dev.device_id; }
  const res = await fetch(srv.url + path, { method: 'POST', headers, body: JSON.stringify(body) });
  const text = await res.text();
  assert.equal(res.status, 200, path + ': ' + text);
  return JSON.parse(text);
}

function report(host, o) {
  return Object.assign({ hostname: host, os: 'Windows 11 Pro', version: '2.3.0', cpu: 5, mem: 40,
    disks: [{ mount: '/', total: 1000, free: 600, pct: 40 }], services: [] }, o || {});
}

// An approved computer that has sent the given reports in turn.
async function computer(host, reports) {
  const dev = await agent('/agent/enroll', { key, hostname: host, os: 'Windows 11 Pro', machine_id: 'M-' + host, version: '2.3.0' });
  await srv.ok('POST', '/api/objects/' + dev.device_id + '/task', { task: 'approveAgent' }, admin);
  for (const r of reports) await agent('/agent/report', report(host, r), dev);
  pcs[host] = dev.device_id;
  return dev.device_id;
}

// Ten-minute samples over the last day, cpu rising from `base` and "/" free falling from 90.
function dayOfSamples(now, base) {
  const out = [];
  for (let i = 143; i >= 1; i--) out.push({ t: now - i * 600, v: { cpu: base + (143 - i) * 0.3, mem: 50, 'disk:/': 90 - base - (143 - i) * 0.2 } });
  return out;
}

before(async () => {
  srv = await startServer();
  admin = await srv.setup();
  org = (await srv.create(admin, 'Organisation', { displayName: 'Kunde A' })).id;
  key = (await srv.ok('GET', '/api/objects/' + org, undefined, admin)).p.agentKey;
  const role = (await srv.create(admin, 'UserRole', { displayName: 'Lesen', profile: 'readonly', orgs: [org] })).id;
  await srv.create(admin, 'User', { displayName: 'Tom', userName: 'tom', loginEnabled: true, roles: [role] }, { password: PASSWORD });
  tom = await srv.login('tom');

  const critical = { disks: [{ mount: '/', total: 1000, free: 50, pct: 95 }],
    services: [{ name: 'Spooler', display: 'Druckwarteschlange', status: 'Running' }, { name: '<img src=x id=svcx>', display: '<b>x</b>', status: 'Running' }] };
  await computer('HOST', [critical, critical, critical]);
  await computer('RUHIG', [{}]);
  const now = Math.floor(Date.now() / 1000);
  await computer('A', [{ cpu: 100, buffered: dayOfSamples(now, 10) }]);
  await computer('B', [{ cpu: 20, buffered: dayOfSamples(now, 30) }]);

  ({ browser, page } = await openConsole(srv, admin));
});

after(() => shutDown(browser, srv));

const closeAll = (p = page) => p.evaluate(() => { for (const w of WINDOWS.slice()) w.close(true); });
const win = (p = page) => p.locator('.win').last();
const treeLabels = (w) => w.locator('.tree-label').allTextContents();

async function explorer(host, p = page) {
  await closeAll(p);
  await p.evaluate((id) => { healthExplorer(id); }, pcs[host]);
  const w = win(p);
  await w.locator('.win-text', { hasText: 'Integritäts-Explorer für ' + host }).waitFor();
  return w;
}

test('the explorer of a faulty computer opens on the faulty disk with its knowledge and events', async () => {
  const health = await srv.ok('GET', '/api/health/' + pcs.HOST, undefined, admin);
  const diskKey = 'mon.disk|/';
  const disk = health.tree.children.find((c) => c.key === 'cat:availability').children.find((n) => n.key === diskKey);
  assert.equal(disk.state, 'critical');
  const w = await explorer('HOST');
  assert.equal(await w.locator('.win-text').textContent(), 'Integritäts-Explorer für HOST');
  const avail = w.locator('.tree-row', { hasText: 'Verfügbarkeit' });
  assert.equal(await avail.evaluate((el) => el.parentElement.getAttribute('aria-expanded')), 'true');
  assert.equal(await w.locator('.tree-row.sel .tree-label').textContent(), disk.name);
  // Limited to faulty monitors: the healthy categories are not drawn.
  assert.deepEqual(await treeLabels(w), [health.tree.name, 'Verfügbarkeit', disk.name]);
  assert.ok(await w.locator('.he-note').isVisible());
  assert.equal(await w.locator('.f-tab.active').textContent(), 'Wissen');
  assert.equal(await w.locator('.he-know').textContent(), disk.knowledge);
  assert.equal(await w.locator('.he-state span').textContent(), 'Kritisch');
  await shot(page, 'monitoring-explorer-faulty');

  const mine = health.events.filter((e) => e.key === diskKey);
  assert.ok(mine.length >= 1);
  const tab = w.locator('[data-tab="e"]');
  assert.equal(await tab.textContent(), 'Zustandsänderungsereignisse (' + mine.length + ')');
  await tab.click();
  const rows = w.locator('.he-events tbody tr');
  assert.equal(await rows.count(), mine.length);
  assert.equal(await rows.first().locator('td').nth(3).textContent(), 'Freier Speicherplatz des logischen Datenträgers – /');
  assert.equal(await rows.first().locator('td').nth(4).textContent(), mine[0].context);
  // The root lists every event of the computer.
  await w.locator('.tree-row', { hasText: 'Entitätsintegrität' }).click();
  assert.equal(await tab.textContent(), 'Zustandsänderungsereignisse (' + health.events.length + ')');

  const scope = w.locator('[data-he="scope"]');
  assert.equal(await scope.textContent(), 'Alle Monitore anzeigen');
  await scope.click();
  assert.equal(await scope.textContent(), 'Nur fehlerhafte Monitore');
  assert.ok(!(await w.locator('.he-note').isVisible()));
  await w.locator('.tree-row', { hasText: 'Leistung' }).locator('.twisty').click();
  assert.ok((await treeLabels(w)).includes('Gesamte CPU-Auslastung'));
  await w.locator('.tree-row', { hasText: 'Leistung' }).click();
  await w.locator('[data-tab="k"]').click();
  assert.equal(await w.locator('.he-know').textContent(), 'Aggregatmonitor: übernimmt den schlechtesten Zustand der untergeordneten Monitore.');
  await scope.click();
  await w.locator('.he-note a', { hasText: 'Löschen' }).click();
  assert.equal(await scope.textContent(), 'Nur fehlerhafte Monitore');
  page.check();
});

test('a healthy computer opens on the root with an empty tree and no state changes', async () => {
  const w = await explorer('RUHIG');
  assert.deepEqual(await treeLabels(w), ['Entitätsintegrität – RUHIG']);
  assert.equal(await w.locator('.tree-row.sel .tree-label').textContent(), 'Entitätsintegrität – RUHIG');
  assert.equal(await w.locator('.he-note').textContent(), 'Bereich ist auf fehlerhafte untergeordnete Monitore beschränkt. Löschen');
  assert.match(await w.locator('.he-know').textContent(), /^Die Entitätsintegrität fasst die Zustände der vier Kategorien/);
  await w.locator('[data-tab="e"]', { hasText: 'Zustandsänderungsereignisse (0)' }).click();
  assert.equal(await w.locator('.he-pane').textContent(), 'Keine Zustandsänderungen.');
  page.check();
});

test('a read-only user gets the refusal of the reset as an error toast', async () => {
  const other = await guardedPage(browser.context);
  other.expect(/status of 403/);
  await signIn(other, srv, tom);
  await other.goto(srv.url + '/');
  await other.locator('#app').waitFor();
  const direct = await srv.call('POST', '/api/objects/' + pcs.HOST + '/task', { task: 'resetHealth', args: {} }, tom);
  assert.equal(direct.status, 403, direct.text);
  const w = await explorer('HOST', other);
  await w.locator('[data-he="reset"]').click();
  await other.locator('.win.modal button', { hasText: 'Ja' }).click();
  await other.locator('.toast-err', { hasText: direct.json.error }).waitFor();
  assert.equal((await srv.ok('GET', '/api/health/' + pcs.HOST, undefined, admin)).tree.state, 'critical');
  other.check();
  await other.close();
  await signIn(page, srv, admin);
});

test('resetting the health asks first, posts the task and redraws a healthy tree', async () => {
  const w = await explorer('HOST');
  await w.locator('[data-he="reset"]').click();
  const box = page.locator('.win.modal');
  assert.equal(await box.locator('.msg-text').textContent(),
    'Integrität aller Monitore von HOST zurücksetzen? Die Monitore werden beim nächsten Agent-Bericht neu bewertet.');
  await box.locator('button', { hasText: 'Nein' }).click();
  assert.notDeepEqual((await srv.ok('GET', '/api/objects/' + pcs.HOST, undefined, admin)).p.mstate, {});
  await w.locator('[data-he="reset"]').click();
  const posted = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/task') && r.postDataJSON().task === 'resetHealth');
  await box.locator('button', { hasText: 'Ja' }).click();
  await posted;
  await page.locator('.toast', { hasText: 'Integrität zurückgesetzt' }).waitFor();
  await w.locator('.tree-row.sel', { hasText: 'Entitätsintegrität – HOST' }).waitFor();
  assert.deepEqual(await treeLabels(w), ['Entitätsintegrität – HOST']);
  page.check();
});

test('the alert button leads to the open alerts under Infrastruktur › Überwachung, also beside a view of ours', async () => {
  const other = (await srv.ok('POST', '/api/nav', { parent: 'ws.admin', name: 'Warnungen hier', kind: 'view', class: 'Alert' }, admin)).id;
  await page.reload();
  await page.locator('#app').waitFor();
  const w = await explorer('RUHIG');
  await w.locator('[data-he="alerts"]', { hasText: 'Warnungsansicht' }).click();
  assert.equal(await page.evaluate(() => C.node), 'm365.mon.alerts');
  assert.equal(await page.locator('#navTitle').textContent(), 'Infrastruktur');
  await srv.ok('DELETE', '/api/nav/' + other, undefined, admin);
  await page.reload();
  await page.locator('#app').waitFor();
  page.check();
});

test('state labels come from the table, and an unknown state keeps its own text', async () => {
  const got = await page.evaluate(() => ['healthy', 'warning', 'critical', 'maintenance', 'unknown', 'disabled', 'gedrosselt'].map(stateLabel));
  assert.deepEqual(got, ['Fehlerfrei', 'Warnung', 'Kritisch', 'Wartungsmodus', 'Nicht überwacht', 'Deaktiviert', 'gedrosselt']);
});

test('the chart arithmetic over a table of cases', async () => {
  const got = await page.evaluate(() => {
    const data = {
      a: { name: 'A', samples: [{ t: 50, v: { cpu: 1 } }, { t: 100, v: { cpu: 30, mem: 40, 'disk:C:': 70, other: 1 } }, { t: 200, v: { cpu: 130, 'disk:C:': 60 } }] },
      b: { name: 'B', samples: null },
      c: { name: 'C', samples: [{ t: 150, v: { mem: 12.34 } }] },
    };
    const view = (s) => s.map((x) => [x.key, x.label, x.points.length, x.color]);
    return {
      empty: view(perfSeries({}, ['a'], ['cpu'], 0)),
      nullSamples: view(perfSeries(data, ['b'], ['cpu', 'mem', 'disk'], 0)),
      all: view(perfSeries(data, ['c', 'a'], ['cpu', 'mem', 'disk'], 0)),
      old: perfSeries(data, ['a'], ['cpu'], 100)[0].points,
      allOld: view(perfSeries(data, ['c'], ['mem'], 151)),
      stats: [perfStats([]), perfStats([[1, 12.34]]), perfStats([[1, 5], [2, -3], [3, 130]])],
      fmt: [perfNum(12.345), perfNum(undefined), perfNum(0)],
      clamp: [perfClamp(-5), perfClamp(130), perfClamp(42)],
    };
  });
  assert.deepEqual(got.empty, []);
  assert.deepEqual(got.nullSamples, []);
  // Computers in the given order, keys sorted, an unknown key left out, colours by position.
  assert.deepEqual(got.all.map((s) => s.slice(0, 3)), [
    ['c|mem', 'C – % Arbeitsspeicher', 1], ['a|cpu', 'A – % Prozessorzeit', 3], ['a|disk:C:', 'A – C: frei %', 2], ['a|mem', 'A – % Arbeitsspeicher', 1]]);
  assert.equal(new Set(got.all.map((s) => s[3])).size, 4);
  assert.deepEqual(got.old, [[100, 30], [200, 130]]);
  assert.deepEqual(got.allOld, []);
  assert.deepEqual(got.stats, [null, { min: 12.34, max: 12.34, last: 12.34 }, { min: -3, max: 130, last: 130 }]);
  assert.deepEqual(got.fmt, ['12,3', '–', '0,0']);
  assert.deepEqual(got.clamp, [0, 100, 42]);

  // Tick steps by period, on whole local times (the browser runs in Europe/Berlin).
  const ticks = await page.evaluate(() => {
    const start = Date.UTC(2026, 5, 1, 7, 3, 20) / 1000;
    return [1, 6, 12, 24].map((h) => perfTicks(start, start + h * 3600, h).map((t) => t.label));
  });
  assert.deepEqual(ticks[0], ['09:10', '09:20', '09:30', '09:40', '09:50', '10:00']);
  assert.deepEqual(ticks[1], ['10:00', '11:00', '12:00', '13:00', '14:00', '15:00']);
  assert.deepEqual(ticks[2], ['10:00', '12:00', '14:00', '16:00', '18:00', '20:00']);
  assert.equal(ticks[3].length, 12);
  assert.equal(ticks[3][0], '10:00');
});

const minutes = (l) => { const [h, m] = l.split(':').map(Number); return h * 60 + m; };
function steps(labels) {
  const out = new Set();
  for (let i = 1; i < labels.length; i++) out.add((minutes(labels[i]) - minutes(labels[i - 1]) + 1440) % 1440);
  return [...out];
}

test('the performance view of two computers draws their series, legend and time labels', async () => {
  await closeAll();
  const perfCalls = [];
  const onReq = (r) => { if (r.url().includes('/api/perf')) perfCalls.push(r.url()); };
  page.on('request', onReq);
  await page.evaluate((ids) => { perfWindow([{ id: ids[0], displayName: 'A' }, { id: ids[1], displayName: 'B' }]); }, [pcs.A, pcs.B]);
  const w = win();
  await w.locator('.perf-line').first().waitFor();
  assert.equal(await w.locator('.win-text').textContent(), 'Leistungsansicht – A, B');
  assert.equal(perfCalls.length, 1);
  assert.match(perfCalls[0], /hours=6&/);
  assert.equal(await w.locator('.perf-period select option:checked').textContent(), 'Letzte 6 Std.');
  assert.deepEqual(await w.locator('.perf-period option').allTextContents(), ['Letzte 1 Std.', 'Letzte 6 Std.', 'Letzte 12 Std.', 'Letzte 24 Std.']);
  // The computer list holds every computer with its state; A and B checked.
  assert.deepEqual((await w.locator('.perf-pcs li span').allTextContents()).sort(), ['A', 'B', 'HOST', 'RUHIG']);
  assert.equal(await w.locator('.perf-pcs li svg title').first().textContent(), 'Fehlerfrei');
  assert.equal(await w.locator('.perf-pcs li input:checked').count(), 2);

  await w.locator('[data-counter="disk"]').check();
  assert.equal(perfCalls.length, 1, 'a counter change draws from what is loaded');
  const legend = await w.locator('.perf-leg-name').allTextContents();
  assert.deepEqual(legend, ['A – % Prozessorzeit', 'A – / frei %', 'B – % Prozessorzeit', 'B – / frei %']);
  await shot(page, 'monitoring-perf-four-series');

  const sent = await srv.ok('GET', '/api/perf?hours=6&ids=' + pcs.A, undefined, admin);
  const cpu = sent[pcs.A].samples.map((s) => s.v.cpu);
  const fmt = (x) => x.toFixed(1).replace('.', ',');
  const rowA = w.locator('.perf-leg').first();
  assert.equal(await rowA.locator('.perf-leg-last').textContent(), '100,0');
  assert.equal(await rowA.getAttribute('title'), 'Min ' + fmt(Math.min(...cpu)) + ' · Max ' + fmt(Math.max(...cpu)));
  const disk = sent[pcs.A].samples.map((s) => s.v['disk:/']);
  assert.equal(await w.locator('.perf-leg').nth(1).locator('.perf-leg-last').textContent(), fmt(disk[disk.length - 1]));

  // The full load is drawn on the 100 line, the top one.
  const clamp = await w.evaluate((el) => {
    const ys = [...el.querySelectorAll('.perf-hgrid')].map((l) => Number(l.getAttribute('y1')));
    const pts = el.querySelector('.perf-line').getAttribute('points').trim().split(' ');
    return { top: Math.min(...ys), last: Number(pts[pts.length - 1].split(',')[1]) };
  });
  assert.equal(clamp.last, clamp.top);

  // Hiding a series in the legend removes its line only.
  await w.locator('.perf-leg').nth(1).locator('input').uncheck();
  assert.equal(await w.locator('.perf-line').count(), 3);
  assert.equal(await w.locator('.perf-leg').count(), 4);

  for (const [hours, step] of [[1, 10], [6, 60], [24, 120]]) {
    const before = perfCalls.length;
    const answered = page.waitForResponse((r) => r.url().includes('/api/perf?hours=' + hours + '&'));
    await w.locator('.perf-period select').selectOption(String(hours));
    await answered;
    const labels = await until(async () => {
      const l = await w.locator('.perf-tick').allTextContents();
      return steps(l).length === 1 && steps(l)[0] === step ? l : null;
    }, 'Achse in Schritten von ' + step + ' Minuten');
    assert.equal(perfCalls.length, before + 1);
    assert.ok(labels && labels.length >= 5, hours + ': ' + labels);
    assert.ok(labels.every((l) => minutes(l) % step === 0), hours + ': ' + labels);
  }

  const before = perfCalls.length;
  await w.locator('.perf-pcs li', { hasText: 'B' }).locator('input').uncheck();
  await page.waitForFunction(() => document.querySelectorAll('.perf-leg').length === 2);
  assert.equal(perfCalls.length, before + 1);
  assert.ok(!perfCalls[perfCalls.length - 1].includes(pcs.B));

  await w.locator('[data-counter="cpu"]').uncheck();
  await w.locator('[data-counter="disk"]').uncheck();
  assert.equal(await w.locator('.perf-chart').textContent(), 'Keine Daten. Links Computer und oben Leistungsindikatoren auswählen.');
  assert.equal(await w.locator('.perf-leg').count(), 0);
  assert.equal(perfCalls.length, before + 1);

  // The chart follows its box.
  await w.locator('[data-counter="cpu"]').check();
  const width0 = Number(await w.locator('.perf-svg').getAttribute('width'));
  await w.evaluate((el) => { el.style.width = (el.offsetWidth + 200) + 'px'; });
  await page.waitForFunction((x) => Number(document.querySelector('.perf-svg').getAttribute('width')) > x, width0);
  page.off('request', onReq);
  page.check();
});

test('the perf page under Infrastruktur › Überwachung embeds the same panel', async () => {
  await closeAll();
  await page.evaluate(() => selectNode('m365.mon.perf'));
  await page.locator('#center .perf-bar').waitFor();
  assert.equal(await page.locator('#center .perf-pcs li').count(), 4);
  page.check();
});

// On a 1366×768 screen, after a row of windows has pushed the cascade down, the performance
// view and the health explorer still lie wholly on the screen and scroll inside themselves.
test('at 1366×768 the performance view and the health explorer stay on screen', async () => {
  await closeAll();
  await page.setViewportSize({ width: 1366, height: 768 });
  try {
    // The next window takes the cascade's last, lowest step.
    const lowest = () => page.evaluate(() => { do createWindow({ title: 'Stapel' }); while (winOpened % 8 !== 7); });
    const onScreen = async (w, inner) => {
      const box = await w.boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= 768, JSON.stringify(box));
      assert.ok(box.x >= 0 && box.x + box.width <= 1366, JSON.stringify(box));
      const part = await w.locator(inner).boundingBox();
      assert.ok(part.y + part.height <= box.y + box.height + 1, inner + ': ' + JSON.stringify([part, box]));
      assert.equal(await page.evaluate(() => document.scrollingElement.scrollHeight <= window.innerHeight), true);
    };
    await lowest();
    await page.evaluate((ids) => { perfWindow([{ id: ids[0], displayName: 'A' }, { id: ids[1], displayName: 'B' }]); }, [pcs.A, pcs.B]);
    const perf = page.locator('.win', { has: page.locator('.win-text', { hasText: 'Leistungsansicht – A, B' }) });
    await perf.locator('.perf-leg').first().waitFor();
    await onScreen(perf, '.perf-legend');
    await shot(page, 'monitoring-perf-1366');
    await lowest();
    await page.evaluate((id) => { healthExplorer(id); }, pcs.HOST);
    const he = page.locator('.win', { has: page.locator('.win-text', { hasText: 'Integritäts-Explorer für HOST' }) });
    await he.locator('.he-pane').waitFor();
    await onScreen(he, '.he-main');
    await shot(page, 'monitoring-explorer-1366');
  } finally {
    await closeAll();
    await page.setViewportSize({ width: 1280, height: 800 });
  }
  page.check();
});

async function wizard(p = page) {
  await closeAll(p);
  await p.evaluate(() => { serviceMonitorWizard(); });
  const w = win(p);
  await w.locator('.wiz-page h3', { hasText: 'Allgemeine Eigenschaften' }).waitFor();
  return w;
}

test('the wizard checks its steps, clamps the samples and stores a service monitor', async () => {
  const group = (await srv.create(admin, 'Group', { displayName: 'Server-PCs', targetClass: 'WindowsComputer' })).id;
  await srv.create(admin, 'Group', { displayName: 'Nur Drucker', targetClass: 'Printer' });
  const posts = [];
  const onReq = (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/objects')) posts.push(r.postDataJSON()); };
  page.on('request', onReq);
  const w = await wizard();
  assert.equal(await w.locator('.win-text').textContent(), 'Assistent für Überwachung von Windows-Diensten');
  assert.deepEqual(await w.locator('.wiz-steps li').allTextContents(), ['Allgemeine Eigenschaften', 'Dienstdetails', 'Warnungen', 'Zusammenfassung']);
  assert.equal(await w.locator('[name="mp"]').inputValue(), 'Benutzerdefinierte Dienstüberwachung');
  const next = w.locator('[data-w="next"]');
  await next.click();
  assert.equal(await w.locator('.err-box').textContent(), 'Bitte einen Namen eingeben.');
  await w.locator('[name="displayName"]').fill('Spooler');
  await w.locator('[name="description"]').fill('Druckdienst');
  await shot(page, 'monitoring-wizard-1');
  await next.click();
  await w.locator('.wiz-page h3', { hasText: 'Dienstdetails' }).waitFor();
  assert.equal(await w.locator('.err-box').count(), 0);
  // Reported service names are offered as they are, never as markup.
  assert.deepEqual(await w.locator('#wiz-services option').evaluateAll((os) => os.map((o) => o.value)), ['<img src=x id=svcx>', 'Spooler']);
  assert.equal(await page.locator('#svcx').count(), 0);
  const offered = await w.locator('[name="group"] option').allTextContents();
  assert.equal(offered[0], '(alle Windows-Computer)');
  assert.ok(offered.includes('Server-PCs') && !offered.includes('Nur Drucker'), offered.join());
  for (const bad of ['a/b', '', 'x'.repeat(81), '<img src=x id=svcx>']) {
    await w.locator('[name="serviceName"]').fill(bad);
    await next.click();
    assert.equal(await w.locator('.err-box').textContent(), 'Bitte einen gültigen Dienstnamen eingeben.', bad);
    assert.equal(await w.locator('.wiz-page h3').textContent(), 'Dienstdetails');
  }
  await w.locator('[name="serviceName"]').fill('Spooler');
  await w.locator('[name="group"]').selectOption(group);
  await shot(page, 'monitoring-wizard-2');
  await next.click();
  assert.equal(await w.locator('[name="generateAlert"]').inputValue(), 'critical');
  assert.equal(await w.locator('[name="alertPriority"]').inputValue(), 'medium');
  const samples = w.locator('[name="samples"]');
  assert.equal(await samples.inputValue(), '1');
  for (const [typed, kept] of [['0', '1'], ['11', '10'], ['4', '4']]) {
    await samples.fill(typed);
    await samples.dispatchEvent('change');
    assert.equal(await samples.inputValue(), kept, typed);
  }
  await samples.fill('11');
  await w.locator('[name="alertPriority"]').selectOption('high');
  await shot(page, 'monitoring-wizard-3');
  await next.click();
  const summary = await w.locator('.wiz-sum tr').evaluateAll((rs) => rs.map((r) => [r.cells[0].textContent, r.cells[1].textContent]));
  assert.deepEqual(Object.fromEntries(summary).Zielgruppe, 'Server-PCs');
  assert.deepEqual(Object.fromEntries(summary)['Aufeinanderfolgende Proben'], '10');
  await shot(page, 'monitoring-wizard-4');
  assert.equal(posts.length, 0);
  await w.locator('[data-w="create"]').click();
  await page.locator('.toast', { hasText: 'Monitor „Spooler“ erstellt' }).waitFor();
  assert.equal(await page.locator('.win.modal').count(), 0);
  assert.equal(posts.length, 1);

  const mons = await srv.ok('GET', '/api/query?class=Monitor', undefined, admin);
  const row = mons.find((m) => (m.displayName || (m.p || {}).displayName) === 'Spooler');
  const m = (await srv.ok('GET', '/api/objects/' + row.id, undefined, admin));
  const p = m.p;
  for (const [k, v] of Object.entries({ target: 'service', category: 'availability', serviceName: 'Spooler', samples: 10, autoResolve: true, enabled: true,
    generateAlert: 'critical', alertPriority: 'high', description: 'Druckdienst', mp: 'Benutzerdefinierte Dienstüberwachung' })) assert.equal(p[k], v, k);
  // The group is a relation: the answer carries it apart from the plain properties.
  assert.ok(JSON.stringify(m).includes(group), JSON.stringify(m));
  const sections = p.knowledge.split('\n\n');
  assert.deepEqual(sections.map((s) => s.split('\n')[0]), ['Zusammenfassung', 'Ursachen', 'Lösungen']);
  assert.ok(sections.every((s) => s.includes('Spooler')));
  page.off('request', onReq);
  page.check();
});

test('a refused monitor keeps the wizard open with the server message', async () => {
  const other = await guardedPage(browser.context);
  other.expect(/status of 403/);
  await signIn(other, srv, tom);
  await other.goto(srv.url + '/');
  await other.locator('#app').waitFor();
  const direct = await srv.call('POST', '/api/objects', { class: 'Monitor', props: { displayName: 'X', serviceName: 'X' } }, tom);
  assert.equal(direct.status, 403, direct.text);
  const w = await wizard(other);
  await w.locator('[name="displayName"]').fill('Spooler 2');
  await w.locator('[data-w="next"]').click();
  await w.locator('[name="serviceName"]').fill('Spooler');
  await w.locator('[data-w="next"]').click();
  await w.locator('[data-w="next"]').click();
  await w.locator('[data-w="create"]').click();
  await w.locator('.err-box', { hasText: direct.json.error }).waitFor();
  assert.equal(await w.locator('.wiz-page h3').textContent(), 'Zusammenfassung');
  assert.equal(await other.locator('.win.modal').count(), 1);
  other.check();
  await other.close();
  await signIn(page, srv, admin);
});

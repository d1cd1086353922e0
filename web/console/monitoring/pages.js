'use strict';
// The infrastructure pages: drives, services, performance and the network overview.

// ---- drives, services, performance ----

async function inventoryRows() {
  return api('GET', '/api/query?class=WindowsComputer&inv=1' + tenantQS()).then((r) => r || []);
}
const orgName = (r) => ((r.r && r.r.org && r.r.org[0]) || {}).name || '';
const inv = (r, k) => { const i = r.inv || (r.p || {}).inv || {}; return Array.isArray(i[k]) ? i[k] : []; };

function diskState(free) { return free < 10 ? ['critical', 'Kritisch'] : free < 15 ? ['warning', 'Warnung'] : ['healthy', 'Fehlerfrei']; }

PAGES.disks = async (body) => {
  const pcs = await inventoryRows();
  const rows = [];
  for (const pc of pcs) {
    for (const d of inv(pc, 'disks')) rows.push({ pc, d, free: 100 - (Number(d.pct) || 0) });
  }
  rows.sort((a, b) => a.free - b.free);
  body.innerHTML = table(['Zustand', 'Computer', 'Laufwerk', 'Größe', 'Frei', 'Frei %', '', 'Kunde'], rows.map(({ pc, d, free }) => {
    const [st, label] = diskState(free);
    const ic = (pc.p || {}).health === 'maintenance' ? 'maintenance' : st;
    const color = free < 10 ? '#c4281c' : free < 15 ? '#d79b00' : '#2b6cc4';
    return [{ html: icon(ic) + ' ' + esc(label) }, pc.displayName || '', d.mount || d.name || '', bytes(d.total || d.size), bytes(d.free), free.toFixed(1).replace('.', ','),
      { html: '<div class="dbar"><span style="width:' + Math.max(0, Math.min(100, 100 - free)).toFixed(1) + '%;background:' + color + '"></span></div>' }, orgName(pc)];
  }), 'Keine Daten.');
};

const SVC_STATES = { Running: 'Wird ausgeführt', Stopped: 'Beendet' };
PAGES.services = async (body) => {
  const pcs = await inventoryRows();
  const rows = [];
  for (const pc of pcs) for (const s of inv(pc, 'services')) rows.push({ pc, s });
  const coll = new Intl.Collator('de');
  rows.sort((a, b) => ((b.s.status === 'Stopped') - (a.s.status === 'Stopped')) || coll.compare(a.pc.displayName || '', b.pc.displayName || ''));
  body.innerHTML = table(['Computer', 'Dienst', 'Anzeigename', 'Status', 'Kunde'], rows.map(({ pc, s }) => [pc.displayName || '', s.name || '', s.display || s.displayName || '', SVC_STATES[s.status] || s.status || '', orgName(pc)]),
    'Keine überwachten Dienste. Unter Erstellung › „Windows-Dienst überwachen…“ anlegen.');
};

// The view opens with up to three computers that have samples in its first period, in the
// list's order: ticked computers without data would only show the empty chart's hint.
async function perfStartSet(pcs) {
  const coll = new Intl.Collator('de');
  const byName = pcs.slice().sort((a, b) => coll.compare(a.displayName || '', b.displayName || ''));
  if (!byName.length) return [];
  let got = {};
  try {
    got = (await api('GET', '/api/perf?hours=6&ids=' + byName.map((r) => encodeURIComponent(r.id)).join(','))) || {};
  } catch (e) { return byName.slice(0, 3).map((r) => r.id); }
  const withData = byName.filter((r) => got[r.id] && Array.isArray(got[r.id].samples) && got[r.id].samples.length);
  return withData.slice(0, 3).map((r) => r.id);
}

PAGES.perf = async (body, n, quiet) => {
  if (typeof perfPanel !== 'function') { body.innerHTML = infoBox(NOT_YET); return; }
  const pcs = await q('WindowsComputer');
  await perfPanel(body, pcs, await perfStartSet(pcs), quiet);
};

// ---- network ----

const DAY = 86400000;
function licenceNotice(p, now) {
  if (!p.licenseExpiry) return false;
  const t = new Date(p.licenseExpiry).getTime();
  return !isNaN(t) && t - now < 60 * DAY;
}
const truthy = (v) => v === true || v === 'true';

PAGES['network-overview'] = async (body) => {
  const devs = await q('NetworkDevice');
  const kind = (k) => devs.filter((d) => (d.p || {}).kind === k);
  const fws = kind('firewall'), aps = kind('accesspoint');
  const now = Date.now();
  const sum = (list, k) => list.reduce((s, d) => s + (Number((d.p || {})[k]) || 0), 0);
  const offline = devs.filter((d) => (d.p || {}).onlineState === 'offline').length;
  const notices = fws.filter((d) => licenceNotice(d.p || {}, now)).length + fws.filter((d) => !truthy((d.p || {}).idpEnabled)).length;
  const items = [
    { value: fws.length, label: 'Firewalls', node: 'net.firewalls' },
    { value: aps.length, label: 'Access Points', node: 'net.aps' },
    { value: sum(aps, 'clients'), label: 'WLAN-Clients' },
    { value: offline, label: 'Offline', style: offline ? 'bad' : 'ok', node: 'net.all' },
    { value: sum(fws, 'threatsBlocked'), label: 'Bedrohungen geblockt (24h)' },
    { value: notices, label: 'Firewall-Hinweise', style: notices ? 'warn' : '' },
  ];
  const groups = new Map();
  for (const d of devs) {
    const o = (d.r && d.r.org && d.r.org[0]) || null;
    const k = o ? o.name || o.id : '—';
    if (!groups.has(k)) groups.set(k, []);
    groups.get(k).push(d);
  }
  const coll = new Intl.Collator('de');
  const rows = [...groups.keys()].sort(coll.compare).map((k) => {
    const list = groups.get(k);
    const fw = list.find((d) => (d.p || {}).kind === 'firewall');
    const fp = (fw && fw.p) || {};
    const ap = list.filter((d) => (d.p || {}).kind === 'accesspoint');
    let lic = cell('–');
    if (fw && fp.licenseExpiry) {
      const t = new Date(fp.licenseExpiry).getTime();
      lic = t < now ? cell('abgelaufen', 'bad') : t - now < 60 * DAY ? cell(fmtDate(fp.licenseExpiry).slice(0, 10), 'warn') : cell(fmtDate(fp.licenseExpiry).slice(0, 10));
    }
    return [k, fw ? { html: '<span class="dot ' + (fp.onlineState === 'online' ? 'on' : 'off') + '"></span> ' + esc(fp.model || fw.displayName || '') } : '–',
      fw ? (truthy(fp.idpEnabled) ? 'IDP aktiv' : 'IDP aus') : '–', fw ? String(Number(fp.threatsBlocked) || 0) : '–', lic,
      ap.length + ' AP' + (ap.some((d) => (d.p || {}).onlineState === 'offline') ? ' (' + ap.filter((d) => (d.p || {}).onlineState === 'offline').length + ' offline)' : '')];
  });
  overviewPage(body, ovHeader('network', 'Netzwerk', 'Firewalls, Access Points und Switches'), [kpiPart('', items),
    { html: '<div class="ov-box"><h3>Netzwerk je Kunde</h3>' + table(['Kunde', 'Firewall (Zyxel)', 'IDP/ADP', 'Bedrohungen', 'Lizenz', 'WLAN'], rows, 'Keine Netzwerkgeräte.') + '</div>' },
    { html: '<p class="muted">Live-Quellen: Zyxel-Firewalls über die Nebula Control Center API, TP-Link Access Points und Switches über die Omada-Controller-API; die Zugangsdaten liegen beim Kunden. Die Demonstration zeigt Beispielgeräte.</p>' }]);
};

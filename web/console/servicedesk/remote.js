'use strict';
// The remote support page.

// ---- remote support ----

PAGES.remote = async (body) => {
  const title = 'Fernwartung';
  const cfg0 = await pageData(body, title, '/api/rc/direct/config' + tenantQS('?'));
  if (!cfg0) return;
  pageTitle(body, title);
  let sessions = [];
  try { sessions = (await api('GET', '/api/rc/sessions')) || []; } catch (e) { sessions = []; }
  const waiting = (Array.isArray(sessions) ? sessions : []).filter((s) => s.state === 'waiting');
  const canCode = typeof remoteConnect === 'function', canDirect = typeof remoteDirectDialog === 'function';
  body.innerHTML = '<div class="ov-box"><h3>So startet ein Benutzer die Fernwartung</h3><p>Im Self-Service-Portal über „Fernwartung starten“ oder mit dem Hilfeprogramm von <code class="selectable"></code>; der Benutzer nennt Ihnen den sechsstelligen Code.</p>' +
    '<button type="button" class="rm-code"' + (canCode ? '' : ' disabled') + '>Ohne Installation: mit Code verbinden…</button><h4>Wartende Benutzer</h4>' +
    table(['Computer', 'Benutzer', 'wartet seit'], waiting.map((s) => [s.computer || '', s.user || '', fmtDate(s.created)]), 'Keine wartenden Benutzer.') + '</div>' +
    '<h3 class="rm-vpn">Fernwartung über VPN (Windows und macOS) – empfohlen</h3><div class="rm-box"></div>';
  body.querySelector('code').textContent = location.origin + '/download/helper';
  if (canCode) body.querySelector('.rm-code').addEventListener('click', () => remoteConnect());
  const boxEl = body.querySelector('.rm-box');
  const drawBox = (cfg) => {
    const list = cfg.orgs || [];
    if (!list.length) { boxEl.innerHTML = '<p class="muted">Keine Kunden.</p>'; return; }
    boxEl.innerHTML = '<label class="s-field"><span>Kunde</span><select class="rm-org">' + list.map((o) => '<option value="' + esc(o.id) + '"' + (o.id === cfg.org ? ' selected' : '') + '>' + esc(o.name) + '</option>').join('') + '</select></label>' +
      '<label class="s-field"><span>Freigabenetz (Ihr VPN)</span><input type="text" class="rm-allow"></label><label class="s-field"><span>Port</span><input type="number" class="rm-port"></label>' +
      '<label class="s-field"><span>Adresse für Geräte (von dort laden die Geräte das Programm)</span><input type="text" class="rm-server"></label>' +
      '<label><input type="checkbox" class="rm-consent"> Benutzer muss annehmen (empfohlen; abschalten nur für Server ohne Benutzer)</label>' +
      '<p>Kundenkennwort: ' + (cfg.hasPassword ? 'hinterlegt' : 'noch nicht erzeugt') + ' – wird beim Verbinden automatisch verwendet.</p><div class="p-bar">' +
      '<button type="button" class="default rm-save">Speichern</button><button type="button" class="rm-rot">Kennwort neu erzeugen</button><button type="button" class="rm-win"' + (cfg.allow ? '' : ' disabled') + '>Intune-Skript Windows</button>' +
      '<button type="button" class="rm-mac"' + (cfg.allow ? '' : ' disabled') + '>Intune-Skript macOS</button><button type="button" class="rm-prog">Programm (Windows)</button><button type="button" class="rm-ip"' + (canDirect ? '' : ' disabled') + '>Mit IP verbinden…</button></div>';
    boxEl.querySelector('.rm-allow').value = cfg.allow || '';
    boxEl.querySelector('.rm-port').value = cfg.port || 5900;
    boxEl.querySelector('.rm-server').value = cfg.server || '';
    boxEl.querySelector('.rm-consent').checked = cfg.consent !== false;
    const org = () => boxEl.querySelector('.rm-org').value;
    boxEl.querySelector('.rm-org').addEventListener('change', () => loadBox(org()));
    const send = async (rotate) => {
      const port = boxEl.querySelector('.rm-port').value.trim();
      await api('POST', '/api/rc/direct/config', { org: org(), allow: boxEl.querySelector('.rm-allow').value.trim(), server: boxEl.querySelector('.rm-server').value.trim(),
        port: port === '' ? 5900 : Number(port), consent: boxEl.querySelector('.rm-consent').checked, rotate });
    };
    boxEl.querySelector('.rm-save').addEventListener('click', async () => { try { await send(false); toast('Gespeichert'); loadBox(org()); } catch (e) { toast(e.message, true); } });
    boxEl.querySelector('.rm-rot').addEventListener('click', async () => {
      if (!(await confirmBox('Neues Kennwort erzeugen? Bereits eingerichtete Geräte sind erst nach erneutem Verteilen der Skripte wieder erreichbar.'))) return;
      try { await send(true); toast('Neues Kennwort erzeugt – Skripte neu verteilen'); loadBox(org()); } catch (e) { toast(e.message, true); }
    });
    boxEl.querySelector('.rm-win').addEventListener('click', () => download('/api/rc/direct/script/windows?org=' + encodeURIComponent(org())));
    boxEl.querySelector('.rm-mac').addEventListener('click', () => download('/api/rc/direct/script/macos?org=' + encodeURIComponent(org())));
    boxEl.querySelector('.rm-prog').addEventListener('click', () => download('/download/rfbhost'));
    if (canDirect) boxEl.querySelector('.rm-ip').addEventListener('click', () => remoteDirectDialog(null, org()));
  };
  const loadBox = async (org) => {
    try { drawBox((await api('GET', '/api/rc/direct/config' + (org ? '?org=' + encodeURIComponent(org) : ''))) || {}); } catch (e) { boxEl.innerHTML = errBox(e.message); }
  };
  // Opened without a customer, the box follows the console's current customer.
  const want = curTenant() || S.tenant;
  if (want && want !== cfg0.org && (cfg0.orgs || []).some((o) => o.id === want)) await loadBox(want);
  else drawBox(cfg0);
};

// ---- direct connection ----

// Connects over the VPN shared with the customer, straight to the device's VNC server: a
// managed device (`device`, its object id) brings its own address; without a password the
// customer's stored one is used.
async function remoteDirectDialog(device, org) {
  const v = await dialog({
    title: 'Direkt verbinden (VPN)', width: 480, height: 400,
    html: '<label class="s-field"><span>IP-Adresse oder Rechnername' + (device ? ' (leer = bekannte Adresse des Geräts)' : '') + '</span><input type="text" name="host"></label>' +
      '<label class="s-field"><span>Port</span><input type="number" name="port" min="1" max="65535"></label>' +
      '<label class="s-field"><span>VNC-Kennwort (optional, sonst das Kundenkennwort)</span><input type="password" name="password" autocomplete="off"></label>' +
      '<label class="s-field"><span>Grund</span><input type="text" name="reason"></label>' +
      '<label><input type="checkbox" name="viewOnly"> nur ansehen</label>',
    onOpen: (c) => { c.querySelector('[name="port"]').value = '5900'; },
  });
  if (!v || typeof v !== 'object') return;
  const port = Number(String(v.port || '').trim());
  const req = { host: String(v.host || '').trim(), port: Number.isInteger(port) && port > 0 && port < 65536 ? port : 5900,
    password: String(v.password || ''), reason: String(v.reason || '').trim(), viewOnly: !!v.viewOnly };
  if (device) req.device = device;
  if (org) req.org = org;
  return rcStart('/api/rc/direct', req);
}

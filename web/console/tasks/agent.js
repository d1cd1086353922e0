'use strict';
// The agent installation: the command a technician runs on a Linux computer and its dialog.

// ---- agent installation ----

const shq = (s) => "'" + String(s).replace(/'/g, "'\\''") + "'";

// The shell line that installs the agent on a Linux computer. It runs nothing it has not
// checked: the download lands in a fresh folder, and only a file whose SHA-256 matches the
// one the console computed of its own download is started.
function agentInstallCommand(server, downloadUrl, sha256, key) {
  if (!/^[0-9a-f]{64}$/.test(String(sha256 || ''))) return '';
  return 'd="$(mktemp -d)" && curl -fsSL -o "$d/pelkar" ' + shq(downloadUrl) +
    ' && { echo ' + shq(sha256 + '  pelkar') + ' | (cd "$d" && sha256sum -c --status -) || { echo ' +
    shq('Abbruch: Die Prüfsumme der heruntergeladenen Datei stimmt nicht. Es wurde nichts gestartet.') + ' >&2; false; }; }' +
    ' && chmod 700 "$d/pelkar" && sudo "$d/pelkar" agent install --server ' + shq(server) + ' --key ' + shq(key);
}
window.agentInstallCommand = agentInstallCommand;

async function agentDownloadHash() {
  if (!window.isSecureContext || !window.crypto || !crypto.subtle) return null;
  const res = await fetch('/download/agent', { credentials: 'same-origin' });
  if (!res.ok) throw new Error('Der Agent kann nicht geladen werden (' + res.status + ').');
  const buf = await crypto.subtle.digest('SHA-256', await res.arrayBuffer());
  return [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

async function agentInstallDialog(customer) {
  let list;
  try {
    list = customer ? [customer] : await api('GET', '/api/query?class=Organisation');
  } catch (e) {
    toast(e.message, true);
    return;
  }
  if (!list || !list.length) {
    messageBox('Legen Sie zuerst unter Konfigurationselemente › Kunden einen Kunden an. Jeder Kunde hat einen eigenen Agent-Schlüssel.');
    return;
  }
  const full = [];
  for (const o of list) {
    try { full.push(await api('GET', '/api/objects/' + encodeURIComponent(o.id))); } catch (e) { toast(e.message, true); return; }
  }
  let hash = null, hashErr = '';
  try { hash = await agentDownloadHash(); } catch (e) { hashErr = e.message; }
  const origin = location.origin;
  const local = location.protocol === 'http:' && (location.hostname === 'localhost' || location.hostname.startsWith('127.'));
  const port = location.port || (location.protocol === 'https:' ? '443' : '80');
  const html = '<label>Kunde <select class="ag-org">' + full.map((o) => '<option value="' + esc(o.id) + '">' + esc(o.displayName) + '</option>').join('') + '</select></label>' +
    '<div>Befehl für eine Root-Shell auf dem Zielcomputer (Linux):</div><textarea class="ag-cmd selectable" rows="6" readonly aria-label="Befehl"></textarea>' +
    (hash ? '' : '<div class="err-box ag-unverified">' + esc(hashErr || 'Der Download kann hier nicht geprüft werden: Die Konsole ist nicht über HTTPS geöffnet, deshalb steht keine Prüfsumme zur Verfügung. Öffnen Sie die Konsole über HTTPS, um den Befehl zu erhalten.') + '</div>') +
    (local ? '<div class="warn-box ag-local">Die Konsole ist über ' + esc(location.hostname) + ' geöffnet. Andere Computer erreichen diesen Server nur über seinen Namen oder seine Adresse im Netz; ersetzen Sie die Adresse im Befehl und geben Sie Port ' + esc(port) + ' in der Firewall frei.</div>' : '');
  await dialog({
    title: 'Agent auf einem Computer installieren', width: 720, height: 440, html,
    buttons: [{ label: 'Befehl kopieren', value: 'copy' }, { label: 'Schließen', value: false, default: true }],
    validate: async (body, value) => {
      if (value !== 'copy') return true;
      try {
        await navigator.clipboard.writeText(body.querySelector('.ag-cmd').value);
        toast('Befehl kopiert');
      } catch (e) {
        toast('Kopieren nicht möglich – bitte markieren und Strg+C drücken', true);
      }
      return false;
    },
    onOpen: (body) => {
      const sel = body.querySelector('.ag-org');
      const draw = () => {
        const o = full.find((x) => x.id === sel.value) || full[0];
        body.querySelector('.ag-cmd').value = hash ? agentInstallCommand(origin, origin + '/download/agent', hash, (o.p && o.p.agentKey) || '') : '';
      };
      sel.addEventListener('change', draw);
      draw();
    },
  });
}

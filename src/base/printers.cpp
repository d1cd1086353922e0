/*
 * Carries the PowerShell script that reports a device's printers as a compact JSON array, and
 * builds an array of the same shape from intunePrinter values. intunePrintersJson joins the
 * objects that appendIntunePrinter writes. Script and writer use the same short keys in the same
 * order, so a key changed in one must be changed in the other to keep them alike.
 */
#include "base/printers.h"

#include "base/json.h"

namespace pelkar {

const std::string_view printerScript = R"PS1(<#
  Pelkar – Drucker-Inventar (Intune-Erkennungsskript)

  Einrichtung im Intune Admin Center unter Geräte > Skripts und Wartungen:
    Name:                     Pelkar – Drucker-Inventar
    Erkennungsskript:         diese Datei
    Wartungsskript:           keines
    Mit Anmeldeinformationen des angemeldeten Benutzers ausführen: Nein (läuft als SYSTEM)
    Skriptsignaturprüfung erzwingen: Nein
    Skript in 64-Bit-PowerShell ausführen: Ja
    Zuweisung:                alle Geräte, stündlich

  Pelkar liest die Ausgabe bei jeder Mandanten-Synchronisation über Microsoft Graph:
    GET /beta/deviceManagement/deviceHealthScripts/{id}/deviceRunStates
    Feld preRemediationDetectionScriptOutput
  Intune speichert höchstens 2048 Zeichen Ausgabe, daher die kurzen Schlüssel:
    n Name, d Treiber, p Anschluss, ip Adresse, s freigegeben, sn Freigabename,
    df Standarddrucker, t Typ
#>
$ErrorActionPreference = 'SilentlyContinue'

$default = (Get-CimInstance -ClassName Win32_Printer | Where-Object { $_.Default }).Name
$hosts = @{}
foreach ($port in Get-PrinterPort) {
  if ($port.PrinterHostAddress) { $hosts[$port.Name] = $port.PrinterHostAddress }
}

$skip = '^(Microsoft Print to PDF|Microsoft XPS Document Writer|Fax|OneNote|Send To OneNote|Adobe PDF)'
$list = @()
foreach ($p in Get-Printer) {
  if ($p.Name -match $skip) { continue }
  $ip = $hosts[$p.PortName]
  if (-not $ip -and $p.PortName -match '^IP_(.+)$') { $ip = $Matches[1] }
  $list += [ordered]@{
    n  = [string]$p.Name
    d  = [string]$p.DriverName
    p  = [string]$p.PortName
    ip = [string]$ip
    s  = [bool]$p.Shared
    sn = [string]$p.ShareName
    df = ($p.Name -eq $default)
    t  = [string]$p.Type
  }
}

$json = ConvertTo-Json -InputObject @($list) -Compress
while ($json.Length -gt 2000 -and $list.Count -gt 1) {
  $list = $list[0..($list.Count - 2)]
  $json = ConvertTo-Json -InputObject @($list) -Compress
}
Write-Output $json
exit 0
)PS1";

void appendIntunePrinter(std::string& out, const intunePrinter& p) {
  // The key is written as it stands, so it must need no escaping; only the value goes through
  // appendJsonString.
  auto text = [&out](std::string_view key, std::string_view v) {
    out += '"';
    out += key;
    out += "\":";
    appendJsonString(out, v);
  };
  auto flag = [&out](std::string_view key, bool v) {
    out += '"';
    out += key;
    out += "\":";
    out += v ? "true" : "false";
  };
  out += '{';
  text("n", p.N);
  out += ',';
  text("d", p.D);
  out += ',';
  text("p", p.P);
  out += ',';
  text("ip", p.IP);
  out += ',';
  flag("s", p.S);
  out += ',';
  text("sn", p.SN);
  out += ',';
  flag("df", p.DF);
  out += ',';
  text("t", p.T);
  out += '}';
}

std::string intunePrintersJson(std::span<const intunePrinter> list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    // The comma goes before each element but the first, so an empty list gives "[]".
    if (i) out += ',';
    appendIntunePrinter(out, list[i]);
  }
  out += ']';
  return out;
}

}  // namespace pelkar

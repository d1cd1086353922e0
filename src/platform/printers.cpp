#include "platform/printers.h"

#include "base/json.h"
#include "base/text.h"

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
    if (i) out += ',';
    appendIntunePrinter(out, list[i]);
  }
  out += ']';
  return out;
}

namespace {

bool readText(const Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool readFlag(const Json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

std::optional<intunePrinter> readPrinter(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  intunePrinter p;
  for (const auto& [key, v] : o.items()) {
    bool ok = true;
    if (equalFold(key, "n")) {
      ok = readText(v, p.N);
    } else if (equalFold(key, "d")) {
      ok = readText(v, p.D);
    } else if (equalFold(key, "p")) {
      ok = readText(v, p.P);
    } else if (equalFold(key, "ip")) {
      ok = readText(v, p.IP);
    } else if (equalFold(key, "s")) {
      ok = readFlag(v, p.S);
    } else if (equalFold(key, "sn")) {
      ok = readText(v, p.SN);
    } else if (equalFold(key, "df")) {
      ok = readFlag(v, p.DF);
    } else if (equalFold(key, "t")) {
      ok = readText(v, p.T);
    }
    if (!ok) return std::nullopt;
  }
  return p;
}

}  // namespace

std::optional<std::vector<intunePrinter>> parseIntunePrinters(std::string_view output) {
  const Json v = Json::parse(trimSpace(output), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  std::vector<intunePrinter> list;
  if (v.is_array()) {
    for (const Json& e : v) {
      auto p = readPrinter(e);
      if (!p) return std::nullopt;
      list.push_back(std::move(*p));
    }
    return list;
  }
  auto p = readPrinter(v);
  if (!p) return std::nullopt;
  list.push_back(std::move(*p));
  return list;
}

}  // namespace pelkar

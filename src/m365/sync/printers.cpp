// The printer inventory of computers without the monitoring agent: the results of the
// detection script that Intune runs on each Windows device.
#include <fmt/format.h>

#include <unordered_map>

#include "agent/health.h"
#include "base/http/url.h"
#include "base/msgraph.h"
#include "base/text.h"
#include "m365/client/client.h"
#include "m365/sync/areas.h"
#include "m365/sync/fetch.h"
#include "model/sync.h"
#include "platform/printers.h"
#include "store/store.h"

namespace pelkar {

namespace {

const std::string kScripts =
    "https://" + std::string(kGraphHost) + "/beta/deviceManagement/deviceHealthScripts";

}  // namespace

// Leaves the verdict in extraPosture and the usable script outputs in printerRuns. The verdict has
// three states: none when a list could not be read, false when the package is missing, and true
// when it exists, even if no device has reported yet.
void fetchPrinters(const CancelCtx& ctx, MSClient& client, std::string_view tenant, m365Data& d) {
  postureItem& item = d.extraPosture["printerScript"];
  MsList scripts = client.List(ctx, tenant, kScripts + "?$select=id,displayName");
  if (scripts.error) {
    item = {std::nullopt,
            "Wartungen (deviceHealthScripts) nicht lesbar: " + shortError(scripts.error)};
    return;
  }
  std::string package;
  if (scripts.items.is_array()) {
    for (const Json& s : scripts.items) {
      // Matched by a part of the name in lower case, so a prefix does not matter; of several
      // matches the last one wins.
      if (toLower(js(s, "displayName")).find("drucker-inventar") != std::string::npos)
        package = js(s, "id");
    }
  }
  if (package.empty()) {
    item = {false, "Skriptpaket „Pelkar – Drucker-Inventar“ fehlt in Intune"};
    return;
  }
  MsList runs = client.List(ctx, tenant,
                            kScripts + "/" + pathEscape(package) +
                                "/deviceRunStates?$expand=managedDevice($select=id,deviceName)");
  if (runs.error) {
    item = {std::nullopt, "Skriptergebnisse nicht lesbar: " + shortError(runs.error)};
    return;
  }
  size_t kept = 0;
  if (runs.items.is_array()) {
    for (const Json& r : runs.items) {
      const Json* dev = memberValue(r, "managedDevice");
      const std::string output = js(r, "preRemediationDetectionScriptOutput");
      // A run without its device or without output has nothing to store and is not counted as
      // reported.
      if (!dev || !dev->is_object() || output.empty()) continue;
      d.printerRuns.push_back(printerRun{js(*dev, "id"), js(*dev, "deviceName"), output,
                                         jtimeRaw(r, "lastStateUpdateDateTime")});
      ++kept;
    }
  }
  item = {true, fmt::format("Skriptpaket vorhanden, {} Gerät(e) gemeldet", kept)};
}

// Returns the number of printers written, summed over the runs that found a computer and could be
// parsed.
int applyPrinters(Tx& tx, std::string_view oid, const m365Data& d, const Time& now) {
  int count = 0;
  // The customer's computers by Intune id; of two with one id the later.
  std::unordered_map<std::string, const Obj*> byIntune;
  // The index is built only when there are runs to match, which spares the scan otherwise.
  if (!d.printerRuns.empty()) {
    for (const Obj* c : orgObjects(tx, "WindowsComputer", oid)) byIntune[c->S("intuneId")] = c;
  }
  for (const printerRun& run : d.printerRuns) {
    auto found = byIntune.find(run.intuneID);
    if (found == byIntune.end()) continue;
    const Obj* pc = found->second;
    auto printers = parseIntunePrinters(run.output);
    // Output that cannot be parsed leaves the computer's stored printers alone, while a parsed
    // empty list replaces them with an empty one.
    if (!printers) continue;
    const Time at = run.at.isZero() ? now : run.at;

    std::vector<PrinterInfo> infos;
    Json rows = Json::array();
    for (const intunePrinter& p : *printers) {
      std::string ip = p.IP;
      // A port named "IP_" plus an address carries the address, and substr(3) cuts the prefix off.
      // An address sent by the script itself comes first.
      if (ip.empty() && p.P.starts_with("IP_")) ip = p.P.substr(3);
      PrinterInfo info;
      info.name = p.N;
      info.model = p.D;
      info.driver = p.D;
      info.port = p.P;
      info.ip = ip;
      info.shared = p.S;
      info.share_name = p.SN;
      info.isDefault = p.DF;
      // Local means neither an address nor "connection" in the type, in any letter case.
      info.local = ip.empty() && toLower(p.T).find("connection") == std::string::npos;
      infos.push_back(std::move(info));
      rows.push_back(Json{{"name", p.N}, {"ip", ip}, {"driver", p.D}, {"default", p.DF}});
    }
    tx.Mut(pc)->P["printers"] = std::move(rows);
    // Fetched again by ID because pc was taken before Mut changed the object.
    ingestPrinters(tx, *tx.Get(pc->ID), infos, at, "Intune (Remediation)");
    count += int(printers->size());
  }
  return count;
}

}  // namespace pelkar

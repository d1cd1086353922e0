// An inventory's printers, removable media and event-log records as objects of their own.
#include <fmt/format.h>

#include <memory>

#include "agent/health.h"
#include "base/text.h"
#include "model/history.h"
#include "model/sync.h"
#include "store/store.h"

namespace pelkar {
namespace {

// Null until buildWinEventCatalog runs. Building again would free the old map and leave references
// handed out by winEventCatalog dangling.
std::unique_ptr<const std::unordered_map<int64_t, WinEventRow>> gCatalog;

// An empty value keeps what is stored, so a computer that reports fewer details does not erase
// those another one supplied.
void setNonEmpty(Obj& o, const char* key, std::string_view v) {
  if (!v.empty()) o.P[key] = std::string(v);
}

}  // namespace

void buildWinEventCatalog() {
  gCatalog = std::make_unique<const std::unordered_map<int64_t, WinEventRow>>(
      std::unordered_map<int64_t, WinEventRow>{
          {4625, {"Fehlgeschlagene Windows-Anmeldung", "medium", "Anmeldung", ""}},
          {4740, {"Benutzerkonto gesperrt", "medium", "Konto", "Konto durch Windows gesperrt"}},
          {4720, {"Neues Benutzerkonto erstellt", "low", "Konto", ""}},
          {4728, {"Benutzer zu Sicherheitsgruppe hinzugefügt", "low", "Konto", ""}},
          {1102, {"Sicherheitsprotokoll wurde gelöscht", "high", "Spurenverwischung", ""}},
          {104, {"Ereignisprotokoll wurde gelöscht", "high", "Spurenverwischung", ""}},
          {7045, {"Neuer Systemdienst installiert", "low", "Persistenz", ""}},
          {1116,
           {"Microsoft Defender: Schadsoftware erkannt", "high", "Schadsoftware",
            "Von Microsoft Defender erkannt"}},
          {1117,
           {"Microsoft Defender: Aktion ausgeführt", "high", "Schadsoftware",
            "Von Microsoft Defender bereinigt"}},
          {1118,
           {"Microsoft Defender: Bereinigung läuft", "medium", "Schadsoftware",
            "Microsoft Defender bereinigt die Bedrohung"}},
      });
}

// Before the catalog is built this gives an empty map, so ingestWinEvents skips its events instead
// of dereferencing null.
const std::unordered_map<int64_t, WinEventRow>& winEventCatalog() {
  static const std::unordered_map<int64_t, WinEventRow> kEmpty;
  return gCatalog ? *gCatalog : kEmpty;
}

// Matches the fragments anywhere in the lower-cased name, so "OneNote for Windows" is caught by
// "onenote". The fragments must therefore stay in lower case.
bool isVirtualPrinter(std::string_view name) {
  const std::string n = toLower(name);
  for (const char* v : {"print to pdf", "microsoft xps", "onenote", "fax", "send to", "pdfcreator",
                        "adobe pdf", "microsoft print"}) {
    if (n.find(v) != std::string::npos) return true;
  }
  return false;
}

// Derives both fields from the "devices" map alone and removes nothing from it. An entry without a
// readable time is passed over.
void recountPrinter(Obj& printer, const Time& now) {
  int64_t count = 0;
  bool isDefault = false;
  if (auto it = printer.P.find("devices"); it != printer.P.end() && it->second.is_object()) {
    for (const auto& [id, d] : it->second.items()) {
      if (!d.is_object()) continue;
      auto at = d.find("at");
      if (at == d.end() || !at->is_string()) continue;
      const std::optional<Time> t = parseRFC3339(at->get<std::string>());
      // An entry exactly 35 days old still counts, one of 36 days (3110400 seconds against
      // 3024000) does not. Its default flag is then ignored as well, so a computer that stopped
      // reporting no longer marks the printer as a default.
      if (!t || now.sec - t->sec > 35 * 86400) continue;
      ++count;
      if (auto def = d.find("default"); def != d.end() && def->is_boolean() && def->get<bool>())
        isDefault = true;
    }
  }
  printer.P["deviceCount"] = count;
  printer.P["isDefaultSomewhere"] = isDefault;
}

// Computers of one organisation that report the same printer share one object, each with its own
// entry under "devices".
void ingestPrinters(Tx& tx, const Obj& pc, const std::vector<PrinterInfo>& printers,
                    const Time& now, std::string_view source) {
  const std::string org = pc.R1("org");
  const std::string at = formatRFC3339(now);
  for (const PrinterInfo& p : printers) {
    const std::string_view name = trimSpace(p.name);
    if (name.empty() || isVirtualPrinter(p.name)) continue;
    // The IP decides when there is one, so a printer named differently on two computers stays one
    // object. Otherwise the name does: for organisation "o1", " Lager HP " gives "o1|n:lager hp".
    // The prefixes keep the two kinds of key apart.
    const std::string key = org + "|" + (p.ip.empty() ? "n:" + toLower(name) : "ip:" + p.ip);
    Obj* pr = nullptr;
    for (const Obj* o : tx.Live("Printer")) {
      if (o->S("pkey") == key) {
        pr = tx.Mut(o);
        break;
      }
    }
    if (!pr) {
      Obj o;
      o.Class = "Printer";
      o.P["displayName"] = p.name;
      o.P["pkey"] = key;
      o.P["source"] = std::string(source);
      o.Rel["org"] = {org};
      pr = tx.Add(std::move(o));
      addHist(tx, *pr, systemActor,
              fmt::format("Drucker automatisch erfasst ({}) auf {}", source, pc.S("displayName")),
              {});
    }
    setNonEmpty(*pr, "model", p.model);
    setNonEmpty(*pr, "ipAddress", p.ip);
    setNonEmpty(*pr, "portName", p.port);
    setNonEmpty(*pr, "driver", p.driver);
    setNonEmpty(*pr, "driverVersion", p.driver_version);
    setNonEmpty(*pr, "shareName", p.share_name);
    // Written without an empty check, so for these fields the latest report wins.
    pr->P["shared"] = p.shared;
    pr->P["connectionType"] = p.local ? "Lokal/USB" : "Netzwerk (TCP/IP)";
    pr->P["source"] = std::string(source);
    pr->P["m365Removed"] = false;
    pr->SetT("lastSeen", now);
    Json& devices = pr->P["devices"];
    if (!devices.is_object()) devices = Json::object();
    // Keyed by computer id, so a repeated report renews the entry and its time instead of adding a
    // second one. The recount has to follow, as it reads this entry.
    devices[pc.ID] = {{"name", pc.S("displayName")}, {"default", p.isDefault}, {"at", at}};
    recountPrinter(*pr, now);
  }
}

// A medium is recognised within its organisation by its serial number, or by its hardware id when
// the serial is blank. With neither, or without a name, it is skipped because nothing could
// identify or label it.
void ingestMedia(Tx& tx, const Obj& pc, const std::vector<MediaInfo>& media, const Time& now) {
  const std::string org = pc.R1("org");
  for (const MediaInfo& m : media) {
    std::string_view dev = trimSpace(m.serial);
    if (dev.empty()) dev = trimSpace(m.hwid);
    if (dev.empty() || trimSpace(m.name).empty()) continue;
    const std::string key = org + "|" + toLower(dev);
    Obj* md = nullptr;
    for (const Obj* o : tx.Live("RemovableMedia")) {
      if (o->S("mkey") == key) {
        md = tx.Mut(o);
        break;
      }
    }
    if (!md) {
      Obj o;
      o.Class = "RemovableMedia";
      o.P["displayName"] = m.name;
      o.P["mkey"] = key;
      // Set at creation only, so plugging a known medium in again does not undo a decision made
      // about it since.
      o.P["mediaStatus"] = "pending";
      o.SetT("firstSeen", now);
      o.Rel["org"] = {org};
      md = tx.Add(std::move(o));
      addHist(
          tx, *md, systemActor,
          "Neuer Wechseldatenträger erkannt auf " + pc.S("displayName") + " – Freigabe ausstehend",
          {});
      // The alert writes to the same transaction, so the id is copied first and the object fetched
      // again afterwards rather than trusting the old pointer. The alert needs only the name and
      // id, which are set by now.
      const std::string id = md->ID;
      notifyNewMedia(tx, *md, pc, now);
      md = tx.Mut(id);
    }
    setNonEmpty(*md, "vendor", trimSpace(m.vendor));
    setNonEmpty(*md, "product", trimSpace(m.product));
    setNonEmpty(*md, "serialNumber", trimSpace(m.serial));
    setNonEmpty(*md, "vendorId", trimSpace(m.vid));
    setNonEmpty(*md, "productId", trimSpace(m.pid));
    setNonEmpty(*md, "hardwareId", trimSpace(m.hwid));
    setNonEmpty(*md, "instancePath", trimSpace(m.instance));
    setNonEmpty(*md, "fsLabel", trimSpace(m.label));
    // A size of 0 counts as unknown and keeps the stored one.
    if (m.size_gb > 0) md->P["sizeGB"] = m.size_gb;
    md->P["m365Removed"] = false;
    md->SetT("lastSeen", now);
    Json& computers = md->P["computers"];
    if (!computers.is_object()) computers = Json::object();
    computers[pc.ID] = {{"name", pc.S("displayName")}, {"at", formatRFC3339(now)}};
    // Counts all recorded computers, however long ago they saw the medium; unlike recountPrinter,
    // no age limit applies.
    md->P["computerCount"] = int64_t(computers.size());
  }
}

// Does nothing when the monitor is missing, deleted or disabled. The medium's id is part of the
// state key, so two new media on one computer have separate keys.
void notifyNewMedia(Tx& tx, const Obj& medium, const Obj& pc, const Time& now) {
  const Obj* mon = tx.Get("mon.media");
  if (!mon || mon->Deleted || !mon->B("enabled")) return;
  raiseAlert(tx, pc, *mon, "mon.media|" + medium.ID, "", "warning",
             "Neuer Wechseldatenträger " + medium.S("displayName") + " an " + pc.S("displayName") +
                 " angeschlossen. Freigabe ausstehend - standardmäßig gesperrt.",
             now);
}

void ingestWinEvents(Tx& tx, const Obj& pc, const std::vector<WinEvent>& events, const Time& now) {
  const std::string org = pc.R1("org");
  for (const WinEvent& ev : events) {
    auto row = winEventCatalog().find(ev.event_id);
    // The catalog doubles as the filter: an event whose id has no row creates no incident.
    if (row == winEventCatalog().end()) continue;
    // Record 5012 of computer "pc1" gives "win-pc1-5012". An event reported twice thus reaches the
    // same incident, and the computer id keeps equal record numbers of two computers apart.
    const std::string ext = fmt::format("win-{}-{}", pc.ID, ev.record);
    auto [o, created] = upsert(tx, "SecurityIncident", "externalId", ext, org);
    Props props;
    props["externalId"] = ext;
    props["displayName"] = row->second.title;
    props["source"] = "Windows-Ereignisprotokoll";
    props["category"] = row->second.category;
    props["secSeverity"] = row->second.severity;
    props["deviceName"] = pc.S("displayName");
    props["eventId"] = std::to_string(ev.event_id);
    props["defenderAction"] = row->second.action;
    props["affectedUser"] = ev.user;
    props["description"] = ev.message;
    props["m365Removed"] = false;
    setSynced(tx, *o, props, {{"org", {org}}, {"device", {pc.ID}}}, created);
    // Status and detection time are set just once, so a repeated report refreshes the descriptive
    // fields without setting the incident back to "new". An event time of 0 or less falls back to
    // the time of the report.
    if (created) {
      o->P["secStatus"] = "new";
      o->SetT("detectedAt", ev.time > 0 ? Time::fromUnix(ev.time) : now);
    }
  }
}

}  // namespace pelkar

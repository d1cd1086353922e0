/*
 * Fills an empty store with a fictional service provider and its customers, or, when the store
 * already holds data, only back-fills portal access for three contacts. seedDemo picks the path in
 * a read transaction and then does the work in one write transaction, so the demo goes in as a
 * unit. The sections run on one Seeding object and depend on their order: they refer to each other
 * by fixed ids such as "u.technik" and "grp.spooler", and later ones find devices through the
 * computers map that computersSection fills. Table rows that name an unknown device are passed
 * over. Times of the sample history and events count back from one seeding time, and random values
 * come from one generator.
 */
#include "demo/seed_demo.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/health.h"
#include "auth/password.h"
#include "base/crypto.h"
#include "base/log.h"
#include "compliance/scan_import.h"
#include "demo/demo_tables.h"
#include "demo/seeding.h"
#include "model/agent_key.h"
#include "model/create.h"
#include "server/app.h"
#include "store/ids.h"
#include "store/store.h"

namespace pelkar {
namespace demo {

using std::chrono::hours;
using std::chrono::minutes;

void Seeding::settings() {
  auto s = tx.Settings();
  s["companyName"] = text(demo::kProviderCompany);
  s["agentApproval"] = "review";
  s["m365Mode"] = "sim";
  s["m365SyncMinutes"] = 30;
}

void Seeding::organisations() {
  // The number serves several purposes: for "10001", demoOrg stores it as customer number and
  // builds the phone "089 10001", and the loop further down derives the backup customer id
  // "HS-10001".
  struct Row {
    const demo::Customer* c;
    std::string_view number;
    double rate, minutes;
    bool hornet;
  };
  const Row rows[] = {{&demo::kBakery, "10001", 130, 600, true},
                      {&demo::kLawFirm, "10002", 140, 900, true},
                      {&demo::kPractice, "10003", 120, 0, false}};
  for (const Row& r : rows) {
    Obj& o = demoOrg(r.c->orgId, r.c->displayName, r.number, r.rate, r.minutes);
    // Must be set before mediaSection runs, which builds the configuration id of approved media
    // from the organisation's tenantId.
    o.P["tenantId"] = text(r.c->tenantId);
  }
  // The outside backup product: a placeholder key marks the customer as connected.
  for (const Row& r : rows) {
    if (!r.hornet) continue;
    tx.Secrets()["hornet:" + std::string(r.c->orgId)] = "demo-" + std::string(r.c->orgId);
    Obj* o = tx.Mut(r.c->orgId);
    o->P["hornetConnected"] = true;
    o->P["hornetCustomerId"] = fmt::format("HS-{}", r.number);
  }
  tx.Mut(demo::kBakery.orgId)->SetT("backupLastTested", addMonths(Time::now(), -2));
}

void Seeding::usersSection() {
  for (const demo::DemoUser& u : demo::users()) {
    const demo::Person& p = *u.person;
    // demoUser takes first and last name from the last two words of this string, so a leading "Dr.
    // " shows in the display name but in neither name field, as long as both names are single
    // words.
    const std::string name = fmt::format("{}{} {}", u.doctor ? "Dr. " : "", p.first, p.last);
    // Drops the "u." prefix of the user id, so "u.leitung" signs in as "leitung". Ids in the table
    // therefore need that two-character prefix.
    const std::string_view login = p.demoUser.substr(2);
    std::vector<std::string> roles(u.roles.begin(), u.roles.end());
    // A person without a customer belongs to the provider: emailOf then uses the provider's
    // domain, and the empty organisation id makes demoUser leave out the "org" relation.
    demoUser(p.demoUser, name, login, emailOf(p, u.customer),
             u.customer ? u.customer->orgId : std::string_view(), u.department, u.manager, roles);
  }
  // These ids have to be among the users made just above, because the result of Mut is used
  // without a check. demoBackfill holds the same three ids; a change here belongs there too.
  for (std::string_view id : {"u.leitung", "u.partnerin", "u.inhaber"}) {
    tx.Mut(id)->P["portalAudit"] = true;
  }
}

void Seeding::groupAndMonitors() {
  Obj g;
  // A fixed id, because the monitor below and computersSection both refer to it. The group starts
  // without members; each computer that watches the Spooler service adds itself later, so this
  // section has to run before the computers.
  g.ID = "grp.spooler";
  g.Class = "Group";
  g.P["displayName"] = "Server mit Druckwarteschlange";
  g.P["description"] = "Druckserver der Kunden";
  g.P["targetClass"] = "WindowsComputer";
  tx.Add(std::move(g));

  // Returns the stored object, not the local one that was moved away, so the caller can still add
  // fields that only one monitor needs, as the description and knowledge text of the spooler
  // monitor.
  auto monitor = [&](std::string_view id, std::string_view name, std::string_view service,
                     std::string_view group) -> Obj& {
    Obj m;
    m.ID = std::string(id);
    m.Class = "Monitor";
    m.P["displayName"] = text(name);
    m.P["target"] = "service";
    m.P["category"] = "availability";
    m.P["serviceName"] = text(service);
    m.P["generateAlert"] = "critical";
    m.P["alertPriority"] = "high";
    m.P["autoResolve"] = true;
    m.P["enabled"] = true;
    m.P["samples"] = 1;
    m.P["mp"] = "Benutzerdefiniert – Windows-Dienste";
    m.Rel["group"] = {std::string(group)};
    return *tx.Add(std::move(m));
  };
  Obj& spooler =
      monitor("mon.svc.spooler", "Dienst „Druckwarteschlange“", "Spooler", "grp.spooler");
  spooler.P["description"] = "Der Dienst Spooler muss laufen";
  spooler.P["knowledge"] =
      "Zusammenfassung\nDie Druckwarteschlange läuft nicht – niemand kann drucken.\n\nLösungen\n"
      "Dienst neu starten: Restart-Service Spooler. Hängt er erneut, Druckaufträge unter "
      "C:\\Windows\\System32\\spool\\PRINTERS löschen.";
  monitor("mon.svc.sql", "Dienst „SQL Server (Kanzleisoftware)“", "MSSQL$KANZLEI", "grp.servers");
}

void Seeding::computersSection() {
  // A drive sold as 512 GB: 476 GiB, as Microsoft 365 reports the same device's storage.
  constexpr double kDiskBytes = 512e9;
  const AgentMonitoring& mon = agentState(app).monitoring;
  const auto rows = demo::comps();
  for (size_t i = 0; i < rows.size(); ++i) {
    const demo::DemoComp& r = rows[i];
    const std::string name = deviceName(*r.customer, r.suffix);
    const std::string id = "comp." + lower(name);
    // The word "Server" in the operating system text is the sole test for a server. It decides
    // processor, cores and memory, and also which printers the device reports.
    const bool server = r.os.find("Server") != std::string_view::npos;
    Obj o;
    o.ID = id;
    o.Class = "WindowsComputer";
    o.Rel["org"] = {std::string(r.customer->orgId)};
    o.P["displayName"] = name;
    o.P["dnsName"] = lower(name) + ".local";
    o.P["domain"] = "WORKGROUP";
    o.P["ipAddress"] = fmt::format("192.168.{}.{}", 10 + i / 3, 20 + i);
    o.P["os"] = text(r.os);
    const bool dell = r.model.starts_with("PowerEdge") || r.model.starts_with("Lat") ||
                      r.model.starts_with("Opti");
    o.P["manufacturer"] = dell ? "Dell Inc." : "Lenovo";
    o.P["model"] = text(r.model);
    o.P["serialNumber"] = text(r.serial);
    o.P["cpu"] = server ? "Intel(R) Xeon(R) E-2414" : "Intel(R) Core(TM) i5-13500";
    o.P["cores"] = server ? 16 : 14;
    o.P["ramMB"] = server ? 65536 : 16384;
    o.P["assetStatus"] = "as.deployed";
    o.P["location"] = "Hauptsitz";
    o.P["agentState"] = r.pending ? "pending" : "managed";
    o.P["agentVersion"] = "2.3.0";
    o.P["machineId"] = newID();
    o.P["health"] = "unknown";
    o.P["demoSim"] = !r.offline && !r.pending;
    o.P["assetTag"] = fmt::format("INV-{:04d}", 1000 + i);
    if (!r.user.empty()) {
      o.Rel["primaryUser"] = {std::string(r.user)};
      // Needs usersSection to have run. A user that is not found leaves just "WORKGROUP\" as the
      // logged-on name.
      const Obj* u = tx.Get(r.user);
      o.P["loggedOnUser"] = "WORKGROUP\\" + (u ? u->S("userName") : std::string());
    }
    // Row 0 was created 40 days ago and each further row a day later, so row 5 is 35 days old. The
    // cast to a signed type matters: an unsigned i minus 40 would wrap round to a huge number for
    // the first 40 rows.
    o.Created = now.add(hours(24 * (int64_t(i) - 40)));
    o.SetT("lastInventory", ago(hours(2)));
    Json disks = Json::array();
    // "pct" is the used share, while "free" is in bytes: a drive with 80 percent used reports
    // 512000000000 in total and 102400000000 free.
    for (const demo::Drive& d : r.disks) {
      disks.push_back({{"mount", std::string(d.mount)},
                       {"total", uint64_t(kDiskBytes)},
                       {"free", uint64_t(kDiskBytes * (100 - d.used) / 100)},
                       {"pct", d.used}});
    }
    Json services = Json::array();
    for (const demo::WatchedService& s : r.svc) {
      services.push_back({{"name", std::string(s.name)},
                          {"display", std::string(s.display)},
                          {"status", std::string(s.status)}});
    }
    Json software = Json::array();
    for (std::string_view s : demo::software()) software.push_back(std::string(s));
    Json inv = {{"disks", std::move(disks)},
                {"services", std::move(services)},
                {"software", std::move(software)}};
    // Five hours plus thirteen per row, so the devices differ: row 2 gets 111600 seconds, which is
    // 31 hours.
    o.P["uptimeSec"] = 18000 + 46800 * int64_t(i);
    // A device still waiting for approval reports no printers. The key is also left out, rather
    // than stored as an empty list, when the customer has none to report.
    if (!r.pending) {
      Json printers = Json::array();
      for (const demo::ReportedPrinter& rp : demo::demoPrintersForOrg(r.customer->orgId, server)) {
        printers.push_back({{"name", std::string(rp.row->name)},
                            {"model", std::string(rp.row->name)},
                            {"driver", std::string(rp.row->driver)},
                            {"ip", std::string(rp.row->ip)},
                            {"port", std::string(rp.row->port)},
                            {"shared", rp.shared},
                            {"default", rp.row->isDefault},
                            {"local", false}});
      }
      if (!printers.empty()) inv["printers"] = std::move(printers);
    }
    o.P["inv"] = std::move(inv);
    tx.Add(std::move(o));
    // computer() looks devices up here by their display name in its original case, not by the
    // lower-case id. Pending devices are entered as well, so this line has to stay ahead of the
    // early continue below.
    computers[name] = id;
    bool spooler = false;
    for (const demo::WatchedService& s : r.svc) spooler |= s.name == "Spooler";
    if (spooler) tx.Mut("grp.spooler")->Rel["members"].push_back(id);

    // A pending device only shows a recent heartbeat. It gets no performance history and is not
    // evaluated by the monitors.
    if (r.pending) {
      tx.Mut(id)->SetT("lastHeartbeat", ago(minutes(3)));
      continue;
    }
    // An offline device stopped reporting 25 minutes ago. Its history runs from minute 1440 down
    // to minute 25, an online one down to minute 0; counting down appends the samples oldest
    // first.
    const int last = r.offline ? 25 : 0;
    for (int m = 1440; m >= last; --m) {
      Sample s;
      s.t = ago(minutes(m)).sec;
      // A slow swing with a period of about 258 minutes (2 pi times 41) and a height of varr. With
      // cpu 30 and varr 10, the load stays between 20 and 45, the random part adding less than 5.
      // Each minute takes two draws from the shared generator, so one draw more or less shifts
      // every later random value of a run with a fixed seed.
      const double wave = std::sin(m / 41.0) * r.varr;
      SampleValues v;
      v["cpu"] = round1(std::clamp(r.cpu + wave + rnd.uniform() * r.varr * 0.5, 1.0, 100.0));
      v["mem"] = round1(std::clamp(r.mem + wave / 3 + rnd.uniform() * 2, 5.0, 99.0));
      for (const demo::Drive& d : r.disks) {
        // Here the value is the free share, unlike "pct" in the inventory. With 80 percent used it
        // falls from 22.16 a day ago to 20 at minute 0, so the drive slowly fills and ends at the
        // inventory's figure.
        v["disk:" + std::string(d.mount)] =
            round1(std::clamp(100 - d.used + 0.0015 * m, 0.0, 100.0));
      }
      s.v = std::move(v);
      tx.PerfAppend(id, PerfSample::fromJson(sampleJson(s)));
    }
    // Matches the time of the newest sample, so heartbeat and history agree for online and offline
    // devices alike.
    tx.Mut(id)->SetT("lastHeartbeat", ago(minutes(last)));
    if (mon.evaluate) {
      // Six passes one minute apart, oldest first, after the whole history is stored: 6 to 1
      // minutes ago for an online device, 31 to 26 for an offline one. The object is fetched anew
      // for each pass, since a pass may change it.
      for (int k = 6; k >= 1; --k) mon.evaluate(tx, *tx.Mut(id), ago(minutes(last + k)));
    }
  }
}

void Seeding::printersSoftwareServices() {
  struct PrinterRow {
    const demo::Customer* c;
    std::string_view suffix, model, ip;
  };
  const PrinterRow printers[] = {
      {&demo::kBakery, "-DRUCKER-KASSE", "Epson TM-m30III", "192.168.10.50"},
      {&demo::kLawFirm, "-MFP", "Kyocera TASKalfa 2554ci", "192.168.11.40"},
      {&demo::kPractice, "-ETIKETT", "Brother QL-820NWB", "192.168.12.33"}};
  for (const PrinterRow& r : printers) {
    Obj o;
    o.Class = "Printer";
    o.Rel["org"] = {std::string(r.c->orgId)};
    o.P["displayName"] = deviceName(*r.c, r.suffix);
    o.P["model"] = text(r.model);
    o.P["ipAddress"] = text(r.ip);
    o.P["location"] = "Hauptsitz";
    o.P["assetStatus"] = "as.deployed";
    o.P["source"] = "Manuell";
    o.P["connectionType"] = "Netzwerk (TCP/IP)";
    tx.Add(std::move(o));
  }

  struct SoftwareRow {
    std::string_view name, version, publisher;
    double licenses;
  };
  const SoftwareRow software[] = {{"Microsoft 365 Apps for business", "Aktuell", "Microsoft", 25},
                                  {"Adobe Acrobat Pro", "2024", "Adobe", 5},
                                  {"Kanzleisoftware", "11.2", "Branchenhersteller", 6},
                                  {"Praxisverwaltungssystem", "4.8", "Branchenhersteller", 4}};
  for (const SoftwareRow& r : software) {
    Obj o;
    o.Class = "SoftwareItem";
    o.P["displayName"] = text(r.name);
    o.P["version"] = text(r.version);
    o.P["publisher"] = text(r.publisher);
    o.P["licenses"] = r.licenses;
    tx.Add(std::move(o));
  }

  struct ServiceRow {
    std::string_view name, description;
    const demo::Customer* c;
    std::string_view owner;
    std::vector<std::string_view> components;  // device suffixes
  };
  const ServiceRow services[] = {{"Kassensystem",
                                  "Kassen in beiden Filialen inkl. Bondrucker",
                                  &demo::kBakery,
                                  "u.leitung",
                                  {"-KASSE1", "-SRV01"}},
                                 {"Kanzleisoftware",
                                  "Aktenverwaltung, Fristen, Abrechnung",
                                  &demo::kLawFirm,
                                  "u.partnerin",
                                  {"-SRV"}},
                                 {"Praxisverwaltung", "", &demo::kPractice, "u.inhaber", {"-SRV"}}};
  for (const ServiceRow& r : services) {
    Obj o;
    o.Class = "BusinessService";
    o.P["displayName"] = text(r.name);
    if (!r.description.empty()) o.P["description"] = text(r.description);
    o.P["priority"] = "sp.high";
    o.P["status"] = "as.deployed";
    o.Rel["org"] = {std::string(r.c->orgId)};
    o.Rel["owner"] = {std::string(r.owner)};
    std::vector<std::string> parts;
    for (std::string_view s : r.components) {
      // Depends on the computers map, so computersSection must have run. An unknown suffix is
      // dropped, and a service left with no device gets no "components" relation at all.
      if (const Obj* pc = computer(*r.c, s)) parts.push_back(pc->ID);
    }
    if (!parts.empty()) o.Rel["components"] = std::move(parts);
    tx.Add(std::move(o));
  }
}

void Seeding::mediaSection() {
  const AgentMonitoring& mon = agentState(app).monitoring;
  for (const demo::DemoMedia& r : demo::media()) {
    const Obj* pc = computer(*r.customer, r.suffix);
    if (!pc || !mon.ingestMedia) continue;
    MediaInfo mi;
    mi.name = r.name;
    mi.vendor = r.vendor;
    mi.product = r.product;
    mi.serial = r.serial;
    mi.vid = r.vid;
    mi.pid = r.pid;
    mi.hwid = r.hwid;
    mi.instance = r.instance;
    mi.size_gb = r.sizeGB;
    const std::string pcId = pc->ID;
    // The length of the serial number spreads the times: a serial of 12 characters was seen 12
    // hours ago, an empty one right at the seeding time.
    mon.ingestMedia(tx, *tx.Mut(pcId), {mi}, ago(hours(int64_t(r.serial.size()))));
    if (!r.approved) continue;
    const Obj* after = tx.Get(pcId);
    const std::string org = after->R1("org");
    // Has to be built exactly as the "mkey" of the stored medium, or nothing is approved:
    // organisation id, a bar, then the serial in lower case, with the hardware id standing in when
    // there is no serial.
    const std::string key = org + "|" + lower(r.serial.empty() ? r.hwid : r.serial);
    const Obj* orgObj = tx.Get(org);
    const std::string tenant = orgObj ? orgObj->S("tenantId") : std::string();
    // The ids are collected first and the objects changed afterwards, so the loop over the live
    // objects does not alter what it is walking through. The alerts below are handled the same
    // way.
    std::vector<std::string> approved;
    for (const Obj* m : tx.Live("RemovableMedia")) {
      if (m->S("mkey") == key) approved.push_back(m->ID);
    }
    for (const std::string& mid : approved) {
      Obj* m = tx.Mut(mid);
      m->P["mediaStatus"] = "approved";
      m->P["approvedBy"] =
          fmt::format("{} {}", demo::kProviderPeople[1].first, demo::kProviderPeople[1].last);
      m->P["intuneConfigId"] = "plk-removable-" + tenant;
      m->SetT("approvedAt", ago(hours(24)));
      // Approval also closes the alerts raised for this medium. They are found by the end of their
      // key, so whatever precedes "|mon.media|" and the medium's id does not matter.
      const std::string suffix = "|mon.media|" + mid;
      std::vector<std::string> alerts;
      for (const Obj* a : tx.Live("Alert")) {
        if (a->S("key").ends_with(suffix)) alerts.push_back(a->ID);
      }
      for (const std::string& aid : alerts) {
        if (const Obj* a = tx.Get(aid)) closeAlert(tx, *a, systemActor, now, true);
      }
    }
  }
}

void Seeding::eventsSection() {
  const AgentMonitoring& mon = agentState(app).monitoring;
  const demo::Person& receptionist = demo::kPracticePeople[1];
  for (const demo::DemoEvent& r : demo::events()) {
    WinEvent e;
    e.event_id = r.eventId;
    e.record = r.record;
    e.channel = r.channel;
    e.time = ago(hours(r.hoursAgo)).sec;
    // The text depends on the event id alone. An id without its own case gets the message about an
    // installed service, so a new kind of event in the table needs a case here.
    switch (r.eventId) {
      case 4625:
        e.message =
            "Fehler beim Anmelden eines Kontos. Anmeldetyp: 3. Fehlerursache: Ungültige "
            "Anmeldeinformationen. Quellnetzwerkadresse: 203.0.113.47. 23 Versuche in 5 Minuten.";
        break;
      case 4740:
        // Builds the account name from the first letter and the last name: Eva Muster becomes
        // "e.muster". substr counts bytes and lower() changes ASCII letters only, so the first
        // name has to start with an ASCII letter.
        e.message =
            fmt::format("Ein Benutzerkonto wurde gesperrt. Kontoname: {}.{}. Aufrufercomputer: {}.",
                        lower(receptionist.first.substr(0, 1)), lower(receptionist.last),
                        deviceName(demo::kPractice, "-EMPF"));
        break;
      default:
        e.message =
            "Ein Dienst wurde im System installiert. Dienstname: UpdaterSvc. Starttyp: Autostart. "
            "Dienstdateiname: C:\\ProgramData\\upd\\svc.exe.";
    }
    const Obj* pc = computer(*r.customer, r.suffix);
    if (!pc || !mon.ingestWinEvents) continue;
    mon.ingestWinEvents(tx, *tx.Mut(pc->ID), {e}, now);
  }
}

void Seeding::scansSection() {
  // A made-up scanner; the same text for every scan.
  constexpr std::string_view kTool = "Härtungsscanner 2.1";
  for (const demo::DemoScanRow& r : demo::scans()) {
    const Obj* pc = computer(*r.customer, r.suffix);
    if (!pc) continue;
    scanImportReq req;
    req.Tool = kTool;
    for (const demo::DemoFinding& f : r.findings) {
      req.Findings.push_back(
          scanFinding{std::string(f.id), std::string(f.title), std::string(f.status),
                      std::string(f.category), std::string(f.severity), "",
                      std::vector<std::string>(f.frameworks.begin(), f.frameworks.end())});
    }
    // The request is built afresh for each row, so findings of one computer never reach the next.
    // The scan is dated 12 hours before the seeding time.
    applyScan(*tx.Mut(pc->ID), ago(hours(12)), req);
  }
}

void Seeding::networkSection() {
  for (const demo::DemoNetDevice& r : demo::netDevices()) {
    const std::string name = deviceName(*r.customer, r.nameSuffix);
    // Collects what differs from the defaults set further down. It is copied over them at the end,
    // so "offline" here replaces "online" there; copying it before the defaults would lose these
    // values.
    Props extra;
    extra["ipAddress"] = text(r.ip);
    if (!r.mac.empty()) extra["macAddress"] = text(r.mac);
    if (!r.serial.empty()) extra["serialNumber"] = text(r.serial);
    extra["firmware"] = text(r.firmware);
    if (!r.firmwareCurrent) extra["firmwareCurrent"] = false;
    if (!r.online) extra["onlineState"] = "offline";
    if (r.firewall) {
      extra["idpEnabled"] = r.idp;
      extra["threatsBlocked"] = r.threats;
      extra["vpnTunnels"] = r.tunnels;
      extra["vpnActive"] = r.vpnActive;
      extra["wanStatus"] = text(r.wan);
      extra["throughputMbps"] = r.throughput;
      extra["licenseName"] = "Security Pack";
      extra["_licMonths"] = int64_t(r.licMonths);
    } else {
      extra["clients"] = r.clients;
      if (!r.ssids.empty()) {
        Json ssids = Json::array();
        for (const demo::Ssid& s : r.ssids) {
          // A network name is normally the customer's family name followed by the table's text;
          // ownName marks a name that is used as it stands.
          const std::string ssid = s.ownName
                                       ? std::string(s.name)
                                       : std::string(r.customer->family) + std::string(s.name);
          ssids.push_back({{"name", ssid}, {"clients", s.clients}});
        }
        extra["ssids"] = std::move(ssids);
      }
    }

    Obj o;
    o.ID = "net." + lower(r.customer->key) + std::string(r.idSuffix);
    o.Class = "NetworkDevice";
    o.Rel["org"] = {std::string(r.customer->orgId)};
    o.P["displayName"] = name;
    o.P["kind"] = text(r.kind);
    o.P["vendor"] = text(r.vendor);
    o.P["model"] = text(r.model);
    o.P["site"] = text(r.site);
    o.P["onlineState"] = "online";
    o.P["firmwareCurrent"] = true;
    o.P["controller"] = r.vendor == "Zyxel"     ? "Zyxel Nebula"
                        : r.vendor == "TP-Link" ? "TP-Link Omada"
                                                : "";
    o.P["m365Removed"] = false;
    for (auto& [k, v] : extra) o.P[k] = v;
    Obj& made = *tx.Add(std::move(o));
    // The length of the device name serves as a spread in minutes: a name of ten characters was
    // last seen ten minutes ago.
    made.SetT("lastSeen", ago(minutes(int64_t(name.size()))));
    // The licence runs a whole number of 30-day months from now; the helper value is not kept.
    if (auto it = made.P.find("_licMonths"); it != made.P.end()) {
      int64_t months = 0;
      // The expiry can only be set once the object exists, which is why the months travel through
      // a property. 12 months give 360 days from the seeding time, and a negative count gives a
      // date in the past. The helper is erased by name, so that does not rely on the iterator
      // outliving SetT.
      if (jsonToInt(it->second, months) && it->second.is_number_integer()) {
        made.SetT("licenseExpiry", now.add(hours(24 * 30 * months)));
      }
      made.P.erase("_licMonths");
    }
  }
}

void Seeding::articles() {
  struct Article {
    std::string_view title, description, category, endUser, analyst, keywords;
  };
  const Article rows[] = {
      {"Drucker druckt nicht – erste Schritte", "Selbsthilfe bei Druckproblemen", "kc.howto",
       "1. Ist der Drucker eingeschaltet und zeigt er keine Fehlermeldung?\n2. Papier und Toner "
       "prüfen.\n3. Drucker einmal aus- und wieder einschalten.\n4. Hilft das nicht, melden Sie "
       "sich über „Störung melden“.",
       "Druckwarteschlange auf dem Server prüfen (Restart-Service Spooler). Treiber nach "
       "Funktionsupdates kontrollieren.",
       "drucker, druck, bon"},
      {"Kennwort vergessen", "Microsoft-365-Kennwort selbst zurücksetzen", "kc.faq",
       "Sie können Ihr Kennwort unter https://passwordreset.microsoftonline.com selbst "
       "zurücksetzen. Dafür muss eine Handynummer hinterlegt sein.",
       "SSPR ist für alle Kunden mit Business Premium aktiviert.", "kennwort, passwort, anmeldung"},
      {"Bondrucker verliert Treiber nach Windows-Update", "Bekannter Fehler an Kassensystemen",
       "kc.known", "",
       "Der Treiber des Bondruckers ist nicht signiert und wird bei Funktionsupdates entfernt.\n"
       "Problemumgehung: Treiberpaket 3.2 vom Techniker-Share installieren, Testdruck aus der "
       "Kassensoftware.",
       "kasse, bondrucker, treiber"}};
  // Takes the display name from the stored user, so usersSection must have run; otherwise the
  // author would carry the id with an empty name.
  const Actor author = actor("u.technik");
  // Runs parallel to the rows above: entry 0 receives the id of the printer article, entry 2 that
  // of the receipt-printer article, and the null skips the password article. Adding, removing or
  // moving a row means changing this array as well, since both are read with the same index.
  std::string* remember[] = {&printerArticle, nullptr, &receiptArticle};
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Article& a = rows[i];
    Props p{{"title", text(a.title)},
            {"description", text(a.description)},
            {"category", text(a.category)},
            {"status", "published"},
            {"language", "de"},
            {"endUserContent", text(a.endUser)},
            {"analystContent", text(a.analyst)},
            {"keywords", text(a.keywords)}};
    try {
      // The savepoint limits a failure to this one article. Without the catch around it, the
      // exception would leave seedDemoTx and end the whole seeding in seedDemo.
      tx.Savepoint([&] {
        const Obj* made =
            createObject(tx, "KnowledgeArticle", p, {{"owner", {"u.technik"}}}, author);
        if (made && remember[i]) *remember[i] = made->ID;
      });
    } catch (const std::exception&) {
      // An article that cannot be made is left out; the demo goes on without it.
    }
  }
}

}  // namespace demo

// Two draws fill the upper and lower half of the 64-bit seed. The first is widened before the
// shift, because shifting a 32-bit value by 32 is undefined.
DemoRandom::DemoRandom()
    : gen_((uint64_t(randomBelow(0xFFFFFFFFu)) << 32) | randomBelow(0xFFFFFFFFu)) {}

double DemoRandom::uniform() {
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen_);
}

// The distribution includes both ends, hence bound - 1: below(60) gives 0 to 59. Zero is answered
// first and without a draw, as 0 - 1 would wrap and open the full 32-bit range.
uint32_t DemoRandom::below(uint32_t bound) {
  return bound == 0 ? 0 : std::uniform_int_distribution<uint32_t>(0, bound - 1)(gen_);
}

std::string demoPassword() {
  const char* v = std::getenv("DEMO_PASSWORD");
  return v && *v ? std::string(v) : std::string(kBuiltinDemoPassword);
}

// Other classes do not count: a store that holds only users is still seeded.
bool demoStoreEmpty(const Tx& tx) {
  return tx.Live("Incident").empty() && tx.Live("Organisation").empty();
}

void seedDemoTx(App& app, Tx& tx, const std::string& pwHash, const Time& now, DemoRandom& rnd) {
  // The three empty braces are the computers map and the two article ids, in the order in which
  // Seeding declares its members.
  demo::Seeding s{app, tx, pwHash, now, rnd, {}, {}, {}};
  s.settings();
  s.organisations();
  s.usersSection();
  s.groupAndMonitors();
  s.computersSection();
  s.printersSoftwareServices();
  s.mediaSection();
  s.eventsSection();
  s.scansSection();
  s.networkSection();
  s.articles();
  s.workItems();
}

void demoBackfill(Tx& tx) {
  for (std::string_view id : {"u.leitung", "u.partnerin", "u.inhaber"}) {
    const Obj* u = tx.Get(id);
    if (!u) continue;
    auto it = u->P.find("portalAudit");
    // A stored false is a decision and is kept; only a missing or null value counts as undecided.
    // Running this at each start therefore changes nothing once a value is there.
    if (it != u->P.end() && !it->second.is_null()) continue;
    // A contact without an email address or an organisation is left undecided, so a later start
    // can still grant the access once both are filled in.
    if (u->S("email").empty() || u->R1("org").empty()) continue;
    tx.Mut(u)->P["portalAudit"] = true;
  }
}

void seedDemo(App& app) {
  try {
    const bool empty = app.store().Read([](const Tx& tx) { return demoStoreEmpty(tx); });
    if (!empty) {
      app.store().Write([](Tx& tx) { demoBackfill(tx); });
      return;
    }
    // Hashed once, before the write transaction opens, so the slow password hash does not prolong
    // it. All demo accounts share this one stored value.
    const std::string hash = hashPassword(demoPassword());
    const Time now = Time::now().utc();
    DemoRandom rnd;
    app.store().Write([&](Tx& tx) { seedDemoTx(app, tx, hash, now, rnd); });
    // Reached only after the write has returned, so the sign-in hint is not logged for a seeding
    // that failed.
    logf("{}", kDemoLogLine);
  } catch (const std::exception& e) {
    // Covers the back-fill as well as the seeding: a failure in either is logged and the caller
    // carries on.
    logf("Demo-Daten: {}", e.what());
  }
}

}  // namespace pelkar

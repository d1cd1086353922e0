// One customer with 2,000 objects (800 computers with 30 programs each) among 50 alike in a
// store of 100,000 objects:
//   - every export table of the customer, beside a plain walk over Live of the same classes
//     that reads the same properties (the tables add the customer filter's sort, the cell
//     rules and the text they build);
//   - csvBytes of the 24,000-row "software" table, beside plain appends of the same cells;
//   - the overview per call, beside the tables it builds (it adds the service desk's figures,
//     the compliance evaluation and the audit documents).
#include "portal/org_tables_bench.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "bench_support.h"
#include "model/module.h"
#include "portal/module.h"
#include "portal/org_portal.h"
#include "portal/tables/org_tables.h"
#include "seed/seed.h"
#include "server/app.h"
#include "server/module.h"
#include "server/perm.h"
#include "store/store.h"

namespace pelkar::bench {
namespace {

// With the counts in addCustomer this gives 50 x 2,000 objects, plus the 50 organisations
// themselves and whatever seedLists adds.
constexpr int kCustomers = 50;
constexpr int kComputers = 800;
// Every computer carries this many programs, so one customer has 800 x 30 = 24,000 of them, the
// row count orgTablesBench checks for the "software" table.
constexpr int kPrograms = 30;

// The customer relation is set after r has been moved in, so it replaces an "org" entry the caller
// may have passed. The walk in orgTablesBench picks out one customer's objects by this relation.
Obj make(std::string cls, std::string org, Props p, Rels r = {}) {
  Obj o;
  o.Class = std::move(cls);
  o.P = std::move(p);
  o.Rel = std::move(r);
  o.Rel["org"] = {std::move(org)};
  return o;
}

// 2,000 objects of one customer, in the classes and sizes a synced customer has.
void addCustomer(Tx& tx, const std::string& org, int c) {
  // The counts below add up to 400 users + 50 groups + 800 computers + 200 mailboxes + 20 licences
  // + 80 printers + 100 sites + 50 mobile devices + 300 incidents = 2,000. Changing one of them
  // shifts the total the benchmark describes. The ids in users and groups are kept because later
  // objects refer to them.
  std::vector<std::string> users, groups;
  for (int i = 0; i < 400; ++i) {
    users.push_back(tx.Add(make("User", org,
                                {{"displayName", fmt::format("Person {} {}", i, c)},
                                 {"entraId", fmt::format("e-{}-{}", c, i)},
                                 {"upn", fmt::format("p{}@k{}.test", i, c)},
                                 {"accountEnabled", true},
                                 {"department", "Vertrieb"},
                                 {"licenses", "Microsoft 365 Business Premium"},
                                 {"lastSignIn", "2026-03-01T08:00:00Z"}}))
                        ->ID);
  }
  // Each group takes eight consecutive users: group 0 has users 0 to 7, group 49 has 392 to 399.
  // 50 x 8 uses up exactly the 400 users, so more groups or fewer users would move the iterators
  // past the end of the vector.
  for (int g = 0; g < 50; ++g) {
    std::vector<std::string> members(users.begin() + g * 8, users.begin() + g * 8 + 8);
    groups.push_back(tx.Add(make("EntraGroup", org,
                                 {{"displayName", fmt::format("Gruppe {}", g)},
                                  {"groupKind", "security"},
                                  {"mail", fmt::format("g{}@k{}.test", g, c)}},
                                 {{"members", members}}))
                         ->ID);
  }
  // The users had to exist before the groups, whose "members" need their ids, so "memberOf" can
  // only be filled in a second pass through Mut. The modulo hands the groups out in turn.
  for (size_t i = 0; i < users.size(); ++i) {
    tx.Mut(users[i])->Rel["memberOf"] = {groups[i % groups.size()]};
  }
  // Built once and copied into the properties of every computer of this customer. Program 8, for
  // instance, has version "8.1.1008".
  Json apps = Json::array();
  for (int a = 0; a < kPrograms; ++a) {
    apps.push_back({{"name", fmt::format("Programm {}", a)},
                    {"version", fmt::format("{}.{}.{}", a, a % 7, 1000 + a)},
                    {"publisher", "Hersteller GmbH"}});
  }
  // There are twice as many computers as users, so the modulo wraps: PC-0000 and PC-0400 share
  // user 0 as their primary user.
  for (int i = 0; i < kComputers; ++i) {
    tx.Add(make("WindowsComputer", org,
                {{"displayName", fmt::format("PC-{:04d}", i)},
                 {"intuneId", fmt::format("i-{}", i)},
                 {"osVersion", "Windows 11 23H2"},
                 {"compliance", "compliant"},
                 {"encrypted", true},
                 {"pendingUpdates", 3},
                 {"lastSync", "2026-03-09T07:00:00Z"},
                 {"manufacturer", "Lenovo"},
                 {"serialNumber", fmt::format("SN{}", i)},
                 {"apps", apps}},
                {{"primaryUser", {users[size_t(i) % users.size()]}}}));
  }
  // Each mailbox names two neighbouring users. The highest index read is 200, well inside the 400
  // users.
  for (int i = 0; i < 200; ++i) {
    tx.Add(make("Mailbox", org,
                {{"displayName", fmt::format("Postfach {}", i)},
                 {"address", fmt::format("m{}@k{}.test", i, c)},
                 {"mbxType", "user"},
                 {"sizeMB", 2048.5}},
                {{"fullAccess", {users[size_t(i)], users[size_t(i) + 1]}}}));
  }
  for (int i = 0; i < 20; ++i) {
    tx.Add(make("License", org,
                {{"displayName", fmt::format("Lizenz {}", i)},
                 {"skuPart", "SPB"},
                 {"total", 25},
                 {"assigned", 20}}));
  }
  for (int i = 0; i < 80; ++i) {
    tx.Add(make("Printer", org,
                {{"displayName", fmt::format("Drucker {}", i)}, {"deviceCount", 3.0}}));
  }
  // The same entry is used at every level of a site: three times at its root, then in a folder and
  // in that folder's child, so a reader has to descend through nested lists.
  const Json perm = {{"who", "Alle Mitarbeiter"}, {"kind", "Gruppe"}, {"role", "Lesen"}};
  for (int i = 0; i < 100; ++i) {
    tx.Add(make(
        "SharePointSite", org,
        {{"displayName", fmt::format("Website {}", i)},
         {"storageUsedGB", 12.9},
         {"rootPerms", Json::array({perm, perm, perm})},
         {"folders", Json::array({{{"name", "Projekte"},
                                   {"perms", {perm}},
                                   {"children", {{{"name", "2024"}, {"perms", {perm}}}}}}})}}));
  }
  for (int i = 0; i < 50; ++i) {
    tx.Add(make("MobileDevice", org, {{"displayName", fmt::format("Handy {}", i)}}));
  }
  // Incident i belongs to user i, so this count must not exceed the number of users.
  for (int i = 0; i < 300; ++i) {
    Obj o = make("Incident", org, {{"title", fmt::format("Störung {}", i)}, {"status", "New"}},
                 {{"affectedUser", {users[size_t(i)]}}});
    // Each customer has its own block of 1,000 numbers: customer 2 gets 2001 to 2300. More than
    // 1,000 incidents per customer would make the blocks overlap.
    o.Num = c * 1000 + i + 1;
    // Five entries of 15 minutes give each incident 75 logged minutes.
    for (int e = 0; e < 5; ++e) {
      LogEntry l;
      l.At = tx.now();
      l.By = "Tom Technik";
      l.Kind = "analyst";
      l.Text = "Drucker neu gestartet; Treiber aktualisiert";
      l.Minutes = 15;
      o.Log.push_back(std::move(l));
    }
    tx.Add(std::move(o));
  }
}

// What the tables read, per class: the same properties through the same Live lists.
struct Read {
  // Class and keys are string literals, which live as long as the program, so plain pointers are
  // enough.
  const char* cls;
  std::vector<const char*> keys;
};
// The list is built on the first call and then returned by reference, so later rounds of the walk
// don't pay for it. Some keys, such as "jobTitle", are not set by addCustomer; looking them up
// still costs a search.
const std::vector<Read>& reads() {
  static const std::vector<Read> r = {
      {"User",
       {"displayName", "upn", "accountEnabled", "department", "jobTitle", "licenses",
        "mfaRegistered", "mfaMethods", "lastSignIn", "entraCreated"}},
      {"EntraGroup", {"displayName", "groupKind", "mail", "membershipRule", "description"}},
      {"Mailbox", {"displayName", "address", "mbxType", "sizeMB", "items", "forwarding"}},
      {"WindowsComputer",
       {"displayName", "osVersion", "compliance", "encrypted", "defenderOn", "firewallOn",
        "pendingUpdates", "lastSync", "manufacturer", "model", "serialNumber"}},
      {"MobileDevice", {"displayName", "platform", "osVersion", "compliance", "encrypted"}},
      {"License", {"displayName", "skuPart", "total", "assigned", "available"}},
      {"Printer", {"displayName", "ipAddress", "portName", "driver", "deviceCount"}},
      {"SharePointSite", {"displayName", "siteUrl", "template", "rootPerms", "folders"}},
      {"Incident", {"title", "status", "closedDate", "resolvedDate", "timeWorked"}},
  };
  return r;
}

}  // namespace

int orgTablesBench(const std::string& tmp) {
  const Module* mods[] = {&modelModule(), &serverModule(), &portalModule()};
  App app(OpenStore(DataDir(tmp + "/org", MasterKeys::fromEnvironment())), mods);
  std::string org;
  // The whole store is filled in one write. Only the first customer's id is kept in org; the other
  // 49 are there so that the Live lists hold many objects of other customers.
  app.store().Write([&](Tx& tx) {
    seedLists(tx);
    for (int c = 0; c < kCustomers; ++c) {
      Obj o;
      o.Class = "Organisation";
      o.P["displayName"] = fmt::format("Kunde {}", c);
      const std::string id = tx.Add(std::move(o))->ID;
      if (c == 0) org = id;
      addCustomer(tx, id, c);
    }
  });
  const size_t objects = app.store().Read([](const Tx& tx) { return tx.D().Objects.size(); });
  int rc = 0;

  size_t cells = 0;
  const double tables = bestSeconds(
      [&] {
        // Reset in each round, so that the printed figure is the cell count of one pass and not
        // the sum of all rounds.
        cells = 0;
        app.store().Read([&](const Tx& tx) {
          for (const orgtab::OrgTableKind& k : orgtab::orgTableKinds()) {
            const orgtab::orgTbl t = orgtab::orgTable(app, tx, org, k.Key);
            cells += t.Rows.size() * t.Cols.size();
          }
        });
      },
      5);
  size_t touched = 0;
  const double walk = bestSeconds(
      [&] {
        touched = 0;
        app.store().Read([&](const Tx& tx) {
          for (const Read& r : reads()) {
            for (const Obj* o : tx.Live(r.cls)) {
              // Live returns the objects of all customers, so this walk also pays for passing over
              // those of the others.
              if (o->R1("org") != org) continue;
              // The comparison adds 1 for a property that is present and 0 for one that is
              // missing. The sum is printed later, which also keeps the lookups from being dropped
              // as unused work.
              for (const char* k : r.keys) touched += o->P.find(k) != o->P.end();
              // Classes without an "apps" array are finished here. For the computers the loop
              // below adds 800 x 30 x 3 = 72,000 values.
              auto apps = o->P.find("apps");
              if (apps == o->P.end() || !apps->second.is_array()) continue;
              for (const Json& a : apps->second) {
                for (const char* m : {"name", "version", "publisher"}) touched += a.contains(m);
              }
            }
          }
        });
      },
      5);

  // Built once outside the timing, so that both CSV measurements cover only the writing of text
  // from the same finished rows.
  const orgtab::orgTbl software =
      app.store().Read([&](const Tx& tx) { return orgtab::orgTable(app, tx, org, "software"); });
  // A wrong row count makes the program report failure, but the measurements still run and are
  // printed.
  if (software.Rows.size() != size_t(kComputers * kPrograms)) rc = 1;
  size_t csvSize = 0;
  const double csv = bestSeconds([&] { csvSize = orgtab::csvBytes(software).size(); }, 10);
  size_t plainSize = 0;
  const double plain = bestSeconds(
      [&] {
        // Starts with the UTF-8 byte order mark, then joins cells with semicolons and ends rows
        // with CRLF. Cells are appended as they are, without any check or quoting, which makes
        // this the floor for csvBytes.
        std::string out = "\xEF\xBB\xBF";
        for (size_t i = 0; i < software.Cols.size(); ++i) {
          if (i) out += ';';
          out += software.Cols[i];
        }
        out += "\r\n";
        for (const auto& row : software.Rows) {
          for (size_t i = 0; i < row.size(); ++i) {
            if (i) out += ';';
            out += row[i];
          }
          out += "\r\n";
        }
        plainSize = out.size();
      },
      10);

  // The handler is called directly with this permission object, limited to the customer whose
  // tables were measured above, so that both timings concern the same data.
  Perm p;
  p.UserID = "kontakt";
  p.OwnOrg = org;
  p.OrgPortal = true;
  const double overview = bestSeconds(
      [&] {
        // Request and recorder are created anew in each round, so every call starts with an empty
        // response; their construction is part of the measured time.
        Request q("GET", "/api/portal/org/overview");
        ResponseRecorder w;
        hOrgOverview(app, w, q, p);
        if (w.code() != 200) rc = 1;
      },
      5);

  std::printf(
      "Exporttabellen eines Kunden (%zu Zellen, %zu Objekte im Speicher): %.1f ms; "
      "Durchlauf über Live derselben Klassen (%zu Werte) %.1f ms; Faktor %.2f\n",
      cells, objects, tables * 1e3, touched, walk * 1e3, tables / walk);
  std::printf(
      "csvBytes der Tabelle software (%zu Zeilen, %zu Bytes): %.2f ms; "
      "dieselben Zellen aneinandergehängt (%zu Bytes) %.2f ms; Faktor %.2f\n",
      software.Rows.size(), csvSize, csv * 1e3, plainSize, plain * 1e3, csv / plain);
  std::printf("Übersicht je Aufruf: %.1f ms; die Tabellen, die sie baut, %.1f ms; Faktor %.2f\n",
              overview * 1e3, tables * 1e3, overview / tables);
  // Only the row count and the overview's status decide the result. The ratios are printed for
  // reading and have no limit here.
  return rc;
}

}  // namespace pelkar::bench

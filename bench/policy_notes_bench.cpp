// The seven ISO export tables and the policy notes with evidence of one customer with 2,000
// change requests (two review activities each), 300 problems with 3,000 incidents, 100
// maintenance plans with 2,000 finished service requests, 500 appointments and 200
// credentials, beside 19 customers of that size; then the same with that customer four times
// as large. Each beside a plain walk of the same live lists reading the same properties in the
// same run: the two ratios stay close while no reverse lookup is a scan per row.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/local_time.h"
#include "base/tables.h"
#include "bench_support.h"
#include "model/module.h"
#include "msp/audit/iso_tables.h"
#include "msp/audit/notes.h"
#include "msp/module.h"
#include "portal/tables/org_tables.h"
#include "server/app.h"
#include "server/module.h"
#include "store/store.h"

namespace {

using namespace pelkar;

constexpr int kCustomers = 20;

// One customer's objects, `scale` times the base size.
void fill(Tx& tx, const std::string& org, int scale, const Time& now) {
  const auto at = [&](int days) { return formatRFC3339(now.add(-std::chrono::hours(24 * days))); };
  const auto add = [&](const char* cls, Props p, Rels r = {}) {
    Obj o;
    o.Class = cls;
    o.P = std::move(p);
    o.Rel = std::move(r);
    o.Rel["org"] = {org};
    return tx.Add(std::move(o))->ID;
  };
  const auto tech = add("User", {{"displayName", "Technik " + org}});
  for (int i = 0; i < 2000 * scale; ++i) {
    const std::string cr = add("ChangeRequest", {{"title", fmt::format("Änderung {}", i)},
                                                 {"status", i % 3 ? "Closed" : "New"},
                                                 {"reason", "Grund\nzweite Zeile"},
                                                 {"scheduledStart", at(i % 300)}});
    for (int k = 0; k < 2; ++k) {
      add("ReviewActivity",
          {{"reviewers",
            Json::array({Json{
                {"user", tech}, {"decision", k ? "approved" : "rejected"}, {"at", at(i % 200)}}})}},
          {{"parentWorkItem", {cr}}});
    }
  }
  for (int i = 0; i < 300 * scale; ++i) {
    const std::string p = add("Problem", {{"title", fmt::format("Problem {}", i)}});
    for (int k = 0; k < 10; ++k) {
      add("Incident",
          {{"title", "Vorfall"}, {"targetResolutionTime", at(k)}, {"resolvedDate", at(k + i % 2)}},
          {{"problem", {p}}});
    }
  }
  for (int i = 0; i < 100 * scale; ++i) {
    const std::string p =
        add("MaintenancePlan", {{"displayName", fmt::format("Plan {}", i)}, {"active", true}});
    for (int k = 0; k < 20; ++k) {
      add("ServiceRequest", {{"status", "Completed"}, {"completedDate", at(k * 20)}},
          {{"maintenancePlan", {p}}});
    }
  }
  for (int i = 0; i < 500 * scale; ++i) {
    add("Appointment", {{"displayName", "Termin"}, {"kind", "onsite"}, {"start", at(i % 90)}},
        {{"technician", {tech}}});
  }
  for (int i = 0; i < 200 * scale; ++i) {
    add("Credential", {{"displayName", fmt::format("Zugang {}", i)},
                       {"hasSecret", true},
                       {"rotateMonths", 12.0},
                       {"lastRotated", at(i)}});
  }
}

constexpr const char* kClasses[] = {"ChangeRequest",   "ReviewActivity",   "Problem",
                                    "Incident",        "MaintenancePlan",  "ServiceRequest",
                                    "Appointment",     "Credential",       "User",
                                    "WindowsComputer", "SecurityIncident", "RemoteSession"};
// The same live lists and, for the customer's objects and those the reverse lookups read,
// every property as the cells read it (text, and a time as the cells write it), no table
// built.
size_t plainWalk(const Tx& tx, const std::string& org) {
  size_t n = 0;
  for (const char* cls : kClasses) {
    const std::string_view c = cls;
    const bool reverse = c == "ReviewActivity" || c == "Incident" || c == "ServiceRequest";
    for (const Obj* o : tx.Live(cls)) {
      const bool mine = o->R1("org") == org;
      if (!mine && !reverse) continue;
      for (const auto& [key, v] : o->P) {
        if (!v.is_string()) continue;
        n += v.get_ref<const std::string&>().size();
        if (const Time t = o->T(key); !t.isZero()) n += localMinuteDE(t).size();
      }
      n += o->Rel.size();
    }
  }
  return n;
}

size_t ours(App& app, const Tx& tx, const std::string& org) {
  size_t n = 0;
  for (const orgtab::OrgTableKind& k : orgTableKindsISO()) {
    n += orgtab::orgTable(app, tx, org, k.Key).Rows.size();
  }
  std::string out;
  JsonWriter w(out);
  notesJSON(w, tx, tx.Get(org), true);
  return n + out.size();
}

}  // namespace

int main() {
  const Module* mods[] = {&modelModule(), &serverModule(), &mspModule()};
  initTables(mods);
  setenv("TZ", "Europe/Berlin", 1);
  const std::string tmp = bench::scratchDir("policy");
  int rc = 0;
  double ratios[2] = {0, 0};
  int run = 0;
  for (int scale : {1, 4}) {
    auto app = std::make_unique<App>(
        OpenStore(DataDir(fmt::format("{}/data{}", tmp, scale), MasterKeys::fromEnvironment())),
        Modules(mods));
    Store& store = app->store();
    const Time now = Time::now().utc();
    store.Write([&](Tx& tx) {
      for (int c = 0; c < kCustomers; ++c) {
        Obj org;
        org.ID = fmt::format("org{:02}", c);
        org.Class = "Organisation";
        org.P["displayName"] = fmt::format("Kunde {:02}", c);
        tx.Add(std::move(org));
        fill(tx, fmt::format("org{:02}", c), c == 0 ? scale : 1, now);
      }
    });
    size_t got = 0, walked = 0;
    const double mine = bench::bestSeconds(
        [&] { got = store.Read([&](const Tx& tx) { return ours(*app, tx, "org00"); }); }, 3);
    const double walk = bench::bestSeconds(
        [&] { walked = store.Read([&](const Tx& tx) { return plainWalk(tx, "org00"); }); }, 3);
    if (got == 0 || walked == 0) rc = 1;
    ratios[run++] = mine / walk;
    std::printf(
        "Sieben ISO-Tabellen und Richtlinien-Hinweise mit Nachweis (Kunde %d-fach, %d Kunden): "
        "%.1f ms; Durchlauf über dieselben Listen und Felder %.1f ms; Faktor %.2f\n",
        scale, kCustomers, mine * 1e3, walk * 1e3, mine / walk);
  }
  std::printf("Faktor einfach %.2f, vierfach %.2f\n", ratios[0], ratios[1]);
  std::filesystem::remove_all(tmp);
  return rc;
}

// The week board of GET /api/schedule (scheduleBoard) over 50,000 open work items of 200
// customers and 5,000 appointments of 50 technicians, beside a plain walk of the same objects
// that reads the same fields (technicians and their roles, the appointments' times, status,
// customer and work item, every work item's number, title, status, customer name and
// assignee) in the same run: the board walks all of them by design, so it should stay in the
// order of that walk plus sorting and writing the answer.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/tables.h"
#include "bench_support.h"
#include "model/history.h"
#include "model/module.h"
#include "msp/module.h"
#include "msp/schedule.h"
#include "server/app.h"
#include "server/module.h"
#include "server/perm.h"
#include "store/store.h"

namespace {

using namespace pelkar;

// The sizes interlock through the index arithmetic in main: appointment i goes to item i * 10, so
// 5,000 appointments hit every tenth of the 50,000 items exactly once. With more appointments the
// index wraps round and items get a second one.
constexpr int kCustomers = 200;
constexpr int kTechs = 50;
constexpr int kWorkItems = 50000;
constexpr int kAppointments = 5000;

}  // namespace

int main() {
  const Module* mods[] = {&modelModule(), &serverModule(), &mspModule()};
  initTables(mods);
  // Pins the process's time zone before the first timestamps are taken, so that nothing worked out
  // in local time depends on the machine's setting.
  setenv("TZ", "Europe/Berlin", 1);
  const std::string tmp = bench::scratchDir("schedule");
  int rc = 0;
  {
    auto app = std::make_unique<App>(
        OpenStore(DataDir(tmp + "/data", MasterKeys::fromEnvironment())), Modules(mods));
    Store* store = &app->store();
    const Time now = Time::now();
    // One transaction for everything. Relations hold the IDs that tx.Add returns, so the order is
    // fixed: role, customers, technicians, items, then appointments.
    store->Write([&](Tx& tx) {
      Obj role;
      role.Class = "UserRole";
      role.P["profile"] = "incident";
      const std::string roleID = tx.Add(std::move(role))->ID;
      std::vector<std::string> orgs, techs, items;
      for (int c = 0; c < kCustomers; ++c) {
        Obj o;
        o.Class = "Organisation";
        o.P["displayName"] = fmt::format("Kunde {:03}", c);
        orgs.push_back(tx.Add(std::move(o))->ID);
      }
      for (int t = 0; t < kTechs; ++t) {
        Obj u;
        u.Class = "User";
        // Names run against the order of creation: t = 0 is "Techniker 50", t = 49 is "Techniker
        // 01". Output sorted by name therefore can't just keep the store's order.
        u.P["displayName"] = fmt::format("Techniker {:02}", kTechs - t);
        u.P["department"] = "Außendienst";
        u.P["loginEnabled"] = true;
        u.Rel["roles"] = {roleID};
        techs.push_back(tx.Add(std::move(u))->ID);
      }
      for (int i = 0; i < kWorkItems; ++i) {
        Obj o;
        o.Class = i % 5 == 0 ? "ServiceRequest" : "Incident";
        o.Num = i + 2;
        o.P["title"] = fmt::format("Ticket {}", i);
        // The waiting items are the multiples of 10, the same ones that get an appointment below;
        // as multiples of 5 they are all service requests.
        o.P["status"] = i % 10 == 0 ? "WaitAppt" : "Active";
        o.Rel["org"] = {orgs[size_t(i) % orgs.size()]};
        o.Rel["assignedTo"] = {techs[size_t(i) % techs.size()]};
        items.push_back(tx.Add(std::move(o))->ID);
      }
      for (int i = 0; i < kAppointments; ++i) {
        Obj a;
        a.Class = "Appointment";
        // Starts lie from 150 hours before now to 149 hours after it, so past and coming
        // appointments are both there.
        const Time start = now.add(std::chrono::hours((i % 300) - 150));
        a.P["displayName"] = fmt::format("Vor Ort: Ticket {}", i * 10);
        a.SetT("start", start);
        a.SetT("end", start.add(std::chrono::minutes(90)));
        a.P["kind"] = "onsite";
        a.P["status"] = i % 9 == 0 ? "cancelled" : "planned";
        a.Rel["workItem"] = {items[size_t(i) * 10 % items.size()]};
        a.Rel["technician"] = {techs[size_t(i) % techs.size()]};
        // Same customer as the work item's: item i * 10 was given orgs[i * 10 % 200] too. The
        // technician, by contrast, is often not the item's assignee: appointment 1 has technician
        // 1, its item 10 has technician 10.
        a.Rel["org"] = {orgs[size_t(i) * 10 % orgs.size()]};
        tx.Add(std::move(a));
      }
    });
    Perm all;
    all.AllOrgs = true;
    size_t bytes = 0;
    const double board = bench::bestSeconds(
        [&] {
          bytes =
              store->Read([&](const Tx& tx) { return scheduleBoard(tx, all, "", "7", ""); }).size();
        },
        10);
    size_t seen = 0;
    const double walk = bench::bestSeconds(
        [&] {
          // Reset per run, so that `seen` ends as the sum of one pass and not of ten.
          seen = 0;
          store->Read([&](const Tx& tx) {
            for (const Obj* u : tx.Live("User")) {
              seen += u->B("loginEnabled") + u->S("displayName").size();
              if (const auto it = u->Rel.find("roles"); it != u->Rel.end()) {
                for (const std::string& r : it->second) seen += tx.Get(r) ? 1 : 0;
              }
            }
            // Work items with an appointment still to end, filled before the item loop that looks
            // them up. i = 149 starts an hour ago and ends in 30 minutes, so its item 1490 counts;
            // i = 148 ended 30 minutes ago and doesn't.
            std::unordered_set<std::string> coming;
            for (const Obj* a : tx.Live("Appointment")) {
              if (a->S("status") == "cancelled") continue;
              if (a->T("end") > tx.now()) coming.insert(a->R1("workItem"));
              seen += a->T("start").isZero() ? 0 : 1;
              seen += a->R1("technician").size();
            }
            // Both work item classes in one pass. Unlike the loops over tx.Live, this one has to
            // drop deleted objects itself.
            for (const Obj* o : tx.All()) {
              if (o->Deleted || (o->Class != "Incident" && o->Class != "ServiceRequest")) continue;
              seen += displayID(*o).size() + o->S("title").size() + o->S("status").size() +
                      nameOf(tx, o->R1("org")).size() + o->R1("assignedTo").size() +
                      coming.count(o->ID);
            }
          });
        },
        10);
    // An empty result on either side makes the ratio meaningless, so the run fails; a slow board
    // alone doesn't change the exit code.
    if (bytes == 0 || seen == 0) rc = 1;
    std::printf(
        "Wochenplan (%d Arbeitsaufgaben, %d Termine, %d Techniker): %.2f ms (%zu Bytes); "
        "Durchlauf über dieselben Objekte und Felder %.2f ms; Faktor %.2f\n",
        kWorkItems, kAppointments, kTechs, board * 1e3, bytes, walk * 1e3, board / walk);
  }
  // The app went with the block above, so the store is gone before its directory is deleted.
  std::filesystem::remove_all(tmp);
  return rc;
}

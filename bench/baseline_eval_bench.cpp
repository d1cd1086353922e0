// The sync's baseline evaluation of one customer in a store of 200 customers (40 Windows
// computers, 15 mobile and 10 personal devices, 30 Intune policies of 20 settings, 5 licences
// and 30 mailboxes each), beside a plain walk of the same Live lists that reads the same
// properties, in the same run: what judging the variants adds on top of reading the objects.
// The evaluation runs inside the store's write lock, so its time is the time the lock is held.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/tables.h"
#include "bench_support.h"
#include "m365/baseline/eval.h"
#include "m365/module.h"
#include "model/module.h"
#include "server/app.h"
#include "server/module.h"
#include "store/store.h"

using namespace pelkar;

namespace {

// Stores one object of the class for the customer. The props must be a JSON object, as each key
// becomes a property name; the braced pairs in main turn into one. The "org" relation set here is
// what plainWalk later filters by.
void add(Tx& tx, const std::string& cls, const std::string& org, Json props) {
  Obj o;
  o.Class = cls;
  for (auto& [k, v] : props.items()) o.P[k] = v;
  o.Rel["org"] = {org};
  tx.Add(std::move(o));
}

// What the evaluation reads of the store, without judging anything.
size_t plainWalk(const Tx& tx, const std::string& oid) {
  // The sum has no meaning of its own: it uses every value read, so that the reads cannot be
  // dropped as dead code.
  size_t n = 0;
  // The Live lists span all customers, so this test runs on 200 × 40 = 8,000 computers to find the
  // 40 of one customer.
  auto mine = [&](const Obj& o) { return o.R1("org") == oid && !o.B("m365Removed"); };
  for (const Obj* o : tx.Live("WindowsComputer")) {
    if (!mine(*o) || o->S("intuneId").empty()) continue;
    n += o->B("encrypted") + o->B("defenderOn") + o->B("rtpOn") + o->B("firewallOn");
  }
  for (const char* cls : {"MobileDevice", "PersonalDevice"}) {
    for (const Obj* o : tx.Live(cls)) {
      if (mine(*o)) n += o->S("platform").size() + o->S("intuneId").size();
    }
  }
  for (const Obj* o : tx.Live("IntunePolicy")) {
    if (!mine(*o)) continue;
    n += o->S("displayName").size() + o->S("policyType").size() + o->S("platform").size();
    // A policy without settings adds nothing. The entries must be strings, as get_ref throws on
    // another type.
    if (auto s = o->P.find("settings"); s != o->P.end()) {
      for (const Json& e : s->second) n += e.get_ref<const std::string&>().size();
    }
  }
  for (const Obj* o : tx.Live("License")) {
    if (mine(*o)) n += o->S("skuPart").size();
  }
  for (const Obj* o : tx.Live("Mailbox")) {
    if (!mine(*o) || o->S("mbxType") != "SharedMailbox") continue;
    // The owner is looked up for shared mailboxes only, and tested before use, as the mailboxes
    // added in main carry no owner relation.
    if (const Obj* u = tx.Get(o->R1("owner")); u && u->B("accountEnabled")) ++n;
  }
  return n;
}

}  // namespace

// Fills the store in one transaction, then times computeBaseline and plainWalk for the same
// customer, 20 runs each, and prints the best times and their ratio. No goal is checked, so a slow
// evaluation shows only in the output.
int main() {
  static const Module* const kTables[] = {&modelModule(), &serverModule(), &m365Module()};
  static const Module* const kApp[] = {&modelModule(), &serverModule()};
  initTables(kTables);
  const std::string root = "/tmp/pelkar-baseline-eval-bench-" + std::to_string(getpid());
  std::filesystem::create_directories(root);
  setenv("PELKAR_MACHINE_KEY_FILE", (root + "/mk").c_str(), 1);
  setenv("PELKAR_USER_KEY_FILE", (root + "/uk").c_str(), 1);
  App app(OpenStore(DataDir(root + "/daten", MasterKeys{root + "/mk", root + "/uk"})), kApp);

  constexpr int kCustomers = 200;
  const char* skus[] = {"SPB", "AAD_PREMIUM", "EMS", "O365_BUSINESS_PREMIUM", "FLOW_FREE"};
  const char* plats[] = {"Windows", "macOS", "iOS/iPadOS", "Android"};
  app.store().Write([&](Tx& tx) {
    for (int c = 0; c < kCustomers; ++c) {
      // The ID is fixed rather than left to the store, so that the measured customer can be named
      // again after this transaction.
      const std::string oid = "org" + std::to_string(c);
      Obj o;
      o.ID = oid;
      o.Class = "Organisation";
      o.P["displayName"] = "Kunde " + std::to_string(c);
      tx.Add(std::move(o));
      for (int i = 0; i < 40; ++i) {
        // Of 40 computers, 10 are not encrypted (every fourth) and 6 have rtpOn off (every
        // seventh); numbers 0 and 28 lack both.
        add(tx, "WindowsComputer", oid,
            {{"intuneId", oid + "-w" + std::to_string(i)},
             {"encrypted", i % 4 != 0},
             {"defenderOn", true},
             {"rtpOn", i % 7 != 0},
             {"firewallOn", true}});
      }
      for (int i = 0; i < 15; ++i) {
        // Five of the 15 are Android and eight are private; the two patterns overlap, so both
        // platforms occur with both kinds of ownership.
        add(tx, "MobileDevice", oid,
            {{"intuneId", oid + "-m" + std::to_string(i)},
             {"platform", i % 3 ? "iOS" : "Android"},
             {"ownership", i % 2 ? "Unternehmen" : "Privat"}});
      }
      for (int i = 0; i < 10; ++i)
        add(tx, "PersonalDevice", oid, {{"platform", i % 2 ? "ios" : "Android"}});
      for (int i = 0; i < 30; ++i) {
        Json settings = Json::array();
        // Exactly one of the 20 settings names BitLocker, at a place that moves with the policy:
        // setting 3 in policy 3, and again in policy 23.
        for (int s = 0; s < 20; ++s)
          settings.push_back("Einstellung " + std::to_string(s) + " der Richtlinie: " +
                             (s == i % 20 ? "BitLocker erforderlich" : "konfiguriert"));
        // Type and platform repeat every 3 and 4 policies, so all eight pairs occur; policies 0,
        // 12 and 24 are the Windows ones of type Konformitätsrichtlinie.
        add(tx, "IntunePolicy", oid,
            {{"displayName", "Pelkar – Richtlinie " + std::to_string(i)},
             {"policyType", i % 3 ? "Konfigurationsprofil" : "Konformitätsrichtlinie"},
             {"platform", plats[i % 4]},
             {"settings", settings}});
      }
      for (const char* s : skus) add(tx, "License", oid, {{"skuPart", s}});
      for (int i = 0; i < 30; ++i) {
        // Mailboxes 0, 10 and 20 are shared, the other 27 are not.
        add(tx, "Mailbox", oid,
            {{"mbxType", i % 10 ? "UserMailbox" : "SharedMailbox"},
             {"address", "p" + std::to_string(i) + "@" + oid + ".test"}});
      }
    }
  });

  // One customer in the middle of the store, with a record as a sync leaves it.
  const std::string oid = "org" + std::to_string(kCustomers / 2);
  // Built once outside the timing; every run gets this same record.
  m365Data d;
  d.baseline.authz = Json{{"allowInvitesFrom", "everyone"}};
  d.baseline.authMethods = Json{{"authenticationMethodConfigurations", Json::array()}};
  d.baseline.exoOutbound = JsonList{Json{{"AutoForwardingMode", "Off"}}};
  d.baseline.spo = Json{{"sharingCapability", "disabled"}};
  d.baseline.domains = {Json{{"id", "kunde.test"}, {"isVerified", true}}};
  d.baseline.dns["kunde.test"] = dnsMail{true, "reject"};

  // Each run opens its own write transaction, so the time includes starting and ending it. Mut's
  // result is dereferenced unchecked, so oid must name a customer added above; org100 is one.
  const double eval = bench::bestSeconds(
      [&] { app.store().Write([&](Tx& tx) { computeBaseline(app, tx, *tx.Mut(oid), d); }); }, 20);
  size_t read = 0;
  // The walk only reads, but runs in a write transaction too, so that both times carry the same
  // overhead and the ratio compares the work inside.
  const double walk = bench::bestSeconds(
      [&] { app.store().Write([&](Tx& tx) { read = plainWalk(tx, oid); }); }, 20);
  // The sum of 130 objects repeats the loop bounds above by hand and leaves out the organisation
  // itself; change both together.
  std::printf(
      "computeBaseline, 1 of %d customers (%d objects each): %.3f ms write lock held; plain "
      "walk of the same Live lists: %.3f ms (%zu); ratio %.2f\n",
      kCustomers, 40 + 15 + 10 + 30 + 5 + 30, eval * 1e3, walk * 1e3, read, eval / walk);
  std::filesystem::remove_all(root);
  return 0;
}

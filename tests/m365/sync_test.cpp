// One tenant sync from the fetch to the store, against the App's simulator, with faults put
// in by the scripted transport.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <ostream>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "m365/client/transport.h"
#include "m365/fixtures.h"
#include "m365/sync/apply.h"
#include "m365/sync/sync.h"
#include "model/sync.h"
#include "server/objects_api.h"
#include "store/obj.h"
#include "support/eventually.h"
#include "support/python_peer.h"
#include "support/server_fixture.h"
#include "sync_fixture.h"

namespace pelkar {
namespace {

using testing::kBakeryTenant;
using testing::kLawTenant;

// Runs whole tenant syncs and compares what the store holds before and after them. A typical test
// syncs once, puts fault rules into `transport`, moves `clock` on, syncs again and then asks
// synced(), changedSince() or allHistory() what the second run did. The fixtures further down
// build on this class: one adds a view of relations and history entries, another swaps the
// transport for one that goes over the network. All of them share the fixture's `org`, `clock` and
// `transport`. Rules stay in the transport until clear(), so a test has to clear them before it
// expects a good run.
class SyncTest : public testing::SyncFixture {
 protected:
  // Sums over all objects of the store and not only the synced classes, so a stray entry on the
  // organisation or on an announcement shows as well.
  size_t allHistory() {
    return read([](const Tx& tx) {
      size_t n = 0;
      for (const Obj* o : tx.All()) n += o->History.size();
      return n;
    });
  }

  using Stored = std::map<std::string, std::string>;  // id → the object as stored
  // Each object is kept as its full JSON text, so any property, relation or history entry that
  // differs makes the texts unequal. The organisation is left out because every sync writes its
  // status and time.
  Stored synced() {
    return read([](const Tx& tx) {
      Stored out;
      for (const char* cls : {"User", "EntraGroup", "License", "Mailbox", "WindowsComputer",
                              "MobileDevice", "IntuneApp", "IntunePolicy", "SharePointSite"}) {
        for (const Obj* o : tx.Live(cls)) {
          Obj copy = *o;
          // Erased on the copy only, the store keeps its value. With it, every site would differ
          // after each run, since the tests move the clock between syncs.
          if (copy.Class == "SharePointSite") copy.P.erase("lastSync");  // each sync's time
          JsonWriter w(out[o->ID]);
          writeObj(w, copy);
        }
      }
      return out;
    });
  }
  // The objects that differ from `before`, came or went, as "class name".
  std::vector<std::string> changedSince(const Stored& before) {
    // Two passes over the two maps: the first finds what changed or is gone, the second what is
    // new and marks it "neu: ". An empty result means that the run left the synced objects exactly
    // as they were.
    const Stored now = synced();
    std::vector<std::string> out;
    auto name = [](const std::string& stored) {
      const Json o = Json::parse(stored);
      return o.value("class", "") + " " + o["p"].value("displayName", "");
    };
    for (const auto& [id, text] : before) {
      // Changed and vanished objects are reported alike, both under the name from the old text,
      // because a vanished one has no new text to read.
      auto it = now.find(id);
      if (it == now.end() || it->second != text) out.push_back(name(text));
    }
    for (const auto& [id, text] : now) {
      if (!before.contains(id)) out.push_back("neu: " + name(text));
    }
    return out;
  }
  // The areas the warnings of the status name, each once, in their order.
  std::vector<std::string> warnedAreas() {
    // Relies on the layout "Mit Hinweisen – summary. Area: message · Area: message". From "Mit
    // Hinweisen – 5 Benutzer. Gruppen: a · Lizenzen: b" it returns Gruppen and Lizenzen. A status
    // with another beginning, such as "OK – ", gives an empty list.
    const std::string status = get(org).S("m365Status");
    std::vector<std::string> areas;
    size_t at = status.find(". ");
    if (!status.starts_with("Mit Hinweisen – ") || at == std::string::npos) return areas;
    for (at += 2; at < status.size();) {
      // After the last warning find() returns npos, the largest size_t, so the minimum is the end
      // of the text.
      const size_t end = std::min(status.find(" · ", at), status.size());
      const std::string area = status.substr(at, status.find(':', at) - at);
      // Compares with the previous area only: several warnings of one area collapse into one when
      // they follow each other.
      if (areas.empty() || areas.back() != area) areas.push_back(area);
      // The separator's length is taken from the string because the middle dot is two bytes in
      // UTF-8: the three characters are four bytes.
      at = end == status.size() ? end : end + std::string(" · ").size();
    }
    return areas;
  }
};

TEST_F(SyncTest, FirstSyncTakesOverTheBakery) {
  ::testing::internal::CaptureStderr();
  // The returned summary turns up in two more places, the organisation's status and the log line,
  // and both are checked against this value.
  const std::string summary = sync();
  const std::string log = ::testing::internal::GetCapturedStderr();

  const Obj o = get(org);
  EXPECT_TRUE(o.B("m365Connected"));
  EXPECT_EQ(o.S("m365ConnError"), "");
  // The store clock stands still unless the test moves it, so the time can be compared exactly.
  EXPECT_EQ(o.T("m365LastSync"), Time::fromUnix(clock));
  EXPECT_EQ(o.S("tenantDomain"), "brandt.example");
  EXPECT_EQ(o.S("m365Status"), "OK – " + summary);
  EXPECT_TRUE(summary.starts_with("5 Benutzer, ")) << summary;
  EXPECT_NE(summary.find(", 6 Postfächer"), std::string::npos) << summary;
  const std::string head = "Microsoft 365: Bäckerei Test abgeglichen in ";
  const size_t at = log.find(head);
  ASSERT_NE(at, std::string::npos) << log;
  const size_t dash = log.find(" – ", at);
  // Cuts the duration out between the fixed beginning and the dash: "… abgeglichen in 12ms – 5
  // Benutzer" gives "12ms". The value itself changes from run to run, so only its unit and its
  // characters are checked.
  const std::string took = log.substr(at + head.size(), dash - at - head.size());
  EXPECT_TRUE(took.ends_with("ms") || took.ends_with("s")) << took;
  EXPECT_EQ(took.find_first_not_of("0123456789.hmsµ"), std::string::npos) << took;
  EXPECT_EQ(log.substr(dash + std::string(" – ").size(), summary.size()), summary);

  const std::vector<Obj> users = live("User");
  ASSERT_EQ(users.size(), 5u);  // the two shared mailboxes are no users
  for (const Obj& u : users) {
    EXPECT_FALSE(u.S("entraId").empty());
    EXPECT_FALSE(u.B("loginEnabled"));
    EXPECT_EQ(u.S("userName"), u.S("upn").substr(0, u.S("upn").find('@')));
    // Created first; the manager and the groups follow as changes of the same run.
    ASSERT_GE(u.History.size(), 1u);
    EXPECT_EQ(u.History[0].What, "Aus Microsoft 365 übernommen");
    EXPECT_EQ(u.History[0].By, "Microsoft 365-Abgleich");
    EXPECT_EQ(u.R1("org"), org);
  }
  const Obj boss = by("User", "upn", "sabine@brandt.example");
  // The relation holds the ID of the manager's object in the store, not the ID that Microsoft
  // uses.
  EXPECT_EQ(by("User", "upn", "thomas@brandt.example").R1("manager"), boss.ID);
  EXPECT_EQ(boss.R1("manager"), "");

  const std::vector<Obj> groups = live("EntraGroup");
  EXPECT_EQ(groups.size(), 5u);
  const Obj all = by("EntraGroup", "displayName", "Alle Mitarbeiter");
  EXPECT_EQ(all.S("groupKind"), "security");
  EXPECT_EQ(all.Rel.at("members").size(), 5u);
  EXPECT_EQ(by("EntraGroup", "displayName", "Verkauf").S("groupKind"), "m365");
  EXPECT_EQ(by("EntraGroup", "displayName", "Alle Windows-Geräte").S("groupKind"), "dynamic");
  // Membership is kept on both ends: the group lists its members and each user lists the groups.
  // Both directions are checked, as either could be missing alone.
  for (const Obj& u : users) {
    const auto& memberOf = u.Rel.at("memberOf");
    EXPECT_NE(std::find(memberOf.begin(), memberOf.end(), all.ID), memberOf.end());
  }
  EXPECT_EQ(boss.Rel.at("memberOf").size(), 2u);  // all staff, sales

  // The simulator's bakery also holds a Copilot licence; these two are its staff's.
  struct Want {
    const char* name;
    // Available is total less assigned: 3 − 2 = 1 and 5 − 2 = 3.
    double total, assigned, available;
  } want[] = {{"Microsoft 365 Business Premium", 3, 2, 1},
              {"Microsoft 365 Business Basic", 5, 2, 3}};
  for (const Want& w : want) {
    const Obj l = by("License", "displayName", w.name);
    // The licence key ends with the customer's ID after a bar, which keeps the same product at two
    // customers apart as two objects.
    EXPECT_TRUE(l.S("skuId").ends_with("|" + org)) << l.S("skuId");
    EXPECT_EQ(l.P.at("total"), w.total) << w.name;
    EXPECT_EQ(l.P.at("assigned"), w.assigned) << w.name;
    EXPECT_EQ(l.P.at("available"), w.available) << w.name;
  }
}

TEST_F(SyncTest, SecondPassIsQuietKeepsLocalFieldsAndAdoptsHandMadeUsers) {
  // A user entered by hand has no entraId, so the sync can only recognise it by its mail address.
  // The spaces and capitals check that the comparison trims and ignores case.
  const std::string handMade = app->store().Write([&](Tx& tx) {
    Obj u;
    u.Class = "User";
    u.P["email"] = "  SABINE@BRANDT.EXAMPLE ";
    u.Rel["org"] = {org};
    return tx.Add(std::move(u))->ID;
  });
  sync();
  // Still five: the hand-made object became Sabine's, instead of a sixth user beside it.
  ASSERT_EQ(live("User").size(), 5u);
  const Obj adopted = get(handMade);
  EXPECT_EQ(adopted.S("upn"), "sabine@brandt.example");
  EXPECT_FALSE(adopted.S("entraId").empty());
  ASSERT_GE(adopted.History.size(), 1u);
  // The object existed before the sync, so its first entry is a change and not the "übernommen" of
  // a new object.
  EXPECT_EQ(adopted.History[0].What, "Änderung aus Microsoft 365");

  const std::string thomas = by("User", "upn", "thomas@brandt.example").ID;
  app->store().Write([&](Tx& tx) {
    // Both fields belong to this side once the user exists. The sync fills them on creation and
    // must not put its own values back on a later run.
    Obj* u = tx.Mut(thomas);
    u->P["loginEnabled"] = true;
    u->P["userName"] = "tkeller";
  });
  // Counted after the local edit, so that only entries written by the second sync could raise it.
  const size_t before = allHistory();
  clock += 3600;
  sync();
  EXPECT_EQ(allHistory(), before);
  EXPECT_TRUE(get(thomas).B("loginEnabled"));
  EXPECT_EQ(get(thomas).S("userName"), "tkeller");
  EXPECT_EQ(live("User").size(), 5u);
}

// Drops Lena from every page of the user list.
void dropLena(Json& page) {
  auto& v = page["value"];
  v.erase(std::remove_if(v.begin(), v.end(),
                         [](const Json& u) {
                           return u.value("userPrincipalName", "") == "lena@brandt.example";
                         }),
          v.end());
}

TEST_F(SyncTest, VanishedUserIsMarkedOnceAndReturns) {
  sync();
  // The first sync may write more than one entry for a user, since manager and groups follow the
  // creation. Later counts are therefore relative to this one.
  const size_t seen = by("User", "upn", "lena@brandt.example").History.size();
  MsRule drop;
  // The question mark restricts the rule to the user list; requests below a single user, such as
  // /v1.0/users/ID/…, still get their real answer.
  drop.urlHas = "/v1.0/users?";
  drop.rewrite = dropLena;
  transport->add(drop);
  clock += 60;
  const std::string summary = sync();
  EXPECT_TRUE(summary.ends_with(", 1 entfernt")) << summary;
  Obj lena = by("User", "upn", "lena@brandt.example");
  // A vanished user is marked and disabled but stays in the store as a live object, with its
  // history and local fields, so that it can come back as the same object.
  EXPECT_TRUE(lena.B("m365Removed"));
  EXPECT_FALSE(lena.B("accountEnabled"));
  ASSERT_EQ(lena.History.size(), seen + 1);
  EXPECT_EQ(lena.History.back().What, "In Microsoft 365 nicht mehr vorhanden");

  clock += 60;
  EXPECT_FALSE(sync().ends_with("entfernt"));  // marked already: not again
  EXPECT_EQ(by("User", "upn", "lena@brandt.example").History.size(), seen + 1);

  transport->clear();
  clock += 60;
  sync();
  lena = by("User", "upn", "lena@brandt.example");
  EXPECT_FALSE(lena.B("m365Removed"));
  EXPECT_TRUE(lena.B("accountEnabled"));
  // The return is one entry that names only accountEnabled; the removal mark is cleared without
  // being listed as a change.
  ASSERT_EQ(lena.History.size(), seen + 2);
  ASSERT_EQ(lena.History.back().Changes.size(), 1u);
  EXPECT_EQ(lena.History.back().Changes[0].Field, "accountEnabled");
}

TEST_F(SyncTest, RefusedGroupListWarnsAndRemovesNoGroup) {
  sync();
  // A refused list must not count as an empty one. Taken for empty, it would mark all five groups
  // as removed.
  transport->fail("/v1.0/groups?", 403);
  clock += 60;
  const std::string summary = sync();
  const std::string status = get(org).S("m365Status");
  EXPECT_TRUE(status.starts_with("Mit Hinweisen – " + summary + ". Gruppen: Microsoft 403 "))
      << status;
  EXPECT_EQ(summary.find("entfernt"), std::string::npos);
  for (const Obj& g : live("EntraGroup")) EXPECT_FALSE(g.B("m365Removed")) << g.S("displayName");
}

// The closing quote after Get-Mailbox matters: without it the rule would also hit
// Get-MailboxPermission, whose name starts the same way.
const MsRule kNoMailboxList{.bodyHas = "\"Get-Mailbox\"", .status = 403, .body = "Verweigert"};

TEST_F(SyncTest, UnreadAreasChangeNothingThatDependsOnThem) {
  sync();
  // What the faults below would change: memberships, group names, licence names, the
  // mailboxes' rights and the Defender findings, and shared mailboxes taken for users.
  const Obj boss = by("User", "upn", "sabine@brandt.example");
  // This and the next checks make sure that there is something to lose. If the seeded tenant had
  // no memberships or rights, the comparisons below would pass without proving anything.
  ASSERT_FALSE(boss.Rel.at("memberOf").empty());
  ASSERT_FALSE(boss.S("licenses").empty());
  const Obj shared = by("Mailbox", "mbxType", "SharedMailbox");
  ASSERT_FALSE(shared.Rel.at("fullAccess").empty());
  // At least one computer must be behind on its updates, a state that depends on the Defender
  // recommendations. If they were taken for an empty list, it could turn to current unnoticed.
  bool behind = false;
  for (const Obj& pc : live("WindowsComputer")) behind |= !pc.B("osCurrent");
  ASSERT_TRUE(behind);
  // True when some policy shows a group's display name as its assignment, which needs the group
  // list to turn the group's ID into a name.
  const auto named = [this] {
    for (const Obj& p : live("IntunePolicy")) {
      for (const Obj& g : live("EntraGroup"))
        if (p.S("assignText") == g.S("displayName")) return true;
    }
    return false;
  };
  ASSERT_TRUE(named());
  const Stored before = synced();
  const size_t history = allHistory();

  const std::string timeout = "Operation timed out after 60000 milliseconds with 0 bytes received";
  const MsRule noPermissions{.bodyHas = "\"Get-MailboxPermission\"", .status = 500};
  // `areas` is the exact list of areas that must warn, in status order. The first case also breaks
  // the mailbox rights, yet they are missing from its list because they depend on the mailbox
  // list.
  const struct {
    const char* faults;
    std::function<void(ScriptedTransport&)> put;
    std::vector<std::string> areas;
  } cases[] = {
      {"group list 500, licences time out, mailbox list 403, recommendations 500",
       [&](ScriptedTransport& t) {
         t.fail("/v1.0/groups?", 500);
         t.add(noPermissions);  // never asked: without the mailbox list there is no mailbox
         t.drop("/v1.0/subscribedSkus", timeout);
         t.add(kNoMailboxList);
         t.fail("/recommendations", 500);
       },
       {"Gruppen", "Lizenzen", "Postfächer", "Defender-Empfehlungen"}},
      {"mailbox rights 500, second member list dropped, recommendations time out after one",
       [&](ScriptedTransport& t) {
         t.add(noPermissions);
         // Skip 1 and times 1 hit just the second member list. A single lost answer among several
         // good ones is enough to warn about the whole area.
         t.add({.urlHas = "/members?",
                .skip = 1,
                .times = 1,
                .noAnswer = "Recv failure: Connection reset by peer"});
         // The first recommendations request is answered and those after it time out, so the area
         // is known in part only. A partial read must be treated like an unread one.
         t.add({.urlHas = "/recommendations", .skip = 1, .noAnswer = timeout});
       },
       {"Gruppenmitglieder", "Postfachberechtigungen", "Defender-Empfehlungen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    // Rules add up in the transport, so each case first drops those of the case before.
    transport->clear();
    c.put(*transport);
    clock += 60;
    sync();
    EXPECT_EQ(warnedAreas(), c.areas) << get(org).S("m365Status");
    // Compared with the state from before the first case and not from the last one, since no case
    // may leave anything behind.
    EXPECT_EQ(changedSince(before), std::vector<std::string>{});
    EXPECT_EQ(allHistory(), history);
  }

  transport->clear();
  clock += 60;
  // A good run after the faults must be just as quiet. An entry here would mean that a faulted run
  // had altered something which is now being put back.
  sync();
  EXPECT_TRUE(get(org).S("m365Status").starts_with("OK – ")) << get(org).S("m365Status");
  EXPECT_EQ(changedSince(before), std::vector<std::string>{});
  EXPECT_EQ(allHistory(), history);
}

// Every kind of request a sync sends, failed in each way a network or a service fails, one
// request at a time: what could not be read is never taken for empty.
struct Fault {
  // Also becomes the end of the test's name, and GoogleTest allows only letters, digits and
  // underscores there.
  const char* name;
  // Holds only the way of failing. The test copies it and fills in method, URL and body for the
  // request to be hit.
  MsRule rule;
};
// The last one answers 200 with JSON that breaks off inside an object: the request succeeds and
// only the parsing fails.
const Fault kFaults[] = {
    {"Status500", {.status = 500, .body = "Interner Fehler"}},
    {"Status429", {.status = 429, .body = "Zu viele Anfragen"}},  // every retry too
    {"Abbruch", {.noAnswer = "Recv failure: Connection reset by peer"}},
    {"JSON", {.status = 200, .body = R"({"value": [{"id": )"}},
};

// GoogleTest finds this overload by the argument's type and uses it in its messages. Without it a
// Fault would be printed as raw bytes.
void PrintTo(const Fault& f, std::ostream* os) {
  *os << f.name;
}

// A sync whose objects are watched: what a faulted run changed of their relations and history.
class WatchedSync : public SyncTest {
 protected:
  // Each object's relations and the number of its history entries.
  struct State {
    std::map<std::string, Rels> rels;
    std::map<std::string, size_t> history;
  };
  // Objects without relations are left out of `rels`; changes() treats a missing entry as empty
  // relations. The history count is taken for all objects.
  State state() {
    return read([](const Tx& tx) {
      State s;
      for (const Obj* o : tx.All()) {
        if (!o->Rel.empty()) s.rels[o->ID] = o->Rel;
        s.history[o->ID] = o->History.size();
      }
      return s;
    });
  }
  // What differs from `was`: "class name: relation" and "class name: history entry".
  std::vector<std::string> changes(const State& was) {
    // Taken before the read below starts, so that the store is not read from within another read.
    const State now = state();
    return read([&](const Tx& tx) {
      std::vector<std::string> out;
      auto label = [&](const std::string& id) {
        // An object that has been purged since has no class or name left, so its ID is shown
        // instead.
        const Obj* o = tx.Get(id);
        return o ? o->Class + " " + o->S("displayName") : id;
      };
      std::set<std::string> ids;
      for (const auto& [id, r] : was.rels) ids.insert(id);
      for (const auto& [id, r] : now.rels) ids.insert(id);
      for (const std::string& id : ids) {
        const auto a = was.rels.find(id), b = now.rels.find(id);
        const Rels none;
        const Rels& ra = a == was.rels.end() ? none : a->second;
        const Rels& rb = b == now.rels.end() ? none : b->second;
        std::set<std::string> keys;
        for (const auto& [k, v] : ra) keys.insert(k.str());
        for (const auto& [k, v] : rb) keys.insert(k.str());
        for (const std::string& k : keys) {
          const auto x = ra.find(k), y = rb.find(k);
          // Reports a relation that only one side has, or whose lists differ. Order counts:
          // members {a, b} turned into {b, a} is a change.
          if ((x == ra.end()) != (y == rb.end()) || (x != ra.end() && x->second != y->second)) {
            out.push_back(label(id) + ": Beziehung " + k);
          }
        }
      }
      // Objects with an unchanged count are skipped. For the others the last entry's text and
      // field names go into the message, which usually tells at once what the faulted run wrote.
      for (const auto& [id, n] : now.history) {
        const auto w = was.history.find(id);
        if (w != was.history.end() && w->second == n) continue;
        const Hist& h = tx.Get(id)->History.back();
        std::string fields;
        for (const Change& c : h.Changes) fields += " " + c.Field;
        out.push_back(label(id) + ": " + std::string(h.What) + fields);
      }
      return out;
    });
  }
};

class FaultAtAnyRequest : public WatchedSync, public ::testing::WithParamInterface<Fault> {};

// A request's kind: its method and path with every id-like path segment as "*"; an Exchange
// cmdlet with its parameters, since each mailbox's rights are read by one call of their own.
std::string kindOf(const MsRecorded& r) {
  std::string path = r.path();
  path = path.substr(0, path.find('?'));
  std::string out = r.method + " ";
  for (const std::string& seg : split(path, "/")) {
    // Both conditions are needed: "v1.0" has digits but is short, "subscribedSkus" is long but has
    // no digit, and neither may become a star.
    const bool id = seg.size() >= 8 && seg.find_first_of("0123456789") != std::string::npos;
    out += (id ? "*" : seg) + "/";
  }
  return out + r.body;
}

TEST_P(FaultAtAnyRequest, ChangesNoRelationAndWritesNoHistory) {
  sync();
  ASSERT_FALSE(by("Mailbox", "mbxType", "SharedMailbox").Rel.at("sendAs").empty());
  // The requests come from a second sync because the faulted runs repeat that one: everything is
  // stored already and a good run has nothing left to write.
  transport->clear();
  clock += 60;
  sync();
  std::map<std::string, MsRecorded> kinds;  // the first request of each kind
  // emplace keeps the first request under a kind and ignores the later ones. This bounds the
  // number of syncs by the kinds of request and not by the size of the tenant.
  for (const MsRecorded& r : transport->requests()) kinds.emplace(kindOf(r), r);
  // Guards the loop: with few or no recorded requests it would pass without having tested much.
  ASSERT_GT(kinds.size(), 40u);

  State before = state();
  for (const auto& [kind, r] : kinds) {
    MsRule rule = GetParam().rule;
    rule.method = r.method;
    // Containing and ending with the recorded URL pins the rule to that one request; a longer URL
    // that only begins the same, such as a following page, is left alone.
    rule.urlHas = rule.urlEnds = r.url;
    rule.bodyHas = r.body;
    transport->clear();
    transport->add(rule);
    clock += 60;
    // Both outcomes are allowed, a sync that ends with warnings and one that throws. The
    // comparison after it is the same for both: nothing may have changed.
    try {
      sync();
    } catch (const Error&) {
      // The organisation or the user list: nothing is applied.
    }
    const std::vector<std::string> changed = changes(before);
    EXPECT_EQ(changed, std::vector<std::string>{})
        << GetParam().name << " bei " << r.method << " " << r.path() << " " << r.body;
    // Without this repair one failure would be reported again for every request after it.
    if (!changed.empty()) {
      // A good sync puts it back; the next fault starts from there.
      transport->clear();
      clock += 60;
      sync();
      before = state();
    }
  }
}

// Makes one test per fault, named by it, so that a failing run shows which kind of fault went
// through.
INSTANTIATE_TEST_SUITE_P(Faults, FaultAtAnyRequest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The same on the wire: the stand-alone simulator behind the test proxy, which answers 500 or
// 429, sends JSON that ends early or cuts the simulator's answer off halfway.
class FaultsOnTheWire : public WatchedSync {
 protected:
  // The base SetUp comes first because it sets `transport` itself. The function it gives the App
  // returns the member at the time of the call, so replacing the member before the first sync is
  // enough.
  void SetUp() override {
    WatchedSync::SetUp();
    transport = std::make_shared<ScriptedTransport>(
        netTransport("http://127.0.0.1:" + std::to_string(proxy.port()) + "/sim"));
  }
  // Only this fault, for every try of the client.
  void fail(const std::string& match, const std::string& kind) {
    // Empties the proxy's list first, then adds the new fault, so that two faults are not active
    // together. Both requests go to the proxy itself, past the client under test.
    const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
    testing::httpRequest(at, "POST", "/_stoerung?leeren=1");
    const Json f{{"match", match}, {"kind", kind}, {"times", 20}};
    testing::httpRequest(at, "POST", "/_stoerung", {{"Content-Type", "application/json"}},
                         f.dump());
  }
  // Must stay above `proxy`: members are built in the order of their declaration, and the proxy's
  // arguments ask the running simulator for its address.
  testing::SimProcess sim;
  // SetUp appends "/sim" to the proxy's address, so the target goes without its last four
  // characters; otherwise the path would be doubled.
  testing::PythonPeer proxy{
      "count_proxy.py", {"--port-line", "--target", sim.base().substr(0, sim.base().size() - 4)}};
};

TEST_F(FaultsOnTheWire, LeaveTheMailboxRightsAndTheHistoryAlone) {
  sync();
  ASSERT_FALSE(by("Mailbox", "displayName", "Info Brandt").Rel.at("sendAs").empty());
  clock += 60;
  sync();
  const State before = state();
  for (const char* kind : {"500", "429", "json", "abbruch"}) {
    // The match is a piece of the JSON body that ends inside the address, so only the reading of
    // this one mailbox's send-as rights fails. It depends on the cmdlet name standing directly
    // before the parameters.
    fail(R"("Get-RecipientPermission","Parameters":{"Identity":"info@)", kind);
    clock += 60;
    sync();
    EXPECT_EQ(changes(before), std::vector<std::string>{}) << kind;
    EXPECT_NE(get(org).S("m365Status").find("Postfachberechtigungen: "), std::string::npos)
        << kind << ": " << get(org).S("m365Status");
  }
}

TEST_F(SyncTest, UnreadMailboxListKeepsSharedMailboxAccountsOutOfTheUsers) {
  // A tenant's very first sync has no mailboxes to go by: its shared mailboxes' accounts
  // become users, which the next complete read marks removed.
  transport->add(kNoMailboxList);
  sync();
  // Five members of staff and the accounts of the two shared mailboxes.
  ASSERT_EQ(live("User").size(), 7u);
  transport->clear();
  clock += 60;
  sync();
  size_t removed = 0;
  for (const Obj& u : live("User")) removed += u.B("m365Removed");
  ASSERT_EQ(removed, 2u);
  // Taken with the two marks set, so a mark that disappears in the next run would show as a
  // change.
  const Stored before = synced();
  const size_t history = allHistory();

  // From then on the stored mailboxes keep them out, and the removed ones stay removed.
  transport->add(kNoMailboxList);
  clock += 60;
  sync();
  EXPECT_EQ(warnedAreas(), std::vector<std::string>{"Postfächer"});
  EXPECT_EQ(changedSince(before), std::vector<std::string>{});
  EXPECT_EQ(allHistory(), history);
}

TEST_F(SyncTest, LargeTenantIsReadSideBySideAndASecondSyncIsQuiet) {
  {
    // The simulator's data is changed under its own lock, and the inner block lets go of it before
    // sync() sends requests to the same simulator.
    msSim& sim = simulator(*app);
    std::lock_guard lock(sim.mu);
    simTenant& t = sim.tenants.at(kBakeryTenant);
    // A copy and not a reference: push_back below may move the list's storage and would leave a
    // reference dangling.
    const Json model = t.Users.at(1);
    // Starts at the present size, so the tenant ends with exactly 2005 accounts, the seeded ones
    // included.
    for (size_t i = t.Users.size(); i < 2005; ++i) {
      Json u = model;
      u["id"] = "gross-" + std::to_string(i);
      u["userPrincipalName"] = "u" + std::to_string(i) + "@brandt.example";
      u["mail"] = u["userPrincipalName"];
      t.Users.push_back(std::move(u));
    }
  }
  sync();
  EXPECT_EQ(live("User").size(), 2005u - 2);  // without the two shared mailboxes' accounts
  // Only the seeded staff with the app are asked for it.
  size_t asked = 0;
  for (const std::string& c : transport->calls())
    asked += c.find("/microsoftAuthenticatorMethods") != std::string::npos;
  EXPECT_LT(asked, 10u);
  // The lower bound shows that the URL fragment still matches something; with a changed path the
  // upper bound alone would pass at zero.
  EXPECT_GT(asked, 0u);
  EXPECT_FALSE(by("PersonalDevice", "displayName", "Pixel 8").ID.empty());

  const Stored before = synced();
  const size_t history = allHistory();
  clock += 60;
  sync();
  EXPECT_EQ(changedSince(before), std::vector<std::string>{});
  EXPECT_EQ(allHistory(), history);
}

TEST_F(SyncTest, UserListFailingAfterTwoPagesAppliesNothing) {
  // Two pages that point on to a third, which fails.
  MsRule more;
  // The next link begins with the same query, so this rule and the failing one both match every
  // page. The failing one lets two requests through and hits the third.
  more.urlHas = "/v1.0/users?$select=id,displayName";
  more.times = 2;
  more.rewrite = [](Json& page) {
    page["@odata.nextLink"] =
        "https://graph.microsoft.com/v1.0/users?$select=id,displayName&$skiptoken=x";
  };
  transport->fail("/v1.0/users?$select=id,displayName", 403, 2, 1);
  transport->add(more);
  // The user list is the base of the whole run. Unlike a group or licence list, its failure ends
  // the sync with an error instead of a warning.
  EXPECT_THROW(sync(), Error);
  const Obj o = get(org);
  EXPECT_TRUE(o.S("m365Status").starts_with("Fehler: Microsoft 403 ")) << o.S("m365Status");
  EXPECT_FALSE(o.B("m365Connected"));
  EXPECT_EQ(o.S("m365ConnError"), o.S("m365Status").substr(std::string("Fehler: ").size()));
  // The two pages that did arrive are thrown away. Applying them would mark everybody on the
  // missing pages as removed in a tenant synced before.
  EXPECT_TRUE(live("User").empty());
  EXPECT_TRUE(live("EntraGroup").empty());
}

const Json kIssue = {{"id", "EX123"},
                     {"title", "Verzögerte Zustellung"},
                     {"service", "Exchange Online"},
                     {"status", "serviceDegradation"},
                     {"startDateTime", "2025-12-31T22:00:00Z"},
                     {"impactDescription", "E-Mails kommen verspätet an."},
                     {"isResolved", false}};

TEST_F(SyncTest, AnnouncementsPerCustomerEndOnceAndSurviveAFailedRead) {
  const std::string law = addOrg("Kanzlei", kLawTenant);
  transport->answer("serviceAnnouncement/issues", Json{{"value", {kIssue}}});
  transport->answer("secureScores", Json{{"value", {{{"currentScore", 41.9}, {"maxScore", 100}}}}});
  sync();
  sync(law);
  const std::vector<Obj> ann = live("Announcement");
  ASSERT_EQ(ann.size(), 2u);
  for (const Obj& a : ann) {
    EXPECT_EQ(a.S("displayName"), "Störung bei Microsoft: Verzögerte Zustellung");
    EXPECT_EQ(a.S("priority"), "high");
    // 93600 seconds are 26 hours, counted from the time of the run.
    EXPECT_EQ(a.T("expiration"), Time::fromUnix(clock + 93600));
    ASSERT_EQ(a.History.size(), 1u);
    EXPECT_EQ(a.History[0].What, "Aus dem Microsoft 365-Dienststatus übernommen");
  }
  // The key joins customer and issue, so one Microsoft issue gives each customer an announcement
  // of its own that can end by itself.
  EXPECT_EQ(by("Announcement", "m365IssueId", org + "|EX123").Rel.at("org"),
            std::vector<std::string>{org});
  // 41.9 of 100 is stored as 41: the fraction is cut off, not rounded to 42.
  EXPECT_EQ(get(org).P.at("secureScore"), 41);
  EXPECT_EQ(get(org).P.at("m365Issues").size(), 1u);

  // The service health cannot be read: what is open stays open, the list stays.
  transport->clear();
  transport->fail("serviceAnnouncement/issues", 403);
  clock += 600;
  sync();
  Obj mine = by("Announcement", "m365IssueId", org + "|EX123");
  // Still 26 hours after the first run. The failed read neither extends the announcement nor ends
  // it.
  EXPECT_EQ(mine.T("expiration"), Time::fromUnix(clock - 600 + 93600));
  EXPECT_EQ(mine.History.size(), 1u);
  EXPECT_EQ(get(org).P.at("m365Issues").size(), 1u);
  EXPECT_NE(get(org).S("m365Status").find("Dienststatus: Microsoft 403"), std::string::npos);

  // Read again without the issue: it ends at the run's time, once.
  transport->clear();
  // An empty list that was read successfully, in contrast to the refused one before: only this may
  // end the announcement.
  transport->answer("serviceAnnouncement/issues", Json{{"value", Json::array()}});
  clock += 600;
  sync();
  clock += 600;
  sync();
  mine = by("Announcement", "m365IssueId", org + "|EX123");
  // Two syncs have run since, 600 seconds apart. The end is the time of the earlier one, so the
  // later one did not move it.
  EXPECT_EQ(mine.T("expiration"), Time::fromUnix(clock - 600));
  ASSERT_EQ(mine.History.size(), 2u);
  EXPECT_EQ(mine.History[1].What, "Störung bei Microsoft behoben");
  EXPECT_TRUE(get(org).P.at("m365Issues").empty());
  // The other customer's announcement is untouched.
  EXPECT_EQ(by("Announcement", "m365IssueId", law + "|EX123").History.size(), 1u);
}

TEST_F(SyncTest, OnlyAreasReadCompletelyMarkTheirObjectsRemoved) {
  const struct {
    const char* cls;
    const char* key;
    const char* kind;
    bool marked;
  } objects[] = {
      {"User", "entraId", "", true},  // users are always read
      {"EntraGroup", "entraId", "", false},
      {"License", "skuId", "", true},
      {"Mailbox", "exoId", "", false},
      {"WindowsComputer", "intuneId", "", true},
      {"MobileDevice", "intuneId", "", true},
      {"IntuneApp", "intuneId", "", false},
      {"IntunePolicy", "intuneId", "compliance", true},
      {"IntunePolicy", "intuneId", "config", false},
      {"IntunePolicy", "intuneId", "catalog", true},
      {"IntunePolicy", "intuneId", "", false},  // of no kind: only when all kinds were read
      {"SharePointSite", "siteId", "", false},
      {"PersonalDevice", "pdKey", "", true},
  };
  // All lists stay empty and only the flags differ. An area flagged as read thus looks like a
  // tenant that has none of these objects, and an area not flagged must be left alone.
  m365Data d;
  d.read.skus = d.read.devices = d.read.personal = d.read.issues = true;
  // The order is compliance, config, catalog, so the config policies count as not read. This also
  // keeps the policy without a kind unmarked.
  d.read.policies = {true, false, true};
  std::vector<std::string> ids;
  const std::string summary = app->store().Write([&](Tx& tx) {
    for (const auto& c : objects) {
      Obj o;
      o.Class = c.cls;
      o.P[c.key] = "k-" + std::to_string(ids.size());
      if (*c.kind) o.P["kind"] = c.kind;
      o.Rel["org"] = {org};
      ids.push_back(tx.Add(std::move(o))->ID);
    }
    return applyTenant(*app, tx, *tx.Mut(org), d);
  });
  for (size_t i = 0; i < ids.size(); ++i) {
    const Obj o = get(ids[i]);
    EXPECT_EQ(o.B("m365Removed"), objects[i].marked) << o.Class << " " << objects[i].kind;
  }
  // Seven of the thirteen rows expect the mark, and the summary must count the same.
  EXPECT_TRUE(summary.ends_with(", 7 entfernt")) << summary;
}

TEST_F(SyncTest, EvaluationsRunLastInTheirOrder) {
  std::vector<std::string> calls;
  TenantEvaluation& e = tenantEvaluation(*app);
  // By now the status is written, which the "OK" shows. The hook gets the data as read: seven
  // users, with the two accounts that are not stored as users.
  e.posture = [&](App&, Tx&, Obj& o, const m365Data& d) {
    calls.push_back("posture " + o.S("m365Status").substr(0, 2) + " " +
                    std::to_string(d.users.size()));
  };
  e.baseline = [&](App&, Tx&, Obj&, const m365Data&) { calls.push_back("baseline"); };
  sync();
  EXPECT_EQ(calls, (std::vector<std::string>{"posture OK 7", "baseline"}));
}

TEST_F(SyncTest, RunIndexFindsWhatUpsertFinds) {
  const std::string other = addOrg("Andere", kLawTenant);
  auto user = [](Tx& tx, Json key, const char* email, const std::string& o) {
    Obj u;
    u.Class = "User";
    if (!key.is_null()) u.P["entraId"] = key;
    u.P["email"] = email;
    if (!o.empty()) u.Rel["org"] = {o};
    tx.Add(std::move(u));
  };
  const struct {
    const char* key;
    // The cases run in this order against one index, and later ones build on earlier ones: "n1"
    // with "zz" is found only because the third case gave its object that key.
    const char* email;
  } cases[] = {
      {"k1", ""},      // the key of another customer's object
      {"k1", ""},      // and again
      {"n1", "a@x"},   // a keyless object of this customer
      {"n2", "b@x"},   // a key that is no text counts as none
      {"n3", "c@x"},   // another customer's: not taken
      {"n4", "d@x"},   // no customer: not taken
      {"n1", "zz"},    // taken over earlier in the run
      {"", "a@x"},     // an empty key never matches
      {"", "nobody"},  // and makes a new object each time
  };
  app->store().Write([&](Tx& tx) {
    user(tx, "k1", "", other);
    user(tx, "", "a@x", org);
    user(tx, 5, "b@x", org);
    user(tx, nullptr, "c@x", other);
    user(tx, nullptr, "d@x", "");
    const m365Data none;
    // Made after the five users are in the store, since they are what its index has to find.
    ApplyRun run(*app, tx, *tx.Mut(org), none);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.key) + " " + c.email);
      auto accept = [&](const Obj& o) { return equalFold(o.S("email"), c.email); };
      std::string plainID;
      bool plainCreated = false;
      try {
        // Runs the plain upsert and throws to roll it back, so that the indexed one starts from
        // the same store. Only the ID and the flag are carried out, as copies, because the object
        // may not survive the rollback.
        tx.Savepoint([&] {
          auto [o, created] = upsert(tx, "User", "entraId", c.key, org, accept);
          plainID = o->ID;
          plainCreated = created;
          throw Error("zurück");
        });
      } catch (const Error&) {
      }
      auto [o, created] = run.upsert("User", "entraId", c.key, accept);
      EXPECT_EQ(created, plainCreated);
      // A created object gets a new ID each time, so the IDs can be compared only when both found
      // an existing one.
      if (!created) {
        EXPECT_EQ(o->ID, plainID);
      }
      // Stores the key on the object, as a sync would, so that following cases can find it by key.
      o->P["entraId"] = c.key;
    }
  });
}

// ---- the driver ----

TEST_F(SyncTest, DueListFollowsModeIntervalAndLastSync) {
  const Time now = Time::fromUnix(clock);
  auto dueAfter = [&](const Json& minutes, int64_t elapsedMinutes) {
    return app->store().Write([&](Tx& tx) {
      tx.Settings()["m365SyncMinutes"] = minutes;
      tx.Mut(org)->SetT("m365LastSync", now.add(std::chrono::minutes(-elapsedMinutes)));
      return !dueOrganisations(tx, now).empty();
    });
  };
  // 30.7 is cut to 30, zero and negative values make a customer due at once, and text falls back
  // to 60 minutes. The limit is inclusive: with 30 the customer is not due after 29 minutes but is
  // after 30.
  const struct {
    Json minutes;
    int64_t dueAt;
  } cases[] = {{30, 30}, {30.7, 30}, {0, 0}, {-5, 0}, {"x", 60}};
  for (const auto& c : cases) {
    if (c.dueAt > 0) {
      EXPECT_FALSE(dueAfter(c.minutes, c.dueAt - 1)) << c.minutes;
    }
    EXPECT_TRUE(dueAfter(c.minutes, c.dueAt)) << c.minutes;
  }
  app->store().Write([&](Tx& tx) {
    tx.Settings()["m365SyncMinutes"] = 60;
    tx.Mut(org)->P.erase("m365LastSync");
    EXPECT_EQ(dueOrganisations(tx, now), std::vector<std::string>{org});
    // A time that cannot be read counts like a missing one: the customer is due instead of being
    // left out for good.
    tx.Mut(org)->P["m365LastSync"] = "gestern";
    EXPECT_EQ(dueOrganisations(tx, now), std::vector<std::string>{org});
    tx.Settings()["m365Mode"] = "off";
    EXPECT_TRUE(dueOrganisations(tx, now).empty());
  });
}

TEST_F(SyncTest, OneSyncPerCustomerAtATime) {
  std::promise<void> inside, release;
  std::shared_future<void> released = release.get_future().share();
  MsRule hold;
  hold.urlHas = "/v1.0/organization";
  // Once only: the last sync of the test asks for the organisation too, and a second set_value on
  // the same promise would throw.
  hold.times = 1;
  hold.rewrite = [&](Json&) {
    inside.set_value();
    released.wait();
  };
  transport->add(hold);
  auto first = std::async(std::launch::async, [&] { return sync(); });
  // Waits until the first sync is inside its request, so the second call is certain to overlap
  // with it.
  inside.get_future().wait();
  try {
    sync();
    ADD_FAILURE() << "second sync ran";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Der Abgleich für diesen Kunden läuft bereits");
  }
  // Has to come before first.get(), as the held request would otherwise wait forever.
  release.set_value();
  EXPECT_TRUE(first.get().starts_with("5 Benutzer"));
  EXPECT_TRUE(sync().starts_with("5 Benutzer"));
}

TEST_F(SyncTest, CustomerRemovedDuringTheReadIsNotWritten) {
  for (bool purge : {true, false}) {
    SCOPED_TRACE(purge ? "purged" : "deleted");
    transport->clear();
    MsRule gone;
    gone.urlHas = "secureScores";
    // Uses the rewrite as a hook in the middle of the fetch. The write to the store can go through
    // only because the sync holds no transaction while it reads from Microsoft.
    gone.rewrite = [&](Json&) {
      app->store().Write([&](Tx& tx) {
        if (purge) {
          tx.Remove(org);
        } else {
          tx.Mut(org)->Deleted = true;
        }
      });
    };
    transport->add(gone);
    if (purge) {
      try {
        sync();
        ADD_FAILURE() << "sync succeeded";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Objekt nicht gefunden");
      }
      EXPECT_TRUE(live("User").empty());
      // The purged customer is gone, so the second round needs a new one.
      org = addOrg("Bäckerei Test", kBakeryTenant);
    } else {
      // A customer only marked as deleted still exists in the store, and the run is written to it
      // in full.
      sync();
      EXPECT_TRUE(get(org).B("m365Connected"));
      EXPECT_EQ(live("User").size(), 5u);
    }
  }
}

TEST_F(SyncTest, NoTenantOrATenantOfAnotherCustomer) {
  app->store().Write([&](Tx& tx) { tx.Mut(org)->P["tenantId"] = "  "; });
  try {
    sync();
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Für Bäckerei Test ist keine Mandanten-ID hinterlegt");
  }
  // This check comes before anything else: no status is written and no request sent.
  EXPECT_FALSE(get(org).P.contains("m365Status"));
  EXPECT_TRUE(transport->requests().empty());
  EXPECT_THROW(sync("keine-solche-id"), Error);

  app->store().Write([&](Tx& tx) { tx.Mut(org)->P["tenantId"] = kBakeryTenant; });
  clock += 1;  // later in the store's order
  // The leading space and the capitals check that tenant IDs are compared trimmed and without
  // regard to case. The message shows the ID trimmed but in the spelling entered.
  const std::string second =
      addOrg("Filiale", std::string(" ") + "3F1C2A8E-5B7D-4E19-9A61-0C2D4B8E7F10");
  EXPECT_THROW(sync(second), Error);
  EXPECT_EQ(get(second).S("m365Status"),
            "Fehler: Der Mandant 3F1C2A8E-5B7D-4E19-9A61-0C2D4B8E7F10 ist bereits beim Kunden "
            "Bäckerei Test hinterlegt");
  EXPECT_FALSE(get(second).B("m365Connected"));
  EXPECT_TRUE(transport->requests().empty());
  sync();  // the first customer keeps its tenant
  EXPECT_EQ(live("User").size(), 5u);
}

TEST_F(SyncTest, SavedTenantIdStartsABackgroundSync) {
  app->store().Write([](Tx& tx) {
    // With the connection off, the background sync fails at once with a known text. The status
    // alone proves that it was started, without a full sync running beside the test.
    tx.Settings()["m365Mode"] = "off";
    Obj u;
    u.ID = "adm";
    u.Class = "User";
    u.P["displayName"] = "Admin";
    tx.Add(std::move(u));
  });
  Perm admin;
  admin.UserID = "adm";
  admin.Name = "Admin";
  admin.Profiles.insert("admin");
  admin.AllOrgs = true;
  // The value equals the one already stored, so it is the saving of a tenant ID that starts the
  // sync, not a change of it.
  Request r = testing::makeRequest("PATCH", "/api/objects/" + org, {},
                                   Json{{"props", {{"tenantId", kBakeryTenant}}}}.dump());
  // The handler is called directly without the router, which would otherwise fill in the ID from
  // the path.
  r.setPathValue("id", org);
  ResponseRecorder w;
  hUpdate(*app, w, r, admin);
  ASSERT_EQ(w.code(), 200) << w.body();
  // The response is there before the background sync has finished, so the status has to be polled
  // for.
  ASSERT_TRUE(testing::eventually([&] { return get(org).P.contains("m365Status"); }));
  EXPECT_EQ(get(org).S("m365Status"),
            "Fehler: Microsoft-365-Anbindung ist ausgeschaltet (Verwaltung › Microsoft 365)");
  EXPECT_FALSE(get(org).B("m365Connected"));
}

TEST_F(SyncTest, JobSyncsDueCustomersAndLogsFailures) {
  // A due customer that must fail: the job has to log its error and still sync the other one.
  const std::string empty = addOrg("Ohne Mandant", "  ");
  ::testing::internal::CaptureStderr();
  m365Job(*app, CancelCtx());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(get(org).B("m365Connected"));
  EXPECT_NE(log.find("Microsoft 365-Abgleich: Für Ohne Mandant ist keine Mandanten-ID hinterlegt"),
            std::string::npos)
      << log;
  // Synced just now: not due again within the hour.
  transport->clear();
  m365Job(*app, CancelCtx());
  // The bakery is not due yet, and the customer without a tenant fails before its first request,
  // so no user list may be asked for.
  for (const std::string& c : transport->calls())
    EXPECT_EQ(c.find("/v1.0/users"), std::string::npos);
}

}  // namespace
}  // namespace pelkar

// The customer's remote-control policy as the security checks read it: defaults, the
// stored overlay with its fallbacks, and the unattended approval's local last day.
#include "remote/hub/policy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "store/store.h"
#include "support/temp_dir.h"

namespace pelkar {
namespace {

// Checks how a stored policy turns into an rcPolicy, when its unattended approval holds, and how
// it reads as one line of text. The Policy tests write raw JSON to an organisation in a store of
// their own and read it back through orgRCPolicy; the other two suites fill an rcPolicy by hand.
// tmp is declared before store because the store's files lie in it and members are destroyed in
// reverse order.
class Policy : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::unique_ptr<Store> store =
      OpenStore(DataDir(tmp.file("daten"), MasterKeys{tmp.file("mk"), tmp.file("uk")}));

  // The first call adds the organisation, later ones replace its whole rcPolicy value, so no key
  // lingers: idleMinutes is 0 after one read and back at 15 after the next.
  rcPolicy read(const Json& stored) {
    store->Write([&](Tx& tx) {
      Obj o;
      o.ID = "org.a";
      o.Class = "Organisation";
      o.P["rcPolicy"] = stored;
      if (tx.Get("org.a"))
        tx.Mut(tx.Get("org.a"))->P["rcPolicy"] = stored;
      else
        tx.Add(std::move(o));
    });
    return store->Read([](const Tx& tx) { return orgRCPolicy(tx, "org.a"); });
  }
};

TEST_F(Policy, DefaultsOverlaidKeyByKeyWithFallbacks) {
  const rcPolicy none = store->Read([](const Tx& tx) { return orgRCPolicy(tx, ""); });
  EXPECT_TRUE(none.Enabled && none.RequireReason && none.RequireMFA && none.AllowControl);
  EXPECT_FALSE(none.RequireTicket || none.Record || none.Unattended);
  EXPECT_EQ(none.MaxMinutes, 120);
  EXPECT_EQ(none.IdleMinutes, 15);
  EXPECT_EQ(none.RetentionDays, 90);
  EXPECT_EQ(store->Read([](const Tx& tx) { return orgRCPolicy(tx, "gibt.es.nicht"); }).IdleMinutes,
            15);

  rcPolicy p = read(Json{{"requireMFA", false},
                         {"idleMinutes", 0},
                         {"record", true},
                         {"maxMinutes", 0},
                         {"retentionDays", -5},
                         {"hours", "Mo-Fr 07:00-19:00"}});
  EXPECT_FALSE(p.RequireMFA);
  EXPECT_EQ(p.IdleMinutes, 0);  // no fallback: 0 means never
  EXPECT_TRUE(p.Record);
  EXPECT_EQ(p.MaxMinutes, 120);
  EXPECT_EQ(p.RetentionDays, 90);
  EXPECT_EQ(p.Hours, "Mo-Fr 07:00-19:00");
  EXPECT_TRUE(p.Enabled);  // absent keys keep the default

  // Values of the wrong type are passed over, the rest still counts.
  p = read(Json{{"requireMFA", "nein"}, {"idleMinutes", "5"}, {"maxMinutes", 30.0}});
  EXPECT_TRUE(p.RequireMFA);
  // The text "5" is not converted to a number, while the floating-point 30.0 counts as 30.
  EXPECT_EQ(p.IdleMinutes, 15);
  EXPECT_EQ(p.MaxMinutes, 30);
  EXPECT_EQ(read(Json("kein Objekt")).IdleMinutes, 15);
}

TEST(Unattended, ValidThroughTheLocalLastDay) {
  const char* old = std::getenv("TZ");
  // A copy, because setenv may invalidate the text getenv pointed to; afterwards old is only
  // tested for null.
  const std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  rcPolicy p;
  p.Unattended = true;
  p.UnattendedBy = "Frau Weber, Geschäftsführung";
  p.UnattendedUntil = "2026-06-30";
  const struct {
    const char* now;
    bool want;
  } cases[] = {
      {"2026-06-30T21:59:59Z", true},  // 23:59:59 in Berlin (summer time)
      {"2026-06-30T22:00:00Z", false},
      {"2026-01-01T00:00:00Z", true},
  };
  // 22:00Z is already midnight of 1 July in Berlin, so the approval has ended. It has no first
  // day, hence January is valid too.
  for (const auto& c : cases) EXPECT_EQ(p.unattendedValid(*parseRFC3339(c.now)), c.want) << c.now;

  const Time now = *parseRFC3339("2026-06-01T12:00:00Z");
  // The first two name a day still ahead of now, so it is their form that is refused, not their
  // date.
  for (const char* until : {"2026-6-30", "30.06.2026", "2026-02-30", ""}) {
    p.UnattendedUntil = until;
    EXPECT_FALSE(p.unattendedValid(now)) << until;
  }
  p.UnattendedUntil = "2026-06-30";
  // An approver of nothing but spaces counts as none.
  p.UnattendedBy = "  ";
  EXPECT_FALSE(p.unattendedValid(now));
  p.UnattendedBy = "Weber";
  p.Unattended = false;
  EXPECT_FALSE(p.unattendedValid(now));
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
}

TEST(Summary, OneLineInTheFixedOrder) {
  rcPolicy all;
  all.AllowControl = false;
  all.Hours = "Mo-Fr 8-17";
  all.MaxMinutes = 60;
  all.IdleMinutes = 0;
  all.RequireTicket = true;
  all.Record = true;
  all.RetentionDays = 30;
  all.Unattended = true;
  all.UnattendedUntil = "2020-01-31";  // run out: still named
  all.UnattendedBy = "M. Muster";
  rcPolicy off;
  off.Enabled = false;
  // Recording is on here to show that a policy that is not enabled yields its one phrase and
  // nothing else.
  off.Record = true;
  struct Case {
    rcPolicy p;
    const char* want;
  } cases[] = {
      {rcPolicy{},
       "ansehen und steuern · max. 120 Min., Trennung nach 15 Min. Inaktivität · "
       "Zwei-Faktor-Pflicht"},
      {all,
       "nur ansehen · Servicezeiten Mo-Fr 8-17 · max. 60 Min., Trennung nach 0 Min. Inaktivität"
       " · Zwei-Faktor-Pflicht · nur mit Ticket · Aufzeichnung (30 Tage) · unbeaufsichtigt bis "
       "2020-01-31 (freigegeben von M. Muster)"},
      {off, "Fernwartung nicht freigegeben"},
  };
  for (const Case& c : cases) EXPECT_EQ(rcPolicySummary(c.p), c.want);
}

}  // namespace
}  // namespace pelkar

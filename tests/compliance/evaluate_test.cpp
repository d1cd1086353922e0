// A customer's results over the whole catalogue: the connection, the rules on synchronised
// users, devices and mailboxes, the tenant's values, manual evidence and the policy notes.

#include "compliance/evaluate.h"

#include <gtest/gtest.h>

#include "base/local_time.h"
#include "eval_fixture.h"
#include "msp/policy_notes.h"

namespace pelkar {
namespace {

// Runs the whole compliance evaluation for one customer and checks status, value, affected objects
// and evidence of selected results. Each test builds a customer in memory, adds users, devices,
// mailboxes or documents to the fixture's store under that customer's id, and passes both to the
// evaluation inside a read transaction. The customer itself is not written to the store, so a test
// may change its properties and evaluate again at once. Policy notes sit outside store and
// customer, so the tests that depend on them set them first. Time-dependent rules work because the
// store's clock stands at kNow.
class Evaluate : public ComplianceStore {
 protected:
  // Returns the results by value. resultOf hands out a reference into the vector it is given, so a
  // caller must keep the vector in a variable or copy the single result.
  std::vector<CheckResult> eval(const Obj& org) {
    return read([&](const Tx& tx) { return evalCompliance(tx, org); });
  }
};

// A complete evidence entry, shared by several tests. Cases that need another status derive it
// through with(), which leaves this constant unchanged.
const Json kDone = {{"status", "manual_done"},
                    {"note", "Protokoll liegt vor"},
                    {"by", "Anna Berg"},
                    {"at", "2025-06-01T08:00:00Z"}};

TEST_F(Evaluate, CustomerWithoutTenant) {
  // Must come before the evaluation: without notes no result has a policy key, and the count of 26
  // below would fail.
  fillPolicyNoteSlot();
  Obj org = customer("o1", {{"tenantId", ""}});
  // Evidence is planted here so that the check for an empty note, name and date below has
  // something to catch.
  org.P["compliance"] = {{"mfa-all", kDone}, {"bl-admins", kDone}};
  const std::vector<CheckResult> results = eval(org);

  // Stops the test on a wrong length, because the loop pairs results and catalogue entries by
  // index.
  ASSERT_EQ(results.size(), 123u);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].ID, complianceCatalog()[i].ID) << i;
  }
  int other = 0, withNote = 0;
  for (const CheckResult& r : results) {
    if (!r.PolicyKey.empty()) ++withNote;
    // The two backup checks are left out because they give their own answer without a tenant;
    // WithAutomaticChecks covers them.
    if (r.Kind != "technical" || r.ID == "backup" || r.ID == "backup-test") continue;
    ++other;
    EXPECT_EQ(r.Status, "na") << r.ID;
    EXPECT_EQ(r.Value, "Kunde nicht mit Microsoft 365 verbunden") << r.ID;
    // The three texts are joined, so one comparison fails as soon as any of them is set.
    EXPECT_EQ(r.Note + r.By + r.At, "") << r.ID;
  }
  // The exact count keeps the loop from passing on too few results, for instance if checks changed
  // their kind and were skipped.
  EXPECT_EQ(other, 88);
  EXPECT_EQ(withNote, 26);

  const CheckResult& mfa = resultOf(results, "mfa-all");
  EXPECT_EQ(mfa.PolicyKey, "kennwort");
  EXPECT_EQ(mfa.PolicyTitle, "Kennwörter und Anmeldung");

  // Never synced: every requirement of the baseline is still open.
  const CheckResult& lp = resultOf(results, "least-privilege");
  // Unlike the technical checks above, this one does not turn to "na" without a tenant. It stays
  // open and lists what remains: 0 of 4 done, hence four names in the brackets.
  EXPECT_EQ(lp.Status, "manual_open");
  EXPECT_EQ(lp.Value,
            "Technik: 0 von 4 Anforderungen der Sicherheits-Baseline umgesetzt (offen: 2–4 "
            "globale Administratoren, Lokale Administratorkennwörter (LAPS), Geräte-Beitritt in "
            "Entra ID absichern, Benutzer dürfen keine App-Registrierungen anlegen)");
  EXPECT_EQ(lp.PolicyKey, "admin");

  // Nothing decides a document-only check: who is responsible gives the default, and the
  // missing documents stay in the value.
  const struct {
    const char* id;
    const char* status;
    const char* value;
  } open[] = {
      {"risk-assessment", "customer",
       "Dokumente: Freigabe fehlt – Risikoanalyse und Behandlungsplan (Entwurf liegt im "
       "Kundenportal bereit)"},
      {"prov-dpa", "manual_open",
       "Dokumente: Freigabe fehlt – Auftragsverarbeitungsvertrag (AVV) (Entwurf liegt im "
       "Kundenportal bereit)"},
  };
  for (const auto& c : open) {
    const CheckResult& r = resultOf(results, c.id);
    EXPECT_EQ(r.Status, c.status) << c.id;
    EXPECT_EQ(r.Value, c.value) << c.id;
  }
}

TEST_F(Evaluate, PolicyNotesNameTheFirstNoteOfACheck) {
  // Both topics claim "mfa-all", and the second also names a check that the catalogue does not
  // have. The order of this array decides which topic wins.
  const PolicyNoteRef notes[] = {{"erst", "Erstes Thema", {"mfa-all"}},
                                 {"zweit", "Zweites Thema", {"backup", "mfa-all", "unbekannt"}}};
  setPolicyNotes(notes);
  const Obj org = customer("o1");
  std::vector<std::string> named;
  for (const CheckResult& r : eval(org)) {
    if (!r.PolicyKey.empty()) named.push_back(r.ID + "=" + r.PolicyKey + "/" + r.PolicyTitle);
  }
  // The list follows catalogue order, not the order of the notes. "mfa-all" keeps the first topic,
  // "backup" gets the second, and "unbekannt" adds no entry.
  EXPECT_EQ(named,
            (std::vector<std::string>{"mfa-all=erst/Erstes Thema", "backup=zweit/Zweites Thema"}));

  // An empty list takes the topic off every result. It also keeps this test's topics from reaching
  // a test that runs later in the same process.
  setPolicyNotes({});
  for (const CheckResult& r : eval(org)) EXPECT_EQ(r.PolicyKey + r.PolicyTitle, "") << r.ID;
}

TEST_F(Evaluate, SecureScore) {
  // The boundaries are 60 for a pass and 45 for a partial result. Decimals are cut, not rounded:
  // 59.9 reads as 59 % and misses the target, and 0.5 counts as no score at all. A number held in
  // a string is not read as a score either.
  const struct {
    Json score;
    const char* status;
    const char* value;
  } cases[] = {
      {59.9, "partial", "Secure Score 59 % – Ziel 60 %"},
      {60, "pass", "Secure Score 60 %"},
      {44, "fail", "Secure Score 44 % – unter Ziel"},
      {45, "partial", "Secure Score 45 % – Ziel 60 %"},
      {0.5, "na", "Kein Secure Score verfügbar"},
      {nullptr, "na", "Kein Secure Score verfügbar"},
      {"72", "na", "Kein Secure Score verfügbar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.score.dump());
    // Copied on purpose: the vector from eval is a temporary and is gone after this statement, so
    // a reference into it would dangle.
    const CheckResult r =
        resultOf(eval(customer("o1", {{"secureScore", c.score}})), "secure-score");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Value, c.value);
  }
}

// Lays `more` over a copy of `base`; on equal keys `more` wins. A null overwrites the default too,
// and add() then leaves the property out, which is how a test removes a default.
Json with(Json base, const Json& more) {
  base.update(more);
  return base;
}

TEST_F(Evaluate, AccountRules) {
  // 90 calendar days before 12:00 summer time is 17 March, 12:00 winter time: 11:00 UTC, one
  // hour more than 90 times 24 hours.
  const Time cutOff = Time::fromUnix(1742209200);
  // Ties the literal to the Berlin zone. With another zone the cases one second or one hour beside
  // the limit would prove nothing, so the test stops here.
  ASSERT_EQ(localMinuteDE(cutOff), "17.03.2025 12:00");
  // The defaults satisfy the three account rules, so each user below is affected only through what
  // `more` changes. Without a sign-in time, as for Ben, an account is not reported as stale.
  auto user = [&](const char* upn, const char* name, const Json& more) {
    return add("User", {"o1"},
               with({{"entraId", std::string("e-") + upn},
                     {"upn", upn},
                     {"displayName", name},
                     {"accountEnabled", true},
                     {"mfaRegistered", true}},
                    more));
  };
  auto signIn = [](const Time& t) { return Json{{"lastSignIn", formatRFC3339(t)}}; };
  // A sign-in exactly at the limit is still in time; Cem, one second earlier, is stale.
  user("anna@k.de", "Anna", signIn(cutOff));
  // The string "true" is not the boolean true, so Ben counts as not registered.
  const std::string noMfa = user("ben@k.de", "Ben", {{"mfaRegistered", "true"}});
  const std::string early = user("cem@k.de", "Cem", signIn(cutOff.add(-std::chrono::seconds(1))));
  // 2160 hours before kNow is 10:00 UTC on 17 March, an hour before the limit. Dana is therefore
  // stale, which shows that calendar days in local time are counted.
  const std::string dayCount = user("dana@k.de", "Dana", signIn(hoursBefore(90 * 24)));
  const std::string licensed =
      user("eva@k.de", "Eva", {{"accountEnabled", false}, {"licenses", "SPB"}});
  user("fritz@k.de", "Fritz", {{"accountEnabled", false}, {"licenses", ""}});
  // None of these is an account of the rules, although each would fail all three.
  const Json failing = {{"mfaRegistered", false},
                        {"lastSignIn", "2020-01-01T00:00:00Z"},
                        {"accountEnabled", true},
                        {"licenses", "SPB"}};
  // Emergency accounts are recognised by display name here and by sign-in name in the next line,
  // there with mixed case.
  user("admin1@k.de", "Notfall Admin", failing);
  user("x-BreakGlass-2@k.de", "Konto", failing);
  user("weg@k.de", "Weg", with(failing, {{"m365Removed", true}}));
  // Without an entraId the user does not come from the tenant and is not counted.
  add("User", {"o1"}, with(failing, {{"upn", "lokal@k.de"}}));
  // The first customer in the list owns the object, so this user belongs to o2 although o1 is
  // listed too.
  add("User", {"o2", "o1"}, with(failing, {{"entraId", "e-fremd"}}));

  const std::vector<CheckResult> results = eval(customer("o1"));
  // The four counted users are Anna, Ben, Cem and Dana. "3 von 4" counts those who meet the rule,
  // while "2 von 4" counts the stale ones, so the numbers of the two values run in opposite
  // directions.
  const struct {
    const char* id;
    const char* status;
    const char* value;
    std::vector<std::string> affected;
    const char* detail;
  } cases[] = {
      {"mfa-all", "partial", "3 von 4 Benutzer", {noMfa}, ""},
      {"stale-accounts",
       "partial",
       "2 von 4 aktive Benutzer",
       {early, dayCount},
       "Seit über 90 Tagen nicht angemeldet – deaktivieren oder begründen."},
      {"orphaned-licenses", "fail", "1 gesperrte Konten mit Lizenz", {licensed}, ""},
  };
  for (const auto& c : cases) {
    const CheckResult& r = resultOf(results, c.id);
    EXPECT_EQ(r.Status, c.status) << c.id;
    EXPECT_EQ(r.Value, c.value) << c.id;
    EXPECT_EQ(affectedIDs(r), c.affected) << c.id;
    EXPECT_EQ(r.Detail, c.detail) << c.id;
  }
}

TEST_F(Evaluate, DeviceRules) {
  // A device that meets every rule by default; a null in `more` removes a property, so that
  // "unknown" can be told from false.
  auto windows = [&](const char* name, const Json& more) {
    return add("WindowsComputer", {"o1"},
               with({{"displayName", name},
                     {"intuneId", std::string("i-") + name},
                     {"encrypted", true},
                     {"compliance", "compliant"},
                     {"osCurrent", true},
                     {"defenderOn", true},
                     {"rtpOn", true}},
                    more));
  };
  // High exposure alone costs this device the Defender check. Its pending update is of kind "os"
  // and does not count against patch-apps.
  const std::string exposed =
      windows("PC-01", {{"exposure", "Hoch"}, {"updates", {{{"kind", "os"}}}}});
  // Fails every measured rule: encryption is a string, the compliance value differs in case, an
  // app update is pending, and Defender is on without a value for real-time protection.
  const std::string weak = windows("PC-02", {{"encrypted", "true"},
                                             {"compliance", "Compliant"},
                                             {"osCurrent", false},
                                             {"updates", {"app", {{"kind", "app"}}}},
                                             {"rtpOn", nullptr}});
  // Missing values are not held against a device here: it passes patch-os without osCurrent, and
  // Defender without both of its values.
  windows("PC-03", {{"osCurrent", nullptr}, {"defenderOn", nullptr}, {"rtpOn", nullptr}});
  const std::string critical = windows("PC-04", {{"health", "critical"}});
  // Known to the agent only, gone from the tenant, or another customer's: not measured.
  const Json broken = {{"encrypted", false}, {"compliance", "noncompliant"}, {"osCurrent", false}};
  add("WindowsComputer", {"o1"}, broken);
  windows("PC-05", with(broken, {{"m365Removed", true}}));
  add("WindowsComputer", {"o2", "o1"}, with(broken, {{"intuneId", "i-fremd"}}));

  const std::vector<CheckResult> results = eval(customer("o1"));
  const struct {
    const char* id;
    const char* status;
    const char* value;
    std::vector<std::string> affected;
  } cases[] = {
      {"device-encryption", "partial", "3 von 4 Windows-Geräte", {weak}},
      {"device-compliance", "partial", "3 von 4 Geräte", {weak}},
      {"patch-os", "partial", "3 von 4 Geräte", {weak}},
      {"patch-apps", "partial", "3 von 4 Geräte", {weak}},
      {"defender",
       "partial",
       "1 von 4 Geräte mit aktivem Echtzeitschutz",
       {exposed, weak, critical}},
      {"mobile-mdm", "na", "Keine Mobilgeräte verwaltet", {}},
      {"asset-inventory", "pass", "4 Geräte erfasst und zugeordnet", {}},
  };
  for (const auto& c : cases) {
    const CheckResult& r = resultOf(results, c.id);
    EXPECT_EQ(r.Status, c.status) << c.id;
    EXPECT_EQ(r.Value, c.value) << c.id;
    EXPECT_EQ(affectedIDs(r), c.affected) << c.id;
  }
  // An affected entry carries id, name and class; the other comparisons look at the ids only.
  EXPECT_EQ(resultOf(results, "defender").Affected[0],
            (AffectedEntry{{"id", exposed}, {"name", "PC-01"}, {"class", "WindowsComputer"}}));

  // Mobile devices count without an intuneId, unlike the Windows computers above. The third is
  // gone from the tenant, so two remain for both checks.
  const std::string bad = add("MobileDevice", {"o3"}, {{"compliance", "noncompliant"}});
  add("MobileDevice", {"o3"}, {{"compliance", "compliant"}});
  add("MobileDevice", {"o3"}, {{"compliance", "noncompliant"}, {"m365Removed", true}});
  const std::vector<CheckResult> mobile = eval(customer("o3"));
  EXPECT_EQ(resultOf(mobile, "mobile-mdm").Value, "1 von 2 Mobilgeräte");
  EXPECT_EQ(affectedIDs(resultOf(mobile, "mobile-mdm")), std::vector<std::string>{bad});
  EXPECT_EQ(resultOf(mobile, "asset-inventory").Value, "2 Geräte erfasst und zugeordnet");

  // Nothing synchronised at all.
  const std::vector<CheckResult> none = eval(customer("o4"));
  // With nothing to measure, rules that want a share of good objects give "na", while rules that
  // look for bad objects pass. The inventory is only partial, because an empty one cannot be
  // complete.
  const struct {
    const char* id;
    const char* status;
    const char* value;
  } empty[] = {
      {"device-encryption", "na", "Keine Windows-Geräte"},
      {"defender", "na", "Keine Geräte mit aktivem Echtzeitschutz"},
      {"asset-inventory", "partial", "Keine Geräte aus Intune – Inventar unvollständig"},
      {"mfa-all", "na", "Keine Benutzer"},
      {"stale-accounts", "na", "Keine aktive Benutzer"},
      {"orphaned-licenses", "pass", "Keine gesperrte Konten mit Lizenz"},
      {"mail-forward", "pass", "Keine Postfächer mit externer Weiterleitung"},
      {"monitoring", "pass",
       "Geräte, Konformität, Defender-Warnungen und Dienststatus werden zentral überwacht"},
      {"offboarding", "pass",
       "Austrittsfunktion aktiv (sperren, abmelden, Postfach überführen, Lizenzen freigeben)"},
  };
  for (const auto& c : empty) {
    const CheckResult& r = resultOf(none, c.id);
    EXPECT_EQ(r.Status, c.status) << c.id;
    EXPECT_EQ(r.Value, c.value) << c.id;
  }
}

TEST_F(Evaluate, MailForwardComparesTheWholeDomain) {
  const struct {
    const char* domain;
    const char* forwarding;
    bool external;
  } cases[] = {
      {"kanzlei.de", "SMTP:Chef@Kanzlei.DE", false},
      {"Kanzlei.DE", "  chef@kanzlei.de ", false},
      {"kanzlei.de", "a@b@kanzlei.de", false},
      {"kanzlei.de", "", false},
      {"kanzlei.de", "chef@kanzlei.de.evil.example", true},
      {"kanzlei.de", "chef@kanzlei.de@evil.example", true},
      {"kanzlei.de", "chef@mail.kanzlei.de", true},
      {"kanzlei.de", "chef@xkanzlei.de", true},
      {"kanzlei.de", "Chef", true},
      {"", "chef@kanzlei.de", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " / " + c.forwarding);
    // Each case gets its own customer, m1, m2 and so on, because the mailboxes of earlier cases
    // stay in the store.
    const std::string org = "m" + std::to_string(++n);
    const std::string mb = add("Mailbox", {org}, {{"forwarding", c.forwarding}});
    // A forwarding value that is no string must be ignored; otherwise the external cases would
    // count two mailboxes instead of one.
    add("Mailbox", {org}, {{"forwarding", 5}});
    const CheckResult r =
        resultOf(eval(customer(org, {{"tenantDomain", c.domain}})), "mail-forward");
    if (c.external) {
      EXPECT_EQ(r.Status, "fail");
      EXPECT_EQ(r.Value, "1 Postfächer mit externer Weiterleitung");
      EXPECT_EQ(affectedIDs(r), std::vector<std::string>{mb});
      EXPECT_EQ(r.Detail,
                "Externe Weiterleitung prüfen – möglicher Hinweis auf ein kompromittiertes Konto.");
    } else {
      EXPECT_EQ(r.Status, "pass");
      EXPECT_EQ(r.Value, "Keine Postfächer mit externer Weiterleitung");
      EXPECT_EQ(r.Detail, "");
    }
  }
}

TEST_F(Evaluate, ManualEvidence) {
  // "kontext" and "leitlinie" are approved without an end date. "policies" needs a second document
  // as well, so it can only become partial.
  addDocument("kontext", "o1");
  addDocument("leitlinie", "o1");
  Obj org = customer("o1");
  org.P["compliance"] = {
      {"mfa-all", kDone},
      {"risk-assessment", kDone},
      // Open by hand, although both documents are approved.
      {"isms-scope", with(kDone, {{"status", "manual_open"}})},
      // No status: the note shows, the default decides.
      {"roles", {{"note", " nur Notiz "}, {"by", 7}}},
      {"policies", "manual_done"},
  };
  const std::vector<CheckResult> results = eval(org);
  // A measured check ignores evidence, even when its result is "na". Where a manual status
  // decides, the document text disappears from the value. Evidence that is a bare string has no
  // effect, a name that is no string reads as empty, and the note keeps its blanks.
  const struct {
    const char* id;
    const char* status;
    const char* value;
    const char* note;
    const char* by;
  } cases[] = {
      {"mfa-all", "na", "Keine Benutzer", "", ""},
      {"risk-assessment", "manual_done", "", "Protokoll liegt vor", "Anna Berg"},
      {"isms-scope", "manual_open", "", "Protokoll liegt vor", "Anna Berg"},
      {"roles", "customer",
       "Dokumente: Freigabe fehlt – Rollen, Verantwortlichkeiten und Befugnisse (Entwurf liegt "
       "im Kundenportal bereit)",
       " nur Notiz ", ""},
      {"policies", "partial",
       "Dokumente: freigegeben – Leitlinie zur Informationssicherheit; Freigabe fehlt – "
       "Richtlinie IT-Nutzung (inkl. mobile Geräte/BYOD) (Entwurf liegt im Kundenportal bereit)",
       "", ""},
  };
  for (const auto& c : cases) {
    const CheckResult& r = resultOf(results, c.id);
    EXPECT_EQ(r.Status, c.status) << c.id;
    EXPECT_EQ(r.Value, c.value) << c.id;
    EXPECT_EQ(r.Note, c.note) << c.id;
    EXPECT_EQ(r.By, c.by) << c.id;
  }
  EXPECT_EQ(resultOf(results, "risk-assessment").At, "2025-06-01T08:00:00Z");
}

// The results that come from the automatic checks, as they are to read once those are
// measured.
TEST_F(Evaluate, WithAutomaticChecks) {
  // The null removes tenantId from the customer altogether.
  const std::vector<CheckResult> unconnected = eval(customer("o1", {{"tenantId", nullptr}}));
  const CheckResult& backup = resultOf(unconnected, "backup");
  EXPECT_EQ(backup.Status, "fail");
  EXPECT_EQ(backup.Value, "Kein Backup-Connector (Hornetsecurity) eingerichtet");
  const CheckResult& restore = resultOf(unconnected, "backup-test");
  EXPECT_EQ(restore.Status, "manual_open");
  EXPECT_EQ(restore.Value,
            "Rücksicherung noch nicht getestet (Datum am Kunden unter Backup eintragen)");

  // Manual evidence completes "laps" only while the tenant has not answered.
  Obj org = customer("o2");
  org.P["compliance"] = {{"laps", kDone}};
  // The customer has a tenant but no posture yet, so the evidence decides while the value still
  // says that no sync has taken place.
  const CheckResult open = resultOf(eval(org), "laps");
  EXPECT_EQ(open.Status, "manual_done");
  EXPECT_EQ(open.Value, "Noch kein Abgleich mit Microsoft 365");
  EXPECT_EQ(open.Note + "|" + open.By + "|" + open.At,
            "Protokoll liegt vor|Anna Berg|2025-06-01T08:00:00Z");

  // Only the posture is added; the evidence stays in place, so the change of result comes from the
  // measurement alone.
  org.P["posture"] = {{"lapsPolicy", {{"ok", false}, {"detail", "keine Richtlinie"}}}};
  const CheckResult measured = resultOf(eval(org), "laps");
  EXPECT_EQ(measured.Status, "fail");
  EXPECT_EQ(measured.Value, "✗ keine Richtlinie");
  // Once the tenant has answered, the note is no longer shown, even though the measurement failed.
  EXPECT_EQ(measured.Note, "");
}

}  // namespace
}  // namespace pelkar

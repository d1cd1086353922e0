// The policy-note evidence over fixture stores: each evidence function's lines with their
// counts and statuses at the edges the rules draw (MFA, break-glass, rotation, restore test,
// pending updates, stale sign-ins, devices, changes, remote sessions, security incidents).
#include <gtest/gtest.h>

#include "audit_fixture.h"
#include "msp/audit/evidence.h"

namespace pelkar::testing {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// Fixture for the evidence functions, built on AuditStore, whose movable "now" the tests use to
// step over an edge by one second. Each test adds records, runs one function for org1 and compares
// its lines as pairs of text and status, so both the wording and the judgement are fixed.
class Evidence : public AuditStore {
 protected:
  Lines run(EvidenceFn fn) {
    return app->store().Read([&](const Tx& tx) {
      Lines out;
      // Copies text and status out of the lines, so the result can be used after the read has
      // ended.
      for (const evLine& l : fn(tx, *tx.Get("org1"))) out.emplace_back(l.Text, l.Status);
      return out;
    });
  }
  // Changes one property of a stored object, which lets a test go on from a state it has already
  // checked.
  void set(const std::string& id, const std::string& key, Json v) {
    app->store().Write([&](Tx& tx) { tx.Mut(id)->P[key] = std::move(v); });
  }
};

TEST_F(Evidence, PasswordsCountMfaBreakGlassAndOverdueRotations) {
  // A customer without users gets no MFA line at all, not "0 von 0". No credentials is fine for
  // rotation, but the two expected break-glass accounts are missing.
  EXPECT_EQ(run(evPasswords),
            (Lines{{"Notfallkonten im Tresor: 0 von 2", "warn"},
                   {"Zugangsdaten im Tresor: 0, Kennwortwechsel überfällig: 0", "ok"}}));

  auto user = [&](bool mfa, bool removed) {
    add("User",
        {{"entraId", "e"},
         {"accountEnabled", true},
         {"mfaRegistered", mfa},
         {"m365Removed", removed}},
        org());
  };
  // Three of these four count as active users, two of them with MFA. The fourth is marked as
  // removed and drops out of both numbers.
  user(true, false);
  user(true, false);
  user(false, false);
  user(true, true);
  // accountEnabled is the text "true" here and not a boolean, so this user is not active and does
  // not raise the count to 3 of 4.
  add("User", {{"entraId", "e"}, {"accountEnabled", "true"}, {"mfaRegistered", true}}, org());
  add("Credential", {{"kind", "cred.breakglass"}, {"hasSecret", true}}, org());
  // A break-glass account without a stored secret does not count towards the two, but it is still
  // one of the credentials.
  add("Credential", {{"kind", "cred.breakglass"}, {"hasSecret", false}}, org());
  // Removed from the tenant, still counted as a credential; never rotated but due.
  add("Credential", {{"rotateMonths", 12.0}, {"m365Removed", true}}, org());
  // One month after 31 March would be 31 April, which rolls over to 1 May 12:00 at +02:00, that is
  // 10:00 UTC.
  const std::string monthly = add(
      "Credential", {{"rotateMonths", 1.0}, {"lastRotated", "2026-03-31T12:00:00+02:00"}}, org());
  // Belongs to another customer and must not show up in the numbers for org1.
  add("Credential", {{"rotateMonths", 12.0}}, org("org2"));

  // At the due moment itself the monthly rotation is not yet overdue, so the 1 is the credential
  // that was never rotated. A second later there are 2.
  now = *parseRFC3339("2026-05-01T10:00:00Z");  // exactly when the monthly one falls due
  EXPECT_EQ(run(evPasswords),
            (Lines{{"MFA registriert: 2 von 3 aktiven Benutzern", "warn"},
                   {"Notfallkonten im Tresor: 1 von 2", "warn"},
                   {"Zugangsdaten im Tresor: 4, Kennwortwechsel überfällig: 1", "warn"}}));
  now = now.add(std::chrono::seconds(1));
  EXPECT_EQ(run(evPasswords)[2].first, "Zugangsdaten im Tresor: 4, Kennwortwechsel überfällig: 2");
  set(monthly, "rotateMonths", 0.0);
  // The second account with a secret completes the pair, and the status turns to "ok".
  add("Credential", {{"kind", "cred.breakglass"}, {"hasSecret", true}}, org());
  EXPECT_EQ(run(evPasswords)[1],
            (std::pair<std::string, std::string>{"Notfallkonten im Tresor: 2 von 2", "ok"}));
}

TEST_F(Evidence, ChangesCountReviewDecisionsWhateverTheOutcome) {
  const std::string rejected = add("ChangeRequest", {{"status", "Rejected"}}, org());
  const std::string pending = add("ChangeRequest", {{"status", "New"}}, org());
  add("ChangeRequest", {{"status", "Closed"}}, org(), "", now.add(-days(365)));
  add("ChangeRequest", {{"status", "Closed"}, {"m365Removed", true}}, org());
  // This reviewer decided, so the request counts as documented although the decision was a
  // rejection. The activity is tied to its request by parentWorkItem.
  add("ReviewActivity",
      {{"reviewers", Json::array({Json{{"user", "u"}, {"decision", "rejected"}}})}},
      {{"parentWorkItem", {rejected}}});
  // A reviewer is named but there is no decision, so the pending request does not count as
  // documented.
  add("ReviewActivity", {{"reviewers", Json::array({Json{{"user", "u"}}})}},
      {{"parentWorkItem", {pending}}});
  // An inactive plan counts as none, hence 0 and a warning.
  add("MaintenancePlan", {{"active", false}}, org());
  EXPECT_EQ(run(evChanges),
            (Lines{{"Änderungen in den letzten 12 Monaten: 3 (abgeschlossen 2, mit dokumentierter "
                    "Genehmigung 1)",
                    "info"},
                   {"Aktive Wartungspläne (Standardänderungen): 0", "warn"}}));
}

TEST_F(Evidence, DevicesAndPatchingOnlyForIntuneComputers) {
  // Without an intuneId the computer is left out of both functions, and with no other device they
  // return no line at all.
  add("WindowsComputer", {{"agentState", "online"}, {"pendingUpdates", 3.0}}, org());
  EXPECT_TRUE(run(evPatching).empty());
  EXPECT_TRUE(run(evDevices).empty());

  // Half a pending update is less than one and counts as none, so the device is up to date.
  add("WindowsComputer",
      {{"intuneId", "i1"},
       {"pendingUpdates", 0.5},
       {"encrypted", true},
       {"compliance", "compliant"}},
      org());
  EXPECT_EQ(run(evPatching), (Lines{{"Windows-Geräte mit ausstehenden Updates: 0 von 1", "ok"}}));
  // Three edges in one device: one whole update counts as pending, a missing "encrypted" counts as
  // not encrypted, and "Compliant" with a capital is not "compliant".
  add("WindowsComputer", {{"intuneId", "i2"}, {"pendingUpdates", 1.0}, {"compliance", "Compliant"}},
      org());
  EXPECT_EQ(run(evPatching), (Lines{{"Windows-Geräte mit ausstehenden Updates: 1 von 2", "warn"}}));
  EXPECT_EQ(run(evDevices), (Lines{{"Windows-Geräte verschlüsselt: 1 von 2", "warn"},
                                   {"Windows-Geräte konform: 1 von 2", "warn"}}));
}

TEST_F(Evidence, BackupRestoreTestWithin366Days) {
  EXPECT_EQ(run(evBackup), (Lines{{"Sicherung: nicht hinterlegt", "warn"},
                                  {"Letzter Rücksicherungstest: noch nie", "warn"}}));
  set("org1", "backupProvider", "Band im Safe");
  set("org1", "backupLastTested", ago(days(366)));
  // A test exactly 366 days old already gives the warning; one of 365 days, set below, is
  // accepted. The date is written as the local day.
  const std::string date = localDateDE(now.add(-days(366)));
  EXPECT_EQ(run(evBackup), (Lines{{"Sicherung: Band im Safe", "ok"},
                                  {"Letzter Rücksicherungstest: " + date, "warn"}}));
  set("org1", "hornetConnected", true);
  set("org1", "backupLastTested", ago(days(365)));
  // The connected service takes precedence over the provider that was typed in by hand.
  EXPECT_EQ(run(evBackup)[0].first, "Sicherung: Hornetsecurity verbunden");
  EXPECT_EQ(run(evBackup)[1].second, "ok");
}

TEST_F(Evidence, StaleAccountsAfterNinetyDays) {
  // Exactly 90 days is not yet stale, and one second later it is. The account without any sign-in
  // is not counted, nor is the disabled one after 200 days.
  add("User", {{"entraId", "e"}, {"accountEnabled", true}, {"lastSignIn", ago(days(90))}}, org());
  add("User", {{"entraId", "e"}, {"accountEnabled", true}}, org());
  add("User", {{"entraId", "e"}, {"accountEnabled", false}, {"lastSignIn", ago(days(200))}}, org());
  EXPECT_EQ(run(evLifecycle),
            (Lines{{"Aktive Konten ohne Anmeldung seit über 90 Tagen: 0", "ok"}}));
  now = now.add(std::chrono::seconds(1));
  EXPECT_EQ(run(evLifecycle),
            (Lines{{"Aktive Konten ohne Anmeldung seit über 90 Tagen: 1", "warn"}}));
}

TEST_F(Evidence, RemoteSessionsAndSecurityIncidents) {
  // Only the first session counts: one that began exactly 365 days ago is already outside the
  // period, and one without a start cannot be placed in it.
  add("RemoteSession", {{"start", ago(days(10))}}, org());
  add("RemoteSession", {{"start", ago(days(365))}}, org());
  add("RemoteSession", {}, org());
  EXPECT_EQ(run(evRemoteSupport),
            (Lines{{"Fernwartungssitzungen der letzten 12 Monate: 1 (Protokoll: "
                    "listen/fernwartung.csv)",
                    "info"},
                   {"Annahme durch den Benutzer: erforderlich", "ok"}}));
  set("org1", "rcUnattended", true);
  EXPECT_EQ(run(evRemoteSupport)[1],
            (std::pair<std::string, std::string>{
                "Annahme durch den Benutzer: abgeschaltet (Vereinbarung prüfen)", "warn"}));

  // Created 100 days ago, so outside the 90 days. The resolved one from last week is counted, but
  // not as open.
  add("SecurityIncident", {}, org(), "", now.add(-days(100)));
  add("SecurityIncident", {{"secStatus", "resolved"}}, org(), "", now.add(-days(7)));
  EXPECT_EQ(run(evLogging),
            (Lines{{"Sicherheitswarnungen der letzten 90 Tage: 1, davon offen: 0", "ok"}}));
  // An incident without a secStatus counts as open, which turns the line into a warning.
  add("SecurityIncident", {}, org(), "", now.add(-days(7)));
  EXPECT_EQ(run(evLogging),
            (Lines{{"Sicherheitswarnungen der letzten 90 Tage: 2, davon offen: 1", "warn"}}));
}

}  // namespace
}  // namespace pelkar::testing

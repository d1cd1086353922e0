// Settings administration in process: every save rule as one table, the write-only secrets,
// all-or-none saves, the caller's own address, and the log detail of a save.
#include "server/settings.h"

#include <gtest/gtest.h>

#include "access_support.h"
#include "base/error.h"
#include "server/security.h"
#include "server_support.h"
#include "store/store.h"

namespace pelkar {
namespace {

using testing::makeRequest;
using testing::record;

// The tests call the save and read handlers directly with a hand-built administrator, so neither
// session nor mux takes part. put() saves a body and turns a thrown refusal into an answer, which
// errorOf() reduces to its text. stored() looks at the saved value behind the handlers, while
// get() shows what the read handler gives out. Each test starts with a new App, but saves within
// one test build on each other.
class Settings : public ::testing::Test {
 protected:
  testing::ServerTestDir dir;
  // dir must be declared above app, since members are built in that order and the App is made by
  // dir.
  std::unique_ptr<App> app = dir.app();
  Perm admin = [] {
    Perm p;
    p.UserID = "u.admin";
    p.Name = "Erika Muster";
    p.Profiles = {"admin"};
    return p;
  }();

  // As the route's guard answers: a refusal thrown by the handler becomes its status.
  testing::Answer put(const std::string& body, const std::string& remote = "127.0.0.1:50000") {
    try {
      return record([&](ResponseWriter& w) {
        // The remote address matters to the save itself: a change of allowedNetworks is checked
        // against it.
        Request r = makeRequest("PUT", "/api/settings", {}, body, remote);
        hSaveSettings(*app, w, r, admin);
      });
    } catch (const ApiError& e) {
      return testing::Answer{e.status(), {}, toJson(Json{{"error", e.what()}})};
    }
  }
  Json get() {
    const testing::Answer a = record([&](ResponseWriter& w) {
      Request r = makeRequest("GET", "/api/settings");
      hSettings(*app, w, r, admin);
    });
    return parseJson(a.body);
  }
  Json stored(const char* key) {
    return app->store().Read([&](const Tx& tx) {
      auto it = tx.D().Settings.find(key);
      // A missing key becomes JSON null, which keeps it apart from a stored empty string.
      return it == tx.D().Settings.end() ? Json() : it->second;
    });
  }
};

// Runs a save and answers its error, "" on success.
std::string errorOf(const testing::Answer& a) {
  if (a.code == 0 || a.code == 200) return "";
  // An answer without an error text becomes "?", so it cannot pass for a success, which is "".
  return parseJson(a.body).value("error", "?");
}

TEST_F(Settings, EachKeyByItsKindAndRules) {
  // Rows sit on both sides of a limit: sessionIdleMinutes takes 5 and 1440 but not 4 or 1441.
  // secLogMonths has a gap, as 0 and 12 pass while 6 does not. Values are normalised before
  // storing: "2525" becomes a number, true the text "true", null an empty text, and an empty
  // network list "privat". An unknown key is no error, but nothing is stored for it.
  const struct {
    const char* body;
    const char* error;       // "" : stored
    const char* key;         // checked after a success
    const char* storedJson;  // the stored value as JSON
  } cases[] = {
      {R"({"smtpPort":"2525"})", "", "smtpPort", "2525.0"},
      {R"({"smtpPort":"25 "})", "smtpPort: Zahl erwartet", "", ""},
      {R"({"smtpPort":true})", "smtpPort: Zahl erwartet", "", ""},
      {R"({"smtpPort":-1})", "smtpPort: negativer Wert", "", ""},
      {R"({"vatRate":"-7"})", "vatRate: negativer Wert", "", ""},
      {R"({"sessionIdleMinutes":4})", "sessionIdleMinutes: Wert außerhalb des zulässigen Bereichs",
       "", ""},
      {R"({"sessionIdleMinutes":1441})",
       "sessionIdleMinutes: Wert außerhalb des zulässigen Bereichs", "", ""},
      {R"({"sessionIdleMinutes":5})", "", "sessionIdleMinutes", "5.0"},
      {R"({"sessionIdleMinutes":1440})", "", "sessionIdleMinutes", "1440.0"},
      {R"({"secLogMonths":0})", "", "secLogMonths", "0.0"},
      {R"({"secLogMonths":12})", "", "secLogMonths", "12.0"},
      {R"({"secLogMonths":6})", "secLogMonths: Wert außerhalb des zulässigen Bereichs", "", ""},
      {R"({"backupKeep":2})", "backupKeep: Wert außerhalb des zulässigen Bereichs", "", ""},
      {R"({"backupHour":24})", "backupHour: Wert außerhalb des zulässigen Bereichs", "", ""},
      {R"({"backupHour":0})", "", "backupHour", "0.0"},
      {R"({"attachmentMaxKB":99999999999})",
       "attachmentMaxKB: Wert außerhalb des zulässigen Bereichs", "", ""},
      {R"({"attachmentMaxKB":1048576})", "", "attachmentMaxKB", "1048576.0"},
      {R"({"m365Mode":"LIVE"})", "ungültiger Modus", "", ""},
      {R"({"m365Mode":""})", "ungültiger Modus", "", ""},
      {R"({"m365Mode":" live "})", "", "m365Mode", R"("live")"},
      {R"({"webhookUrl":"ftp://x"})", "Webhook muss mit http:// oder https:// beginnen", "", ""},
      {R"({"webhookUrl":""})", "", "webhookUrl", R"("")"},
      {R"({"agentApproval":"maybe"})", "ungültiger Wert", "", ""},
      {R"({"mfaRequired":"ja"})", "ungültiger Wert", "", ""},
      {R"({"mfaRequired":true})", "", "mfaRequired", R"("true")"},
      {R"({"companyName":null})", "", "companyName", R"("")"},
      {R"({"incidentPriorityMatrix":[[1,2,3],[4,5,6]]})", "Prioritätsmatrix ungültig", "", ""},
      {R"({"incidentPriorityMatrix":[[1,2,3],[4,5],[7,8,9]]})", "Prioritätsmatrix ungültig", "",
       ""},
      {R"({"incidentPriorityMatrix":[[1,2,3],[4,5,6],[7,8,10]]})",
       "Prioritäten müssen zwischen 1 und 9 liegen", "", ""},
      {R"({"problemPriorityMatrix":[[1,2,3],[4,5,6],[7,8,9]]})", "", "problemPriorityMatrix",
       "[[1.0,2.0,3.0],[4.0,5.0,6.0],[7.0,8.0,9.0]]"},
      {R"({"backupDir":"/srv/sicherung/"})", "", "backupDir", R"("/srv/sicherung")"},
      {R"({"backupDir":"/srv/a/../sicherung"})", "", "backupDir", R"("/srv/sicherung")"},
      {R"({"backupDir":"Sicherung"})",
       "Sicherungsordner: vollständigen Pfad angeben (z. B. /mnt/nas/sicherung/pelkar)", "", ""},
      {R"({"backupDir":"D:\\Sicherung"})",
       "Sicherungsordner: vollständigen Pfad angeben (z. B. /mnt/nas/sicherung/pelkar)", "", ""},
      {R"({"backupDir":"/etc"})", "Sicherungsordner nicht zulässig: /etc ist ein Systemordner", "",
       ""},
      {R"({"backupDir":""})", "", "backupDir", R"("")"},
      {R"({"allowedNetworks":"privat, 10.0.0.0/33"})", "ungültiges Netz: 10.0.0.0/33", "", ""},
      {R"({"allowedNetworks":""})", "", "allowedNetworks", R"("privat")"},
      {R"({"unbekannt":1})", "", "unbekannt", "null"},
  };
  // The rows share one store and run in order, so a success looks only at its own key.
  for (const auto& c : cases) {
    const testing::Answer a = put(c.body);
    EXPECT_EQ(errorOf(a), c.error) << c.body;
    if (!*c.error) {
      // Comparing dumps also checks the type: 2525.0 is a floating-point number, and neither 2525
      // nor "2525" would match.
      EXPECT_EQ(stored(c.key).dump(), c.storedJson) << c.body;
    } else {
      EXPECT_EQ(a.code, 400) << c.body;
    }
  }
}

TEST_F(Settings, SecretsAreWriteOnly) {
  Json g = get();
  // A secret that was never set reads as null, one that is set as the mask, and one that was
  // cleared as an empty text.
  EXPECT_TRUE(g["smtpPass"].is_null());
  // Pins the number of keys given out, so a setting added to the answer has to be counted here as
  // well.
  EXPECT_EQ(g.size(), 51u);
  ASSERT_EQ(errorOf(put(R"({"smtpPass":"geheim-1","smtpHost":"mail.example.test"})")), "");
  // The mask means "unchanged". A form that sends back what it has read must not overwrite the
  // secret with asterisks.
  testing::Answer a = put(R"({"smtpPass":"********"})");
  EXPECT_EQ(parseJson(a.body)["smtpPass"], "********");
  EXPECT_EQ(stored("smtpPass"), "geheim-1");
  EXPECT_EQ(get()["smtpPass"], "********");
  // Whatever the stored type, a stored value never leaves.
  app->store().Write([](Tx& tx) { tx.Settings()["m365ClientSecret"] = 12345; });
  EXPECT_EQ(get()["m365ClientSecret"], "********");
  ASSERT_EQ(errorOf(put(R"({"smtpPass":""})")), "");
  EXPECT_EQ(get()["smtpPass"], "");
  const auto events = testing::secEvents(*app);
  // The log may name the key but must not carry its value, in any event of this test.
  for (const SecEvent& e : events) EXPECT_EQ(e.Detail.find("geheim"), std::string::npos);
  EXPECT_EQ(events.front().Detail, "smtpHost, smtpPass");
}

TEST_F(Settings, AllOrNoneAndTheLogDetail) {
  // companyName is valid by itself; it must still not be stored, because the other key fails.
  EXPECT_EQ(errorOf(put(R"({"companyName":"Neu GmbH","agentApproval":"vielleicht"})")),
            "ungültiger Wert");
  EXPECT_TRUE(stored("companyName").is_null());
  EXPECT_TRUE(testing::secEvents(*app).empty()) << "a refused save records nothing";
  ASSERT_EQ(errorOf(put(R"({"vatRate":7,"companyName":"Neu GmbH","fremd":1})")), "");
  // An empty save succeeds and is logged with an empty detail, which makes it the second event
  // below.
  ASSERT_EQ(errorOf(put("{}")), "");
  const auto events = testing::secEvents(*app);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Event, "settings.change");
  // The names come sorted and not in the order of the body, and the unknown key "fremd" is left
  // out.
  EXPECT_EQ(events[0].Detail, "companyName, vatRate");
  EXPECT_EQ(events[1].Detail, "");
  EXPECT_EQ(errorOf(put("[1]")), "ungültige Anfrage");
}

TEST_F(Settings, TheCallerMayNotLockThemselvesOut) {
  const std::string from = "198.51.100.7:40000";
  EXPECT_EQ(errorOf(put(R"({"allowedNetworks":"privat"})", from)),
            "Ihre eigene Adresse 198.51.100.7 wäre danach gesperrt – Netz ergänzen");
  // An empty list is stored as "privat", so the check has to judge the normalised value. Judged as
  // typed, it would miss that this caller is shut out.
  EXPECT_EQ(errorOf(put(R"({"allowedNetworks":""})", from)),
            "Ihre eigene Adresse 198.51.100.7 wäre danach gesperrt – Netz ergänzen");
  EXPECT_EQ(errorOf(put(R"({"allowedNetworks":"privat, 198.51.100.7"})", from)), "");
  EXPECT_EQ(errorOf(put(R"({"allowedNetworks":"privat, 198.51.100.0/24"})", from)), "");
  EXPECT_EQ(errorOf(put(R"({"allowedNetworks":"ALLE"})", from)), "");
  EXPECT_EQ(stored("allowedNetworks"), "ALLE");
  // From a private address the guard always admits the caller.
  EXPECT_EQ(errorOf(put(R"({"allowedNetworks":"privat"})", "10.1.2.3:5")), "");
}

}  // namespace
}  // namespace pelkar

// The administrator's security routes in process: the security report read back by the
// outside PDF tools, and the recovery code behind a fresh identity confirmation.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "../server/access_support.h"
#include "../server/server_support.h"
#include "admin/security.h"
#include "admin/security_report.h"
#include "server/reauth.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar::testing {
namespace {

// The report facts and the routes' clock both start from this value, so the expected "13.12.2026"
// in the text and "2026-12-13" in the download name change with it.
const Time kNoon = *parseRFC3339("2026-12-13T12:00:00Z");  // the same day in every zone

// The page text as pdftotext reads it (`layout`: line by line across the columns, as the
// info box's rows read), white space collapsed to single blanks, after qpdf found the
// file sound.
std::string pdfText(const std::string& pdf, bool layout = false) {
  // A phrase that the page breaks over two lines still matches, because the line break becomes one
  // blank. Leading white space is dropped, while one trailing blank can remain: "\n a \n b\f"
  // becomes "a b ".
  TempDir tmp;
  const std::string file = tmp.file("bericht.pdf");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before qpdf opens it.
  std::ofstream(file, std::ios::binary) << pdf;
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. An unsound file is therefore reported and its text is still read.
  const ToolResult check = runTool("qpdf --check " + file);
  EXPECT_EQ(check.status, 0) << check.out;
  const ToolResult text = runTool(
      std::string("pdftotext -enc UTF-8 ") + (layout ? "-layout " : "") + file + " -", false);
  EXPECT_EQ(text.status, 0);
  std::string out;
  for (char c : text.out) {
    const bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f';
    if (!blank) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  return out;
}

// The key is worked into area and title, so filler rows stay distinguishable in the printed text:
// "k5" gives "Bereich k5" and "Titel k5".
SecCheck check(std::string key, std::string state, std::string detail, std::string action) {
  // The key goes into three fields and so is copied, while the other arguments are used once and
  // can be moved.
  return SecCheck{key,
                  "Bereich " + key,
                  "Titel " + key,
                  "A.8.24",
                  std::move(state),
                  std::move(detail),
                  std::move(action)};
}

SecReportFacts facts(std::vector<SecCheck> special) {
  SecReportFacts f;
  f.checks = std::move(special);
  // Pads with met checks up to 23, the total the expected sentences name. Three special checks
  // leave i running from 3 to 22, which adds 20. A longer list would not be cut.
  for (size_t i = f.checks.size(); i < 23; ++i)
    f.checks.push_back(check("k" + std::to_string(i), "ok", "gemessen", ""));
  f.company = "Muster GmbH";
  f.build = "0123456789ab";
  f.now = kNoon;
  f.author = "Erika Muster";
  f.dataDir = "/srv/pelkar/daten";
  f.keyFile = "/var/lib/pelkar/.machine-key";
  f.executable = "pelkar-server";
  return f;
}

// Only a check that is not "ok" may print its action. Each case therefore gives an action to a met
// check as well and lists it under hidden.
TEST(SecurityReport, StatesTheChecksAndOpenActionsOnly) {
  // In the second case two of the 23 checks are "warn" and "bad", which leaves 21 met. The first
  // case also hides the two state words, so they may not turn up as fixed wording of the report.
  const struct {
    const char* name;
    std::vector<SecCheck> checks;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {"all met",
       {check("db", "ok", "Datenbank data.enc", "Sicherung einrichten")},
       {"23 von 23 Prüfpunkten erfüllt.", "Datenbank data.enc"},
       {"Sicherung einrichten", "Maßnahme: ", "eingeschränkt", "offen"}},
      {"warn and bad",
       {check("att", "warn", "5 Dateien, davon 1 unverschlüsselt", "Verschlüsselung abwarten"),
        check("net", "bad", "zugelassen: alle", "Netze einschränken"),
        check("tls", "ok", "nur lokal erreichbar", "Zertifikat einrichten")},
       {"21 von 23 Prüfpunkten erfüllt.", "eingeschränkt", "offen",
        "Maßnahme: Verschlüsselung abwarten", "Maßnahme: Netze einschränken"},
       {"Zertifikat einrichten"}},
  };
  for (const auto& c : cases) {
    const std::string text = pdfText(securityReportPdf(facts(c.checks)));
    for (const std::string& s : c.shown)
      EXPECT_NE(text.find(s), std::string::npos) << c.name << ": " << s << "\n" << text;
    for (const std::string& s : c.hidden)
      EXPECT_EQ(text.find(s), std::string::npos) << c.name << ": " << s;
  }
}

// The facts hold only padded checks, so whatever is found or missing here comes from the facts'
// head data and the report's own wording.
TEST(SecurityReport, TellsTheTruthAboutThisPlatform) {
  const std::string pdf = securityReportPdf(facts({}));
  // The layout reading keeps a label and its value on one line, so that "Betreiber Muster GmbH" is
  // found as one string. The running text below is searched in the plain reading instead.
  const std::string rows = pdfText(pdf, true);
  for (const char* s :
       {"Betreiber Muster GmbH", "Version Pelkar 2.3.0 (0123456789ab)", "Stand 13.12.2026 ",
        "Erstellt von Erika Muster", "Datenordner /srv/pelkar/daten"})
    EXPECT_NE(rows.find(s), std::string::npos) << s << "\n" << rows;
  const std::string text = pdfText(pdf);
  for (const char* s :
       {"Technische Sicherheitsmaßnahmen der Anwendung Pelkar",
        "Schlüsseldatei /var/lib/pelkar/.machine-key", "(0700)",
        "„pelkar-server schluessel-wiederherstellen --code …“",
        "„pelkar-server sicherung-wiederherstellen --von …“",
        "aktuelles Betriebssystem mit Sicherheitsupdates",
        "Datenträgerverschlüsselung (z. B. LUKS)", "Muster GmbH – Sicherheitsbericht Pelkar",
        "Ort, Datum", "IT-Sicherheitsbeauftragte/r", "Geschäftsführung"})
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  // None of the filler rows contains these words, so a hit can only stem from the report's fixed
  // text.
  for (const char* s : {"DPAPI", "NTFS", "BitLocker", "Windows", ".exe"})
    EXPECT_EQ(text.find(s), std::string::npos) << s;
}

Modules securityModules() {
  // Static, so that the pointers outlive the call whatever the returned Modules keeps of the
  // array.
  static const Module* const kModules[] = {&modelModule(), &serverModule(), &securityModule()};
  return kModules;
}

// Runs requests through the real route table without a socket. The members build directory, app
// and routes in that order, SetUp then adds one administrator, and a test calls signIn before it
// asks for a protected route.
class SecurityRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the first request, because the login has to check the password against the cheap
    // hash stored below.
    accessGuards(*app_).kdf = cheapKdf;
    // The store asks now_ at each reading, so a test moves time by changing that member.
    app_->store().setClock([this] { return Time::fromUnix(now_.load()); });
    app_->store().Write([&](Tx& tx) {
      addRole(tx, "role.admin", "admin", true);
      Obj u;
      u.ID = "u-admin";
      u.Class = "User";
      u.P["displayName"] = "Erika Muster";
      u.P["userName"] = "erika";
      u.P["loginEnabled"] = true;
      u.Rel["roles"] = {"role.admin"};
      tx.Add(std::move(u));
      // The secret's name is "pw:" plus the user's ID. It has to change together with the ID
      // above, or the login finds no password.
      tx.Secrets()["pw:u-admin"] = cheapHash(kPassword);
    });
  }

  // Each request carries the console's own header. The session cookie is added only once signIn
  // has filled sid_, so calls before that go out without a session.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> h{{"X-Requested-With", "Pelkar"}};
    if (!sid_.empty()) h.emplace_back("Cookie", "sid=" + sid_);
    Request r = makeRequest(method, path, h, body);
    return record([&](ResponseWriter& w) { routes_(w, r); });
  }
  // A failed ASSERT leaves only this helper, not the calling test, which would then go on without
  // a session cookie.
  void signIn() {
    Answer a = call("POST", "/api/login",
                    R"({"user":"erika","password":")" + std::string(kPassword) + "\"}");
    ASSERT_EQ(a.code, 200) << a.body;
    const std::string c = a.headers.get("Set-Cookie");
    // Skips the four characters of "sid=" and stops at the first attribute: "sid=abc; Path=/" has
    // its semicolon at 7, so three characters from 4 on give "abc". The cookie has to come first
    // in the header.
    sid_ = c.substr(4, c.find(';') - 4);
  }
  // An empty detail counts every event of that name. Otherwise the detail must match as a whole,
  // not as a part.
  size_t events(std::string_view event, std::string_view detail = "") {
    size_t n = 0;
    for (const SecEvent& e : secEvents(*app_))
      n += e.Event == event && (detail.empty() || e.Detail == detail);
    return n;
  }

  static constexpr const char* kPassword = "Richtig-Geheim-1";
  // Declared before app_ and so destroyed after it, which keeps the store's clock valid for the
  // app's whole life.
  std::atomic<int64_t> now_{kNoon.sec};
  // Comes before app_, which is created from it, and is therefore removed only after the app is
  // gone.
  std::unique_ptr<ServerTestDir> dir_ = std::make_unique<ServerTestDir>();
  std::unique_ptr<App> app_ = dir_->app(securityModules());
  Handler routes_ = app_->routes();
  std::string sid_;
};

TEST_F(SecurityRoutes, ReportDownloadIsNamedCountedAndRecorded) {
  signIn();
  size_t ok = 0;
  // The expected number is taken from the running app rather than fixed, so the test holds
  // whatever states the checks have here.
  for (const SecCheck& c : securityChecks(*app_)) ok += c.State == "ok";
  // Two downloads show that each one is recorded: the count at the end must be 2, not 1.
  for (int i = 0; i < 2; ++i) {
    Answer a = call("GET", "/api/security/report.pdf");
    ASSERT_EQ(a.code, 200) << a.body;
    EXPECT_EQ(a.headers.get("Content-Type"), "application/pdf");
    EXPECT_EQ(a.headers.get("Content-Disposition"),
              "attachment; filename=\"Sicherheitsbericht-Pelkar-2026-12-13.pdf\"");
    const std::string text = pdfText(a.body, true);
    EXPECT_NE(text.find(std::to_string(ok) + " von 23 Prüfpunkten erfüllt."), std::string::npos)
        << text;
    // Without a company name the operator is the product itself.
    EXPECT_NE(text.find("Betreiber Pelkar"), std::string::npos) << text;
    EXPECT_NE(text.find("Pelkar – Sicherheitsbericht Pelkar"), std::string::npos);
    EXPECT_NE(text.find("Erstellt von Erika Muster"), std::string::npos);
  }
  EXPECT_EQ(events("export", "Sicherheitsbericht (PDF) erstellt"), 2u);
}

// The login itself counts as the confirmation, since the first request succeeds without a further
// password prompt.
TEST_F(SecurityRoutes, RecoveryCodeNeedsAConfirmationYoungerThanTenMinutes) {
  signIn();
  Answer fresh = call("POST", "/api/security/recovery");
  ASSERT_EQ(fresh.code, 200) << fresh.body;
  EXPECT_EQ(events("key.recovery"), 1u);

  // The clock has stood still since the login, so the confirmation is now exactly one window old.
  // That edge is already refused: a comparison that still admitted equality would fail here.
  now_ += std::chrono::seconds(kReauthWindow).count();
  Answer stale = call("POST", "/api/security/recovery");
  EXPECT_EQ(stale.code, 401);
  EXPECT_EQ(stale.body, kReauthBody);
  EXPECT_EQ(events("key.recovery"), 1u) << "a refused request creates no code";
}

}  // namespace
}  // namespace pelkar::testing

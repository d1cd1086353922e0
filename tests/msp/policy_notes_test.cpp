// The policy notes: the table against its binding figures, the merging of the
// administrators' texts, the baseline lines of the evidence, and the console routes with
// their answers to unknown topics, other customers, missing rights and oversized texts.
#include <gtest/gtest.h>

#include <tuple>

#include "audit_fixture.h"
#include "base/json.h"
#include "base/local_time.h"
#include "msp/audit/notes.h"
#include "msp/policy_notes.h"

namespace pelkar::testing {
namespace {

// What every topic's default texts must say: the bullet counts and the figures the
// commitments are made of.
struct Expect {
  const char* key;
  // Exact numbers of bullets, so adding or removing a default bullet needs a change here too.
  size_t msp, tech;
  // Each figure may stand in any of the topic's texts, since the search runs over all of them
  // joined.
  std::vector<const char*> figures;
};

// Rows are compared with policyNotes() by index, so they must keep its order. A new topic needs
// its row at the same position, and also touches the evidence list and the fixed positions and
// counts used in the tests below.
const Expect kExpect[] = {
    {"kennwort",
     7,
     5,
     {"20 Zeichen", "AES-256", "zwei Notfallkonten", "FIDO2", "12 Monate", "16 Zeichen",
      "12 Zeichen", "8 Zeichen", "15 Minuten", "6 Ziffern", "5 Minuten", "ORP.4", "800-63B"}},
    {"admin", 6, 3, {"GDAP", "2 bis 4", "2 davon", "LAPS", "P2"}},
    {"aenderung", 6, 2, {"2 Werktagen", "listen/aenderungen.csv", "Nur Bericht"}},
    {"patch", 5, 3, {"72 Stunden", "14 Tagen", "Windows 10 seit 10/2025", "vierteljährlich"}},
    {"backup",
     5,
     2,
     {"Microsoft 365", "3-2-1", "drei Kopien", "zwei Medien", "eine Kopie",
      "Hornetsecurity 365 Total Backup"}},
    {"protokoll", 3, 2, {"180 Tage"}},
    {"vorfall", 4, 2, {"72 Stunden", "24 Stunden", "4 Stunden"}},
    {"fernwartung", 4, 1, {"Art. 28"}},
    {"geraete", 4, 1, {"BitLocker", "FileVault", "ASR"}},
    {"lebenszyklus", 3, 1, {"3 Werktage", "90 Tagen", "listen/benutzer.csv"}},
    {"email", 3, 1, {"SPF", "DKIM", "DMARC", "Office 365"}},
    {"mobil", 3, 1, {"Outlook, Teams, OneDrive und Edge"}},
};

std::string allText(const policyNote& n) {
  std::string s = n.Customer;
  // The line break keeps a figure from matching across the end of one bullet and the start of the
  // next.
  for (const auto& l : n.MSP) s += "\n" + l;
  for (const auto& l : n.Tech) s += "\n" + l;
  return s;
}

TEST(PolicyNoteTable, CountsFiguresAndNoPlaceholders) {
  const auto& notes = policyNotes();
  // This has to stop the test, because the loop indexes kExpect by the position in notes and would
  // run past its end if notes were longer.
  ASSERT_EQ(notes.size(), std::size(kExpect));
  for (size_t i = 0; i < notes.size(); ++i) {
    const policyNote& n = notes[i];
    const Expect& e = kExpect[i];
    SCOPED_TRACE(n.Key);
    EXPECT_EQ(n.Key, e.key);
    EXPECT_EQ(n.MSP.size(), e.msp);
    EXPECT_EQ(n.Tech.size(), e.tech);
    EXPECT_FALSE(n.Customer.empty());
    const std::string text = allText(n);
    // Default texts carry no placeholders. The reset test relies on this when it compares the
    // served customer text with n.Customer unchanged.
    EXPECT_EQ(text.find("{{"), std::string::npos);
    for (const char* f : e.figures) EXPECT_NE(text.find(f), std::string::npos) << f;
  }
  // The remaining four topics, admin, vorfall, email and mobil, must have a null evidence
  // function. For email, evidence can still come from the baseline checks named in BL.
  const std::string_view withEvidence[] = {"kennwort",  "aenderung",   "patch",   "backup",
                                           "protokoll", "fernwartung", "geraete", "lebenszyklus"};
  for (const policyNote& n : notes) {
    const bool has = std::find(std::begin(withEvidence), std::end(withEvidence), n.Key) !=
                     std::end(withEvidence);
    EXPECT_EQ(n.evidence != nullptr, has) << n.Key;
  }
  EXPECT_EQ(notes[0].BL.size(), 8u);
  EXPECT_EQ(notes[10].BL.back(), "exo-extsender");
}

TEST(PolicyNoteTable, SplitLinesDropsOneRunOfBullets) {
  // The bullet run ends at the first blank: "- - c" loses only its first dash and becomes "- c",
  // while "*•-d" loses all three signs. Blank lines vanish, and the carriage return is trimmed
  // along with the spaces.
  EXPECT_EQ(splitLines("- a\n• b\n\n- - c\r\n  *•-d  \n   \n"),
            (std::vector<std::string>{"a", "b", "- c", "d"}));
  EXPECT_TRUE(splitLines("").empty());
}

class PolicyNotes : public AuditStore {
 protected:
  void SetUp() override {
    // GoogleTest calls only the override, so the base fixture has to be set up from here, before
    // its store is used.
    AuditStore::SetUp();
    add("Organisation", {{"displayName", "Fremd GmbH"}}, {}, "org2");
    app->store().Write([&](Tx& tx) {
      admin = signIn(tx, "admin1", "admin", true);
      // This session is limited to org1. That makes org2 a customer that exists but is hidden from
      // it, and saving is refused to it.
      tech = signIn(tx, "op1", "incident", false, {"org1"});
    });
    routes = app->routes();
  }
  // The body is parsed whatever the status, so refusals can be checked through here as well by
  // passing the expected code.
  Json get(const std::string& sid, const std::string& path, int want = 200) {
    const Answer a = callAs(routes, sid, "GET", path);
    EXPECT_EQ(a.code, want) << path << " " << a.body;
    return parseJson(a.body);
  }
  Answer put(const std::string& sid, const std::string& key, const Json& body) {
    return callAs(routes, sid, "PUT", "/api/policynotes/" + key, body.dump());
  }
  // Looks a topic up by its key, so callers do not depend on its position; a missing key yields a
  // default Json.
  static Json row(const Json& ans, std::string_view key) {
    for (const Json& r : ans["notes"]) {
      if (r["key"] == key) return r;
    }
    static const Json none;
    return none;
  }
  std::string admin, tech;
  Handler routes;
};

TEST_F(PolicyNotes, ListWithDefaultsAndEvidenceOnlyForVisibleCustomers) {
  const Json general = get(tech, "/api/policynotes");
  ASSERT_EQ(general["notes"].size(), 12u);
  EXPECT_EQ(general["notes"][0]["key"], "kennwort");
  EXPECT_EQ(general["notes"][11]["key"], "mobil");
  // Without a customer the evidence member is left out altogether, rather than being sent empty.
  for (const Json& r : general["notes"]) {
    EXPECT_TRUE(r.contains("default"));
    EXPECT_FALSE(r.contains("evidence"));
    EXPECT_EQ(r["custom"], false);
  }
  // The members keep the order of the row, not an alphabetical one.
  const std::string raw = callAs(routes, tech, "GET", "/api/policynotes").body;
  // Alphabetically "checks" would precede "key" and "custom" would precede "tech", so sorted
  // members would fail both comparisons.
  EXPECT_LT(raw.find("\"key\""), raw.find("\"checks\""));
  EXPECT_LT(raw.find("\"tech\""), raw.find("\"custom\""));

  const Json mine = get(tech, "/api/policynotes?org=org1");
  EXPECT_EQ(row(mine, "kennwort")["evidence"][0]["text"], "Notfallkonten im Tresor: 0 von 2");
  EXPECT_TRUE(row(mine, "admin")["evidence"].is_null());
  // A hidden customer and an id that is not a customer both fall back to the general answer
  // without an error. The PDF route differs: it answers such ids with 404.
  EXPECT_EQ(get(tech, "/api/policynotes?org=org2"), general);
  EXPECT_EQ(get(tech, "/api/policynotes?org=op1"), general);
}

TEST_F(PolicyNotes, SaveMergesForEveryCustomerAndResets) {
  // The member name is matched regardless of case, since "MSP" sets the msp text. The tech text is
  // not sent and so keeps its default, which the loop below checks.
  const Answer saved =
      put(admin, "kennwort",
          Json{{"MSP", "- a\n• b\n\n- - c"}, {"customer", "  {{Kunde}} bei {{Dienstleister}} "}});
  EXPECT_EQ(saved.code, 200);
  EXPECT_EQ(parseJson(saved.body), (Json{{"ok", true}}));
  // Set only after the save, yet it appears in the answers: placeholders are stored as typed and
  // filled in on each read.
  app->store().Write([&](Tx& tx) { tx.Settings()["companyName"] = "Muster IT"; });

  const policyNote& n = *findPolicyNote("kennwort");
  // The saved texts belong to no single customer, so the general view and both customers must show
  // the same bullets. The default is sent alongside, untouched by the save.
  for (const char* q : {"", "?org=org1", "?org=org2"}) {
    const Json r = row(get(admin, std::string("/api/policynotes") + q), "kennwort");
    EXPECT_EQ(r["msp"], (Json{"a", "b", "- c"})) << q;
    EXPECT_EQ(r["tech"], Json(n.Tech)) << q;
    EXPECT_EQ(r["custom"], true) << q;
    EXPECT_EQ(r["default"]["msp"], Json(n.MSP)) << q;
  }
  // Without a customer there is no name to insert, so {{Kunde}} stays visible while
  // {{Dienstleister}} is replaced.
  EXPECT_EQ(row(get(admin, "/api/policynotes"), "kennwort")["customer"], "{{Kunde}} bei Muster IT");
  EXPECT_EQ(row(get(admin, "/api/policynotes?org=org2"), "kennwort")["customer"],
            "Fremd GmbH bei Muster IT");
  // The stored entry holds the trimmed text with its placeholders, plus who saved it and when.
  // Storing filled-in text would fix one customer's name for everyone.
  const Json stored = app->store().Read(
      [](const Tx& tx) { return tx.D().Settings.find("policyNotes")->second["kennwort"]; });
  EXPECT_EQ(stored["by"], "Name admin1");
  EXPECT_EQ(stored["at"], "2026-04-15T10:00:00Z");
  EXPECT_EQ(stored["customer"], "{{Kunde}} bei {{Dienstleister}}");

  // A reset brings back the built-in texts and clears the custom mark.
  EXPECT_EQ(put(admin, "kennwort", Json{{"reset", true}}).code, 200);
  const Json back = row(get(admin, "/api/policynotes"), "kennwort");
  EXPECT_EQ(back["custom"], false);
  EXPECT_EQ(back["msp"], Json(n.MSP));
  EXPECT_EQ(back["customer"], n.Customer);
}

TEST_F(PolicyNotes, SaveRefusalsLeaveTheSettingAlone) {
  // One successful save first, because the setting lambda below dereferences the find result and
  // needs the entry to exist.
  ASSERT_EQ(put(admin, "backup", Json{{"tech", "x"}}).code, 200);
  const auto setting = [&] {
    return app->store().Read(
        [](const Tx& tx) { return tx.D().Settings.find("policyNotes")->second.dump(); });
  };
  const std::string before = setting();
  struct Case {
    std::string sid, key, body;
    int code;
    const char* error;
  };
  // The size limit applies to the texts together: 20000 and 20001 characters make 40001 and are
  // refused, though either would fit alone. A text that is not a string, a body that is not JSON
  // and a body that is not an object share one answer.
  const Case cases[] = {
      {tech, "kennwort", R"({"msp":"a"})", 403, "Keine Berechtigung für diese Aktion"},
      {admin, "nope", R"({"msp":"a"})", 404, "Thema nicht gefunden"},
      {admin, "kennwort",
       Json{{"msp", std::string(20000, 'a')}, {"tech", std::string(20001, 'b')}}.dump(), 400,
       "ungültige Anfrage"},
      {admin, "kennwort", R"({"msp":5})", 400, "ungültige Anfrage"},
      {admin, "kennwort", "kein json", 400, "ungültige Anfrage"},
      {admin, "kennwort", "[]", 400, "ungültige Anfrage"},
  };
  for (const Case& c : cases) {
    // Sent directly instead of through put, which takes a Json value and could not send a
    // malformed body.
    const Answer a = callAs(routes, c.sid, "PUT", "/api/policynotes/" + c.key, c.body);
    EXPECT_EQ(a.code, c.code) << c.body.substr(0, 40);
    EXPECT_EQ(parseJson(a.body), (Json{{"error", c.error}}));
  }
  EXPECT_EQ(setting(), before);
  // Exactly 40000 characters are still accepted. This comes after the comparison because it
  // changes the setting.
  EXPECT_EQ(put(admin, "kennwort", Json{{"msp", std::string(40000, 'a')}}).code, 200);
}

TEST_F(PolicyNotes, BaselineLinesNeedATenant) {
  const policyNote& email = *findPolicyNote("email");
  auto lines = [&] {
    return app->store().Read([&](const Tx& tx) {
      // Text and status are copied into plain strings, so the result can be used after the read
      // has ended.
      std::vector<std::pair<std::string, std::string>> out;
      for (const evLine& l : noteEvidence(tx, email, *tx.Get("org1"))) {
        out.emplace_back(l.Text, l.Status);
      }
      return out;
    });
  };
  app->store().Write([&](Tx& tx) {
    Obj* o = tx.Mut("org1");
    // One entry for each outcome: ok, not applicable, partial, licence missing and open. The check
    // marked "na" yields no line at all.
    o->P["baseline"] = Json{{"dns-spf", {{"known", true}, {"ok", true}}},
                            {"exo-dkim", {{"known", true}, {"na", true}}},
                            {"dns-dmarc", {{"known", true}, {"ok", true}, {"partial", true}}},
                            {"exo-preset", {{"known", true}, {"lic", "Defender P1"}}},
                            {"exo-fwd", {{"known", true}, {"ok", false}}}};
    // exo-extsender has no measured entry, only this confirmation by hand, which is enough to give
    // it an ok line.
    o->P["baselineManual"] =
        Json{{"exo-extsender", {{"ok", true}, {"by", "Tina"}, {"at", "2026-04-10T08:00:00Z"}}}};
  });
  EXPECT_TRUE(lines().empty());  // no tenant: the topic has no evidence function either
  // The tenant is the only thing that changes between the two calls, so the lines appear because
  // of it alone.
  app->store().Write([&](Tx& tx) { tx.Mut("org1")->P["tenantId"] = "t-1"; });
  const auto got = lines();
  const auto& title = blVariantTitle();
  // Six checks are seeded and exo-dkim drops out as not applicable, which leaves five. The
  // indexing below needs exactly these.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], std::make_pair(title.at("dns-spf") + ": eingerichtet", std::string("ok")));
  // "partial" outweighs "ok": both are set, and the line is a warning.
  EXPECT_EQ(got[1], std::make_pair(title.at("dns-dmarc") + ": teilweise", std::string("warn")));
  EXPECT_EQ(got[2], std::make_pair(title.at("exo-preset") + ": Lizenz fehlt (Defender P1)",
                                   std::string("info")));
  EXPECT_EQ(got[3], std::make_pair(title.at("exo-fwd") + ": offen", std::string("warn")));
  // rfind with position 0 tests for a prefix only; the name and whatever follows it are left open.
  EXPECT_EQ(got[4].first.rfind(title.at("exo-extsender") + ": eingerichtet (Bestätigt von ", 0), 0u)
      << got[4].first;
  EXPECT_EQ(got[4].second, "ok");
  EXPECT_NE(title.at("dns-spf").find(" ("), std::string::npos);
}

TEST_F(PolicyNotes, PdfNamesAndRefusals) {
  // Downloads carry the day of the download, not the store's.
  const std::string today = localDateISO(Time::now());
  const Answer all = callAs(routes, tech, "GET", "/api/policynotes/pdf?org=org1");
  EXPECT_EQ(all.code, 200);
  EXPECT_EQ(all.body.rfind("%PDF-", 0), 0u);
  EXPECT_NE(all.headers.get("Content-Disposition")
                .find("Richtlinien-Hinweise-Kanzlei-Berg-" + today + ".pdf"),
            std::string::npos);
  // With a key, the file is named after the topic's title, not after the customer or the key
  // itself.
  const Answer one = callAs(routes, tech, "GET", "/api/policynotes/pdf?key=kennwort");
  EXPECT_NE(one.headers.get("Content-Disposition")
                .find("Hinweis-Kennwoerter-und-Anmeldung-" + today + ".pdf"),
            std::string::npos);
  // A hidden customer, an unknown id and a user's id all get the same answer, so the reply does
  // not tell a restricted user that org2 exists.
  const std::tuple<std::string, const char*, const char*> kRefused[] = {
      {tech, "/api/policynotes/pdf?org=org2", "Kunde nicht gefunden"},
      {admin, "/api/policynotes/pdf?org=keins", "Kunde nicht gefunden"},
      {admin, "/api/policynotes/pdf?org=op1", "Kunde nicht gefunden"},
      {admin, "/api/policynotes/pdf?key=nope", "Thema nicht gefunden"},
  };
  for (const auto& [sid, path, error] : kRefused) {
    EXPECT_EQ(get(sid, path, 404), (Json{{"error", error}})) << path;
  }
}

}  // namespace
}  // namespace pelkar::testing

// The security proof over a fixture store, read back with qpdf and pdftotext: the three
// forms, their refusals, the customers a node proof lists, the posture states, a loop in the
// navigation tree, and the portal's own customer alone.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "audit_fixture.h"
#include "base/safe_file.h"
#include "compliance/documents.h"
#include "hilfe/guides.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/state.h"
#include "msp/audit/secproof.h"
#include "server/perm.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace pelkar::testing {
namespace {

// The page texts, white space collapsed, after qpdf found the file sound; pages split at
// form feeds.
std::vector<std::string> pdfPages(const std::string& pdf) {
  // Both tools read from disk, so the bytes first go to a file in a temporary folder. The stream
  // is an unnamed temporary: it is closed and flushed at the end of its own statement, before qpdf
  // opens the file.
  TempDir tmp;
  const std::string file = tmp.file("nachweis.pdf");
  std::ofstream(file, std::ios::binary) << pdf;
  const ToolResult check = runTool("qpdf --check " + file);
  EXPECT_EQ(check.status, 0) << check.out;
  const ToolResult text = runTool("pdftotext -enc UTF-8 " + file + " -", false);
  EXPECT_EQ(text.status, 0);
  // Starting with one empty page keeps pages.back() valid from the first character on. For
  // "a\fb\f" the loop yields "a", "b" and "", and the empty page after the last form feed is
  // dropped again below.
  std::vector<std::string> pages(1);
  for (char c : text.out) {
    if (c == '\f') {
      pages.emplace_back();
      continue;
    }
    std::string& out = pages.back();
    // A run of blanks becomes one space and blanks at the start of a page vanish, so "a \n b"
    // reads "a b" and a wrapped line can still be found as one phrase. Bytes of multi-byte UTF-8
    // characters pass through unchanged.
    const bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (!blank) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  while (pages.size() > 1 && pages.back().empty()) pages.pop_back();
  return pages;
}

// The newline after each page keeps a searched phrase from matching across a page break.
std::string allText(const std::vector<std::string>& pages) {
  std::string out;
  for (const std::string& p : pages) out += p + "\n";
  return out;
}

// The customers differ in one respect each: org1 is connected and has posture and baseline states,
// org2 is connected but has neither, org3 has no tenant, and org4 is connected but outside what
// the console caller sees. user1 is an object that exists without being a customer.
class SecProofTest : public AuditStore {
 protected:
  void SetUp() override {
    // The base fixture has to run first: the steps below write to the store of its app and change
    // org1, which is not added here.
    AuditStore::SetUp();
    const BaselineReq& first = baselineCatalog().front();
    app->store().Write([&](Tx& tx) {
      Obj* o = tx.Mut("org1");
      o->P["tenantId"] = "t1";
      // The time is UTC; the document prints it as German summer time, so 08:05 here is expected
      // as 10:05 on the first page.
      o->P["m365LastSync"] = "2026-04-15T08:05:00Z";
      // The three entries cover the ways "ok" can read: true, false, and a string that is neither.
      // The node form must show the last one as "unbekannt" instead of taking it for a yes or a
      // no.
      o->P["posture"] = Json{{"mfaRegistered", {{"ok", true}, {"detail", "12 von 12"}}},
                             {"caMfa", {{"ok", false}, {"detail", "keine Richtlinie"}}},
                             {"caLegacy", {{"ok", "vielleicht"}, {"detail", "ungeklärt"}}}};
      std::vector<std::string> ids;
      for (const BaselineReq& r : baselineCatalog()) {
        for (const BaselineVariant& v : r.Variants) ids.push_back(v.ID);
      }
      // This check has to come before ids[3] is read below. The ids stand in catalogue order, so
      // ids[0] belongs to the first requirement.
      ASSERT_GE(ids.size(), 4u);
      ASSERT_EQ(ids[0], first.Variants.front().ID);
      // One entry for each state, with a detail or licence text that ties the printed state to its
      // variant. The second entry is both not applicable and short of a licence, to show which of
      // the two wins. Variants past the fourth get no entry.
      o->P["baseline"] =
          Json{{ids[0], {{"ok", true}, {"known", true}, {"detail", "eingerichtet-0"}}},
               {ids[1], {{"na", true}, {"lic", "Lizenz-X"}, {"known", true}}},
               {ids[2], {{"ok", true}, {"partial", true}, {"known", true}, {"detail", "halb-2"}}},
               {ids[3], {{"ok", false}, {"known", true}, {"detail", "fehlt-3"}}}};
      // loop.a and loop.b name each other as parent, so a walk up the tree that only stops at a
      // missing parent would never end. sec.backup and sec.email are left out on purpose of the
      // tree; the tests below still ask for them.
      tx.Nav() = Json::array({
          {{"id", "ws.sec"}, {"name", "Sicherheit"}},
          {{"id", "sec.identity"}, {"parent", "ws.sec"}, {"name", "Identität & Zugriff"}},
          {{"id", "sec.identity.sub"}, {"parent", "sec.identity"}, {"name", "Unterseite"}},
          {{"id", "loop.a"}, {"parent", "loop.b"}, {"name", "A"}},
          {{"id", "loop.b"}, {"parent", "loop.a"}, {"name", "B"}},
      });
    });
    add("Organisation", {{"displayName", "Praxis Alt"}, {"tenantId", "t2"}}, {}, "org2");
    add("Organisation", {{"displayName", "Ohne Mandant"}}, {}, "org3");
    add("Organisation", {{"displayName", "Fremd GmbH"}, {"tenantId", "t4"}}, {}, "org4");
    add("User", {{"displayName", "Jemand"}}, {}, "user1");
  }

  // A console caller who sees org1, org2 and org3.
  Perm console() const { return caller("tech", {"advop"}, false, {"org1", "org2", "org3"}); }
  // Calls the handler directly with the given permissions, so what the caller may see is decided
  // by p alone.
  Answer get(const std::string& query, const Perm& p) {
    Request q = makeRequest("GET", "/api/secproof/pdf" + query);
    return record([&](ResponseWriter& w) { hSecProofPDF(*app, w, q, p); });
  }
  Answer portal(const std::string& query) {
    Perm p;
    p.UserID = "contact";
    p.Name = "Eva Kontakt";
    p.OwnOrg = "org1";
    p.OrgPortal = true;
    Request q = makeRequest("GET", "/api/portal/org/secproof.pdf" + query);
    return record([&](ResponseWriter& w) { hOrgSecProofPDF(*app, w, q, p); });
  }
  std::vector<std::string> pages(const std::string& query) {
    // The status is only expected, not asserted, because a function that returns a value cannot
    // use ASSERT. After a refusal the error body still goes to pdfPages, and qpdf reports it as
    // well.
    const Answer a = get(query, console());
    EXPECT_EQ(a.code, 200) << query << ": " << a.body;
    return pdfPages(a.body);
  }
};

TEST_F(SecProofTest, OverallFormCarriesTheScoreAndEndsWithTheConfirmation) {
  const Answer a = get("?org=org1", console());
  ASSERT_EQ(a.code, 200) << a.body;
  // The match ends at "-20", so the rest of the file name is left open.
  EXPECT_NE(a.headers.get("Content-Disposition")
                .find("filename=\"Sicherheitsnachweis-" + safeFile("Kanzlei Berg") + "-20"),
            std::string::npos)
      << a.headers.get("Content-Disposition");
  const std::vector<std::string> text = pdfPages(a.body);
  // The expected line is built from a fresh score over the same store, so the test compares the
  // document with baselineScore and survives a growing catalogue. Only the count of active
  // settings is fixed, at 1, since just one entry is fully "ok".
  const Json score =
      app->store().Read([&](const Tx& tx) { return baselineScore(tx, *tx.Get("org1")); });
  const Json& c = score["counts"];
  // A count that the score leaves out is printed as 0. The key is looked up first because a const
  // Json must not be indexed by a key it lacks.
  auto n = [&](const char* k) { return c.contains(k) ? c[k].get<int64_t>() : 0; };
  const std::string line = fmt::format(
      "Sicherheitswert: {} % · Einstellungen aktiv: {} · teilweise: {} · nicht aktiv: {} · noch "
      "nicht geprüft: {} · Lizenz fehlt: {} · nicht zutreffend: {}",
      score["pct"].get<int64_t>(), n("ok"), n("partial"), n("missing"), n("open"), n("lic"),
      n("na"));
  EXPECT_NE(text.front().find(line), std::string::npos) << text.front().substr(0, 800);
  EXPECT_EQ(n("ok"), 1);
  EXPECT_NE(text.front().find("15.04.2026 10:05 · erstellt von Name tech"), std::string::npos);
  const std::string& last = text.back();
  for (const char* s : {"Bestätigung", "Ort, Datum, Unterschrift IT-Dienstleister (Pelkar)",
                        "Ort, Datum, Kenntnisnahme Kunde", "Mandanten von Kanzlei Berg"}) {
    EXPECT_NE(last.find(s), std::string::npos) << s;
  }
  const std::string all = allText(text);
  // A variant not applicable that also lacks a licence reads "nicht zutreffend".
  for (const char* s : {"aktiv eingerichtet-0", "nicht zutreffend benötigt Lizenz-X",
                        "teilweise aktiv halb-2", "nicht aktiv fehlt-3", "nicht geprüft"}) {
    EXPECT_NE(all.find(s), std::string::npos) << s;
  }
  EXPECT_NE(all.find("Zugehörige Konzepte im Audit-Paket (Ordner dokumente): „"),
            std::string::npos);
}

TEST_F(SecProofTest, RefusalsAnswer404WithTheirMessage) {
  const Perm limited = console();
  // A customer the caller may not see, an object that is no customer and an unknown id all get the
  // same message, so the answer does not reveal that org4 exists. Where customer and requirement
  // are both wrong, the customer is reported.
  const std::pair<const char*, const char*> kCases[] = {
      {"", "Bitte einen Kunden wählen"},
      {"?req=nope", "Anforderung nicht gefunden"},
      {"?org=org4", "Kunde nicht gefunden"},
      {"?org=user1", "Kunde nicht gefunden"},
      {"?org=gibt-es-nicht&req=nope", "Kunde nicht gefunden"},
      {"?node=gibt-es-nicht", "Für diesen Bereich gibt es keinen Nachweis"},
      {"?node=loop.a", "Für diesen Bereich gibt es keinen Nachweis"},
  };
  for (const auto& [query, message] : kCases) {
    const Answer a = get(query, limited);
    EXPECT_EQ(a.code, 404) << query;
    EXPECT_EQ(parseJson(a.body)["error"], message) << query;
  }
  // The same request succeeds for an administrator, which shows that the 404 above came from the
  // caller's view and not from the data of org4.
  EXPECT_EQ(get("?org=org4", caller("adm", {"admin"}, false)).code, 200);
}

TEST_F(SecProofTest, RequirementWithoutCustomerShowsDashes) {
  const BaselineReq& req = baselineCatalog().front();
  const Answer a = get("?req=" + req.ID, console());
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_NE(a.headers.get("Content-Disposition").find("Sicherheitsnachweis-" + safeFile(req.Title)),
            std::string::npos);
  const std::string all = allText(pdfPages(a.body));
  // The title block reads its rows as columns: the labels, then the values.
  EXPECT_NE(all.find("letzter Abgleich mit Microsoft 365 Pelkar 15.04.2026 – · erstellt von"),
            std::string::npos)
      << all.substr(0, 600);
  EXPECT_NE(all.find("des Kunden"), std::string::npos);
  EXPECT_NE(all.find("Schweregrad: "), std::string::npos);
  EXPECT_EQ(all.find("nicht geprüft"), std::string::npos);
  // No variant carries a state; the confirmation names them only in quotes.
  for (const char* state : {" aktiv ", " nicht aktiv ", "teilweise aktiv ", "Lizenz fehlt"}) {
    // The blanks inside the patterns matter: a state word in quotation marks has a mark beside it
    // instead of a space, so " aktiv " does not match it.
    EXPECT_EQ(all.find(state), std::string::npos) << state;
  }
  size_t dashes = 0;
  // The search goes on one byte after the last match, not behind it, because neighbouring dashes
  // share a blank: " – – " counts as two, while skipping the whole match would find only one.
  for (size_t at = all.find(" – "); at != std::string::npos; at = all.find(" – ", at + 1)) ++dashes;
  // At least one dash per variant; the title block adds one of its own for the missing sync time,
  // hence no exact count.
  EXPECT_GE(dashes, req.Variants.size());
}

TEST_F(SecProofTest, NodeFormListsVisibleConnectedCustomersOrOnlyTheChosenOne) {
  std::string all = allText(pages("?node=sec.identity"));
  // org3 is visible but has no tenant, and org4 has a tenant but is not visible. Both must be
  // absent, so each condition is tested without the other.
  const size_t berg = all.find("Kanzlei Berg"), alt = all.find("Praxis Alt");
  ASSERT_NE(alt, std::string::npos);
  ASSERT_NE(berg, std::string::npos);
  EXPECT_LT(berg, alt);
  EXPECT_EQ(all.find("Ohne Mandant"), std::string::npos);
  EXPECT_EQ(all.find("Fremd GmbH"), std::string::npos);
  EXPECT_EQ(all.find("Sicherheits-Baseline: "), std::string::npos);
  EXPECT_NE(all.find("Sicherheitsnachweis: Identität & Zugriff"), std::string::npos);
  EXPECT_NE(all.find("Worum geht es? "), std::string::npos);
  // Each phrase joins customer, state and detail as they stand in one table row. Praxis Alt has no
  // posture at all and therefore reads "nicht geprüft".
  for (const char* s : {"Kanzlei Berg aktiv 12 von 12", "Kanzlei Berg nicht aktiv keine Richtlinie",
                        "Kanzlei Berg unbekannt ungeklärt", "Praxis Alt nicht geprüft"}) {
    EXPECT_NE(all.find(s), std::string::npos) << s;
  }

  // Choosing a customer narrows the list to that one and adds the baseline section, which the form
  // over several customers lacks.
  all = allText(pages("?node=sec.identity&org=org1"));
  EXPECT_EQ(all.find("Praxis Alt"), std::string::npos);
  EXPECT_NE(all.find("Sicherheits-Baseline: Identität & Zugriff"), std::string::npos);

  // A page without guides of its own inherits its parent's, under its own name.
  all = allText(pages("?node=sec.identity.sub"));
  EXPECT_NE(all.find("Sicherheitsnachweis: Unterseite"), std::string::npos);
  EXPECT_NE(all.find("Praxis Alt nicht geprüft"), std::string::npos);

  // Even with a customer chosen, this node gets no baseline section, and its id stands in for the
  // name that the tree does not supply.
  all = allText(pages("?node=sec.backup&org=org1"));
  EXPECT_EQ(all.find("Sicherheits-Baseline: "), std::string::npos);
  EXPECT_NE(all.find("Sicherheitsnachweis: sec.backup"), std::string::npos);  // not in the tree
}

// The node form over every customer reads them in short reads: the same document as the one
// made inside a single transaction.
TEST_F(SecProofTest, NodeFormOverEveryCustomerAsInOneRead) {
  const Perm p = console();
  const OrgVisible visible = [&](std::string_view id) { return p.SeesOrg(id); };
  for (const char* node : {"sec.identity", "sec.identity.sub", "sec.backup"}) {
    SCOPED_TRACE(node);
    const SecProof sliced = secProof(*app, "", node, "", visible, "Autor");
    const SecProof inOne = app->store().Read(
        [&](const Tx& tx) { return secProofPDF(tx, "", node, "", visible, "Autor"); });
    EXPECT_EQ(sliced.error, inOne.error);
    EXPECT_EQ(sliced.name, inOne.name);
    // Compared inside EXPECT_TRUE so that a failure does not print two whole PDFs. Equal bytes
    // also require that nothing in the document changes from one run to the next.
    EXPECT_TRUE(sliced.bytes == inOne.bytes);
  }
  // Two equal refusals or empty results would pass the loop too, so the content is checked once.
  EXPECT_NE(allText(pdfPages(secProof(*app, "", "sec.identity", "", visible, "Autor").bytes))
                .find("Praxis Alt"),
            std::string::npos);
}

TEST_F(SecProofTest, PortalShowsOnlyTheOwnCustomer) {
  // The query names another customer. The portal does not refuse it but answers for the caller's
  // OwnOrg.
  const Answer a = portal("?node=sec.email&org=org2");
  ASSERT_EQ(a.code, 200) << a.body;
  const std::string all = allText(pdfPages(a.body));
  EXPECT_NE(all.find("Kanzlei Berg"), std::string::npos);
  EXPECT_EQ(all.find("Praxis Alt"), std::string::npos);
  EXPECT_NE(all.find("Sicherheits-Baseline: E-Mail"), std::string::npos);
  EXPECT_EQ(portal("?req=nope").code, 404);
  // The console gets a 404 for an empty query; here OwnOrg already supplies the customer.
  EXPECT_EQ(portal("").code, 200);
}

TEST_F(SecProofTest, TablesPointIntoTheirRegisters) {
  std::set<std::string> guideKeys;
  for (const auto& [node, guides] : guideCatalog()) {
    for (const Guide& g : guides) guideKeys.insert(g.Key);
  }
  std::set<std::string> whyKeys;
  for (const auto& [key, text] : guideWhy()) {
    whyKeys.insert(key);
    EXPECT_FALSE(text.empty()) << key;
  }
  EXPECT_EQ(whyKeys.size(), 32u);
  // Equality holds both ways: no guide without a reason, and no reason whose guide is gone. A new
  // guide also means raising the count above.
  EXPECT_EQ(whyKeys, guideKeys);

  std::set<std::string> areas;
  for (const BaselineReq& r : baselineCatalog()) areas.insert(r.Area);
  // Checked in one direction only: an area without documents of its own passes, while a misspelt
  // area or document key fails.
  for (const auto& [area, docs] : baselineAreaDocs()) {
    EXPECT_TRUE(areas.count(area)) << area;
    for (const std::string& k : docs) {
      EXPECT_TRUE(auditDocByKey(k)) << k;
    }
  }
  ASSERT_EQ(secProofNodes().size(), 8u);
  // Not every proof node needs a baseline area, but an area listed for a node that has no proof
  // would never be shown.
  for (const auto& [node, list] : nodeBaselineArea()) {
    EXPECT_NE(std::find(secProofNodes().begin(), secProofNodes().end(), node),
              secProofNodes().end());
    for (const std::string& a : list) {
      EXPECT_TRUE(areas.count(a)) << a;
    }
  }
  for (const std::string& node : secProofNodes()) {
    EXPECT_TRUE(guideCatalog().count(node)) << node;
  }
}

}  // namespace
}  // namespace pelkar::testing

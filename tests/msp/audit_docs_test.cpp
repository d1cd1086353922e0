// The audit-document workflow over a loopback HTTP server with curl: the portal's draft,
// approval, approval of all and upload, the console's approval and guide, each with its
// refusals; the filed versions read back from the store and their PDFs with pdftotext.
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "base/safe_file.h"
#include "compliance/documents.h"
#include "iso_fixture.h"
#include "msp/audit/audit_docs.h"
#include "store/attachments.h"
#include "store/store.h"

namespace pelkar::testing {
namespace {

// Sends requests with curl as the customer's portal contact or as console staff, then reads the
// AuditDocument object back to see which version was filed, by whom and until when it is valid.
// Approvals and uploads both end up as attachments of one object per customer and document key,
// with a history entry for each. Refusals are compared by status and full body, mostly followed by
// a check that no attachment was added. One test skips HTTP and calls storeAuditDocFile itself to
// make its recording step fail.
class AuditDocFlow : public IsoApp {
 protected:
  void SetUp() override {
    IsoApp::SetUp();
    // Needs the running app from the base SetUp. Tests that move the clock far ahead log in again.
    portal = portalLogin();
  }
  // The customer's AuditDocument of `key`, copied out of the store.
  Obj docObject(const std::string& key, const std::string& orgID = "org1") {
    // Returns a copy, so it has to be fetched again after every request that changes the document.
    // When there is none the result is a default Obj, which the tests recognise by its empty ID.
    return app->store().Read([&](const Tx& tx) {
      for (const Obj* o : tx.Live("AuditDocument")) {
        if (o->S("docKey") == key && o->R1("org") == orgID) return *o;
      }
      return Obj{};
    });
  }
  // The stored file is read with the store's key and not straight from disk. An index without an
  // attachment throws through at() and does not read past the end.
  std::string attachmentText(const Obj& o, size_t i) {
    write("att.pdf",
          readAttachment(app->store().dataDir(), app->store().key(), o.ID, o.Attachments.at(i).ID));
    return pdfText("att.pdf");
  }
  static std::string error(const std::string& body) { return parseJson(body).value("error", ""); }
  // "<code> <body>" of a curl call whose answer is JSON.
  std::string call(const std::string& sid, const std::string& args, const std::string& path) {
    // The output of curl starts with the three-digit status. The body goes to a file that the next
    // call overwrites, so it is read right away.
    const ToolResult r = curl(sid, args, path, "answer.json");
    return r.out.substr(0, 3) + " " + read("answer.json");
  }

  std::string portal;
};

TEST_F(AuditDocFlow, DraftCarriesBannerAndWatermark) {
  const ToolResult r = curl(portal, "", "/api/portal/org/draft.pdf?key=kontext", "draft.pdf");
  EXPECT_EQ(r.out,
            "200 attachment; "
            "filename=\"Kontext-interessierte-Parteien-und-Geltungsbereich-ENTWURF-" +
                today() + ".pdf\"");
  const std::vector<std::string> p = pages("draft.pdf");
  ASSERT_GE(p.size(), 1u);
  EXPECT_NE(p[0].find("ENTWURF – vorausgefüllt vom IT-Dienstleister, noch nicht von der "
                      "Geschäftsführung freigegeben"),
            std::string::npos);
  // The banner is looked for on the first page only; the following pages can carry the word just
  // through the watermark.
  for (const std::string& page : p) EXPECT_NE(page.find("ENTWURF"), std::string::npos);

  // A document that has no draft and a key that does not exist get the same answer.
  EXPECT_EQ(call(portal, "", "/api/portal/org/draft.pdf?key=msp-zert"),
            "404 {\"error\":\"Kein Entwurf\"}\n");
  EXPECT_EQ(call(portal, "", "/api/portal/org/draft.pdf?key=nope"),
            "404 {\"error\":\"Kein Entwurf\"}\n");
  // A provider document with a template has a draft too.
  EXPECT_EQ(curl(portal, "", "/api/portal/org/draft.pdf?key=avv", "avv.pdf").out.substr(0, 3),
            "200");
}

TEST_F(AuditDocFlow, ApprovalFilesVersionsValidTwelveMonths) {
  // The body does not matter here: this approval sends an empty object, and later ones send
  // nothing.
  EXPECT_EQ(call(portal, "-X POST -d '{}'", "/api/portal/org/docs/kontext/approve"),
            "200 {\"ok\":true}\n");
  Obj o = docObject("kontext");
  const std::string file =
      safeFile(auditDocByKey("kontext")->Title) + "-freigegeben-2026-02-10.pdf";
  EXPECT_EQ(o.I("version"), 1);
  ASSERT_EQ(o.Attachments.size(), 1u);
  EXPECT_EQ(o.Attachments[0].Name, file);
  EXPECT_EQ(o.Attachments[0].By, "Clara Chefin (Kundenportal)");
  // The first filing also creates the object, which accounts for the entry before the approval.
  ASSERT_EQ(o.History.size(), 2u);
  EXPECT_EQ(o.History[0].What.view(), "Nachweisdokument angelegt");
  EXPECT_EQ(o.History[1].What.view(), "Entwurf im Kundenportal freigegeben: " + file);
  EXPECT_EQ(o.S("validUntil"), "2027-02-10T10:00:00Z");
  const std::string text = attachmentText(o, 0);
  EXPECT_NE(text.find("Freigabevermerk"), std::string::npos);
  // The note shows local time, 11:00, while validUntil above is stored in UTC and says 10:00 for
  // the same moment.
  EXPECT_NE(text.find("Freigegeben im Kundenportal durch: Clara Chefin am 10.02.2026 11:00"),
            std::string::npos);
  // The approved version must be made without the watermark and the banner, not be a copy of the
  // draft.
  EXPECT_EQ(text.find("ENTWURF"), std::string::npos);

  // A second approval on a leap day: one more version, valid from then on.
  now = *parseRFC3339("2028-02-29T10:00:00Z");
  // By the moved clock the first session is two years old, so the portal needs a new one.
  portal = portalLogin();
  EXPECT_EQ(call(portal, "-X POST", "/api/portal/org/docs/kontext/approve"), "200 {\"ok\":true}\n");
  o = docObject("kontext");
  EXPECT_EQ(o.I("version"), 2);
  EXPECT_EQ(o.Attachments.size(), 2u);
  // Twelve months after 29 February 2028 would be 29 February 2029, a day that does not exist. The
  // date rolls over to 1 March and is not pulled back to the 28th.
  EXPECT_EQ(o.S("validUntil"), "2029-03-01T10:00:00Z");

  EXPECT_EQ(call(portal, "-X POST", "/api/portal/org/docs/avv/approve"),
            "400 {\"error\":\"Dieses Dokument stellt Ihr IT-Dienstleister bereit.\"}\n");
  EXPECT_EQ(call(portal, "-X POST", "/api/portal/org/docs/nope/approve"),
            "400 {\"error\":\"Dieses Dokument stellt Ihr IT-Dienstleister bereit.\"}\n");
}

TEST_F(AuditDocFlow, ApproveAllNeedsConfirmationAndTakesWhatIsOpen) {
  // Approved on its own first, so that the approval of all has one document it must pass over.
  EXPECT_EQ(call(portal, "-X POST", "/api/portal/org/docs/kontext/approve"), "200 {\"ok\":true}\n");
  const std::string refused =
      "400 {\"error\":\"Bitte bestätigen, dass die Entwürfe gelesen wurden.\"}\n";
  EXPECT_EQ(call(portal, "-X POST -d '{}'", "/api/portal/org/docs/approve-all"), refused);
  // Only a JSON true confirms. The text "true", a missing field and a body that is no JSON are
  // refused with the same message.
  EXPECT_EQ(call(portal, "-X POST -d '{\"confirm\":\"true\"}'", "/api/portal/org/docs/approve-all"),
            refused);
  EXPECT_EQ(call(portal, "-X POST -d 'kaputt'", "/api/portal/org/docs/approve-all"), refused);

  // The expected titles are picked from the catalogue in its own order: customer documents that
  // are not the provider's and have no Auto value, without the one approved above.
  Json want = Json::array();
  for (const AuditDoc& d : auditDocs()) {
    if (d.Resp != "msp" && d.Scope == "customer" && d.Auto.empty() && d.Key != "kontext") {
      want.push_back(d.Title);
    }
  }
  // Pins the count, so that a catalogue change or a filter that matches too little cannot pass
  // unnoticed.
  ASSERT_EQ(want.size(), 35u);
  const std::string all =
      call(portal, "-X POST -d '{\"confirm\":true}'", "/api/portal/org/docs/approve-all");
  ASSERT_EQ(all.substr(0, 4), "200 ");
  EXPECT_EQ(parseJson(all.substr(4)), (Json{{"ok", true}, {"approved", want}}));
  const Obj risk = docObject("risiko");
  ASSERT_EQ(risk.History.size(), 2u);
  EXPECT_TRUE(std::string(risk.History[1].What.view())
                  .starts_with("Entwurf im Kundenportal freigegeben (Sammelfreigabe): "));
  // With nothing left open the call still succeeds, but the list is null and not empty.
  EXPECT_EQ(call(portal, "-X POST -d '{\"confirm\":true}'", "/api/portal/org/docs/approve-all"),
            "200 {\"approved\":null,\"ok\":true}\n");
  // Neither of the two runs may have filed a second version of what was already approved.
  EXPECT_EQ(docObject("kontext").Attachments.size(), 1u);
}

TEST_F(AuditDocFlow, UploadKeepsTheBytesAndRefusesWhatItMust) {
  std::string pdf = "%PDF-1.4\n";
  // As 7 and 256 share no factor, the bytes run through all 256 values, 16 times over. Zero bytes,
  // line ends and bytes above 127 are all included, so any text conversion on the way would show
  // in the comparison.
  for (int i = 0; i < 4096; ++i) pdf += char(i * 7 % 256);
  write("a.pdf", pdf);
  // The name is sent as a full Windows path. Only the last part may be stored, and the extension
  // is accepted in capitals and kept that way.
  EXPECT_EQ(call(portal, "-F 'file=@" + file("a.pdf") + ";filename=C:\\Users\\x\\Nachweis.PDF'",
                 "/api/portal/org/docs/risiko/upload"),
            "200 {\"ok\":true}\n");
  const Obj o = docObject("risiko");
  ASSERT_EQ(o.Attachments.size(), 1u);
  EXPECT_EQ(o.Attachments[0].Name, "Nachweis.PDF");
  EXPECT_EQ(o.History.back().What.view(), "Fassung im Kundenportal hochgeladen: Nachweis.PDF");
  // Fetched through the console with the admin's session, so the comparison covers storing and
  // reading back.
  EXPECT_EQ(
      curl(admin, "", "/api/objects/" + o.ID + "/attachments/" + o.Attachments[0].ID, "back.pdf")
          .out.substr(0, 3),
      "200");
  EXPECT_EQ(runTool("cmp " + file("a.pdf") + " " + file("back.pdf")).status, 0);

  // Only the last extension counts, so "x.pdf.exe" is refused, as is a name without a dot. A form
  // without the "file" field gets its own message, while a body that is no multipart form gets the
  // one about the size.
  struct Case {
    std::string args, key, want;
  } cases[] = {
      {"-F 'file=@" + file("a.pdf") + ";filename=x.pdf.exe'", "risiko",
       "400 {\"error\":\"Bitte PDF, Word, Excel oder ein Bild hochladen.\"}\n"},
      {"-F 'file=@" + file("a.pdf") + ";filename=ohnepunkt'", "risiko",
       "400 {\"error\":\"Bitte PDF, Word, Excel oder ein Bild hochladen.\"}\n"},
      {"-F 'anderes=@" + file("a.pdf") + "'", "risiko", "400 {\"error\":\"Keine Datei\"}\n"},
      {"-d 'kein=formular'", "risiko", "400 {\"error\":\"Datei zu groß (max. 20 MB)\"}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(portal, c.args, "/api/portal/org/docs/" + c.key + "/upload"), c.want) << c.args;
  }
  // 22020096 bytes are 21 times 1024 times 1024, one such megabyte above the limit of 20.
  ASSERT_EQ(runTool("head -c 22020096 /dev/zero > " + file("big.pdf")).status, 0);
  EXPECT_EQ(
      call(portal, "-F 'file=@" + file("big.pdf") + "'", "/api/portal/org/docs/risiko/upload"),
      "400 {\"error\":\"Datei zu groß (max. 20 MB)\"}\n");
  // The same oversized file gets the other message here, so the check of who provides the document
  // comes before the one of the size.
  EXPECT_EQ(call(portal, "-F 'file=@" + file("big.pdf") + "'", "/api/portal/org/docs/avv/upload"),
            "400 {\"error\":\"Dieses Dokument stellt Ihr IT-Dienstleister bereit.\"}\n");
  EXPECT_EQ(docObject("risiko").Attachments.size(), 1u);
}

TEST_F(AuditDocFlow, ConsoleApprovesProviderDocumentsOnly) {
  std::string advop, author;
  app->store().Write([&](Tx& tx) {
    // Two roles with otherwise the same arguments, so that the refusal of the author further down
    // comes from the role.
    advop = signIn(tx, "advop1", "advop", true);
    author = signIn(tx, "author1", "author", true);
  });
  EXPECT_EQ(call(advop, "-X POST", "/api/auditdocs/avv/approve?org=org1"), "200 {\"ok\":true}\n");
  const Obj o = docObject("avv");
  ASSERT_EQ(o.Attachments.size(), 1u);
  // Approvals in the console are filed under the plain name, without the "(Kundenportal)" that
  // marks those of the customer.
  EXPECT_EQ(o.Attachments[0].By, "Name advop1");
  EXPECT_EQ(o.History.back().What.view(),
            "Vom IT-Dienstleister freigegeben: " + o.Attachments[0].Name);
  const std::string text = attachmentText(o, 0);
  EXPECT_NE(text.find("Freigegeben durch den IT-Dienstleister Pelkar: Name advop1 am"),
            std::string::npos);

  EXPECT_EQ(call(author, "-X POST", "/api/auditdocs/avv/approve?org=org1"),
            "403 {\"error\":\"Keine Berechtigung für diese Aktion\"}\n");
  const std::string onlyMSP =
      "400 {\"error\":\"Nur Dokumente des IT-Dienstleisters mit Vorlage können hier freigegeben "
      "werden – Kundendokumente gibt die Geschäftsführung im Kundenportal frei.\"}\n";
  // The first document belongs to the customer and the second is refused with the same text, which
  // asks for a provider document with a template.
  EXPECT_EQ(call(advop, "-X POST", "/api/auditdocs/kontext/approve?org=org1"), onlyMSP);
  EXPECT_EQ(call(advop, "-X POST", "/api/auditdocs/msp-zert/approve?org=org1"), onlyMSP);
  // This user has the right role but only for org2. For org1 the answer is the one for an
  // unsuitable document and gives no hint that the customer is out of reach.
  std::string scoped;
  app->store().Write([&](Tx& tx) { scoped = signIn(tx, "advop2", "advop", false, {"org2"}); });
  EXPECT_EQ(call(scoped, "-X POST", "/api/auditdocs/avv/approve?org=org1"), onlyMSP);
}

TEST_F(AuditDocFlow, FailedRecordLeavesNoFileBehind) {
  const AuditDoc& row = *auditDocByKey("risiko");
  // The callback gets the transaction and throws in it, which stands for a failure while the new
  // version is being recorded.
  EXPECT_THROW(
      storeAuditDocFile(*app, row, "org1", "x.pdf", "%PDF-1.4 geheim", Actor{"chefin", "Clara"},
                        "Clara", 12, "Test", [](Tx&) { throw Error("Speichern fehlgeschlagen"); }),
      Error);
  const Obj o = docObject("risiko");
  EXPECT_FALSE(o.ID.empty());  // the first step's object stays, without a version
  EXPECT_TRUE(o.Attachments.empty());
  // The file written for the failed version must be gone again. The option -A lists hidden names
  // too, so a leftover temporary file would also be seen.
  EXPECT_EQ(runTool("ls -A " + attachDir(app->store().dataDir(), o.ID)).out, "");
  // The next filing finds the same object.
  storeAuditDocFile(*app, row, "org1", "y.pdf", "%PDF-1.4", Actor{"chefin", "Clara"}, "Clara", 0,
                    "Test");
  const Obj again = docObject("risiko");
  // The object left over from the failed attempt is used again, so a retry makes no second one for
  // the same key.
  EXPECT_EQ(again.ID, o.ID);
  EXPECT_EQ(again.Attachments.size(), 1u);
  EXPECT_EQ(again.S("validUntil"), "");  // no validity given: none set
}

TEST_F(AuditDocFlow, GuidesForAllOrOne) {
  const ToolResult all = curl(admin, "", "/api/dochints/pdf?org=org1", "guide.pdf");
  EXPECT_EQ(all.out, "200 attachment; filename=\"Leitfaden-Audit-Dokumente-" + today() + ".pdf\"");
  const std::string text = pdfText("guide.pdf");
  EXPECT_NE(text.find("Übersicht"), std::string::npos);
  // The info box sets its labels in a column of their own.
  EXPECT_TRUE(
      text.starts_with("Leitfaden Audit-Dokumente Kunde IT-Dienstleister Stand Müller "
                       "<GmbH> Pelkar 10.02.2026"))
      << text.substr(0, 300);
  EXPECT_NE(text.find("Pelkar – Leitfaden Audit-Dokumente – Müller <GmbH>"), std::string::npos);
  // The full guide has to name every document of the catalogue, the provider's as well as the
  // customer's. The count keeps the loop from passing on a catalogue that has shrunk.
  size_t titles = 0;
  for (const AuditDoc& d : auditDocs()) {
    EXPECT_NE(text.find(d.Title), std::string::npos) << d.Title;
    ++titles;
  }
  EXPECT_EQ(titles, 62u);

  const ToolResult one = curl(admin, "", "/api/dochints/pdf?org=org1&key=kontext", "one.pdf");
  EXPECT_EQ(one.out, "200 attachment; filename=\"Hinweis-" +
                         safeFile(auditDocByKey("kontext")->Title) + "-" + today() + ".pdf\"");
  // The overview belongs to the guide for all documents; a single hint goes without it.
  EXPECT_EQ(pdfText("one.pdf").find("Übersicht"), std::string::npos);
  EXPECT_EQ(call(admin, "", "/api/dochints/pdf?key=nope"),
            "404 {\"error\":\"Dokument nicht gefunden\"}\n");
  EXPECT_EQ(call(portal, "", "/api/portal/org/dochint.pdf?key=nope"),
            "404 {\"error\":\"Dokument nicht gefunden\"}\n");
  EXPECT_EQ(curl(portal, "", "/api/portal/org/dochint.pdf?key=risiko", "p.pdf").out.substr(0, 3),
            "200");
  // A user limited to org2 is told that the customer does not exist, not that access is forbidden.
  std::string scoped;
  app->store().Write([&](Tx& tx) { scoped = signIn(tx, "tech2", "advop", false, {"org2"}); });
  EXPECT_EQ(call(scoped, "", "/api/dochints/pdf?org=org1"),
            "404 {\"error\":\"Kunde nicht gefunden\"}\n");
}

}  // namespace
}  // namespace pelkar::testing

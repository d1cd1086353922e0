// The organisation portal's ticket view, file download, filled templates and compliance
// evidence, through the route table with an e-mail-code session of the bakery's contact.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/local_time.h"
#include "portal/org_fixture.h"
#include "store/attachments.h"

namespace pelkar::testing {
namespace {

// Signs in as the bakery's contact, stores tickets and files for the bakery and for a second
// customer, and sends requests through the route table to see what the session may read. The store
// is filled directly in write transactions, and the requests then go through get(), which adds the
// session cookie. What belongs to another customer is answered exactly like something that does
// not exist. The ID of that other customer is kept in the fixture for the tests to use.
class OrgDocumentsTest : public OrgPortalTest {
 protected:
  void SetUp() override {
    OrgPortalTest::SetUp();
    store().Write([&](Tx& tx) {
      other = add(tx, "Organisation", {{"displayName", "Fremde GmbH"}})->ID;
    });
    // get() sends sid_, so no request makes sense before this login.
    sid_ = login();
  }
  Answer get(const std::string& target,
             std::vector<std::pair<std::string, std::string>> extra = {}) {
    // The cookie is added to the headers a test passes in, so a Range request is still a signed-in
    // one.
    extra.emplace_back("Cookie", "sid=" + sid_);
    Request q = makeRequest("GET", target, std::move(extra));
    return record([&](ResponseWriter& w) { routes_(w, q); });
  }
  // The entries share one instant, so their order in a ticket can only come from their order in
  // the log.
  static LogEntry entry(const char* text, bool priv, int64_t minutes) {
    LogEntry e;
    e.At = *parseRFC3339("2026-03-09T08:00:00Z");
    e.By = "Tom Technik";
    e.Kind = "analyst";
    e.Text = text;
    e.Private = priv;
    e.Minutes = minutes;
    return e;
  }
  // An object of `org` with one stored attachment "bericht.txt"; its attachment id.
  std::string withFile(const char* cls, const std::string& org, const std::string& contents,
                       std::string* objID, const std::string& att = "0123456789abcdef0123") {
    store().Write([&](Tx& tx) {
      // An empty org stores the object without a customer. The default attachment ID is the same
      // for each call, so several objects can hold the same ID and only the object in the path
      // tells their files apart.
      Rels rel;
      if (!org.empty()) rel["org"] = {org};
      Obj* o = add(tx, cls, {{"displayName", "Objekt"}}, rel);
      o->Attachments.push_back(Attachment{att, "bericht.txt", int64_t(contents.size()), {}, "x"});
      *objID = o->ID;
    });
    // The file is written after the transaction because its place depends on the object ID, which
    // exists only once the object is added.
    writeAttachment(store().dataDir(), store().key(), *objID, att, contents);
    return att;
  }
  std::string sid_;
  std::string other;
};

TEST_F(OrgDocumentsTest, TicketShowsTimeButNotPrivateNotes) {
  std::string id;
  store().Write([&](Tx& tx) {
    Obj* o = add(tx, "Incident",
                 {{"title", "Kasse"}, {"status", "Open"}, {"mailThread", Json::array({"m1"})}},
                 {{"org", {bakery}}, {"affectedUser", {chefin}}});
    // Three cases: a private note without time disappears, a private note with time stays but
    // loses its text, and a public one is shown as it is.
    o->Log = {entry("nur intern", true, 0), entry("Treiber neu", true, 30),
              entry("Bitte neu starten", false, 5)};
    id = o->ID;
  });
  const Answer a = get("/api/portal/org/ticket/" + id);
  ASSERT_EQ(a.code, 200) << a.body;
  const Json t = parseJson(a.body);
  EXPECT_EQ(t["class"], "Vorfall");
  EXPECT_EQ(t["status"], "Offen");
  EXPECT_EQ(t["title"], "Kasse");
  EXPECT_EQ(t["affectedUser"], "Clara Chefin");
  // 0 + 30 + 5: private time is part of the total.
  EXPECT_EQ(t["minutes"], 35);
  ASSERT_EQ(t["log"].size(), 2u) << t["log"];
  // The whole object is compared, so an additional field that gave away the private note would
  // fail here too.
  EXPECT_EQ(t["log"][0], (Json{{"at", "2026-03-09T08:00:00Z"},
                               {"by", "Tom Technik"},
                               {"kind", "analyst"},
                               {"text", "Interne Tätigkeit"},
                               {"minutes", 30}}));
  EXPECT_EQ(t["log"][1]["text"], "Bitte neu starten");
  EXPECT_EQ(t["mail"], Json::array({"m1"}));
  // A ticket without attachments answers null, not an empty array.
  EXPECT_TRUE(t["attachments"].is_null());
}

TEST_F(OrgDocumentsTest, TicketOfOtherKindsAndCustomers) {
  std::string review, empty, foreign, second, printer, deleted;
  store().Write([&](Tx& tx) {
    review = add(tx, "ReviewActivity", {{"title", "Freigabe"}, {"status", "InProgress"}},
                 {{"org", {bakery}}})
                 ->ID;
    empty = add(tx, "ServiceRequest", {{"title", "Leer"}}, {{"org", {bakery}}})->ID;
    foreign = add(tx, "Incident", {{"title", "Fremd"}}, {{"org", {other}}})->ID;
    // The bakery is only the second customer of this ticket, and that is not enough: the ticket is
    // expected among the refused ones below.
    second = add(tx, "Incident", {{"title", "Zweiter"}}, {{"org", {other, bakery}}})->ID;
    // Belongs to the bakery but is no ticket, so the ticket route must not show it.
    printer = add(tx, "Printer", {{"displayName", "Drucker"}}, {{"org", {bakery}}})->ID;
    Obj* d = add(tx, "Incident", {{"title", "Weg"}}, {{"org", {bakery}}});
    d->Deleted = true;
    deleted = d->ID;
  });
  const Answer ok = get("/api/portal/org/ticket/" + review);
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(parseJson(ok.body)["status"], "In Bearbeitung");

  const Json e = parseJson(get("/api/portal/org/ticket/" + empty).body);
  EXPECT_TRUE(e["log"].is_null());
  EXPECT_TRUE(e["attachments"].is_null());
  EXPECT_TRUE(e["mail"].is_null());
  EXPECT_EQ(e["minutes"], 0);

  // One answer for all five cases, so the caller cannot tell a foreign or deleted ticket from an
  // ID that was never given out.
  for (const std::string& id : {foreign, second, printer, deleted, std::string("nichts")}) {
    const Answer a = get("/api/portal/org/ticket/" + id);
    EXPECT_EQ(a.code, 404) << id;
    EXPECT_EQ(parseJson(a.body), (Json{{"error", "Ticket nicht gefunden"}})) << id;
  }
}

TEST_F(OrgDocumentsTest, FilesOfTheCustomerOnly) {
  std::string printer, global, foreignObj, foreignDoc, vault;
  const std::string att = withFile("Printer", bakery, "Seite 1\nSeite 2\n", &printer);
  // A document without a customer is there for all customers and can be downloaded below.
  withFile("AuditDocument", "", "für alle", &global);
  withFile("Printer", other, "fremd", &foreignObj, att);
  withFile("AuditDocument", other, "fremdes Dokument", &foreignDoc);
  // The owner is right here, but the class is not one whose files the portal hands out.
  withFile("Credential", bakery, "geheim", &vault);

  const Answer a = get("/api/portal/org/file/" + printer + "/" + att);
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.body, "Seite 1\nSeite 2\n");
  // Both ends of a byte range are included: 0-6 is seven bytes, "Seite 1", without the line break.
  const Answer part = get("/api/portal/org/file/" + printer + "/" + att, {{"Range", "bytes=0-6"}});
  EXPECT_EQ(part.code, 206);
  EXPECT_EQ(part.body, "Seite 1");
  EXPECT_EQ(get("/api/portal/org/file/" + global + "/" + att).body, "für alle");

  // Four of the paths use an attachment ID that does exist, so the object decides there; the
  // printer's path has the right object with an ID it does not hold.
  for (const std::string& path :
       {foreignObj + "/" + att, foreignDoc + "/" + att, vault + "/" + att,
        printer + "/ffffffffffffffffffff", std::string("nichts/") + att}) {
    const Answer no = get("/api/portal/org/file/" + path);
    EXPECT_EQ(no.code, 404) << path;
    EXPECT_EQ(parseJson(no.body), (Json{{"error", "Datei nicht gefunden"}})) << path;
  }
}

TEST_F(OrgDocumentsTest, TemplateIsFilledForTheOwnCustomer) {
  // The org parameter names the other customer and must have no effect: the text is filled from
  // the session's customer.
  const Answer md = get("/api/portal/org/template/avv.md?org=" + other + "&format=md&x=1");
  ASSERT_EQ(md.code, 200) << md.body;
  EXPECT_NE(md.body.find("Bäckerei Test"), std::string::npos);
  EXPECT_EQ(md.body.find("Fremde GmbH"), std::string::npos);

  const Answer word = get("/api/portal/org/template/avv.md?org=" + other);
  ASSERT_EQ(word.code, 200);
  EXPECT_EQ(word.headers.get("Content-Type"),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  // A Word document is a zip archive, and those begin with "PK". Without format=md the same
  // template comes in this form.
  EXPECT_EQ(word.body.substr(0, 2), "PK");
  EXPECT_EQ(get("/api/portal/org/template/gibtsnicht.md").code, 404);
}

TEST_F(OrgDocumentsTest, CompliancePdfIsNamedAfterCustomerAndFramework) {
  // The download is dated by the wall clock, not the store's.
  const std::string day = localDateISO(Time::now());
  const Answer all = get("/api/portal/org/compliance.pdf");
  ASSERT_EQ(all.code, 200) << all.body;
  EXPECT_EQ(all.body.substr(0, 5), "%PDF-");
  // The name is made fit for a file: "Bäckerei Test" becomes "Baeckerei-Test".
  EXPECT_NE(
      all.headers.get("Content-Disposition").find("Compliance-Baeckerei-Test-" + day + ".pdf"),
      std::string::npos);
  // The chosen framework goes between the customer and the day.
  const Answer nis2 = get("/api/portal/org/compliance.pdf?framework=nis2");
  EXPECT_NE(nis2.headers.get("Content-Disposition")
                .find("Compliance-Baeckerei-Test-nis2-" + day + ".pdf"),
            std::string::npos);

  // The session stays valid, but a customer whose name is empty is treated as not found.
  store().Write([&](Tx& tx) { tx.Mut(bakery)->P["displayName"] = ""; });
  const Answer gone = get("/api/portal/org/compliance.pdf");
  EXPECT_EQ(gone.code, 404);
  EXPECT_EQ(parseJson(gone.body), (Json{{"error", "Kunde nicht gefunden"}}));
}

}  // namespace
}  // namespace pelkar::testing

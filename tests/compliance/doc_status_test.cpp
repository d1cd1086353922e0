// The status of each audit document per customer, its list, and the upload of a new version
// with its validity.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "compliance/doc_status.h"
#include "compliance/documents.h"
#include "compliance/module.h"
#include "model/module.h"
#include "server/module.h"
#include "server/server_support.h"
#include "store/attachments.h"
#include "store/store.h"
#include "support/scoped_tz.h"
#include "support/time_at.h"

namespace pelkar {
namespace {

using testing::Answer;
using testing::at;
using testing::caller;
using testing::makeRequest;
using testing::record;

// Puts customers and audit documents into the store of a test directory, then reads their status
// both directly and through the list handler, and sends uploads to the upload handler as
// hand-built requests. The store's clock returns now_, which a test moves forward to let a
// validity run out. SetUp has to open the app before anything is written, and a customer has to
// exist before an upload for it. The time zone is pinned because months of validity are counted in
// the local calendar.
class DocStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the compliance module: a customer's status reads through the index it sets up.
    static const Module* const kModules[] = {&modelModule(), &serverModule(), &complianceModule()};
    app_ = dir_.app(kModules);
    app_->store().setClock([this] { return now_; });
  }

  void addOrg(const std::string& id, Json name) {
    app_->store().Write([&](Tx& tx) {
      Obj o;
      o.ID = id;
      o.Class = "Organisation";
      // Taken as Json, not as text, so that a test can store a name of the wrong type.
      o.P["displayName"] = std::move(name);
      tx.Add(std::move(o));
    });
  }
  // An AuditDocument made at `created` and last changed at `modified`, with one attachment
  // per file name.
  void addDoc(const std::string& id, const std::string& key, const std::string& org,
              std::vector<std::string> files, const char* created, const char* modified,
              const char* validUntil = nullptr) {
    app_->store().Write([&](Tx& tx) {
      Obj o;
      o.ID = id;
      o.Class = "AuditDocument";
      o.P["docKey"] = key;
      // Without a customer the relation is left out entirely. Such a copy is the provider's: it
      // counts for everyone under a global document and for nobody under one of customer scope.
      if (!org.empty()) o.Rel["org"] = {org};
      // Left out when null, and a document without this date does not expire.
      if (validUntil) o.P["validUntil"] = validUntil;
      for (const std::string& f : files) {
        // The attachment id is built from both names, for example a-g-all-v2.pdf, which the
        // expected JSON spells out.
        o.Attachments.push_back({"a-" + id + "-" + f, f, 10, at(created), "Ute Upload"});
      }
      o.Created = at(created);
      // Set last, on the stored object, because the choice between copies goes by this time; a
      // time given while storing would upset the order that the tests lay out.
      tx.Add(std::move(o))->Modified = at(modified);
    });
  }

  Json list(const Perm& p, const std::string& query = "") {
    const Answer a = record([&](ResponseWriter& w) {
      Request q = makeRequest("GET", "/api/auditdocs" + query);
      hAuditDocs(*app_, w, q, p);
    });
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(a.code, 200) << a.body;
    return parseJson(a.body);
  }
  Json status(const std::string& org, const std::string& key) {
    // The key must be in the register: auditDocByKey gives null for others, and the result is
    // dereferenced here.
    return app_->store().Read(
        [&](const Tx& tx) { return auditDocStatus(tx, org, *auditDocByKey(key)); });
  }

  // One upload of `content` as `filename` in the form field `field`; what it answered, and
  // ApiErrors as the route table would answer them.
  Answer upload(const Perm& p, const std::string& key, const std::string& query,
                const std::string& filename = "x.pdf", const std::string& content = "%PDF-1.4",
                const std::function<void(Tx&)>& beforeRecord = {},
                const std::string& field = "file") {
    // The boundary g must match the header below, and the blank line between the part's headers
    // and its content is required by the format.
    const std::string body = "--g\r\nContent-Disposition: form-data; name=\"" + field +
                             "\"; filename=\"" + filename + "\"\r\n\r\n" + content +
                             "\r\n--g--\r\n";
    return record([&](ResponseWriter& w) {
      Request q = makeRequest("POST", "/api/auditdocs/" + key + "/upload" + query,
                              {{"Content-Type", "multipart/form-data; boundary=g"}}, body);
      // No router runs here, so the path value it would fill in from the URL is set by hand.
      q.setPathValue("key", key);
      try {
        // Only ApiError is caught below. When beforeRecord throws something else, the handler
        // itself has to turn it into an answer, or the exception would leave the test.
        hAuditDocUpload(*app_, w, q, p, beforeRecord);
      } catch (const ApiError& e) {
        w.writeHeader(e.status());
        w.write(e.what());
      }
    });
  }
  // The attachment files lying in the object's folder.
  size_t filesOf(const std::string& objectID) {
    const std::filesystem::path folder = attachDir(app_->store().dataDir(), objectID);
    // directory_iterator throws on a folder that does not exist, so a missing one counts as zero
    // files.
    if (!std::filesystem::exists(folder)) return 0;
    size_t n = 0;
    for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(folder)) ++n;
    return n;
  }

  // Declared before the app, so the zone is set before the app exists and restored only after it
  // is gone.
  testing::ScopedTZ tz_{"Europe/Berlin"};
  testing::ServerTestDir dir_;
  std::unique_ptr<App> app_;
  // The last day of a month, so that adding one month runs past the end of February.
  Time now_ = at("2025-01-31T10:00:00+01:00");
  // An admin sees all customers although the last argument is false; an author made the same way
  // sees none.
  const Perm admin_ = caller("u-admin", {"admin"}, false);
};

TEST_F(DocStatus, ChoiceRuleAndScopeAgreeBetweenListAndSingleStatus) {
  addOrg("org-a", "Kunde A");
  addOrg("org-b", "Kunde B");
  addOrg("org-c", "Kunde C");
  // Global: the provider's copy counts for everyone; B's own, changed later, wins for B.
  addDoc("g-all", "toms", "", {"v1.pdf", "v2.pdf"}, "2025-01-01T08:00:00Z", "2025-01-02T08:00:00Z");
  // Changed on 4 January, the provider's copy on 2 January; the later change decides for B, while
  // A has only the provider's.
  addDoc("g-b", "toms", "org-b", {"b.pdf"}, "2025-01-03T08:00:00Z", "2025-01-04T08:00:00Z");
  // C's own copy, changed at the same time as the provider's but made after it: the provider's,
  // first in Live order, stays chosen.
  addDoc("g-c", "toms", "org-c", {"c.pdf"}, "2025-01-05T08:00:00Z", "2025-01-02T08:00:00Z");
  // Customer scope: a copy without customer counts for nobody; one without any file neither.
  addDoc("c-none", "avv", "", {"avv.pdf"}, "2025-01-01T08:00:00Z", "2025-01-01T08:00:00Z");
  // The latest change under this key, so picking a copy before checking for files would wrongly
  // choose it.
  addDoc("c-empty", "avv", "org-a", {}, "2025-01-02T08:00:00Z", "2025-01-20T08:00:00Z");
  // Equal modification times: the one created first stays chosen.
  addDoc("k-first", "kontext", "org-a", {"k1.pdf"}, "2025-01-01T08:00:00Z", "2025-01-10T08:00:00Z");
  addDoc("k-second", "kontext", "org-a", {"k2.pdf"}, "2025-01-02T08:00:00Z",
         "2025-01-10T08:00:00Z");
  // Valid until exactly now is still valid; one second earlier is expired.
  addDoc("l-now", "leitlinie", "org-a", {"l.pdf"}, "2025-01-01T08:00:00Z", "2025-01-01T08:00:00Z",
         "2025-01-31T09:00:00Z");
  // now_ is 10:00 at +01:00, thus 09:00:00Z: the document above ends exactly then, this one a
  // second before.
  addDoc("v-past", "vvt", "org-a", {"v.pdf"}, "2025-01-01T08:00:00Z", "2025-01-01T08:00:00Z",
         "2025-01-31T08:59:59Z");
  // An automatic document stays automatic whatever is stored under its key.
  addDoc("i-auto", "inventar", "org-a", {"i.pdf"}, "2025-01-01T08:00:00Z", "2025-01-01T08:00:00Z");

  struct Case {
    const char* org;
    const char* key;
    const char* status;
    const char* object;  // null: none reported
  };
  const Case cases[] = {
      {"org-a", "toms", "ok", "g-all"},         {"org-b", "toms", "ok", "g-b"},
      {"org-a", "avv", "missing", nullptr},     {"org-b", "avv", "missing", nullptr},
      {"org-a", "kontext", "ok", "k-first"},    {"org-a", "leitlinie", "ok", "l-now"},
      {"org-a", "vvt", "expired", "v-past"},    {"org-a", "inventar", "auto", nullptr},
      {"org-b", "kontext", "missing", nullptr}, {"org-c", "toms", "ok", "g-all"}};
  const Json answer = list(admin_);
  ASSERT_EQ(answer["customers"].size(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.org) + " " + c.key);
    const Json one = status(c.org, c.key);
    EXPECT_EQ(one["status"], c.status);
    // A missing field reads as empty text here, so the missing and automatic cases also prove that
    // no object is reported.
    EXPECT_EQ(one.value("object", ""), c.object ? c.object : "");
  }
  // The list groups the objects once; each of its records equals the single status.
  for (const Json& customer : answer["customers"]) {
    for (const AuditDoc& row : auditDocs()) {
      // Compares whole records for all customers and all documents, including the many that the
      // cases above do not name.
      EXPECT_EQ(customer["status"][row.Key], status(customer["id"], row.Key))
          << customer["id"] << " " << row.Key;
    }
  }

  // Of the two files the last one is reported, with the time and person of the attachment:
  // uploaded is 1 January, although the document was changed on the 2nd.
  EXPECT_EQ(status("org-a", "toms"),
            parseJson(R"({"key":"toms","status":"ok","object":"g-all","attachment":"a-g-all-v2.pdf",
                "fileName":"v2.pdf","uploaded":"2025-01-01T08:00:00Z","by":"Ute Upload"})"));
  EXPECT_EQ(status("org-a", "leitlinie")["validUntil"], "2025-01-31T09:00:00Z");
  EXPECT_EQ(status("org-a", "inventar"), parseJson(R"({"key":"inventar","status":"auto"})"));
}

TEST_F(DocStatus, ListShowsTheCustomersTheCallerSeesByName) {
  addOrg("org-z", "Zahnarzt Berg");
  addOrg("org-a", "Anwalt Klein");
  addOrg("org-n", 42);  // a name that is no text reads as empty

  const Json all = list(admin_);
  ASSERT_EQ(all["docs"].size(), 62u);
  EXPECT_EQ(all["docs"][0], Json(auditDocs()[0]));
  // The first automatic document, so both kinds of row are compared with the register.
  EXPECT_EQ(all["docs"][58], Json(auditDocs()[58]));
  std::vector<std::string> names;
  for (const Json& c : all["customers"]) {
    names.push_back(c["name"]);
    ASSERT_EQ(c["status"].size(), 62u);
    int automatic = 0;
    for (const AuditDoc& row : auditDocs()) {
      // A comparison adds 1 when true, which makes this a count of the automatic documents.
      automatic += c["status"][row.Key]["status"] == "auto";
      EXPECT_EQ(c["status"][row.Key]["key"], row.Key);
    }
    EXPECT_EQ(automatic, 4);
  }
  // Sorted by name, with the empty one first; the order of creation was different.
  EXPECT_EQ(names, (std::vector<std::string>{"", "Anwalt Klein", "Zahnarzt Berg"}));

  // This caller may see two customers; the query narrows the answer to one of them.
  const Json one = list(caller("u-1", {"author"}, false, {"org-z", "org-a"}), "?org=org-z");
  ASSERT_EQ(one["customers"].size(), 1u);
  EXPECT_EQ(one["customers"][0]["id"], "org-z");
  EXPECT_EQ(list(caller("u-2", {"author"}, true))["customers"].size(), 3u);

  const Json none = list(caller("u-3", {"author"}, false));
  // No visible customer gives null rather than an empty array, while the register is still sent in
  // full.
  EXPECT_TRUE(none["customers"].is_null());
  EXPECT_EQ(none["docs"].size(), 62u);
}

// Text after the number is ignored, and text without a number gives 12. The result is held between
// -1200 and 1200, even for digits that do not fit into 64 bits. Zero stays zero and does not
// become the default, because an upload treats it as no new validity.
TEST_F(DocStatus, ValidMonthsReadsTheLeadingIntegerWithinTheCap) {
  struct Case {
    const char* text;
    int64_t months;
  };
  const Case cases[] = {{"", 12},
                        {"zwölf", 12},
                        {"24", 24},
                        {"36 Monate", 36},
                        {" +6", 6},
                        {"0", 0},
                        {"-3", -3},
                        {"1200", 1200},
                        {"1201", 1200},
                        {"99999999999", 1200},
                        {"-99999999999999999999999", -1200},
                        {"-", 12}};
  for (const Case& c : cases) EXPECT_EQ(auditDocValidMonths(c.text), c.months) << c.text;
}

TEST_F(DocStatus, UploadSetsValidityInTheLocalCalendar) {
  addOrg("org-a", "Kunde A");
  struct Case {
    const char* query;
    // One month after 31 January would be 31 February; 2025 has 28 days there, so the three extra
    // days lead to 3 March, 10:00 in Berlin or 09:00Z. The oversized number is cut to 1200 months,
    // a hundred years, and ends in 2125.
    const char* validUntil;
  };
  // Now is 31 January 2025, 10:00 in Berlin.
  const Case cases[] = {
      {"&validMonths=1", "2025-03-03T09:00:00Z"},
      {"&validMonths=24", "2027-01-31T09:00:00Z"},
      {"", "2026-01-31T09:00:00Z"},
      // Summer time: still 10:00 on the wall clock.
      {"&validMonths=6", "2025-07-31T08:00:00Z"},
      {"&validMonths=99999999999", "2125-01-31T09:00:00Z"},
  };
  std::string objectID;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer a = upload(admin_, "avv", std::string("?org=org-a") + c.query);
    ASSERT_EQ(a.code, 200) << a.body;
    const Json answer = parseJson(a.body);
    EXPECT_EQ(answer["ok"], true);
    // The first upload creates the object; the later ones must add to that same object.
    if (objectID.empty()) objectID = answer["object"];
    EXPECT_EQ(answer["object"], objectID) << "one object per document and customer";
    EXPECT_EQ(status("org-a", "avv")["validUntil"], c.validUntil);
    // The newest upload is the one the status points to.
    EXPECT_EQ(status("org-a", "avv")["attachment"], answer["attachment"]);
  }

  // Once expired, an upload without validity keeps the old date, and so the expiry.
  upload(admin_, "avv", "?org=org-a&validMonths=1");
  // Past 3 March, the end of the month granted by the upload just made.
  now_ = at("2025-04-01T10:00:00+02:00");
  ASSERT_EQ(upload(admin_, "avv", "?org=org-a&validMonths=0").code, 200);
  const Json s = status("org-a", "avv");
  EXPECT_EQ(s["status"], "expired");
  EXPECT_EQ(s["validUntil"], "2025-03-03T09:00:00Z");

  app_->store().Read([&](const Tx& tx) {
    const Obj* o = tx.Get(objectID);
    ASSERT_NE(o, nullptr);
    // Five uploads in the loop and two after it.
    EXPECT_EQ(o->I("version"), 7);
    EXPECT_EQ(o->Modified, now_);
    EXPECT_EQ(o->History.front().What.view(), "Nachweisdokument angelegt");
    EXPECT_EQ(o->History.back().What.view(), "Fassung hochgeladen: x.pdf");
    EXPECT_EQ(o->History.back().By.view(), "Name u-admin");
    EXPECT_EQ(o->Attachments.back().By, "Name u-admin");
  });
  // Older versions keep their files; a new upload replaces none of them.
  EXPECT_EQ(filesOf(objectID), 7u);
}

TEST_F(DocStatus, FailedRecordRemovesTheFileAndKeepsTheStatus) {
  addOrg("org-a", "Kunde A");
  // A plain Error, not an ApiError, so it stands for a failure inside the store and must be
  // answered with 500.
  auto fail = [](Tx&) { throw Error("Speicher voll"); };

  Answer a = upload(admin_, "avv", "?org=org-a", "x.pdf", "%PDF-1.4", fail);
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(a.body, "Speicher voll");
  EXPECT_EQ(status("org-a", "avv")["status"], "missing");
  // The object exists even though recording failed; without an attachment it still reads as
  // missing.
  const std::string objectID = app_->store().Read(
      [](const Tx& tx) { return tx.WithText("AuditDocument", "docKey", "avv").at(0)->ID; });
  EXPECT_EQ(filesOf(objectID), 0u);

  ASSERT_EQ(upload(admin_, "avv", "?org=org-a&validMonths=12").code, 200);
  const Json before = status("org-a", "avv");
  now_ = at("2025-02-10T10:00:00+01:00");
  // Differs from the good version in name, content, time and validity, so anything of it that
  // stuck would show in the comparisons below.
  a = upload(admin_, "avv", "?org=org-a&validMonths=1", "neu.pdf", "%PDF-1.7", fail);
  EXPECT_EQ(a.code, 500);
  EXPECT_EQ(status("org-a", "avv"), before);
  EXPECT_EQ(filesOf(objectID), 1u);
  // The remaining file must hold the content of the first version, not the %PDF-1.7 of the failed
  // one.
  EXPECT_EQ(readAttachment(app_->store().dataDir(), app_->store().key(), objectID,
                           before["attachment"].get<std::string>()),
            "%PDF-1.4");
}

TEST_F(DocStatus, UploadForADeletedCustomerIsRefused) {
  addOrg("org-a", "Kunde A");
  // Only marks the customer; the object itself stays in the store, so a mere lookup by id would
  // still find it.
  app_->store().Write([](Tx& tx) { tx.Mut("org-a")->Deleted = true; });
  const Answer a = upload(admin_, "avv", "?org=org-a");
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(a.body, "Kunde nicht gefunden");
  // The refusal has to come before the document object is created, unlike a failure while
  // recording, which leaves an empty one behind.
  EXPECT_TRUE(app_->store().Read(
      [](const Tx& tx) { return tx.WithText("AuditDocument", "docKey", "avv").empty(); }));
}

}  // namespace
}  // namespace pelkar

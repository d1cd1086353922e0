// The object API in process: handlers called with a caller's rights built by hand, so that
// each case shows which right or rule decides.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "access_support.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/text.h"
#include "model/agent_key.h"
#include "model/create.h"
#include "model/criteria.h"
#include "model/history.h"
#include "server/form_data.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "server/projections.h"
#include "server/row_slices.h"
#include "server_support.h"
#include "store/document.h"
#include "store/store.h"
#include "support/time_at.h"

namespace pelkar {
namespace {

using testing::Answer;
using testing::caller;
using testing::makeRequest;
using testing::record;

using Handler4 = void (*)(App&, ResponseWriter&, Request&, const Perm&);

// The form projection as a value, for the cases that read members of it.
Json form(const Tx& tx, const Obj& o, const Perm& p) {
  // Writing the form and parsing it back keeps one source for both kinds of check: members are
  // read by name here, while FormTest compares the written text itself.
  std::string text;
  JsonWriter w(text);
  writeFull(w, tx, o, p);
  return parseJson(text);
}

// The base of the cases on objects, rows and forms, and of FormTest below. Handlers are called
// through run with rights built by hand, which need not match the roles that the stored account of
// the same id has. Each case starts with a new store that holds what SetUp puts there.
class ObjectsApiTest : public ::testing::Test {
 protected:
  // Stores one role, two customers and five accounts. The customers' names start with "Kunde",
  // which the search for "kunde" relies on, and an account's name is its id, which the expected
  // related names rely on.
  void SetUp() override {
    app_->store().Write([&](Tx& tx) {
      testing::addRole(tx, "role.admin", "admin", true)->P["displayName"] = "Administratoren";
      for (const char* org : {"orgA", "orgB"}) {
        Obj o;
        o.ID = org;
        o.Class = "Organisation";
        o.P["displayName"] = std::string("Kunde ") + org;
        tx.Add(std::move(o));
      }
      // The customers' people, and the callers below as the accounts they act as.
      for (auto [id, org] : {std::pair{"anna", "orgA"}, std::pair{"bernd", "orgB"},
                             std::pair{"adm", ""}, std::pair{"tom", ""}, std::pair{"otto", ""}}) {
        Obj u;
        u.ID = id;
        u.Class = "User";
        u.P["displayName"] = id;
        // An empty org string leaves the relation out altogether: anna and bernd belong to a
        // customer, while adm, tom and otto have none.
        if (*org) u.Rel["org"] = {org};
        tx.Add(std::move(u));
      }
    });
  }

  // Path values are handed over in pv because no router takes them from the target; the target
  // matters for its query string. An ApiError becomes a status and an error body, as a caller
  // would see a refusal.
  Answer run(Handler4 h, const std::string& method, const std::string& target, const Perm& p,
             const std::string& body = "", std::vector<std::pair<std::string, std::string>> pv = {},
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r = makeRequest(method, target, headers, body);
    for (auto& [k, v] : pv) r.setPathValue(k, v);
    return record([&](ResponseWriter& w) {
      try {
        h(*app_, w, r, p);
      } catch (const ApiError& e) {
        w.writeHeader(e.status());
        w.write(Json({{"error", e.what()}}).dump());
      }
    });
  }

  // Stores an incident for a user through createObject, which also ties it to that user's
  // customer: an incident for anna counts for orgA and is readable to techA_, one for bernd is
  // not. For a user without a customer, such as adm, there is none to take over.
  std::string incident(const std::string& user, const std::string& title = "Drucker") {
    return app_->store().Write([&](Tx& tx) {
      Props p{{"title", title}, {"classification", "cls.print"}};
      Rels r{{"affectedUser", {user}}};
      return createObject(tx, "Incident", p, r, Actor{"", "Test"})->ID;
    });
  }

  // The complete data as text, for showing that a refused request left no trace in any part of the
  // store.
  std::string document() {
    return app_->store().Read([](const Tx& tx) {
      std::string out;
      encodeData(tx.D(), out);
      return out;
    });
  }

  testing::ServerTestDir dir_;
  // Made from dir_, which therefore has to stand above it and is destroyed after it.
  std::unique_ptr<App> app_ = dir_.app();
  Perm admin_ = caller("adm", {"admin"}, true);
  // A technician confined to orgA. Most cases on rights set this caller against admin_, who reads
  // both customers.
  Perm techA_ = caller("tom", {"incident"}, false, {"orgA"});
  Perm author_ = caller("otto", {"author"}, true);
};

// The limit counts bytes, and the ellipsis comes on top of it. 299 letters and a two-byte "ä" make
// 301 bytes, so the cut falls inside the "ä" and moves back to 299; 298 letters and "ä" make
// exactly 300 and stay whole.
TEST(ProjectionTest, LongTextsAreCutOnACharacterBoundary) {
  const std::string a299(299, 'a');
  struct Case {
    std::string in, out;
  } cases[] = {
      {std::string(300, 'x'), std::string(300, 'x')},
      {std::string(301, 'x'), std::string(300, 'x') + "…"},
      {a299 + "ä", a299 + "…"},                                    // "ä" would end at byte 301
      {a299 + "äb", a299 + "…"},                                   // and here too
      {std::string(298, 'a') + "ä", std::string(298, 'a') + "ä"},  // ends at byte 300
      {"kaputt\xff", "kaputt\xef\xbf\xbd"},                        // invalid bytes never pass
  };
  for (const Case& c : cases) EXPECT_EQ(cutText(c.in, kRowTextMax), c.out) << c.in.size();
}

TEST_F(ObjectsApiTest, RowsAndFormsShowOnlyWhatTheCallerMayRead) {
  const std::string mine = incident("anna");
  const std::string theirs = incident("bernd");
  app_->store().Write([&](Tx& tx) {
    Obj* m = tx.Mut(mine);
    // One related object that techA_ may not read, one id that no object has and an empty one. The
    // row must keep the first and drop the other two.
    m->Rel["relatedItems"] = {theirs, "gibt-es-nicht", ""};
    m->Rel["knowledge"] = {};
    m->P["inv"] = Json::object();
    tx.Mut(theirs)->Rel["relatedItems"] = {mine};
  });
  app_->store().Read([&](const Tx& tx) {
    const Obj& m = *tx.Get(mine);
    Json row = lite(tx, m, &techA_);
    // An object the caller may not read still appears in the relation with its id and class, but
    // its name is blank. Under admin_ the same entry carries the name.
    EXPECT_EQ(row["r"]["relatedItems"],
              Json::parse(R"([{"id":")" + theirs + R"(","name":"","class":"Incident"}])"));
    // A relation without targets and the "inv" property are left out of a row. A form does write
    // "inv", as the expected bytes of "inc1" in FormTest show.
    EXPECT_FALSE(row["r"].contains("knowledge"));
    EXPECT_FALSE(row["p"].contains("inv"));
    // No SLO object is stored in this case, so the service level is the empty string and not
    // absent.
    EXPECT_EQ(row["slo"], "");
    EXPECT_EQ(lite(tx, m, &admin_)["r"]["relatedItems"][0]["name"], displayName(tx.Get(theirs)));

    // Back references are dropped when the caller may not read the object they come from. With
    // nothing left the member is null, not an empty array.
    EXPECT_TRUE(form(tx, m, techA_)["relatedBack"].is_null());
    EXPECT_EQ(form(tx, m, admin_)["relatedBack"][0]["id"], theirs);
    Json org = form(tx, *tx.Get("orgA"), admin_);
    // The incident of bernd belongs to orgB and must not be counted among the work items of orgA.
    ASSERT_EQ(org["workItems"].size(), 1u);
    EXPECT_EQ(org["workItems"][0]["id"], mine);
    // No secret is stored for anna here; FormTest stores one under "pw:anna" and expects true.
    EXPECT_FALSE(form(tx, *tx.Get("anna"), admin_)["hasPassword"].get<bool>());
  });
}

// A customer record has no customer of its own; it belongs to the staff of that customer.
TEST_F(ObjectsApiTest, CustomerRecordsKeepToTheCallersCustomers) {
  const Perm advopA = caller("tom", {"advop"}, false, {"orgA"});
  const Perm allStaff = caller("otto", {"readonly"}, true);
  // A search may also bring other classes, so rows are filtered by class, and sorting makes the
  // comparison independent of the order in which they came.
  auto ids = [](const Answer& a) {  // of the customer records among the rows
    std::vector<std::string> out;
    for (const Json& row : Json::parse(a.body)) {
      if (row["class"] == "Organisation") out.push_back(row["id"]);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto get = [&](const Perm& p, const std::string& id) {
    return run(hGet, "GET", "/api/objects/" + id, p, "", {{"id", id}}).code;
  };
  auto patch = [&](const Perm& p, const std::string& id) {
    // The new name still begins with "Kunde". The later searches for "kunde" by allStaff expect
    // orgA among the hits after it was renamed.
    return run(hUpdate, "PATCH", "/api/objects/" + id, p,
               R"({"props":{"displayName":"Kunde neu"}})", {{"id", id}})
        .code;
  };
  auto query = [&](const Perm& p) {
    return ids(run(hQuery, "GET", "/api/query?class=Organisation", p));
  };
  auto search = [&](const Perm& p) { return ids(run(hSearch, "GET", "/api/search?q=kunde", p)); };
  const std::vector<std::string> onlyA{"orgA"}, both{"orgA", "orgB"};

  // A record outside the caller's customers is answered as if it did not exist, for reading and
  // for writing alike: 404, not 403.
  EXPECT_EQ(get(advopA, "orgB"), 404);
  EXPECT_EQ(patch(advopA, "orgB"), 404);
  EXPECT_EQ(query(advopA), onlyA);
  EXPECT_EQ(search(advopA), onlyA);
  EXPECT_EQ(get(advopA, "orgA"), 200);
  EXPECT_EQ(patch(advopA, "orgA"), 200) << "its own customer stays writable";
  // The names show that the refused PATCH did not reach orgB, while the one for orgA was stored.
  app_->store().Read([](const Tx& tx) {
    EXPECT_EQ(tx.Get("orgA")->S("displayName"), "Kunde neu");
    EXPECT_EQ(tx.Get("orgB")->S("displayName"), "Kunde orgB");
  });

  EXPECT_EQ(get(allStaff, "orgB"), 200);
  EXPECT_EQ(query(allStaff), both);
  EXPECT_EQ(search(allStaff), both);
  EXPECT_EQ(query(admin_), both);

  // The provider's own record is readable by the staff who belong to it.
  Perm ownA = advopA;
  // Only OwnOrg changes; the customers the caller is confined to are still just orgA. That one
  // field makes orgB readable.
  ownA.OwnOrg = "orgB";
  EXPECT_EQ(get(ownA, "orgB"), 200);
}

TEST_F(ObjectsApiTest, ARefusedCreateLeavesTheStoreAsItWas) {
  const std::string before = document();
  // Each body is valid JSON and fails on another rule: the customer of the affected user, roles
  // given by a non-administrator, a password set by one, a monitor without a service name, and a
  // required field left empty. The first also carries a comment, which must not be kept either.
  struct Case {
    const Perm* who;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {&techA_,
       R"({"class":"Incident","props":{"title":"x","affectedUser":"bernd","classification":"c"},)"
       R"("comment":{"text":"hallo"}})",
       400, "Sie haben keine Berechtigung für diesen Kunden"},
      {&author_, R"({"class":"User","props":{"displayName":"Neu","roles":["role.admin"]}})", 400,
       "Nur Administratoren dürfen Benutzerrollen vergeben"},
      {&author_, R"({"class":"User","props":{"displayName":"Neu"},"password":"Lange-Wiese-2026"})",
       400, "Keine Berechtigung für diese Aktion"},
      {&admin_, R"({"class":"Monitor","props":{"displayName":"M"}})", 400, "Dienstname fehlt"},
      {&techA_, R"({"class":"Incident","props":{"title":"x"}})", 400,
       "Pflichtfeld fehlt: Betroffener Benutzer"},
  };
  // The comparison stands inside the loop, so a body that changes the store is reported by its own
  // text and not after the last one.
  for (const Case& c : cases) {
    Answer a = run(hCreate, "POST", "/api/objects", *c.who, c.body);
    EXPECT_EQ(a.code, c.status) << c.body;
    EXPECT_EQ(Json::parse(a.body)["error"], c.error) << c.body;
    EXPECT_EQ(document(), before) << c.body;
  }
  // A refused creation of an account must not leave a security event either, as that would report
  // an account that does not exist.
  EXPECT_TRUE(testing::secEvents(*app_).empty());
}

TEST_F(ObjectsApiTest, OnlyAdministratorsChangeSignInDataOfStaffOnEveryPath) {
  app_->store().Write([&](Tx& tx) {
    // Sets up the three kinds of account the rule tells apart: anna is an administrator, tom is
    // staff, and bernd is a contact with the end user role. The author who sends the requests is
    // allowed to keep bernd's data alone.
    tx.Mut("anna")->Rel["roles"] = {"role.admin"};
    testing::addRole(tx, "role.tech", "incident", true);
    testing::addRole(tx, "role.enduser", "enduser", false);
    tx.Mut("tom")->Rel["roles"] = {"role.tech"};
    tx.Mut("bernd")->Rel["roles"] = {"role.enduser"};
    Obj t;
    t.ID = "tpl";
    t.Class = "Template";
    t.P["targetClass"] = "User";
    // Applying this template to an account would give it the administrator role without the
    // request naming roles, so the rule has to look at what a template sets as well.
    t.P["displayName"] = "Mehr Rechte";
    t.P["values"] = {{"roles", Json::array({"role.admin"})}};
    tx.Add(std::move(t));
  });
  auto patch = [&](const Perm& p, const std::string& id, const std::string& body) {
    return run(hUpdate, "PATCH", "/api/objects/" + id, p, body, {{"id", id}});
  };
  const char* refused[][2] = {
      {"otto", R"({"template":"tpl"})"},                     // own roles through a template
      {"tom", R"({"props":{"userName":"tom"}})"},            // a technician's sign-in name
      {"tom", R"({"props":{"email":"tom@fremd.test"}})"},    // … address
      {"tom", R"({"props":{"loginEnabled":true}})"},         // … sign-in switch
      {"anna", R"({"props":{"email":"anna@fremd.test"}})"},  // an administrator's address
      {"anna", R"({"props":{"displayName":"Niemand"}})"},    // … and name
  };
  // The requests come from the author in turn, and each is refused as a whole with 403. The reads
  // below check that neither the role nor a name nor an address got through.
  for (auto& [id, body] : refused) {
    Answer a = patch(author_, id, body);
    EXPECT_EQ(a.code, 403) << id << body;
  }
  app_->store().Read([](const Tx& tx) {
    EXPECT_EQ(tx.Get("otto")->Rel.count("roles"), 0u);
    EXPECT_EQ(tx.Get("anna")->S("displayName"), "anna");
    EXPECT_EQ(tx.Get("tom")->S("email"), "");
  });
  // A customer contact's sign-in data is the desk's to keep; roles sent by a
  // non-administrator are dropped, the rest goes through and is on record.
  EXPECT_EQ(patch(author_, "bernd",
                  R"({"props":{"phone":"123","roles":["role.admin"],"email":"bernd@b.test",)"
                  R"("userName":"bernd","loginEnabled":true}})")
                .code,
            200);
  // A new contact with sign-in data, from the same caller.
  Answer made =
      run(hCreate, "POST", "/api/objects", author_,
          R"({"class":"User","props":{"displayName":"Neu","userName":"neu","email":"neu@b.test",)"
          R"("loginEnabled":true}})");
  EXPECT_EQ(made.code, 200) << made.body;
  // An administrator may do both at once: the template gives otto the role that the author could
  // not take, and the property switches the sign-in off.
  EXPECT_EQ(patch(admin_, "otto", R"({"template":"tpl","props":{"loginEnabled":false}})").code,
            200);
  std::vector<std::string> details;
  for (const SecEvent& e : testing::secEvents(*app_)) {
    if (e.Event == "user.change") details.push_back(e.Detail);
  }
  // The changed fields stand in alphabetical order, not in that of the request, which began with
  // phone. Roles do not appear for bernd because they were dropped, and the six refused requests
  // added no entry.
  EXPECT_EQ(details, (std::vector<std::string>{
                         "Konto geändert: bernd (email, loginEnabled, phone, userName)",
                         "Konto Neu angelegt", "Anmeldung deaktiviert: otto"}));
  app_->store().Read([](const Tx& tx) {
    // The request named "role.admin"; the role that bernd had before is still the one stored.
    EXPECT_EQ(tx.Get("bernd")->Rel.at("roles"), std::vector<std::string>{"role.enduser"});
    EXPECT_EQ(tx.Get("bernd")->S("email"), "bernd@b.test");
    EXPECT_TRUE(tx.Get("bernd")->B("loginEnabled"));
    EXPECT_EQ(tx.Get("otto")->Rel.at("roles"), std::vector<std::string>{"role.admin"});
  });
}

// An update under keys it does not read would answer the unchanged object as if saved.
TEST_F(ObjectsApiTest, AnUpdateWithKeysItDoesNotReadIsRefusedNamingThem) {
  const std::string id = incident("anna");
  const std::string before = document();
  // The second body also holds "props", which is read, but the unknown keys beside it refuse the
  // whole request. They are named in byte order, so the capital of "Titel" comes before "rels".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"p":{"title":"Neu"}})", "„p“"},
      {R"({"props":{"title":"Neu"},"rels":{},"Titel":"x"})", "„Titel“, „rels“"},
  };
  for (const auto& [body, keys] : cases) {
    Answer a = run(hUpdate, "PATCH", "/api/objects/" + id, admin_, body, {{"id", id}});
    EXPECT_EQ(a.code, 400) << body;
    EXPECT_EQ(Json::parse(a.body)["error"],
              fmt::format("Unbekannte Angaben in der Anfrage: {} (gelesen werden props, comment, "
                          "template und password)",
                          keys));
  }
  EXPECT_EQ(document(), before);
  // The keys it reads pass in any letter case.
  Answer ok = run(hUpdate, "PATCH", "/api/objects/" + id, admin_,
                  R"({"Props":{"title":"Neu"},"comment":null})", {{"id", id}});
  // "Props" was read as "props", and the comment given as null did not stand in the way.
  EXPECT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(Json::parse(ok.body)["p"]["title"], "Neu");
}

TEST_F(ObjectsApiTest, TenantIdIsCheckedAndStartsOneSync) {
  std::vector<std::string> started;
  // The hook replaces the start of a real synchronisation and notes the id it is given. An empty
  // list therefore means that no synchronisation was asked for.
  app_->attached().emplace<TenantSyncHook>(
      TenantSyncHook{[&](const std::string& id) { started.push_back(id); }});
  auto patch = [&](const std::string& id, const std::string& tenant) {
    return run(hUpdate, "PATCH", "/api/objects/" + id, admin_,
               Json({{"props", {{"tenantId", tenant}}}}).dump(), {{"id", id}});
  };
  Answer bad = patch("orgA", "a b");
  EXPECT_EQ(bad.code, 400);
  // rfind with position 0 can match only at the start, so this checks the beginning of the message
  // and leaves room for more text behind it.
  EXPECT_EQ(Json::parse(bad.body)["error"].get<std::string>().rfind(
                "Die Mandanten-ID ist eine GUID (z. B. 3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10) oder "
                "die Domäne name.onmicrosoft.com",
                0),
            0u);
  // The tenant is well formed here but the object does not exist: the answer is 404 and the hook
  // must not have run.
  EXPECT_EQ(patch("gibt-es-nicht", "kunde.onmicrosoft.com").code, 404);
  EXPECT_TRUE(started.empty());
  // A GUID in capitals is accepted. The single entry in the list shows both that the stored change
  // started the synchronisation and that it did so once.
  EXPECT_EQ(patch("orgA", "3F1C2A8E-5B7D-4E19-9A61-0C2D4B8E7F10").code, 200);
  EXPECT_EQ(started, std::vector<std::string>{"orgA"});
}

TEST_F(ObjectsApiTest, UploadsKeepToTheLimitAndTheRights) {
  const std::string mine = incident("anna");
  const std::string theirs = incident("bernd");
  auto upload = [&](const Perm& p, const std::string& id, size_t size,
                    const std::string& field = "file") {
    // The form is written out by hand, with a file name as a Windows client may send it, path
    // included. The attachment must keep the last part, "Bericht.pdf", in the store and in the
    // history.
    const std::string body = "--grenze\r\nContent-Disposition: form-data; name=\"" + field +
                             "\"; filename=\"C:\\Temp\\Bericht.pdf\"\r\n\r\n" +
                             std::string(size, 'x') + "\r\n--grenze--\r\n";
    return run(hUpload, "POST", "/api/objects/" + id + "/attachments", p, body, {{"id", id}},
               {{"Content-Type", "multipart/form-data; boundary=grenze"}});
  };
  auto error = [](const Answer& a) { return Json::parse(a.body)["error"].get<std::string>(); };

  // The default limit, also for a body that is no form at all.
  Answer json = run(hUpload, "POST", "/", admin_, "{}", {{"id", mine}},
                    {{"Content-Type", "application/json"}});
  // The body is not a form, and the answer is still the message about the size, which shows the
  // default limit of 10240 KB.
  EXPECT_EQ(json.code, 400);
  EXPECT_EQ(error(json), "Datei zu groß (max. 10240 KB)");

  // The fraction of the setting is cut off: 10.7 counts as 10 KB, as the message below says. 20 KB
  // is then above the limit.
  app_->store().Write([](Tx& tx) { tx.Settings()["attachmentMaxKB"] = 10.7; });
  Answer big = upload(admin_, mine, 20 * 1024);
  EXPECT_EQ(big.code, 400);
  EXPECT_EQ(error(big), "Datei zu groß (max. 10 KB)");
  // The file arrives under the field "anhang", while the handler looks for "file", so the form
  // counts as having none.
  EXPECT_EQ(error(upload(admin_, mine, 10, "anhang")), "Keine Datei");
  // An object of another customer and an id without an object get the same 403, so the answer does
  // not tell them apart.
  EXPECT_EQ(upload(techA_, theirs, 10).code, 403);
  EXPECT_EQ(upload(techA_, "gibt-es-nicht", 10).code, 403);
  EXPECT_EQ(upload(caller("tom", {"readonly"}, true), mine, 10).code, 403);
  // A portal user attaches to the request it is the affected user of, and to nothing else.
  const Perm anna = caller("anna", {"enduser"}, false);
  EXPECT_EQ(upload(anna, theirs, 10).code, 403);
  // 9216 bytes are 9 KB. With the lines of the form around it the body stays under the 10 KB set
  // above.
  Answer ok = upload(anna, mine, 9216);
  ASSERT_EQ(ok.code, 200) << ok.body;
  const std::string aid = Json::parse(ok.body)["id"];

  app_->store().Read([&](const Tx& tx) {
    const Obj& o = *tx.Get(mine);
    ASSERT_EQ(o.Attachments.size(), 1u);
    EXPECT_EQ(o.Attachments[0].Name, "Bericht.pdf");
    EXPECT_EQ(o.Attachments[0].Size, 9216);
    // The attachment records the name from the caller's rights, "Name anna", and not the
    // displayName of the stored account, which is "anna".
    EXPECT_EQ(o.Attachments[0].By, "Name anna");
    EXPECT_EQ(o.History.back().What, "Datei angehängt: Bericht.pdf");
  });
  auto download = [&](const Perm& p, const std::string& id, const std::string& a) {
    return run(hDownload, "GET", "/", p, "", {{"id", id}, {"aid", a}});
  };
  Answer got = download(anna, mine, aid);
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(got.body, std::string(9216, 'x'));
  // The name is sent in the extended form that states its encoding, so letters outside ASCII can
  // be carried as well.
  EXPECT_EQ(got.headers.get("Content-Disposition"), "attachment; filename*=UTF-8''Bericht.pdf");
  // A download that the caller has no right to is answered with 404, like an unknown attachment id
  // in the next check; uploading without the right gave 403.
  EXPECT_EQ(download(caller("bernd", {"enduser"}, false), mine, aid).code, 404);
  EXPECT_EQ(download(admin_, mine, "0123456789abcdef0123").code, 404);
}

// A listing taken in slices: writers get through between the reads, each row shows one state
// of its object (the rows as one read after the last change gives them, service level, names
// of related objects and a deleted one included), and an object gone before its row was taken
// leaves its row out.
TEST_F(ObjectsApiTest, RowsTakenInSlicesLetWritersThroughBetweenThem) {
  std::vector<std::string> ids;
  app_->store().Write([&](Tx& tx) {
    Obj queue;
    queue.Class = "Queue";
    queue.P = {{"displayName", "Alle Vorfälle"}, {"targetClass", "Incident"}};
    // The queue is added without an id of its own and gets one from Add; the SLO needs that id to
    // refer to the queue.
    const std::string q = tx.Add(std::move(queue))->ID;
    Obj slo;
    slo.Class = "SLO";
    slo.P = {{"displayName", "Lösung 4h"},
             {"enabled", true},
             {"metric", "resolution"},
             {"targetMinutes", 240},
             {"warningMinutes", 60}};
    slo.Rel["queue"] = {q};
    tx.Add(std::move(slo));
  });
  // The incidents come after the SLO, so that their rows have a service level to show. The first
  // and the third share anna, whose name is what the case later changes between rows.
  for (const char* user : {"anna", "bernd", "anna", "adm"}) ids.push_back(incident(user));
  app_->store().Write([&](Tx& tx) {
    // One incident is marked deleted but still exists, so it must keep its row, and one refers to
    // the first and to an id that no object has.
    tx.Mut(ids[3])->Deleted = true;
    tx.Mut(ids[1])->Rel["relatedItems"] = {ids[0], "verschwunden"};
  });
  // The order of calls that RowSlices needs: begin and add within one read, takeRest outside it so
  // that it can open reads of its own, then finish for the rows. The first value returned tells
  // whether no row had to be left out.
  const auto listing = [&](const RowSlices::Seams& seams) {
    RowSlices slices(admin_, &seams);
    app_->store().Read([&](const Tx& tx) {
      slices.begin(tx);
      for (const std::string& id : ids) {
        if (const Obj* o = tx.Get(id)) slices.add(tx, *o);
      }
    });
    const bool whole = slices.takeRest(app_->store());
    return std::pair(whole, slices.finish());
  };
  // Runs the write on another thread and waits until it is done. It has to get through while the
  // listing stands between two reads, which is what the case is about.
  const auto writeAside = [&](const std::function<void(Tx&)>& fn) {
    std::async(std::launch::async, [&] { app_->store().Write(fn); }).get();
  };

  RowSlices::Seams seams;
  seams.slice = {};  // a read for each row
  size_t between = 0;
  // Called before the row of each object is taken. In call 0 the first incident becomes "Geändert
  // 0" and anna "Anna 0"; in call 3 the last incident and "Anna 3" follow. Every row thus sees its
  // own object just after a change.
  seams.between = [&] {
    // The next row's object, and the name of one that an earlier row showed already.
    writeAside([&](Tx& tx) {
      tx.Mut(ids[between])->P["title"] = fmt::format("Geändert {}", between);
      tx.Mut("anna")->P["displayName"] = fmt::format("Anna {}", between);
    });
    ++between;
  };
  const auto [whole, rows] = listing(seams);
  EXPECT_TRUE(whole);
  // One call for each of the four rows, so the first row too was taken in a read after the one
  // that made the choice.
  EXPECT_EQ(between, ids.size());
  // The rows as a single read gives them after the last write. At that point anna is called "Anna
  // 3" in all of them.
  const std::vector<std::string> want = app_->store().Read([&](const Tx& tx) {
    std::vector<std::string> out;
    for (const std::string& id : ids) {
      std::string text;
      JsonWriter w(text);
      writeLite(w, tx, *tx.Get(id), &admin_);
      out.push_back(std::move(text));
    }
    return out;
  });
  ASSERT_EQ(rows.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // Each row after the change of its object; a person keeps the name under which the first
    // row that named her saw her.
    std::string text = want[i];
    const std::string last = fmt::format("\"Anna {}\"", ids.size() - 1);
    // Replaces "Anna 3" by "Anna 0", the name the first row saw. The third row is anna's too and
    // was taken when she was "Anna 2", yet it shows "Anna 0", because a name once looked up is
    // kept for the listing. The loop ends because the new text does not contain the old one.
    for (size_t at; (at = text.find(last)) != std::string::npos;) {
      text.replace(at, last.size(), "\"Anna 0\"");
    }
    EXPECT_EQ(rows[i].text, text) << i;
  }
  EXPECT_NE(rows[0].text.find("\"slo\":\"active\""), std::string::npos) << rows[0].text;
  EXPECT_NE(rows[3].text.find("\"deleted\":true"), std::string::npos) << rows[3].text;

  // The third incident is removed before its row is taken. The listing must report that it is not
  // whole instead of failing or showing an empty row.
  seams.between = [&] { writeAside([&](Tx& tx) { tx.Remove(ids[2]); }); };
  EXPECT_FALSE(listing(seams).first);
  // The object is gone by now, so Get gives null and the id is skipped when the rows are added,
  // which leaves three.
  EXPECT_EQ(listing(RowSlices::oneRead()).second.size(), ids.size() - 1);
}

// A choice cut at its limit whose rows lose objects to a writer takes the missing ones from
// behind its last object, in the listing's order; an object that came to belong before that
// one after the choice was made is not asked for.
TEST_F(ObjectsApiTest, RowsLeftOutAreFilledFromBehindTheLastChosen) {
  const std::vector<std::string> ids = {"a", "a2", "b", "c", "d", "e", "f"};
  app_->store().Write([&](Tx& tx) {
    for (size_t i = 0; i < ids.size(); ++i) {
      Obj o;
      o.ID = ids[i];
      o.Class = "Incident";
      // Each id is one second older than the one before it, so the order of ids is also the order
      // of the listing. "a2" and "d" start out deleted and are passed over by the first choice.
      o.Created = Time::fromUnix(1'700'000'100 - int64_t(i));  // newest first
      o.Deleted = ids[i] == "a2" || ids[i] == "d";
      tx.Add(std::move(o));
    }
  });
  RowChoice choice;
  choice.limit = 3;
  int choices = 0;
  // Stops at the limit and asks wants before adding. On the second call wants turns down what is
  // not to be asked for again, which lets one function serve both the first choice and the filling
  // up.
  choice.choose = [&](const Tx& tx, RowSlices& slices) {
    ++choices;
    for (const std::string& id : ids) {
      if (slices.size() >= choice.limit) break;
      const Obj* o = tx.Get(id);
      if (o && !o->Deleted && slices.wants(*o)) slices.add(tx, *o);
    }
  };
  // Checked again when a row is taken in a later read, because the object may have changed since
  // it was chosen.
  choice.qualifies = [](const Tx&, const Obj& o) { return !o.Deleted; };
  RowSlices::Seams seams;
  seams.slice = {};  // a read for each row after the choice
  int between = 0;
  // Writes on the first call only. The counter is not reset, so the second listing below runs
  // without a writer.
  seams.between = [&] {
    if (++between != 1) return;
    std::async(std::launch::async, [&] {
      app_->store().Write([&](Tx& tx) {
        tx.Mut("b")->Deleted = true;
        tx.Mut("a2")->Deleted = false;
        tx.Mut("d")->Deleted = false;
      });
    }).get();
  };
  const auto idsOf = [](const std::vector<ListRow>& rows) {
    std::vector<std::string> out;
    for (const ListRow& r : rows) out.push_back(Json::parse(r.text)["id"]);
    return out;
  };
  // The first choice is a, b and c. Then b is deleted, so one row is missing, and the second
  // choice looks behind c and finds d, restored meanwhile. "a2" was restored as well but lies
  // before c and is not taken.
  EXPECT_EQ(idsOf(RowSlices::take(app_->store(), admin_, true, choice, &seams)),
            (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(choices, 2);
  // Nothing left out: no second choice.
  EXPECT_EQ(idsOf(RowSlices::take(app_->store(), admin_, true, choice, &seams)),
            (std::vector<std::string>{"a", "a2", "c"}));
  EXPECT_EQ(choices, 3);
}

// The rows of a view or query in parts of one object a read, unchanged meanwhile, are those of
// one read, and those that the criteria's objects give by hand: an index of several keys, of
// one key, no index (then one choice and rows in later reads), with customer and text, with a
// limit, with a caller who may read a part only, with ties of Created; and with every row told
// of at its place in the read that took it, as the query with the inventory needs.
TEST_F(ObjectsApiTest, LiveRowsInPartsAnswerAsOneRead) {
  app_->store().Write([&](Tx& tx) {
    const char* states[] = {"Open", "InProgress", "Closed", "New", "WaitCustomer"};
    // The remainders mix class, status, title, deletion and customer independently of each other.
    // Created takes 60 different seconds for 400 objects, so six or seven objects share each one
    // and their order has to be settled by something other than time.
    for (int i = 0; i < 400; ++i) {
      Obj o;
      o.Class = i % 9 == 0 ? "Problem" : "Incident";
      o.Created = Time::fromUnix(1'700'000'000 + i * 7 % 60);
      o.P = {{"status", states[i % 5]}, {"title", i % 3 == 0 ? "Scanner" : "Drucker"}};
      o.Deleted = i % 13 == 0;
      o.Rel["org"] = {i % 4 == 0 ? "orgB" : "orgA"};
      tx.Add(std::move(o));
    }
  });
  struct Case {
    const char* name;
    std::string cls;
    std::vector<Criterion> crit;
    std::string org, text;
    size_t limit;
    // Tells whether the criteria can be answered from an index. The same status criterion is so
    // with a class and is not without one, as the two cases on customer and text show.
    bool indexed;
  } cases[] = {
      {"Schlüssel", "Incident", {{"status", "ne", "Closed"}}, "", "", 1000, true},
      {"ein Schlüssel", "Incident", {{"status", "eq", "Open"}}, "", "", 1000, true},
      {"ohne Index", "Incident", {{"title", "contains", "druck"}}, "", "", 1000, false},
      {"Kunde und Text", "", {{"status", "in", "Open,New"}}, "orgA", "scanner", 1000, false},
      {"Kunde und Text einer Klasse",
       "Incident",
       {{"status", "in", "Open,New"}},
       "orgA",
       "scanner",
       1000,
       true},
      {"Grenze", "Incident", {{"status", "ne", "Closed"}}, "", "", 37, true},
      {"Grenze ohne Index", "Incident", {{"title", "ne", "x"}}, "", "", 37, false},
  };
  for (const Perm* p : {&admin_, &techA_}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} für {}", c.name, p->UserID));
      // The expected ids by hand: the objects matching the criteria in their order, then rights,
      // customer and text, stopping at the limit. The limit counts rows that passed the other
      // checks, not objects looked at.
      const std::vector<std::string> want = app_->store().Read([&](const Tx& tx) {
        std::vector<std::string> out;
        for (const Obj* o : queryObjects(tx, c.cls, c.crit, evalCtxFor(tx, p->UserID))) {
          if (out.size() == c.limit) break;
          if (!p->CanRead(*o) || (!c.org.empty() && o->R1("org") != c.org)) continue;
          if (!c.text.empty() && !searchHit(tx, *o, c.text)) continue;
          out.push_back(o->ID);
        }
        return out;
      });
      // Without this a case that matches nothing would pass by comparing empty lists.
      ASSERT_FALSE(want.empty());
      const auto ids = [](const std::vector<ListRow>& rows) {
        std::vector<std::string> out;
        for (const ListRow& r : rows) out.push_back(Json::parse(r.text)["id"]);
        return out;
      };
      SliceSeams seams;
      seams.slice = {};
      // Starts at 1 because the seam runs between two reads: n calls mean n + 1 reads.
      int reads = 1;
      seams.between = [&] { ++reads; };
      const std::vector<ListRow> whole = liveRows(app_->store(), *p, c.cls, c.crit, c.org, c.text,
                                                  c.limit, {}, &RowSlices::oneRead());
      EXPECT_EQ(ids(whole), want);
      for (const bool seen : {false, true}) {
        reads = 1;
        size_t told = 0;
        // Each row must be reported once and in order: told is compared with the position and then
        // raised, so a skipped or repeated position fails at once.
        const auto count = [&](const Obj&, size_t at) { EXPECT_EQ(at, told++); };
        const std::vector<ListRow> parts =
            liveRows(app_->store(), *p, c.cls, c.crit, c.org, c.text, c.limit,
                     seen ? RowSeen(count) : RowSeen(), &seams);
        // ASSERT and not EXPECT, because the loop below uses the index into both lists.
        ASSERT_EQ(parts.size(), whole.size()) << seen;
        for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i].text, whole[i].text) << i;
        // A part for each row; a choice no index answers is one read, with the rows of all
        // but the first slice in reads of their own when they may be taken later.
        if (c.indexed || !seen) {
          EXPECT_GE(reads, int(want.size())) << seen;
        } else {
          EXPECT_EQ(reads, 1);
        }
        // Without a callback nothing may be counted; with it the count equals the rows, so rows
        // cut off by the limit are not reported.
        EXPECT_EQ(told, seen ? want.size() : 0);
      }
    }
  }
}

// A view's choice in parts of one object a read, with a write once p0, p1 and p2 are listed:
// what the write does to objects ahead of the choice shows in the answer, what it does to
// those behind it does not, and no object comes twice or out of order. A choice no index
// answers is made in its first read, and only the second look at its rows (p2's after the
// write) and the read that fills a full answer see the write.
TEST_F(ObjectsApiTest, ChoiceInPartsKeepsToWhatEachPartFound) {
  // Keeps title and status in step: "Closed" goes with "Erledigt" and the rest with "Drucker". The
  // criterion on the status and the one on the title therefore select the same objects, and both
  // ways of choosing can be held to one table.
  const auto setStatus = [](Tx& tx, const char* id, const char* status) {
    Obj* o = tx.Mut(id);
    o->P["status"] = status;
    o->P["title"] = std::string_view(status) == "Closed" ? "Erledigt" : "Drucker";
  };
  const auto added = [](Tx& tx, const char* id, Time created) {
    Obj o;
    o.ID = id;
    o.Class = "Incident";
    o.Created = created;
    o.P = {{"status", "Open"}, {"title", "Drucker"}};
    tx.Add(std::move(o));
  };
  // Ten seconds lie between neighbours and a higher number is older, so p0 is listed first and p7
  // last. An index of -1 gives a time newer than p0.
  const auto createdOf = [](int i) { return Time::fromUnix(1'700'000'000 - i * 10); };
  struct Case {
    const char* name;
    std::vector<std::string> closed;  // at the start
    std::function<void(Tx&)> write;
    // What is expected with an index and, where it differs, what a choice made in one read gives.
    // An empty oneChoice stands for no difference.
    std::vector<std::string> indexed, oneChoice;  // "id status title", empty: as indexed
    size_t limit = 100;
  };
  const std::vector<std::string> all = {"p0 Open Drucker", "p1 Open Drucker", "p2 Open Drucker",
                                        "p3 Open Drucker", "p4 Open Drucker", "p5 Open Drucker",
                                        "p6 Open Drucker", "p7 Open Drucker"};
  // The space after the id keeps the match to the whole id: "p1 " does not match a row of "p1z".
  const auto without = [&](std::vector<std::string> rows, std::string_view id) {
    std::erase_if(rows, [&](const std::string& r) { return r.starts_with(std::string(id) + " "); });
    return rows;
  };
  const auto with = [&](std::vector<std::string> rows, size_t at, std::string row) {
    rows.insert(rows.begin() + std::ptrdiff_t(at), std::move(row));
    return rows;
  };
  const auto replaced = [&](std::vector<std::string> rows, size_t at, std::string row) {
    rows[at] = std::move(row);
    return rows;
  };
  const Case cases[] = {
      {"nichts", {}, [](Tx&) {}, all, {}},
      {"vorn geschlossen",
       {},
       [&](Tx& tx) { setStatus(tx, "p5", "Closed"); },
       without(all, "p5"),
       {}},
      {"hinten geschlossen", {}, [&](Tx& tx) { setStatus(tx, "p1", "Closed"); }, all, {}},
      {"vorn gelöscht", {}, [](Tx& tx) { tx.Mut("p4")->Deleted = true; }, without(all, "p4"), {}},
      {"vorn entfernt", {}, [](Tx& tx) { tx.Remove("p6"); }, without(all, "p6"), {}},
      {"geändert",
       {},
       [](Tx& tx) {
         // p0 has been listed by the time of the write, so its new title must not show, while p6
         // still lies ahead and must show its own.
         tx.Mut("p0")->P["title"] = "Neu";
         tx.Mut("p6")->P["title"] = "Neu";
       },
       replaced(all, 6, "p6 Open Neu"),
       {}},
      {"vorn anderer Schlüssel",
       {},
       [&](Tx& tx) { setStatus(tx, "p5", "InProgress"); },
       replaced(all, 5, "p5 InProgress Drucker"),
       {}},
      {"hinten anderer Schlüssel", {}, [&](Tx& tx) { setStatus(tx, "p1", "InProgress"); }, all, {}},
      {"vorn wieder offen",
       {"p6"},
       [&](Tx& tx) { setStatus(tx, "p6", "Open"); },
       all,
       without(all, "p6")},
      {"hinten wieder offen",
       {"p1"},
       [&](Tx& tx) { setStatus(tx, "p1", "Open"); },
       without(all, "p1"),
       {}},
      {"neu und neuestes", {}, [&](Tx& tx) { added(tx, "p-neu", createdOf(-1)); }, all, {}},
      {"neu vorn",
       {},
       [&](Tx& tx) { added(tx, "p45", createdOf(4).add(-std::chrono::seconds(5))); },
       with(all, 5, "p45 Open Drucker"),
       all},
      {"neu zur selben Zeit",
       {},
       [&](Tx& tx) {
         added(tx, "p1z", createdOf(2));  // before p2 by id: behind
         added(tx, "p2b", createdOf(2));  // after it: ahead
       },
       with(all, 3, "p2b Open Drucker"),
       all},
      {"voll",
       {},
       [&](Tx& tx) { setStatus(tx, "p3", "Closed"); },
       {"p0 Open Drucker", "p1 Open Drucker", "p2 Open Drucker", "p4 Open Drucker",
        "p5 Open Drucker"},
       {},
       5},
  };
  // Both criteria select the objects that are not closed. The status is answered from an index;
  // "ne" on the title is not and has to go through the objects.
  const std::vector<Criterion> byIndex = {{"status", "ne", "Closed"}};
  const std::vector<Criterion> byWalk = {{"title", "ne", "Erledigt"}};
  for (const Case& c : cases) {
    for (const std::vector<Criterion>* crit : {&byIndex, &byWalk}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, crit == &byIndex ? "Index" : "ohne Index"));
      // Puts the eight objects back to their first state, because the case before left its write
      // behind. An id that a new case adds has to be named in the first loop, or it stays for the
      // cases after it.
      app_->store().Write([&](Tx& tx) {
        for (const char* id : {"p-neu", "p45", "p1z", "p2b"})
          if (tx.Get(id)) tx.Remove(id);
        for (int i = 0; i < 8; ++i) {
          const std::string id = fmt::format("p{}", i);
          if (tx.Get(id)) tx.Remove(id);
          added(tx, id.c_str(), createdOf(i));
        }
        // After the rebuilding, since added stores each object as open.
        for (const std::string& id : c.closed) setStatus(tx, id.c_str(), "Closed");
      });
      SliceSeams seams;
      seams.slice = {};
      int between = 0;
      seams.between = [&] {
        // The third call comes when p0, p1 and p2 are listed, and the write is made there once.
        // Earlier or later, the words ahead and behind in the table would mean other objects.
        if (++between != 3) return;
        std::async(std::launch::async, [&] { app_->store().Write(c.write); }).get();
      };
      std::vector<std::string> got;
      for (const ListRow& r :
           liveRows(app_->store(), admin_, "Incident", *crit, "", "", c.limit, {}, &seams)) {
        const Json row = Json::parse(r.text);
        got.push_back(fmt::format("{} {} {}", row["id"].get<std::string>(),
                                  row["p"]["status"].get<std::string>(),
                                  row["p"]["title"].get<std::string>()));
      }
      // Fewer than three calls would mean that the write did not happen, and the cases without an
      // effect would then pass for the wrong reason.
      EXPECT_GE(between, 3);
      EXPECT_EQ(got, crit == &byWalk && !c.oneChoice.empty() ? c.oneChoice : c.indexed);
    }
  }
}

// A search for a text the index of texts cannot narrow down (two letters) walks the store in
// slices by id. Unchanged meanwhile, the answer is the one read's,
// slice borders anywhere: the first kMaxSearchRows + 1 matches by id, newest first and equal
// times by id.
TEST_F(ObjectsApiTest, SearchInSlicesAnswersAsOneRead) {
  std::vector<std::pair<Time, std::string>> found;  // by id
  app_->store().Write([&](Tx& tx) {
    for (int i = 0; i < int(kMaxSearchRows) + 20; ++i) {
      Obj o;
      o.Class = "Incident";
      // Seven different times for all these objects, so many are equally old and their order has
      // to come from the id.
      o.Created = Time::fromUnix(1'700'000'000 + i % 7);
      o.P["title"] = fmt::format("Drucker {}", i);
      const Obj* added = tx.Add(std::move(o));
      found.emplace_back(added->Created, added->ID);
    }
  });
  // The order of these steps matters. The cut is made among the objects sorted by id, and only
  // what is left is sorted by time; cutting after the sort by time would keep others. The stable
  // sort leaves equal times in the order of their ids.
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.second < b.second; });
  found.resize(kMaxSearchRows + 1);
  std::stable_sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first > b.first; });

  // The single read is first checked against the list made by hand, so that it can serve as the
  // measure for the sliced one.
  const std::vector<ListRow> whole = searchRows(app_->store(), admin_, "dr", &RowSlices::oneRead());
  ASSERT_EQ(whole.size(), found.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(Json::parse(whole[i].text)["id"], found[i].second) << i;
  }
  SliceSeams seams;
  seams.slice = {};  // an object a read
  size_t reads = 1;
  seams.between = [&] { ++reads; };
  const std::vector<ListRow> sliced = searchRows(app_->store(), admin_, "dr", &seams);
  // More reads than rows: the walk stopped between single objects, also at those that gave no row.
  EXPECT_GT(reads, found.size());
  ASSERT_EQ(sliced.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(sliced[i].text, whole[i].text) << i;
}

// Writers between the slices: each row shows its object as the slice that found it saw it, an
// object deleted, removed or no longer matching before the walk reached it has none, and the
// walk goes on after the last object it visited also when that one is gone.
TEST_F(ObjectsApiTest, SearchInSlicesKeepsToWhatEachSliceFound) {
  // "0-" sorts before every other id here, so the walk visits these first, one a read.
  app_->store().Write([&](Tx& tx) {
    int n = 0;
    for (const char* id : {"0-a", "0-b", "0-c", "0-d", "0-e", "0-f"}) {
      Obj o;
      o.ID = id;
      o.Class = "Incident";
      // Each object is a second newer than the one before. The walk goes by id from 0-a on, while
      // the answer has the newest first, so the expected rows come in the opposite order.
      o.Created = Time::fromUnix(1'700'000'000 + n++);
      o.P["title"] = fmt::format("Drucker {}", id);
      tx.Add(std::move(o));
    }
  });
  const auto writeAside = [&](const std::function<void(Tx&)>& fn) {
    std::async(std::launch::async, [&] { app_->store().Write(fn); }).get();
  };
  SliceSeams seams;
  seams.slice = {};
  size_t between = 0;
  seams.between = [&] {
    ++between;
    if (between == 1) {  // "0-a" visited
      // The object just visited is removed, so the walk has to go on from an id that is no longer
      // there. Of those ahead one is renamed, one marked deleted and one removed.
      writeAside([&](Tx& tx) {
        tx.Remove("0-a");
        tx.Mut("0-b")->P["title"] = "Drucker neu";
        tx.Mut("0-c")->Deleted = true;
        tx.Remove("0-d");
      });
    } else if (between == 2) {  // "0-b" visited
      // The new title of "0-b" comes too late, since its row was already taken. "0-e" loses its
      // match just in time.
      writeAside([&](Tx& tx) {
        tx.Mut("0-b")->P["title"] = "Drucker später";
        tx.Mut("0-e")->P["title"] = "Scanner";
      });
    }
  };
  const std::vector<ListRow> rows = searchRows(app_->store(), admin_, "dr", &seams);
  std::vector<std::pair<std::string, std::string>> got;  // id, title
  for (const ListRow& r : rows) {
    const Json row = Json::parse(r.text);
    got.emplace_back(row["id"], row["p"]["title"]);
  }
  // "0-a" keeps its row although it is removed, "0-b" shows the title it had when visited, and
  // "0-c", "0-d" and "0-e" have none. "0-f" was not touched and is the newest.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"0-f", "Drucker 0-f"}, {"0-b", "Drucker neu"}, {"0-a", "Drucker 0-a"}};
  EXPECT_EQ(got, want);
  // The row of an untouched object must be the same text as one read gives, so a search writes its
  // rows like any other listing.
  const std::string now = app_->store().Read([&](const Tx& tx) {
    std::string text;
    JsonWriter w(text);
    writeLite(w, tx, *tx.Get("0-f"), &admin_);
    return text;
  });
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].text, now);
}

// A view's page of deleted objects walks the store in short reads. Unchanged meanwhile, and
// beside a writer that changes only what the page does not list, the answer is the one read's:
// deleted objects of the class matching the criteria that the caller may read, newest Created
// first and equal times by id, cut at kMaxViewRows.
TEST_F(ObjectsApiTest, DeletedPageInShortReadsAnswersAsOneRead) {
  std::vector<std::pair<Time, std::string>> want;  // by id
  std::vector<std::string> live;
  app_->store().Write([&](Tx& tx) {
    // The remainders spread class, title, deletion and customer so that each condition alone rules
    // some objects out: every 11th has another class, every 13th another title, every 17th is not
    // deleted and every 5th belongs to orgB, which techA_ may not read.
    for (int i = 0; i < int(kMaxViewRows) + 40; ++i) {
      Obj o;
      o.Class = i % 11 == 0 ? "Problem" : "Incident";
      o.Created = Time::fromUnix(1'700'000'000 + i % 7);
      o.P["title"] = i % 13 == 0 ? "Scanner" : "Drucker";
      o.Deleted = i % 17 != 0;
      o.Rel["org"] = {i % 5 == 0 ? "orgB" : "orgA"};
      const Obj* added = tx.Add(std::move(o));
      if (!added->Deleted) live.push_back(added->ID);
      if (added->Deleted && added->Class == "Incident" && i % 13 != 0 && i % 5 != 0) {
        want.emplace_back(added->Created, added->ID);
      }
    }
  });
  // Here the cut comes last: the page keeps the newest rows up to the limit, while the search
  // above cuts by id before it sorts by time.
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.second < b.second; });
  std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.first > b.first; });
  if (want.size() > kMaxViewRows) want.resize(kMaxViewRows);
  const std::vector<Criterion> crit = {{"title", "contains", "drucker"}};

  const std::vector<ListRow> whole =
      deletedRows(app_->store(), techA_, "Incident", crit, "", "", &RowSlices::oneRead());
  ASSERT_EQ(whole.size(), want.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(Json::parse(whole[i].text)["id"], want[i].second) << i;
  }
  SliceSeams seams;
  seams.slice = {};  // an object a read
  int writes = 0;
  seams.between = [&] {
    // A write at every 50th pause. It renames an object that is not deleted and adds another such
    // one, both with a title that matches, so that the deletion mark alone keeps them off the
    // page. The new object also changes the store under the walk.
    if (++writes % 50 != 0) return;
    app_->store().Write([&](Tx& tx) {
      tx.Mut(live[size_t(writes / 50) % live.size()])->P["title"] =
          "Drucker " + std::to_string(writes);
      Obj o;
      o.Class = "Incident";
      o.P["title"] = "Drucker neu";
      tx.Add(std::move(o));
    });
  };
  const std::vector<ListRow> sliced =
      deletedRows(app_->store(), techA_, "Incident", crit, "", "", &seams);
  // There were more pauses than rows, so the walk was interrupted at objects that are not listed
  // too, and writes came in between.
  EXPECT_GT(writes, int(whole.size()));
  ASSERT_EQ(sliced.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(sliced[i].text, whole[i].text) << i;
  // The route answers the same rows.
  app_->store().Write([&](Tx& tx) {
    Json nav = Json::array();
    nav.push_back(
        {{"id", "v.del"},
         {"kind", "view"},
         {"class", "Incident"},
         {"page", "deleted"},
         {"criteria",
          Json::array({{{"field", "title"}, {"op", "contains"}, {"value", "drucker"}}})}});
    tx.Nav() = nav;
  });
  const Answer view = run(hView, "GET", "/api/view/v.del", techA_, "", {{"id", "v.del"}});
  ASSERT_EQ(view.code, 200) << view.body;
  const Json rows = Json::parse(view.body)["rows"];
  ASSERT_EQ(rows.size(), whole.size());
  // Compared as parsed values, because the rows are members of a larger answer here and not texts
  // of their own.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], Json::parse(whole[i].text)) << i;
}

// Writers between the reads: an object is listed when the read that met it found it deleted and
// the read that took its row still did.
TEST_F(ObjectsApiTest, DeletedPageKeepsToWhatEachReadFound) {
  // "0-" sorts before every other id here, so the walk meets these first, one a read.
  app_->store().Write([&](Tx& tx) {
    int n = 0;
    for (const char* id : {"0-a", "0-b", "0-c", "0-d", "0-e"}) {
      Obj o;
      o.ID = id;
      o.Class = "Incident";
      o.Created = Time::fromUnix(1'700'000'000 + n++);
      o.P["title"] = "Drucker";
      // Four of the five are deleted at the start; "0-e" is the one that becomes deleted while the
      // walk is under way.
      o.Deleted = std::string_view(id) != "0-e";
      tx.Add(std::move(o));
    }
  });
  SliceSeams seams;
  seams.slice = {};
  size_t between = 0;
  seams.between = [&] {
    if (++between != 1) return;  // "0-a" met
    app_->store().Write([&](Tx& tx) {
      tx.Mut("0-a")->Deleted = false;  // met, restored before its row: not listed
      tx.Mut("0-b")->Deleted = false;  // not met yet: not listed
      tx.Remove("0-c");
      tx.Mut("0-e")->Deleted = true;  // listed once met
    });
  };
  std::vector<std::string> ids;
  // An empty class and no criteria: what decides here is the deletion mark alone.
  for (const ListRow& r : deletedRows(app_->store(), admin_, "", {}, "", "", &seams)) {
    ids.push_back(Json::parse(r.text)["id"]);
  }
  // "0-d" is the only one left as it was, and "0-e" comes before it because it was created later.
  EXPECT_EQ(ids, (std::vector<std::string>{"0-e", "0-d"}));
}

TEST(FormDataTest, NamesAndParameters) {
  // A stored name is the last part of the path, whether it is divided by slashes, backslashes or
  // the colon of a drive. A slash at the end does not count, an empty name becomes ".", and a byte
  // that is not valid UTF-8 is replaced.
  struct Case {
    std::string sent, stored;
  } names[] = {
      {"C:\\Users\\x\\Desktop\\Angebot.pdf", "Angebot.pdf"},
      {"ordner/unter/", "unter"},
      {"C:Bericht.pdf", "Bericht.pdf"},
      {"", "."},
      {"M\xe4rz.pdf", "M\xef\xbf\xbdrz.pdf"},
  };
  for (const Case& c : names) EXPECT_EQ(uploadName(c.sent), c.stored) << c.sent;

  // Two parts: a plain field and a file that has both forms of its name. The extended one wins,
  // and its "%C3%BC" is decoded to "ü". The quoted name holds an escaped quote, which must not end
  // it early.
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhallo\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\\\"b.txt\"; "
      "filename*=UTF-8''Pr%C3%BCfung.pdf\r\n\r\nInhalt\r\n--b--\r\n";
  // The boundary is quoted here and bare below; both have to find the same delimiter.
  auto f = formFile("multipart/form-data; boundary=\"b\"", body, "file");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->filename, "Prüfung.pdf");
  EXPECT_EQ(f->content, "Inhalt");
  // A field that is not in the form gives an empty result, while another content type or a damaged
  // body throws.
  EXPECT_FALSE(formFile("multipart/form-data; boundary=b", body, "anhang"));
  EXPECT_THROW(formFile("text/plain", body, "file"), Error);
  // The first 90 bytes end within the header of the second part: the first part takes 59 and the
  // delimiter five more. The closing delimiter is lacking, so the body counts as incomplete.
  EXPECT_THROW(formFile("multipart/form-data; boundary=b", body.substr(0, 90), "file"), Error);
}

TEST_F(ObjectsApiTest, HealthTreeAndPerformanceWindow) {
  // Taken once, so that the samples and the expected times below refer to the same second.
  const Time now = Time::now();
  app_->store().Write([&](Tx& tx) {
    Obj m;
    m.ID = "mon.disk";
    m.Class = "Monitor";
    m.P = Props{{"displayName", "Speicher"}, {"category", "performance"}, {"knowledge", "Platz"}};
    tx.Add(std::move(m));
    Obj c;
    c.ID = "pc";
    c.Class = "WindowsComputer";
    c.P["displayName"] = "PC-1";
    c.P["health"] = "maintenance";
    // The keys join a monitor and a target with a bar, and the target may be empty. "mon.weg" is
    // not stored as a monitor.
    c.P["mstate"] = {
        {"mon.disk|C:", "critical"}, {"mon.disk|", "healthy"}, {"mon.weg|", "critical"}};
    c.Rel["org"] = {"orgB"};
    tx.Add(std::move(c));
    // The last sample is of no form the history keeps typed: its time key in capitals.
    tx.Perf()["pc"] =
        PerfList::fromJson(Json::array({{{"t", now.sec - 7 * 3600}, {"v", {{"cpu", 1}}}},
                                        {{"t", now.sec - 5 * 3600}, {"v", {{"cpu", 2}}}},
                                        {{"T", now.sec - 4 * 3600}, {"v", {{"gpu", 7}}}}}));
    tx.States()["pc"] = Json::array({{{"at", "2026-01-01T00:00:00Z"},
                                      {"monitor", "mon.disk"},
                                      {"target", "C:"},
                                      {"from", "healthy"},
                                      {"to", "critical"},
                                      {"context", "95 %"}}});
  });
  Answer h = run(hHealth, "GET", "/", admin_, "", {{"id", "pc"}});
  ASSERT_EQ(h.code, 200);
  Json tree = Json::parse(h.body);
  EXPECT_EQ(tree["tree"]["state"], "maintenance");
  const Json& perf = tree["tree"]["children"][2];
  // The computer is in maintenance, and that covers the critical state stored for C: in the branch
  // as well as in its entry below.
  EXPECT_EQ(perf["state"], "maintenance");
  // Two entries remain of three, because the state of the unknown monitor is left out.
  ASSERT_EQ(perf["children"].size(), 2u);
  EXPECT_EQ(perf["children"][0]["name"], "Speicher");
  EXPECT_EQ(perf["children"][1]["name"], "Speicher – C:");
  EXPECT_EQ(perf["children"][1]["state"], "maintenance");
  // A branch without entries has no "children" member at all, not an empty list.
  EXPECT_FALSE(tree["tree"]["children"][0].contains("children"));
  // The key of an event is put together like those of the states, so an event can be matched to
  // its entry in the tree.
  EXPECT_EQ(tree["events"][0]["key"], "mon.disk|C:");
  // The computer belongs to orgB, so techA_ gets the 404 that the next check gives for an object
  // that is no computer.
  EXPECT_EQ(run(hHealth, "GET", "/", techA_, "", {{"id", "pc"}}).code, 404);
  EXPECT_EQ(run(hHealth, "GET", "/", admin_, "", {{"id", "anna"}}).code, 404);

  // A repeated id is answered once and an unknown one is left out. Although 100 hours are asked
  // for, the sample from seven hours ago is not returned, so the window is held below that.
  Answer p = run(hPerf, "GET", "/api/perf?hours=100&ids=pc,pc,weg", admin_);
  Json samples = Json::parse(p.body);
  ASSERT_EQ(samples.size(), 1u);
  // Compares the text and not the parsed value, so that the sample with the capital "T" must come
  // out just as it was stored. The doubled braces are how fmt writes single ones.
  EXPECT_EQ(p.body.substr(p.body.find("\"samples\"")),
            fmt::format(R"("samples":[{{"t":{},"v":{{"cpu":2}}}},{{"T":{},"v":{{"gpu":7}}}}]}}}})",
                        now.sec - 5 * 3600, now.sec - 4 * 3600) +
                "\n");
  // Rights are applied to each id: the computer of another customer is left out without an error,
  // and what remains is an empty object.
  EXPECT_EQ(Json::parse(run(hPerf, "GET", "/api/perf?hours=6&ids=pc", techA_).body),
            Json::object());
}

// Forms of every kind over a fixed clock: a work item with service levels, activities,
// dependents and related items, an activity, a problem, a computer with alerts and work
// items, a customer with its agent key, a user with a password and a deleted plain object.
class FormTest : public ObjectsApiTest {
 protected:
  void SetUp() override {
    // The clock has to be set before the objects of the base fixture are stored, because their
    // times appear in the expected bytes as well.
    app_->store().setClock([] { return testing::at("2026-03-02T09:00:00Z"); });
    ObjectsApiTest::SetUp();
    app_->store().Write([&](Tx& tx) {
      // Gives back the stored object, so that a number, a history or a deletion mark can be set on
      // it within the same write.
      auto add = [&](const char* id, const char* cls, Props p, Rels r = {}) {
        Obj o;
        o.ID = id;
        o.Class = cls;
        o.P = std::move(p);
        o.Rel = std::move(r);
        return tx.Add(std::move(o));
      };
      tx.Mut("orgA")->P["address"] = "Hauptstr. 1";
      setAgentKey(tx, "orgA", "schluessel-A");
      // The presence of this secret is what the form reports as hasPassword; the value itself does
      // not appear in the form.
      tx.Secrets()["pw:anna"] = "hash";
      add("q1", "Queue", {{"displayName", "Q"}, {"targetClass", "Incident"}});
      // Started at 09:00, 240 minutes put the target at 13:00, and the warning comes 60 minutes
      // before it, at 12:00. The expected form of "inc1" holds these times.
      add("slo1", "SLO",
          {{"displayName", "Lösung 4h"},
           {"enabled", true},
           {"metric", "resolution"},
           {"targetMinutes", 240},
           {"warningMinutes", 60}},
          {{"queue", {"q1"}}});
      add("pc1", "WindowsComputer", {{"displayName", "PC-1"}}, {{"org", {"orgA"}}});
      add("al1", "Alert", {{"displayName", "Dienst angehalten"}, {"severity", "warning"}},
          {{"computer", {"pc1"}}});
      add("prb1", "Problem", {{"title", "Druckerausfall"}})->Num = 3;
      Obj* inc = add("inc1", "Incident",
                     {{"title", "Drucker <A&B>"},
                      {"description", std::string(301, 'x')},
                      {"inv", Json::object()},
                      {"status", "Active"}},
                     {{"affectedUser", {"anna"}},
                      {"affectedItems", {"pc1"}},
                      {"org", {"orgA"}},
                      {"problem", {"prb1"}},
                      {"relatedItems", {"inc2"}},
                      {"activities", {"act1", "act2"}}});
      // The number is part of the name shown: 7 gives "IR7 - Drucker <A&B>", also where other
      // objects refer to it.
      inc->Num = 7;
      inc->CreatedBy = "tom";
      const Time t = tx.now();
      // One entry has a text and no changes, the other changes and no text. The form leaves out
      // the empty member of each.
      inc->History = {Hist{t, "Tom", "angelegt", {}},
                      Hist{t, "Tom", "", {Change{"title", "Alt", "Drucker <A&B>"}}}};
      inc->Log = {LogEntry{"l1", t, "Tom", "tom", "comment", "Neu gestartet", true, 15}};
      inc->Attachments = {Attachment{"f1", "log.txt", 120, t, "Tom"}};
      // Refers to "inc1" twice: as its parent, which puts it among the dependents there, and as
      // related, which puts it into relatedBack.
      add("inc2", "Incident", {{"title", "Zweiter"}},
          {{"parent", {"inc1"}}, {"relatedItems", {"inc1"}}, {"affectedUser", {"bernd"}}})
          ->Num = 8;
      add("act1", "ReviewActivity",
          {{"title", "Freigabe"}, {"sequence", 2}, {"reviewers", Json::array({"adm"})}},
          {{"parent", {"inc1"}}})
          ->Num = 10;
      // The lower sequence puts this activity first in the list of "inc1", although the relation
      // there names "act1" first. It has no parent relation of its own, so it is found through
      // that of the incident.
      add("act2", "ManualActivity", {{"title", "Tauschen"}, {"sequence", 1}})->Num = 11;
      Obj* kb = add("kb1", "KnowledgeArticle", {{"title", "Alt"}});
      kb->Deleted = true;
      kb->DeletedAt = t;
      kb->DeletedBy = "adm";
    });
  }

  // The form as writeFull gives it, without the line break that the handler adds and without the
  // handler's check of rights.
  std::string streamed(const std::string& id, const Perm& p) {
    return app_->store().Read([&](const Tx& tx) {
      std::string out;
      JsonWriter w(out);
      writeFull(w, tx, *tx.Get(id), p);
      return out;
    });
  }

  // Reads both customers but is no administrator, so a difference from admin_ in a form comes from
  // the profile and not from the customer.
  Perm staff_ = caller("otto", {"readonly"}, true);
};

TEST_F(FormTest, AnswersKeepTheirBytes) {
  // The expected bodies are one text each; where the literals are divided has no meaning. Members
  // stand in alphabetical order, so a member written in another place fails here even if the
  // parsed value were equal.
  struct Case {
    const char* id;
    const Perm* who;
    std::string body;
  } cases[] = {
      {"inc1", &admin_,
       R"({"activityList":[{"class":"ManualActivity","created":"2026-03-02T09:00:00Z","display)"
       R"(Id":"MA11","displayName":"MA11 - Tauschen","id":"act2","modified":"2026-03-02T09:00:)"
       R"(00Z","p":{"reviewers":null,"sequence":1,"title":"Tauschen"},"r":{}},{"class":"Review)"
       R"(Activity","created":"2026-03-02T09:00:00Z","displayId":"RA10","displayName":"RA10 - )"
       R"(Freigabe","id":"act1","modified":"2026-03-02T09:00:00Z","p":{"reviewers":["adm"],"se)"
       R"(quence":2,"title":"Freigabe"},"r":{"parent":[{"class":"Incident","id":"inc1","name":)"
       R"("IR7 - Drucker \u003cA\u0026B\u003e"}]}}],"attachments":[{"at":"2026-03-02T09:00:00Z)"
       R"(","by":"Tom","id":"f1","name":"log.txt","size":120}],"class":"Incident","created":"2)"
       R"(026-03-02T09:00:00Z","createdBy":"tom","dependents":[{"class":"Incident","created":")"
       R"(2026-03-02T09:00:00Z","displayId":"IR8","displayName":"IR8 - Zweiter","id":"inc2","m)"
       R"(odified":"2026-03-02T09:00:00Z","p":{"title":"Zweiter"},"r":{"affectedUser":[{"class)"
       R"(":"User","id":"bernd","name":"bernd"}],"parent":[{"class":"Incident","id":"inc1","na)"
       R"(me":"IR7 - Drucker \u003cA\u0026B\u003e"}],"relatedItems":[{"class":"Incident","id":)"
       R"("inc1","name":"IR7 - Drucker \u003cA\u0026B\u003e"}]},"slo":"active"}],"displayId":")"
       R"(IR7","displayName":"IR7 - Drucker \u003cA\u0026B\u003e","history":[{"at":"2026-03-02)"
       R"(T09:00:00Z","by":"Tom","what":"angelegt"},{"at":"2026-03-02T09:00:00Z","by":"Tom","c)"
       R"(hanges":[{"f":"title","n":"Drucker \u003cA\u0026B\u003e","o":"Alt"}]}],"id":"inc1",")"
       R"(log":[{"at":"2026-03-02T09:00:00Z","by":"Tom","by_id":"tom","id":"l1","kind":"commen)"
       R"(t","minutes":15,"private":true,"text":"Neu gestartet"}],"modified":"2026-03-02T09:00)"
       R"(:00Z","p":{"description":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx","inv":{)"
       R"(},"status":"Active","title":"Drucker \u003cA\u0026B\u003e"},"r":{"activities":[{"cla)"
       R"(ss":"ReviewActivity","id":"act1","name":"RA10 - Freigabe"},{"class":"ManualActivity")"
       R"(,"id":"act2","name":"MA11 - Tauschen"}],"affectedItems":[{"class":"WindowsComputer",)"
       R"("id":"pc1","name":"PC-1"}],"affectedUser":[{"class":"User","id":"anna","name":"anna")"
       R"(}],"org":[{"class":"Organisation","id":"orgA","name":"Kunde orgA"}],"problem":[{"cla)"
       R"(ss":"Problem","id":"prb1","name":"PR3 - Druckerausfall"}],"relatedItems":[{"class":")"
       R"(Incident","id":"inc2","name":"IR8 - Zweiter"}]},"relatedBack":[{"class":"Incident",")"
       R"(id":"inc2","name":"IR8 - Zweiter"}],"slo":"active","slos":[{"metric":"resolution","n)"
       R"(ame":"Lösung 4h","slo":"slo1","start":"2026-03-02T09:00:00Z","status":"active","targ)"
       R"(et":"2026-03-02T13:00:00Z","warn":"2026-03-02T12:00:00Z"}]})"},
      {"act1", &admin_,
       R"({"activityList":null,"attachments":null,"class":"ReviewActivity","created":"2026-03-)"
       R"(02T09:00:00Z","createdBy":"","dependents":null,"displayId":"RA10","displayName":"RA1)"
       R"(0 - Freigabe","history":null,"id":"act1","log":null,"modified":"2026-03-02T09:00:00Z)"
       R"(","p":{"reviewers":["adm"],"sequence":2,"title":"Freigabe"},"r":{"parent":[{"class":)"
       R"("Incident","id":"inc1","name":"IR7 - Drucker \u003cA\u0026B\u003e"}]},"relatedBack":)"
       R"(null,"slos":null})"},
      {"prb1", &admin_,
       R"({"activityList":null,"attachments":null,"class":"Problem","created":"2026-03-02T09:0)"
       R"(0:00Z","createdBy":"","dependents":[{"class":"Incident","created":"2026-03-02T09:00:)"
       R"(00Z","displayId":"IR7","displayName":"IR7 - Drucker \u003cA\u0026B\u003e","id":"inc1)"
       R"(","modified":"2026-03-02T09:00:00Z","p":{"description":"xxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxx…","status":"Active","title":"Drucker \u003cA\u0026B\u003e"},"r")"
       R"(:{"activities":[{"class":"ReviewActivity","id":"act1","name":"RA10 - Freigabe"},{"cl)"
       R"(ass":"ManualActivity","id":"act2","name":"MA11 - Tauschen"}],"affectedItems":[{"clas)"
       R"(s":"WindowsComputer","id":"pc1","name":"PC-1"}],"affectedUser":[{"class":"User","id")"
       R"(:"anna","name":"anna"}],"org":[{"class":"Organisation","id":"orgA","name":"Kunde org)"
       R"(A"}],"problem":[{"class":"Problem","id":"prb1","name":"PR3 - Druckerausfall"}],"rela)"
       R"(tedItems":[{"class":"Incident","id":"inc2","name":"IR8 - Zweiter"}]},"slo":"active"})"
       R"(],"displayId":"PR3","displayName":"PR3 - Druckerausfall","history":null,"id":"prb1",)"
       R"("log":null,"modified":"2026-03-02T09:00:00Z","p":{"title":"Druckerausfall"},"r":{},")"
       R"(relatedBack":null,"slo":"","slos":null})"},
      {"pc1", &admin_,
       R"({"alerts":[{"class":"Alert","created":"2026-03-02T09:00:00Z","displayId":"","display)"
       R"(Name":"Dienst angehalten","id":"al1","modified":"2026-03-02T09:00:00Z","p":{"display)"
       R"(Name":"Dienst angehalten","severity":"warning"},"r":{"computer":[{"class":"WindowsCo)"
       R"(mputer","id":"pc1","name":"PC-1"}]}}],"attachments":null,"class":"WindowsComputer",")"
       R"(created":"2026-03-02T09:00:00Z","createdBy":"","displayId":"","displayName":"PC-1",")"
       R"(history":null,"id":"pc1","log":null,"modified":"2026-03-02T09:00:00Z","p":{"displayN)"
       R"(ame":"PC-1"},"r":{"org":[{"class":"Organisation","id":"orgA","name":"Kunde orgA"}]},)"
       R"("workItems":[{"class":"Incident","created":"2026-03-02T09:00:00Z","displayId":"IR7",)"
       R"("displayName":"IR7 - Drucker \u003cA\u0026B\u003e","id":"inc1","modified":"2026-03-0)"
       R"(2T09:00:00Z","p":{"description":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx…",)"
       R"("status":"Active","title":"Drucker \u003cA\u0026B\u003e"},"r":{"activities":[{"class)"
       R"(":"ReviewActivity","id":"act1","name":"RA10 - Freigabe"},{"class":"ManualActivity",")"
       R"(id":"act2","name":"MA11 - Tauschen"}],"affectedItems":[{"class":"WindowsComputer","i)"
       R"(d":"pc1","name":"PC-1"}],"affectedUser":[{"class":"User","id":"anna","name":"anna"}])"
       R"(,"org":[{"class":"Organisation","id":"orgA","name":"Kunde orgA"}],"problem":[{"class)"
       R"(":"Problem","id":"prb1","name":"PR3 - Druckerausfall"}],"relatedItems":[{"class":"In)"
       R"(cident","id":"inc2","name":"IR8 - Zweiter"}]},"slo":"active"}]})"},
      {"orgA", &admin_,
       R"({"attachments":null,"class":"Organisation","created":"2026-03-02T09:00:00Z","created)"
       R"(By":"","displayId":"","displayName":"Kunde orgA","history":null,"id":"orgA","log":nu)"
       R"(ll,"modified":"2026-03-02T09:00:00Z","p":{"address":"Hauptstr. 1","agentKey":"schlue)"
       R"(ssel-A","displayName":"Kunde orgA"},"r":{},"workItems":[{"class":"Incident","created)"
       R"(":"2026-03-02T09:00:00Z","displayId":"IR7","displayName":"IR7 - Drucker \u003cA\u002)"
       R"(6B\u003e","id":"inc1","modified":"2026-03-02T09:00:00Z","p":{"description":"xxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx…","status":"Active","title":"Drucker \u003c)"
       R"(A\u0026B\u003e"},"r":{"activities":[{"class":"ReviewActivity","id":"act1","name":"RA)"
       R"(10 - Freigabe"},{"class":"ManualActivity","id":"act2","name":"MA11 - Tauschen"}],"af)"
       R"(fectedItems":[{"class":"WindowsComputer","id":"pc1","name":"PC-1"}],"affectedUser":[)"
       R"({"class":"User","id":"anna","name":"anna"}],"org":[{"class":"Organisation","id":"org)"
       R"(A","name":"Kunde orgA"}],"problem":[{"class":"Problem","id":"prb1","name":"PR3 - Dru)"
       R"(ckerausfall"}],"relatedItems":[{"class":"Incident","id":"inc2","name":"IR8 - Zweiter)"
       R"("}]},"slo":"active"}]})"},
      {"orgA", &staff_,
       R"({"attachments":null,"class":"Organisation","created":"2026-03-02T09:00:00Z","created)"
       R"(By":"","displayId":"","displayName":"Kunde orgA","history":null,"id":"orgA","log":nu)"
       R"(ll,"modified":"2026-03-02T09:00:00Z","p":{"address":"Hauptstr. 1","displayName":"Kun)"
       R"(de orgA"},"r":{},"workItems":[{"class":"Incident","created":"2026-03-02T09:00:00Z",")"
       R"(displayId":"IR7","displayName":"IR7 - Drucker \u003cA\u0026B\u003e","id":"inc1","mod)"
       R"(ified":"2026-03-02T09:00:00Z","p":{"description":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxx…","status":"Active","title":"Drucker \u003cA\u0026B\u003e"},"r":{"act)"
       R"(ivities":[{"class":"ReviewActivity","id":"act1","name":"RA10 - Freigabe"},{"class":")"
       R"(ManualActivity","id":"act2","name":"MA11 - Tauschen"}],"affectedItems":[{"class":"Wi)"
       R"(ndowsComputer","id":"pc1","name":"PC-1"}],"affectedUser":[{"class":"User","id":"anna)"
       R"(","name":"anna"}],"org":[{"class":"Organisation","id":"orgA","name":"Kunde orgA"}],")"
       R"(problem":[{"class":"Problem","id":"prb1","name":"PR3 - Druckerausfall"}],"relatedIte)"
       R"(ms":[{"class":"Incident","id":"inc2","name":"IR8 - Zweiter"}]},"slo":"active"}]})"},
      {"anna", &admin_,
       R"({"attachments":null,"class":"User","created":"2026-03-02T09:00:00Z","createdBy":"",")"
       R"(displayId":"","displayName":"anna","hasPassword":true,"history":null,"id":"anna","lo)"
       R"(g":null,"modified":"2026-03-02T09:00:00Z","p":{"displayName":"anna"},"r":{"org":[{"c)"
       R"(lass":"Organisation","id":"orgA","name":"Kunde orgA"}]},"workItems":[{"class":"Incid)"
       R"(ent","created":"2026-03-02T09:00:00Z","displayId":"IR7","displayName":"IR7 - Drucker)"
       R"( \u003cA\u0026B\u003e","id":"inc1","modified":"2026-03-02T09:00:00Z","p":{"descripti)"
       R"(on":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx)"
       R"(xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx…","status":"Active","title":"D)"
       R"(rucker \u003cA\u0026B\u003e"},"r":{"activities":[{"class":"ReviewActivity","id":"act)"
       R"(1","name":"RA10 - Freigabe"},{"class":"ManualActivity","id":"act2","name":"MA11 - Ta)"
       R"(uschen"}],"affectedItems":[{"class":"WindowsComputer","id":"pc1","name":"PC-1"}],"af)"
       R"(fectedUser":[{"class":"User","id":"anna","name":"anna"}],"org":[{"class":"Organisati)"
       R"(on","id":"orgA","name":"Kunde orgA"}],"problem":[{"class":"Problem","id":"prb1","nam)"
       R"(e":"PR3 - Druckerausfall"}],"relatedItems":[{"class":"Incident","id":"inc2","name":")"
       R"(IR8 - Zweiter"}]},"slo":"active"}]})"},
      {"kb1", &admin_,
       R"({"attachments":null,"class":"KnowledgeArticle","created":"2026-03-02T09:00:00Z","cre)"
       R"(atedBy":"","deleted":true,"deletedAt":"2026-03-02T09:00:00Z","deletedBy":"adm","disp)"
       R"(layId":"","displayName":"Alt","history":null,"id":"kb1","log":null,"modified":"2026-)"
       R"(03-02T09:00:00Z","p":{"title":"Alt"},"r":{}})"},
  };
  // Goes through the handler, so its right to read and the line break at the end are checked too.
  // "orgA" is asked for twice: the form for admin_ holds the agent key, the one for staff_ does
  // not.
  for (const Case& c : cases) {
    Answer a = run(hGet, "GET", std::string("/api/objects/") + c.id, *c.who, "", {{"id", c.id}});
    EXPECT_EQ(a.code, 200) << c.id;
    EXPECT_EQ(a.body, c.body + "\n") << c.id;
  }
}

// What a form makes of what no request stores but an old or damaged file may hold (invalid
// UTF-8 in names, keys and values, -0), of reviewers too long for a row and of a property
// under the agent key's name. Every form is valid UTF-8 and reads back as the object holds
// its values; damaged texts are written as the rows of a listing write them.
TEST_F(FormTest, OddObjectsGiveSoundForms) {
  // Two invalid bytes in a row, so that it shows whether they are replaced one by one or together.
  const std::string bad = "kaputt\xff\xfe";
  app_->store().Write([&](Tx& tx) {
    Obj* inc = tx.Mut("inc2");
    inc->P["title"] = bad;
    inc->P["zahl"] = -0.0;
    // Longer than the 300 bytes of a row's text, and a string where the other activity has a list.
    tx.Mut("act1")->P["reviewers"] = std::string(400, 'r');
    tx.Mut("act2")->P["liste"] = Json::array({Json::object({{bad, 1}})});
    tx.Mut("pc1")->P["displayName"] = bad;
    // A damaged name of a relation, here and on "prb1". It becomes a key in the form and has to be
    // made valid just like a value.
    tx.Mut("al1")->Rel[bad] = {"pc1"};
    tx.Mut("prb1")->Rel[bad] = {"inc1"};
    // A plain property under the name that the form uses for the stored agent key. The two must
    // not be mixed up: who sees which is checked at the end.
    tx.Mut("orgA")->P["agentKey"] = "alt";
    tx.Mut("orgA")->P["aa"] = 1.5;
  });
  for (const char* id : {"inc1", "inc2", "act1", "act2", "prb1", "pc1", "orgA", "anna", "kb1"}) {
    // Nine forms for three callers. The rights decide which names and rows appear, so each caller
    // leads the damaged texts through other parts of the writing.
    for (const Perm* p : {&admin_, &techA_, &staff_}) {
      const std::string body = streamed(id, *p);
      EXPECT_TRUE(validUtf8(body)) << id << " " << p->UserID;
      EXPECT_NO_THROW(parseJson(body)) << id << " " << p->UserID;
    }
  }

  // Names and keys get one replacement character for each bad byte, so two here, while the title
  // in a row gets a single one for both.
  const std::string fixed = "kaputt\uFFFD\uFFFD";
  const std::string inc1Text = streamed("inc1", admin_);
  const Json inc1 = parseJson(inc1Text);
  const Json& dependent = inc1["dependents"][0];
  EXPECT_EQ(dependent["p"]["title"], "kaputt\uFFFD");  // a row's texts are made valid whole
  EXPECT_EQ(dependent["displayName"], "IR8 - " + fixed);
  // A negative zero reads back as equal to 0. That it is written the same way in both places is
  // checked on the text below.
  EXPECT_EQ(dependent["p"]["zahl"], 0);
  EXPECT_EQ(inc1["r"]["relatedItems"][0]["name"], "IR8 - " + fixed);
  EXPECT_EQ(inc1["relatedBack"][0]["name"], "IR8 - " + fixed);
  // Position 0 is "act2", which has the lower sequence. Its damaged key lies inside an object in a
  // list, so nested keys are made valid too.
  EXPECT_EQ(inc1["activityList"][0]["p"]["liste"][0][fixed], 1);
  // The 400 characters are all there: an activity in a form keeps its reviewers whole, although a
  // row's long texts are cut.
  EXPECT_EQ(inc1["activityList"][1]["p"]["reviewers"], std::string(400, 'r'));
  // Written as the writer writes them, in the form as in the row of a listing.
  const std::string row = app_->store().Read([&](const Tx& tx) {
    std::string out;
    JsonWriter w(out);
    writeLite(w, tx, *tx.Get("inc2"), &admin_);
    return out;
  });
  for (const auto& [key, value] :
       {std::pair{"displayName", Json("IR8 - " + bad)}, std::pair{"zahl", Json(-0.0)}}) {
    // Writes an object with this one member and takes off its two braces. What is left, such as
    // the key and value of "zahl", is then looked for as text in the row and in the form, where
    // "inc2" stands among the dependents.
    std::string member;
    JsonWriter w(member);
    w.beginObject();
    w.key(key);
    w.value(value);
    w.endObject();
    member = member.substr(1, member.size() - 2);
    EXPECT_NE(row.find(member), std::string::npos) << member;
    EXPECT_NE(inc1Text.find(member), std::string::npos) << member;
  }

  const Json pc1 = parseJson(streamed("pc1", admin_));
  EXPECT_EQ(pc1["displayName"], fixed);
  // The alert refers to the computer under the damaged name, so both the key of the relation and
  // the name of its target are repaired.
  EXPECT_EQ(pc1["alerts"][0]["r"][fixed][0]["name"], fixed);
  EXPECT_EQ(parseJson(streamed("prb1", admin_))["r"][fixed][0]["id"], "inc1");

  const Json orgAdmin = parseJson(streamed("orgA", admin_))["p"];
  // For an administrator the stored key takes the place of the property of that name, and the
  // neighbouring "aa" is kept.
  EXPECT_EQ(orgAdmin["agentKey"], "schluessel-A");
  EXPECT_EQ(orgAdmin["aa"], 1.5);
  // Another caller sees the property as it is, "alt", and nothing of the stored key.
  EXPECT_EQ(parseJson(streamed("orgA", staff_))["p"]["agentKey"], "alt");
}

}  // namespace
}  // namespace pelkar

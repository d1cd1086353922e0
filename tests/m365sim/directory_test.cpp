// The directory families of the Graph dispatcher over the demo tenants: users with their
// licences, manager and methods; groups and members; the roles, reports and device lists.

#include <gtest/gtest.h>

#include <set>

#include "m365sim/core/cfg.h"
#include "m365sim/sim_support.h"

namespace pelkar {
namespace {

using testing::kBakeryId;
using testing::kLawFirmId;
using testing::kPracticeId;
using testing::kProviderId;
using testing::SimAnswer;

// The tests send HTTP-shaped requests through the dispatcher and also reach into the tenant's
// stored lists, so a check can compare the public answer with the state behind it. GoogleTest
// builds a new fixture object for each test, which gives each one its own simulator. Within a
// single test the calls share that state, so their order matters.
class Directory : public ::testing::Test {
 protected:
  std::unique_ptr<msSim> sim = testing::quickSim();

  // The tenant is chosen by the bearer token, "Bearer sim.<tenant>.x", and not by the path. A null
  // body goes out as an empty string, while an empty object would go out as "{}".
  SimAnswer call(const std::string& method, const std::string& path, const Json& body = nullptr,
                 const std::string& tenant = kBakeryId) {
    return testing::simCall(*sim, method, "/sim/graph.microsoft.com" + path,
                            "Bearer sim." + tenant + ".x", body.is_null() ? "" : body.dump());
  }
  // The status is checked with EXPECT because the ASSERT macros need a function returning void.
  // After a wrong status the helper therefore records the failure with path and body and still
  // parses the answer.
  Json get(const std::string& path, const std::string& tenant = kBakeryId) {
    const SimAnswer a = call("GET", path, nullptr, tenant);
    EXPECT_EQ(a.code, 200) << path << ": " << a.body;
    return Json::parse(a.body);
  }
  static Json error(const SimAnswer& a) { return Json::parse(a.body)["error"]; }
  // Hands out a reference to the live tenant, so a test can change stock or settings and the next
  // request works on the changed values.
  simTenant& tenant(const std::string& id = kBakeryId) { return sim->tenants.at(id); }
  // Rows count from 1, so row 1 is Users[0]. Row 0 would wrap to the largest size_t. The list
  // answers used below are indexed from 0, so list["value"][3] is row 4.
  std::string userId(size_t row, const std::string& t = kBakeryId) {
    return tenant(t).Users.at(row - 1)["id"];
  }
  // A new user of the bakery with the given principal name's local part.
  std::string newUser(const std::string& local, bool withLocation = true) {
    // Without usageLocation the user exists but cannot be given a licence, which the licence test
    // relies on for its user c.
    Json body{{"userPrincipalName", local + "@brandt.example"}, {"displayName", local}};
    if (withLocation) body["usageLocation"] = "DE";
    const SimAnswer a = call("POST", "/v1.0/users", body);
    EXPECT_EQ(a.code, 201) << a.body;
    return Json::parse(a.body)["id"];
  }
};

TEST_F(Directory, UserListPublicCopiesAndLookups) {
  const Json list = get("/v1.0/users");
  // The size is asserted before the rows are indexed, so a short list ends the test here instead
  // of reading past its end at row index 3.
  ASSERT_EQ(list["value"].size(), 7u);
  EXPECT_FALSE(list.contains("@odata.nextLink"));
  for (const Json& u : list["value"]) {
    // Keys with a leading underscore are the simulator's own bookkeeping, such as _pwChanged, and
    // must not leave it in an answer.
    for (const auto& [k, v] : u.items()) EXPECT_NE(k.front(), '_') << k;
  }
  const Json& baker = list["value"][3];
  EXPECT_EQ(baker["accountEnabled"], false);
  EXPECT_FALSE(baker.contains("signInActivity"));

  const std::string id = userId(1);
  const std::string upn = "SABINE@BRANDT.EXAMPLE";
  // A principal name matches in any letter case, and the beta and v1.0 paths must give the same
  // record.
  EXPECT_EQ(get("/beta/users/" + upn), get("/v1.0/users/" + id));
  std::string upper = id;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values. The id must contain a letter, or its upper-case form would be equal and the 404 below
  // would not come.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(call("GET", "/v1.0/users/" + upper).code, 404);

  const Json org = get("/v1.0/organization")["value"];
  EXPECT_EQ(org, Json::parse(R"([{"id":"3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10",
      "displayName":"Bäckerei Brandt GmbH","verifiedDomains":[
      {"isDefault":true,"name":"brandt.example"},{"isInitial":true,"name":"brandt.onmicrosoft.com"}]}])"));
  const Json skus = get("/v1.0/subscribedSkus")["value"];
  ASSERT_EQ(skus.size(), 3u);  // the third, Copilot, comes with the first Graph request
  EXPECT_EQ(skus[0]["skuPartNumber"], "SPB");
  // Three units are enabled and two consumed, so one is free. The licence test builds on that: its
  // first assignment takes the last unit and the second is refused.
  EXPECT_EQ(skus[0]["prepaidUnits"], Json::parse(R"({"enabled":3,"suspended":0,"warning":0})"));
  EXPECT_EQ(skus[0]["consumedUnits"], 2);
}

TEST_F(Directory, PagingAndManagerExpansion) {
  // The seven seeded users and these 53 make 60, enough for two full pages of 25 and a rest of 10.
  for (int n = 0; n < 53; ++n) newUser("u" + std::to_string(n));
  Json out = get("/v1.0/users?$expand=manager($select=id)");
  ASSERT_EQ(out["value"].size(), 25u);
  EXPECT_FALSE(out["value"][0].contains("manager"));
  for (int row = 1; row < 5; ++row) {
    // The whole manager object is compared, so the nested $select=id must leave just the type and
    // the id. Row 0 is the manager of these four and has none of his own.
    EXPECT_EQ(out["value"][row]["manager"],
              (Json{{"@odata.type", "#microsoft.graph.user"}, {"id", userId(1)}}));
  }
  std::vector<size_t> sizes;
  std::set<std::string> ids;
  std::string path = "/v1.0/users?$select=id";
  // Follows the links until an answer carries none. A page that kept linking to itself would make
  // this loop endless.
  for (;;) {
    out = get(path);
    sizes.push_back(out["value"].size());
    for (const Json& u : out["value"]) ids.insert(u["id"].get<std::string>());
    if (!out.contains("@odata.nextLink")) break;
    const std::string link = out["@odata.nextLink"];
    // The link carries the query over with "$" written as %24, so the next round also checks that
    // the escaped form is understood. The ids in the set would be lost if the select were dropped
    // or garbled on the way.
    ASSERT_TRUE(link.starts_with("https://graph.microsoft.com/v1.0/users?%24select=id&"));
    // The link is absolute, but call() puts its own host prefix in front, so the scheme and host
    // are cut off and the path and query stay.
    path = link.substr(std::string("https://graph.microsoft.com").size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{25, 25, 10}));
  // Page sizes alone would not reveal a row served twice. Collecting the ids in a set does, since
  // an overlap would bring the count below 60.
  EXPECT_EQ(ids.size(), 60u);
  out = get("/v1.0/users?$top=10");
  EXPECT_EQ(out["value"].size(), 10u);
  // After ten rows the token is 10, and the page size is repeated in the link so that the
  // following page has the same length.
  EXPECT_TRUE(out["@odata.nextLink"].get<std::string>().ends_with("%24skiptoken=10&%24top=10"));
}

TEST_F(Directory, UserErrorsAndChanges) {
  struct Case {
    const char* name;
    std::string method, path;
    Json body;
    int code;
    const char* errCode;
    std::string message;
  };
  const std::string id = userId(2);
  // Some rows fix the order of the checks. GET users/x/sendMail gives 400 although x is unknown,
  // so the path is judged before the user is looked up, while memberOf on the same id gives 404.
  // The password method x is refused as undeletable, not reported as unknown. The duplicate
  // differs from the seeded name in letter case alone.
  const Case cases[] = {
      {"outside domain",
       "POST",
       "/v1.0/users",
       {{"userPrincipalName", "x@example.org"}},
       400,
       "Request_BadRequest",
       "The domain portion of the userPrincipalName property is invalid. You must use one of "
       "the verified domain names in your organization."},
      {"duplicate",
       "POST",
       "/v1.0/users",
       {{"userPrincipalName", "Thomas@Brandt.example"}},
       400,
       "Request_BadRequest",
       "Another object with the same value for property userPrincipalName already exists."},
      {"unknown id", "GET", "/v1.0/users/x/memberOf", nullptr, 404, "Request_ResourceNotFound",
       "Resource 'x' does not exist or one of its queried reference-property objects are not "
       "present."},
      {"password method", "DELETE", "/v1.0/users/" + id + "/authentication/passwordMethods/x",
       nullptr, 400, "badRequest", "Password method cannot be deleted."},
      {"unknown method", "DELETE", "/v1.0/users/" + id + "/authentication/phoneMethods/x", nullptr,
       404, "itemNotFound", "Method not found"},
      {"sub-path", "GET", "/v1.0/users/" + id + "/foo", nullptr, 400, "BadRequest",
       "Nicht simuliert: GET /users/" + id + "/foo"},
      {"mail before lookup", "GET", "/v1.0/users/x/sendMail", nullptr, 400, "BadRequest",
       "Nicht simuliert: GET users/x/sendMail"},
      {"list method", "PUT", "/v1.0/users", nullptr, 400, "BadRequest",
       "Nicht simuliert: PUT /users"},
  };
  for (const Case& c : cases) {
    const SimAnswer a = call(c.method, c.path, c.body);
    EXPECT_EQ(a.code, c.code) << c.name;
    // The error object is compared as a whole, so an extra field in it fails the case just as a
    // wrong code or message does.
    EXPECT_EQ(error(a), (Json{{"code", c.errCode}, {"message", c.message}})) << c.name;
  }

  // A refused PATCH changes nothing; a long enough password is taken and not stored.
  const std::string path = "/v1.0/users/" + id;
  // The password has seven characters, one too few. The job title in the same request must stay as
  // it was, so the password has to be checked before any field is written.
  SimAnswer a =
      call("PATCH", path, {{"jobTitle", "Neu"}, {"passwordProfile", {{"password", "1234567"}}}});
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(error(a)["message"],
            "The specified password does not comply with password complexity requirements. "
            "Please provide a different password.");
  EXPECT_EQ(get(path)["jobTitle"], "Filialleiter");
  // Eight characters pass. The request is accepted with 204 although mail is not taken over: the
  // address read back below is still the old one.
  a = call("PATCH", path,
           {{"jobTitle", "Neu"}, {"mail", "x@y"}, {"passwordProfile", {{"password", "12345678"}}}});
  EXPECT_EQ(a.code, 204);
  EXPECT_EQ(a.contentType, "");
  const Json u = get(path);
  EXPECT_EQ(u["jobTitle"], "Neu");
  EXPECT_EQ(u["mail"], "thomas@brandt.example");
  EXPECT_FALSE(u.contains("passwordProfile"));
  // The password itself is nowhere in the public record. The stored user carries a marker instead,
  // whose underscore keeps it out of answers.
  EXPECT_TRUE(tenant().user(id)->contains("_pwChanged"));

  // Manager: cleared, then missing; set again by reference.
  EXPECT_EQ(get(path + "/manager")["id"], userId(1));
  EXPECT_EQ(call("DELETE", path + "/manager").code, 204);
  a = call("GET", path + "/manager");
  EXPECT_EQ(a.code, 404);
  // The message names 'manager' and not the user's id, which tells a missing reference from an
  // unknown user.
  EXPECT_EQ(error(a)["message"],
            "Resource 'manager' does not exist or one of its queried reference-property objects "
            "are not present.");
  // The new manager is given as a URL, and the id in its last segment is what must come back from
  // the next GET.
  const Json ref{{"@odata.id", "https://graph.microsoft.com/v1.0/users/" + userId(3)}};
  EXPECT_EQ(call("PUT", path + "/manager/$ref", ref).code, 204);
  EXPECT_EQ(get(path + "/manager")["id"], userId(3));

  EXPECT_EQ(get(path + "/revokeSignInSessions"), Json::parse(R"({"value":true})"));
  EXPECT_EQ(get(path + "/memberOf")["value"].size(), 3u);

  // The branch manager's Authenticator app, seeded on his method; a method deleted by id.
  const Json apps = get(path + "/authentication/microsoftAuthenticatorMethods")["value"];
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["displayName"], "Pixel 8");
  EXPECT_EQ(apps[0]["phoneAppVersion"], "6.2510.6802");
  const std::string method = apps[0]["id"];
  // The id came from the Authenticator list but is deleted through the phoneMethods path. The
  // method is found by its id, and the kind named in the path need not fit.
  EXPECT_EQ(call("DELETE", path + "/authentication/phoneMethods/" + method).code, 204);
  EXPECT_EQ(get(path + "/authentication/methods")["value"].size(), 1u);

  // Created users hold exactly their keys; deleting keeps the others in order.
  const std::string fresh = newUser("neu");
  const Json created = get("/v1.0/users/" + fresh);
  EXPECT_EQ(created["accountEnabled"], false);
  EXPECT_EQ(created["givenName"], nullptr);
  // Counting the keys catches a field added to new users by accident. The two checks before it
  // show the defaults: disabled when accountEnabled is not sent, and a null for a name not given.
  EXPECT_EQ(created.size(), 16u) << created.dump();
  EXPECT_EQ(call("DELETE", "/v1.0/users/" + fresh).code, 204);
  EXPECT_EQ(call("GET", "/v1.0/users/" + fresh).code, 404);
  // Back at the seeded seven, which also shows that the refused POST requests above left no user
  // behind.
  EXPECT_EQ(tenant().Users.size(), 7u);
}

// The steps build on each other through the consumed units. SPB goes from 2 to 3 and is then full,
// is refused to b, and falls back to 2 when a gives it up, so moving a step changes the numbers
// after it.
TEST_F(Directory, AssignLicenseCountsUnitsAndRefusesWithoutChange) {
  const std::string spb = tenant().Skus[0]["skuId"], essentials = tenant().Skus[1]["skuId"];
  const auto assign = [&](const std::string& user, Json add, Json remove = Json::array()) {
    return call("POST", "/v1.0/users/" + user + "/assignLicense",
                {{"addLicenses", std::move(add)}, {"removeLicenses", std::move(remove)}});
  };
  // Serves both as the request and as the expected assignedLicenses, since a licence is stored
  // with its disabledPlans list.
  const auto one = [](const std::string& sku) {
    return Json::array({Json{{"skuId", sku}, {"disabledPlans", Json::array()}}});
  };
  // Mailboxes are counted against this starting value, so the test does not depend on how many the
  // tenant is seeded with.
  const size_t mailboxes = tenant().Mailboxes.size();
  const std::string a = newUser("a"), b = newUser("b"), c = newUser("c", false);
  SimAnswer r = assign(a, one(spb));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(Json::parse(r.body)["assignedLicenses"], one(spb));
  EXPECT_EQ(tenant().Skus[0]["consumedUnits"], 3);
  EXPECT_EQ(tenant().Mailboxes.size(), mailboxes + 1);

  r = assign(b, one(spb));
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(error(r)["message"], "Subscription " + spb + " does not have any available licenses.");
  // A full SKU held already is no new unit; a removal frees one for the same request.
  EXPECT_EQ(assign(a, one(spb)).code, 200);
  // SPB stands at 3 of 3 here. The request passes because the unit given back counts as free for
  // the add, and the total stays at 3.
  EXPECT_EQ(assign(a, one(spb), Json::array({spb})).code, 200);
  EXPECT_EQ(tenant().Skus[0]["consumedUnits"], 3);

  // The same SKU twice in one request is stored once. The entries also leave out disabledPlans,
  // which is filled in as an empty list, as the comparison with one() shows.
  Json twice = Json::array({Json{{"skuId", essentials}}, Json{{"skuId", essentials}}});
  r = assign(b, twice);
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(Json::parse(r.body)["assignedLicenses"], one(essentials));
  EXPECT_EQ(tenant().Skus[1]["consumedUnits"], 3);
  // Two free units cannot be taken three times in one request.
  tenant().Skus[1]["prepaidUnits"]["enabled"] = 4;
  const std::string d = newUser("d");
  Json three = Json::array({Json{{"skuId", essentials}}, Json{{"skuId", spb}}});
  // One essentials unit is free (3 of 4) but SPB is full (3 of 3). The first entry could be served
  // and the second not, so the whole request must fail and the essentials count stay at 3.
  r = assign(d, three);
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(tenant().user(d)->at("assignedLicenses"), Json::array());
  EXPECT_EQ(tenant().Skus[1]["consumedUnits"], 3);

  r = assign(c, one(essentials));
  EXPECT_EQ(error(r)["message"],
            "License assignment cannot be done for user with invalid usage location.");
  r = assign(a, Json::array(), Json::array({spb}));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(tenant().Skus[0]["consumedUnits"], 2);
  // User c has no usage location and does not hold SPB. A request that just removes needs no
  // location, and removing a licence that is not held is no error.
  EXPECT_EQ(assign(c, Json::array(), Json::array({spb})).code, 200);
  r = assign(a, one("nix"));
  EXPECT_EQ(error(r)["message"], "License nix does not correspond to a valid company License.");
  // An entry that is a string instead of an object must be answered with 400 and not break the
  // handler.
  EXPECT_EQ(assign(a, Json::array({"kein Objekt"})).code, 400);
  // Users a and b each got one mailbox. Repeating a's licence added no second one, taking it away
  // did not delete the first, and the refused d got none.
  EXPECT_EQ(tenant().Mailboxes.size(), mailboxes + 2);
}

TEST_F(Directory, GroupsAndMembers) {
  const Json groups = get("/v1.0/groups")["value"];
  ASSERT_EQ(groups.size(), 5u);
  const std::string dyn = groups[0]["id"], all = groups[1]["id"];

  const Json devices = get("/v1.0/groups/" + dyn + "/members")["value"];
  ASSERT_EQ(devices.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(devices[i]["@odata.type"], "#microsoft.graph.device");
    // A device appears as a member under its azureADDeviceId, in the order of the tenant's device
    // list.
    EXPECT_EQ(devices[i]["id"], tenant().Devices[i]["azureADDeviceId"]);
  }
  const Json bg{{"@odata.id", "https://graph.microsoft.com/v1.0/directoryObjects/bg-3f1c2a8e-0"}};
  // The members of this group follow from a rule, so adding one by hand is refused. The same
  // reference is accepted by the next group, which shows that the group is the reason and not the
  // account.
  SimAnswer a = call("POST", "/v1.0/groups/" + dyn + "/members/$ref", bg);
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(error(a)["message"],
            "Insufficient privileges to complete the operation. Mitglieder dynamischer Gruppen "
            "können nicht manuell geändert werden.");

  const std::string members = "/v1.0/groups/" + all + "/members";
  EXPECT_EQ(call("POST", members + "/$ref", bg).code, 204);
  Json list = get(members)["value"];
  ASSERT_EQ(list.size(), 6u);
  // New members go to the end of the list, here from five to six. This entry has no
  // userPrincipalName, unlike that of an ordinary user such as list[0].
  EXPECT_EQ(list[5], Json::parse(R"({"@odata.type":"#microsoft.graph.user",
      "displayName":"Notfallkonto","id":"bg-3f1c2a8e-0"})"));
  EXPECT_EQ(list[0]["userPrincipalName"], "sabine@brandt.example");
  a = call("POST", members + "/$ref", bg);
  EXPECT_EQ(error(a)["message"],
            "One or more added object references already exist for the following modified "
            "properties: 'members'.");
  // Removing someone who is not a member also gives 204, whereas adding a member twice is an
  // error.
  EXPECT_EQ(call("DELETE", members + "/nix/$ref").code, 204);
  EXPECT_EQ(call("DELETE", members + "/bg-3f1c2a8e-0/$ref").code, 204);
  EXPECT_EQ(get(members)["value"].size(), 5u);

  // Members are added through the path ending in /$ref. Without it both methods are refused, and
  // the count afterwards must still be five.
  for (const char* method : {"POST", "PUT"}) {
    a = call(method, members, {{"@odata.id", "x/y"}});
    EXPECT_EQ(a.code, 400);
    EXPECT_EQ(error(a)["message"],
              std::string("Nicht simuliert: ") + method + " /groups/" + all + "/members");
  }
  EXPECT_EQ(get(members)["value"].size(), 5u);
  EXPECT_EQ(error(call("GET", "/v1.0/groups/nix/members"))["message"], "Group not found");
  EXPECT_EQ(error(call("GET", "/v1.0/groups/" + all))["message"],
            "Nicht simuliert: GET /groups/" + all);

  a = call("POST", "/v1.0/groups",
           {{"displayName", "X"}, {"mailEnabled", true}, {"mailNickname", "x"}});
  EXPECT_EQ(a.code, 201);
  const Json g = Json::parse(a.body);
  EXPECT_EQ(g["mail"], "x@brandt.example");
  EXPECT_EQ(g["groupTypes"], Json::array());
  EXPECT_EQ(g["description"], nullptr);
  EXPECT_FALSE(g.contains("mailNickname"));
  EXPECT_EQ(get("/v1.0/groups")["value"].size(), 6u);
}

TEST_F(Directory, GlobalAdministratorsWithBreakGlassAndSettings) {
  const auto roles = [&](const std::string& t) { return get("/v1.0/directoryRoles", t)["value"]; };
  Json law = roles(kLawFirmId);
  ASSERT_EQ(law.size(), 2u);
  EXPECT_FALSE(law[0].contains("user@example.com"));
  EXPECT_EQ(law[0]["roleTemplateId"], "62e90394-69f5-4237-9190-012177145e10");
  // A reference into law, so it must not be used after law is assigned again further down.
  const Json& m = law[0]["members"];
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0]["id"], userId(1, kLawFirmId));
  EXPECT_EQ(m[1]["id"], userId(2, kLawFirmId));
  EXPECT_EQ(m[2], Json::parse(R"({"id":"bg-7a4e9c21-0","displayName":"Notfallkonto 1",
      "userPrincipalName":"notfall1@kanzlei-hartmann.onmicrosoft.com"})"));
  EXPECT_EQ(m[3]["id"], "bg-7a4e9c21-1");
  EXPECT_EQ(m[3]["displayName"], "Notfallkonto 2");
  EXPECT_EQ(law[1], Json::parse(R"({"id":"role-ha","displayName":"Helpdesk Administrator",
      "members":[]})"));
  EXPECT_EQ(roles(kProviderId)[0]["members"].size(), 2u);

  simCfg& c = tenant(kLawFirmId).cfg();
  // cfg() must return the same object on each call. If it made a copy, the changes through c would
  // not reach the next request.
  EXPECT_EQ(&c, &tenant(kLawFirmId).cfg());
  // Being eligible takes the first user out of the standing members, and the extra administrator
  // is added at the end. The count stays 4 - 1 + 1 = 4, so the checks on the first and last id are
  // what show the change.
  c.pimEligible[userId(1, kLawFirmId)] = true;
  c.extraGA.push_back(Json{{"id", "x"}, {"displayName", "X"}, {"userPrincipalName", "x@y"}});
  law = roles(kLawFirmId)[0]["members"];
  ASSERT_EQ(law.size(), 4u);
  EXPECT_EQ(law[0]["id"], userId(2, kLawFirmId));
  EXPECT_EQ(law[3]["id"], "x");
}

TEST_F(Directory, RegistrationAndRiskReports) {
  const Json rows = get("/v1.0/reports/authenticationMethods/userRegistrationDetails")["value"];
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0]["methodsRegistered"],
            Json::array({"microsoftAuthenticatorPush", "mobilePhone"}));
  EXPECT_EQ(rows[3]["methodsRegistered"], Json::array());
  EXPECT_EQ(rows[3]["isMfaRegistered"], false);
  for (const Json& r : rows) EXPECT_EQ(r["isSsprEnabled"], false);
  // The setting is read when the report is built. With it on, the user with registered methods
  // counts as registered for the reset and the one without does not.
  tenant().cfg().sspr = true;
  // The middle part of the path is not checked: "x" works as well as authenticationMethods. The
  // last part decides, and an unknown one gives 400 below.
  const Json on = get("/v1.0/reports/x/userRegistrationDetails")["value"];
  EXPECT_EQ(on[0]["isSsprRegistered"], true);
  EXPECT_EQ(on[3]["isSsprRegistered"], false);
  EXPECT_EQ(call("GET", "/v1.0/reports/x/y").code, 400);

  Json risky = get("/v1.0/identityProtection/riskyUsers")["value"];
  ASSERT_EQ(risky.size(), 1u);
  EXPECT_EQ(risky[0]["id"], userId(1));
  EXPECT_EQ(risky[0]["riskLevel"], "medium");
  EXPECT_EQ(get("/v1.0/identityProtection/riskyUsers", kPracticeId)["value"].size(), 1u);
  EXPECT_EQ(get("/v1.0/identityProtection/riskyUsers", kLawFirmId)["value"], Json::array());
  // Disabling the account clears the user from the risk list, and as the bakery had one entry, the
  // list is then empty.
  EXPECT_EQ(call("PATCH", "/v1.0/users/" + userId(1), {{"accountEnabled", false}}).code, 204);
  EXPECT_EQ(get("/v1.0/identityProtection/riskyUsers")["value"], Json::array());
  EXPECT_EQ(error(call("GET", "/v1.0/identityProtection/riskDetections"))["message"],
            "Nicht simuliert: GET /identityProtection/riskDetections");
}

TEST_F(Directory, EntraDevicesSignInsAndAppProtection) {
  // The devices come back with their other fields in spite of $select=id, and the checks below
  // read them.
  const Json devices = get("/v1.0/devices?$select=id")["value"];
  ASSERT_EQ(devices.size(), 6u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(devices[i]["trustType"], "AzureAd");
  EXPECT_EQ(devices[3]["trustType"], "Workplace");
  EXPECT_EQ(devices[2]["isCompliant"], false);
  EXPECT_EQ(devices[0]["isCompliant"], true);
  EXPECT_EQ(devices[0]["registeredOwners"][0]["id"], userId(2));
  EXPECT_EQ(devices[5]["displayName"], "Galaxy S23");
  EXPECT_EQ(devices[5]["isManaged"], false);
  EXPECT_EQ(devices[5]["registeredOwners"][0]["id"], userId(3));
  EXPECT_EQ(call("GET", "/v1.0/devices/x").code, 400);

  // The query has a lower bound of 2030 and both sign-ins are still expected, so the rows must not
  // depend on that bound.
  const Json signIns =
      get("/v1.0/auditLogs/signIns?$filter=createdDateTime%20ge%202030-01-01T00:00:00Z")["value"];
  ASSERT_EQ(signIns.size(), 2u);
  EXPECT_EQ(signIns[1]["appDisplayName"], "Microsoft Teams");
  EXPECT_EQ(signIns[0]["deviceDetail"]["trustType"], "Workplace");

  const Json law = get("/v1.0/deviceAppManagement/managedAppRegistrations", kLawFirmId)["value"];
  ASSERT_EQ(law.size(), 2u);
  for (const Json& r : law) {
    EXPECT_EQ(r["@odata.type"], "#microsoft.graph.iosManagedAppRegistration");
    // The key inside appIdentifier depends on the platform: iOS registrations use bundleId, and
    // the bakery's entry below uses packageId.
    EXPECT_TRUE(r["appIdentifier"].contains("bundleId"));
  }
  const Json bakery = get("/v1.0/deviceAppManagement/managedAppRegistrations")["value"];
  ASSERT_EQ(bakery.size(), 1u);
  EXPECT_EQ(bakery[0]["appIdentifier"]["packageId"], "com.microsoft.office.outlook");
  EXPECT_EQ(get("/v1.0/deviceAppManagement/managedAppPolicies?$select=id", kPracticeId),
            Json::parse(R"({"value":[]})"));
  EXPECT_EQ(get("/v1.0/deviceAppManagement/managedAppPolicies")["value"].size(), 2u);
  const Json mac = get("/v1.0/devices", kLawFirmId)["value"].back();
  EXPECT_EQ(mac["displayName"], "JULIA-MBA");
  for (const char* path : {"/v1.0/devices", "/v1.0/auditLogs/signIns",
                           "/v1.0/deviceAppManagement/managedAppRegistrations",
                           "/v1.0/deviceAppManagement/managedAppPolicies"}) {
    // The provider tenant has none of these. get() also checks for 200, so an empty family must be
    // an empty list and not an error.
    EXPECT_EQ(get(path, kProviderId)["value"], Json::array()) << path;
  }
}

}  // namespace
}  // namespace pelkar

// The configuration backup: the normalisation and id rules as tables, the German error
// texts, and a whole run of the workload in a service whose customer points at the python3
// stub of the Microsoft services (a group of 1200 members over two pages, refused and
// unlicensed areas, a secret in an object).

#include "m365backup/config/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "m365backup/mb_service_fixture.h"
#include "m365backup/service/graph.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/registry.h"
#include "support/python_peer.h"

namespace pelkar {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(MbConfig, NormalizeAndObjectIDs) {
  // Removal goes by key, not by value: the string "version" in a list stays, while {"version":1}
  // shrinks to {} and keeps its place. Similar names are told apart, so WhenChangedUTC goes and
  // WhenCreatedUTC stays.
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"volatile keys at every depth", R"({"id":"a","version":3,"x":{"lastModifiedDateTime":"t",
        "keep":[{"WhenChangedUTC":"t","RunspaceId":"r","v":1}]}})",
       R"({"id":"a","x":{"keep":[{"v":1}]}})"},
      {"OData links, etags and secrets",
       R"({"owner@odata.navigationLink":"l","b@odata.associationLink":"l",
        "@odata.context":"c","x@odata.context":"c","@odata.etag":"e","@odata.nextLink":"n",
        "@odata.type":"#t","passwordCredentials":[{"key":"k","secretText":"s","hint":"h"}]})",
       R"({"@odata.type":"#t","passwordCredentials":[{"hint":"h"}]})"},
      {"the run's own keys and kept names", R"({"_members":[{"id":"1"}],"_fehler_x":"f",
        "Guid":"g","WhenCreatedUTC":"w"})",
       R"({"Guid":"g","WhenCreatedUTC":"w","_fehler_x":"f","_members":[{"id":"1"}]})"},
      {"other values stay", R"([1,"version",null,[{"version":1}]])", R"([1,"version",null,[{}]])"},
  };
  for (const Case& c : cases) {
    // The expected text takes the same way through parser and writer, so white space in the table
    // does not count.
    EXPECT_EQ(toJson(mbNormalize(parseJson(c.in))), toJson(parseJson(c.out))) << c.name;
  }

  // The rows fix the order id, Guid, Identity, Name. An empty string or a number is passed over,
  // as "id":5 shows, and without a usable name, or for a value that is no object, the index gives
  // the id, such as "#3".
  struct IDCase {
    const char* obj;
    size_t index;
    const char* id;
  } ids[] = {
      {R"({"id":"x","Guid":"g"})", 0, "x"},
      {R"({"id":"","Guid":"g","Identity":"i"})", 0, "g"},
      {R"({"Identity":"i","Name":"n"})", 1, "i"},
      {R"({"id":5,"Name":"n"})", 1, "n"},
      {R"({"Enabled":true})", 3, "#3"},
      {R"([])", 7, "#7"},
  };
  for (const IDCase& c : ids) EXPECT_EQ(mbObjID(parseJson(c.obj), c.index), c.id) << c.obj;
}

TEST(MbConfig, AreaTableAndFriendlyErrors) {
  const std::vector<mbArea> areas = mbConfigAreas();
  ASSERT_EQ(areas.size(), 51u);
  std::set<std::string> keys;
  for (const mbArea& a : areas) {
    EXPECT_TRUE(keys.insert(a.Key).second) << a.Key;
    // Two flags that differ mean that exactly one of URL and EXO is set for an area.
    EXPECT_NE(a.URL.empty(), a.EXO.empty()) << a.Key;
    // The permission goes into the text for refused requests, which drops its hint when the name
    // is empty.
    EXPECT_FALSE(a.Perm.empty()) << a.Key;
  }
  EXPECT_EQ(areas.front().Key, "entra.users");
  EXPECT_EQ(areas[34].Key, "spo.tenant");
  EXPECT_TRUE(areas[34].Single);
  EXPECT_EQ(areas.back().EXOPar, (std::map<std::string, std::string>{{"ResultSize", "Unlimited"}}));
  EXPECT_EQ(areas[1].Subs.size(), 2u);
  EXPECT_TRUE(areas[1].Subs[0].IDs);
  EXPECT_FALSE(areas[1].Subs[0].Beta);

  // The licence text is recognised whatever its case: capitals here, small letters in the stub
  // run. The permission hint needs status 401 or 403 and a permission name, so 404 gets none. An
  // empty code and message leave no stray colon behind.
  struct Case {
    int status;
    const char* code;
    const char* msg;
    const char* perm;
    const char* want;
  } cases[] = {
      {400, "BadRequest", "Tenant is not LICENSED for Intune", "P",
       "nicht lizenziert – Microsoft 400 BadRequest: Tenant is not LICENSED for Intune"},
      {403, "Authorization_RequestDenied", "Insufficient privileges", "Policy.Read.All",
       "keine Berechtigung (Policy.Read.All fehlt?) – Microsoft 403 Authorization_RequestDenied: "
       "Insufficient privileges"},
      {401, "", "", "X", "keine Berechtigung (X fehlt?) – Microsoft 401"},
      {403, "Forbidden", "nein", "", "Microsoft 403 Forbidden: nein"},
      {404, "NotFound", "weg", "X", "Microsoft 404 NotFound: weg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mbFriendlyErr(mbHTTPError(c.status, c.code, c.msg), c.perm), c.want);
  }
  // An error without an HTTP status keeps its text, even though a permission is given.
  EXPECT_EQ(mbFriendlyErr(Error("Zeitlimit überschritten"), "X"), "Zeitlimit überschritten");
}

// Members in a shuffled order, each with more than the reduced record keeps.
Json members(int from, int to) {
  Json list = Json::array();
  for (int i = from; i < to; ++i) {
    // 7919 and 1200 have no common factor, so i from 0 to 1199 meets each k exactly once, in the
    // order 0, 719, 238 and so on.
    const int k = (i * 7919) % 1200;
    // The ids are padded to four digits so that their text order is also their number order. Odd
    // members have a null userPrincipalName, to show that null fields are left out of the reduced
    // record.
    list.push_back({{"id", fmt::format("m{:04d}", k)},
                    {"displayName", fmt::format("Mitglied {}", k)},
                    {"userPrincipalName", k % 2 ? Json(nullptr) : Json(fmt::format("m{}@x", k))},
                    {"@odata.type", "#microsoft.graph.user"},
                    {"mail", "weg@x"}});
  }
  return list;
}

TEST(MbConfig, RunAgainstTheStub) {
  const std::string g = "/graph.microsoft.com/v1.0", b = "/graph.microsoft.com/beta";
  auto entry = [](std::string path, int status, Json body, Json extra = Json::object()) {
    // The extra fields are merged last, so they add to the entry or replace one of its fields.
    Json e = {{"path", std::move(path)}, {"status", status}, {"json", std::move(body)}};
    e.update(extra);
    return e;
  };
  const Json forbidden = {
      {"error", {{"code", "Authorization_RequestDenied"}, {"message", "Insufficient privileges"}}}};
  // Most entries carry a count of 2, one for each of the two runs below. The members come as 999
  // and 201 records, the second page being reached through the link in the first. The group also
  // has a refused owners list, while its area itself is readable.
  const Json script = Json::array({
      entry(
          g + "/groups", 200,
          {{"value", Json::array({Json{{"id", "g1"},
                                       {"displayName", "Alle"},
                                       {"secretText", "s3cr3t"},
                                       {"info", {{"lastModifiedDateTime", "heute"}, {"a", 1}}}}})}},
          {{"times", 2}}),
      entry(g + "/groups/g1/members", 200,
            {{"value", members(0, 999)},
             {"@odata.nextLink", "{stub}/graph.microsoft.com/v1.0/groups/g1/members?$skiptoken=2"}},
            {{"query", "$top=999"}, {"times", 2}}),
      entry(g + "/groups/g1/members", 200, {{"value", members(999, 1200)}},
            {{"query", "skiptoken"}, {"times", 2}}),
      entry(g + "/groups/g1/owners", 403, forbidden, {{"times", 2}}),
      entry(g + "/identity/conditionalAccess/policies", 403, forbidden, {{"times", 2}}),
      entry(b + "/deviceManagement/deviceConfigurations", 400,
            {{"error", {{"code", "BadRequest"}, {"message", "Tenant is not licensed for Intune"}}}},
            {{"times", 2}}),
      entry(g + "/policies/identitySecurityDefaultsEnforcementPolicy", 200, {{"isEnabled", true}},
            {{"times", 2}}),
      entry("/outlook.office365.com/adminapi/beta/t-1/InvokeCommand", 200,
            {{"value", Json::array({Json{{"Name", "Standard"}, {"RunspaceId", "r"}},
                                    Json{{"Enabled", true}}})}},
            {{"times", 64}}),
  });
  testing::TempDir files;
  // The stream is a temporary and closes at the end of this statement, so the script is complete
  // on disk before the stub starts.
  std::ofstream(files.file("script.json")) << script.dump();
  testing::PythonPeer stub("m365_stub.py", {"--port-line", "--log", files.file("log.jsonl"),
                                            "--script", files.file("script.json")});
  setenv("M365B_ALLOW_SIM", "1", 1);
  testing::ServiceFixture f;
  f.svc->reg.workloads["config"] = runConfig;
  f.addCustomer("4711", mbDefaultPolicy(), [&](mbTenant& t) {
    // The tenant id has to match the t-1 in the path of the InvokeCommand entry above.
    t.TenantID = "t-1";
    t.Read = mbCreds{"app", "geheim", "", ""};
    t.Sim = "http://127.0.0.1:" + std::to_string(stub.port());
  });

  // Both runs see the same content: the first has to store it, the second must find nothing new to
  // store.
  for (int run = 0; run < 2; ++run) {
    std::shared_ptr<mbJob> job = f.svc->startJob("4711", "config", Json::object(), runConfig);
    f.svc->waitJobs();
    // Taken only after the jobs have been waited for, and held to the end of this pass while the
    // job's fields are read.
    std::lock_guard lock(job->mu);
    ASSERT_EQ(job->Status, "warning") << job->Error;
    const Json& res = job->Result;
    // Groups, security defaults and two rows of each of 16 cmdlets; the stub's own empty user
    // list is read without error, every other area fails.
    EXPECT_EQ(res["configObjects"], 2 + 32);
    // This makes 32 failed areas. The groups area is not among them, although the owners of its
    // group were refused: such a failure is noted in the object instead.
    EXPECT_EQ(res["configAreaErrors"], 51 - 3 - 16);
    if (run == 1) {
      // Any volatile value left in an object, or any order that changed between runs, would show
      // up here as a new blob.
      EXPECT_EQ(res["repo"]["newBlobs"], 0) << res.dump();
      break;
    }
    EXPECT_GT(res["repo"]["newBlobs"], 0);
    EXPECT_THAT(
        job->Warnings,
        ::testing::Contains("Bedingter Zugriff: keine Berechtigung (Policy.Read.All fehlt?) – "
                            "Microsoft 403 Authorization_RequestDenied: Insufficient privileges"));

    mbSnapshotList snaps = job->repo->Snapshots(CancelCtx());
    ASSERT_EQ(snaps.snapshots.size(), 1u);
    const mbSnapshot& snap = snaps.snapshots[0];
    EXPECT_EQ(snap.Kind, "config");
    EXPECT_EQ(snap.UnitName, "Mandantenkonfiguration");
    // Failed areas count too, and the stored tree below has an entry for each of them.
    EXPECT_EQ(snap.Stats.at("areas"), 51);
    EXPECT_EQ(snap.RunID, job->ID);
    Json areas;
    job->repo->GetJSON(CancelCtx(), snap.Tree, areas);
    ASSERT_EQ(areas.size(), 51u);
    std::map<std::string, Json> byKey;
    for (const Json& a : areas) byKey[a["key"]] = a;
    EXPECT_THAT(byKey["intune.deviceConfigurations"]["error"].get<std::string>(),
                ::testing::StartsWith("nicht lizenziert – Microsoft 400 BadRequest: "));
    // Null sets a failed area apart from one that was read and found empty.
    EXPECT_TRUE(byKey["intune.deviceConfigurations"]["objects"].is_null());
    // The answer holds only isEnabled, so there is no field to take an id from. The entry carries
    // the key of the area rather than a position.
    EXPECT_EQ(byKey["entra.securityDefaults"]["objects"][0]["id"], "entra.securityDefaults");

    const Json& grp = byKey["entra.groups"]["objects"][0];
    EXPECT_EQ(grp["name"], "Alle");
    const std::string stored = job->repo->GetBlob(CancelCtx(), grp["blob"]);
    // The hash is that of the content as GetBlob returns it, so it can be checked without parsing
    // the object.
    EXPECT_EQ(grp["hash"], sha256Hex(stored));
    EXPECT_THAT(stored, Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(stored, Not(HasSubstr("secretText")));
    // This key sat one level down, inside "info", so its absence shows that nested objects are
    // cleaned before storing.
    EXPECT_THAT(stored, Not(HasSubstr("lastModifiedDateTime")));
    const Json group = parseJson(stored);
    // A refused sub-list does not cost the group: the reason is stored under a key of its own
    // beside the members that could be read.
    EXPECT_THAT(
        group["_fehler__owners"].get<std::string>(),
        ::testing::StartsWith("keine Berechtigung (Group.Read.All, GroupMember.Read.All fehlt?)"));
    const Json& m = group["_members"];
    ASSERT_EQ(m.size(), 1200u);
    for (size_t i = 0; i < m.size(); ++i) {
      // The stub sent m0000, m0719, m0238 and so on, so position and id agree only if the members
      // of both pages were sorted together.
      ASSERT_EQ(m[i]["id"], fmt::format("m{:04d}", i));
      EXPECT_FALSE(m[i].contains("mail"));
      EXPECT_EQ(m[i].contains("userPrincipalName"), i % 2 == 0);
      EXPECT_EQ(m[i]["@odata.type"], "#microsoft.graph.user");
    }

    const Json& rows = byKey["exo.mailboxes"]["objects"];
    ASSERT_EQ(rows.size(), 2u);
    // The nameless row came second, so its index 1 gives "#1". It now stands first because "#"
    // sorts before "S"; the index is therefore the place on arrival, not the place in this list.
    EXPECT_EQ(rows[0]["id"], "#1");
    EXPECT_EQ(rows[1]["id"], "Standard");
  }
  unsetenv("M365B_ALLOW_SIM");
}

}  // namespace
}  // namespace pelkar

// SharePoint sites: the read of sites, access, storage and the folder tree with its
// permissions, on a scripted tenant and against the demo tenants of the simulator.

#include <gtest/gtest.h>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365/client/client.h"
#include "m365/client/ms.h"
#include "m365/client/test_transport.h"
#include "m365/fixtures.h"
#include "m365/sync/apply.h"
#include "m365/sync/areas.h"
#include "m365/sync/fetch.h"
#include "m365sim/core/demo_world.h"
#include "sync_fixture.h"

namespace pelkar {
namespace {

// Runs fetchSharePoint against scripted answers and checks the JSON it leaves in m365Data, then
// runs whole syncs and checks the SharePointSite objects in the store. In the first half the
// transport `t` and the data `d` are shared by fixture and test: SetUp scripts one tenant, a test
// may clear and script it anew, and the fetch comes last. Keys with a leading underscore hold what
// the read worked out for a site, and applySites turns them into properties of the stored object.
// The posture item "spPermissions" sums up the folder walk over the tenant's sites.
Json spPage(Json items) {
  return Json{{"value", std::move(items)}};
}

// Builds one permission with the role "read" for a user. An empty string leaves its key out
// altogether, so a test can have an identity with no name or no id. `inherited` adds the
// "inheritedFrom" key, whose absence marks a permission as the folder's own.
Json user(const char* name, const char* id, const char* email, bool inherited = false) {
  Json u = Json::object();
  if (*name) u["displayName"] = name;
  if (*id) u["id"] = id;
  if (*email) u["email"] = email;
  Json p{{"roles", Json::array({"read"})}, {"grantedToV2", {{"user", u}}}};
  if (inherited) p["inheritedFrom"] = Json{{"id", "root"}};
  return p;
}

// The first row of `rows` whose "who" is `who`; null when none is.
Json row(const Json& rows, const std::string& who) {
  for (const Json& r : rows) {
    if (r.value("who", "") == who) return r;
  }
  // A Json null, not an exception: indexing the returned temporary with a key gives null again, so
  // a missing row shows up as a failed comparison.
  return nullptr;
}

// One team site "s1" of group "g1" with a library "dr1": its root, a folder "Team" with
// permissions of every kind, and a folder "Offen" that inherits everything.
class SharePointRead : public ::testing::Test {
 protected:
  void SetUp() override {
    client.configure(msConfig{"sim", "app", "geheim"}, {});
    t->answer(
        "/v1.0/sites?search=*",
        spPage({{{"id", "s1"}, {"displayName", "Team"}, {"webUrl", "https://x/sites/team"}}}));
    t->answer("/beta/sites/s1/group", Json{{"id", "g1"}});
    t->answer("/v1.0/groups/g1/owners", spPage({{{"displayName", "Anna"}}}));
    // The empty display name makes the read fall back to the user principal name, which is what
    // the member list must show.
    t->answer("/v1.0/groups/g1/members",
              spPage({{{"displayName", ""}, {"userPrincipalName", "bert@x.example"}}}));
    // The second permission names nobody and must add no entry to "_access".
    t->answer("/v1.0/sites/s1/permissions",
              spPage({{{"roles", {"read", "write"}},
                       {"grantedToV2", {{"user", {{"displayName", "Carla"}}}}}},
                      {{"roles", {"read"}}, {"grantedToV2", Json::object()}}}));
    // The quota is in bytes and the site keeps GB of 1024³ bytes: 5368709120 becomes 5.0 and
    // 1099511627776 becomes 1024.0.
    t->answer("/v1.0/sites/s1/drive",
              Json{{"id", "dr1"}, {"quota", {{"used", 5368709120.0}, {"total", 1099511627776.0}}}});
    // The question mark closes the id, so this pattern fits the read of the site itself and not
    // the longer paths below it, such as its permissions or drive.
    t->answer("/v1.0/sites/s1?", Json{{"id", "s1"}, {"description", "Das Team"}});
    // Blanks and a capital on purpose: spRoleDE knows only "owner" in lower case, so the role has
    // to be trimmed and lowered before the lookup to become "Vollzugriff".
    t->answer("/items/root/permissions",
              spPage({{{"roles", {" Owner "}},
                       {"grantedToV2", {{"siteGroup", {{"displayName", "Besitzer"}}}}}}}));
    // Two folders, one file and one package. The package counts as neither, which gives 1 file and
    // 2 folders. No child listing is scripted for "Team", so its 4 files can only come from
    // childCount.
    t->answer("/items/root/children",
              spPage({{{"id", "team"}, {"name", "Team"}, {"folder", {{"childCount", 4.0}}}},
                      {{"id", "offen"}, {"name", "Offen"}, {"folder", {{"childCount", 0}}}},
                      {{"id", "f1"}, {"name", "a.docx"}, {"file", Json::object()}},
                      {{"id", "x1"}, {"name", "Paket"}, {"package", Json::object()}}}));
    // Six permissions that give five rows. "Gast" is external by the #Ext# in the id, whatever its
    // case; the second user has only an address, which becomes the name, and counts as external
    // for want of an id. The group's "sp.member" is translated, while the unknown "Custom" stays,
    // in lower case. The fifth names nobody. Emil comes from a sharing link but is listed as a
    // user, with the link noted beside him.
    t->answer("/items/team/permissions",
              spPage({user("Gast", "abc#Ext#x", "gast@y.example"),
                      user("", "", "ohne-id@y.example"),
                      user("Dora", "u-dora", "dora@x.example"),
                      {{"roles", {"sp.member", "Custom"}},
                       {"grantedToV2", {{"group", {{"displayName", "Vertrieb"}}}}},
                       {"inheritedFrom", {{"id", "root"}}}},
                      {{"roles", {"read"}}, {"grantedToV2", Json::object()}},
                      {{"roles", {"read"}},
                       {"link", {{"scope", "users"}, {"type", "edit"}}},
                       {"grantedToV2", {{"user", {{"displayName", "Emil"}, {"id", "u-emil"}}}}}}}));
    // All three are inherited, so the folder must not count as unique. The anonymous link gets a
    // row under a fixed name; the one with the scope "elsewhere" names nobody and adds none, which
    // leaves two rows.
    t->answer("/items/offen/permissions",
              spPage({user("Dora", "u-dora", "dora@x.example", true),
                      {{"roles", {"read"}},
                       {"link", {{"scope", "anonymous"}, {"type", "view"}}},
                       {"inheritedFrom", {{"id", "root"}}}},
                      {{"roles", {"read"}},
                       {"link", {{"scope", "elsewhere"}, {"type", "view"}}},
                       {"inheritedFrom", {{"id", "root"}}}}}));
    // The groups must be in place before the fetch: the read takes a group's name and privacy from
    // here and asks the tenant only for the group's id.
    d.groups = {Json{{"id", "g1"}, {"displayName", "Team-Gruppe"}, {"visibility", "Private"}}};
  }

  // Adds to `d` as it stands, so a test that fetches twice has to reset `d` in between.
  void fetch() { fetchSharePoint(CancelCtx(), client, "t1", d); }

  std::shared_ptr<ScriptedTransport> t = std::make_shared<ScriptedTransport>();
  // The factory hands out the same `t` each time, so rules changed after configure still reach the
  // client. `t` is declared first because the factory reads it.
  MSClient client{[this](const msConfig&) -> std::shared_ptr<MsTransport> { return t; },
                  std::make_shared<testing::FakeMsClock>()};
  m365Data d;
};

TEST_F(SharePointRead, SiteAccessStorageAndFolderRows) {
  fetch();
  EXPECT_TRUE(d.read.sites);
  ASSERT_EQ(d.sites.size(), 1u);
  const Json& s = d.sites[0];
  EXPECT_EQ(s["description"], "Das Team");
  EXPECT_EQ(s["_groupId"], "g1");
  EXPECT_EQ(s["_groupName"], "Team-Gruppe");
  EXPECT_EQ(s["_privacy"], "Private");
  EXPECT_EQ(s["_usedGB"], 5.0);
  EXPECT_EQ(s["_quotaGB"], 1024.0);
  // Group owners come first, then group members, then the site's own permissions, whose roles are
  // joined by a comma and whose entries have no "members".
  EXPECT_EQ(s["_access"],
            Json::parse(R"([{"role":"owners","group":"Team-Gruppe","members":["Anna"]},
                            {"role":"members","group":"Team-Gruppe","members":["bert@x.example"]},
                            {"role":"read,write","group":"Carla"}])"));

  ASSERT_EQ(s["_rootPerms"].size(), 1u);
  EXPECT_EQ(s["_rootPerms"][0]["role"], "Vollzugriff");
  EXPECT_EQ(s["_rootPerms"][0]["kind"], "SharePoint-Gruppe");
  EXPECT_EQ(s["_fileCount"], 1);
  EXPECT_EQ(s["_folderCount"], 2);

  const Json& team = s["_folders"][0];
  EXPECT_EQ(team["name"], "Team");
  EXPECT_EQ(team["files"], 4);
  // One permission without "inheritedFrom" is enough; the inherited one of "Vertrieb" does not
  // change that.
  EXPECT_EQ(team["unique"], true);
  EXPECT_FALSE(team.contains("children"));
  const Json& rows = team["perms"];
  // The permission naming nobody adds no row.
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_EQ(row(rows, "Gast")["kind"], "Gast/extern");
  EXPECT_EQ(row(rows, "ohne-id@y.example")["kind"], "Gast/extern");
  EXPECT_EQ(row(rows, "Dora")["kind"], "Benutzer");
  EXPECT_EQ(row(rows, "Vertrieb"),
            Json::parse(R"({"who":"Vertrieb","kind":"Gruppe","role":"Bearbeiten, custom",
                           "inherited":true,"link":""})"));
  EXPECT_EQ(row(rows, "Emil")["kind"], "Benutzer");
  EXPECT_EQ(row(rows, "Emil")["link"], "users/edit");

  const Json& offen = s["_folders"][1];
  EXPECT_EQ(offen["unique"], false);
  EXPECT_EQ(row(offen["perms"], "Jeder mit dem Link"),
            Json::parse(R"({"who":"Jeder mit dem Link","kind":"Freigabelink","role":"Lesen",
                           "inherited":true,"link":"anonymous/view"})"));
  EXPECT_EQ(offen["perms"].size(), 2u);

  // Root, "Team" and "Offen" were read; only "Team" has permissions of its own, the root's
  // own ones do not count.
  EXPECT_EQ(d.extraPosture["spPermissions"].Detail,
            "3 Ordner/Bibliotheken geprüft, 1 mit eindeutigen Berechtigungen");
  EXPECT_EQ(d.extraPosture["spPermissions"].OK, true);
}

// The groups from SetUp stay in `d` although the transport is cleared. So "s1" has no group at
// all, while "s2" belongs to one whose id is known but which is not among the groups read.
TEST_F(SharePointRead, SiteWithoutGroupOrWithAGroupNotListed) {
  t->clear();
  // The third entry has no id, so nothing could be asked about it; it is dropped and two sites
  // remain.
  t->answer("/v1.0/sites?search=*",
            spPage({{{"id", "s1"}}, {{"id", "s2"}}, {{"name", "ohne Id"}}}));
  t->answer("/beta/sites/s2/group", Json{{"id", "g-weg"}});
  t->answer(
      "/v1.0/sites/s1/permissions",
      spPage({{{"roles", {"read"}}, {"grantedToV2", {{"group", {{"displayName", "Alle"}}}}}}}));
  t->fail("/drive?");
  fetch();
  ASSERT_EQ(d.sites.size(), 2u);
  const Json& comm = d.sites[0];
  EXPECT_FALSE(comm.contains("_groupId"));
  EXPECT_EQ(comm["_access"], Json::parse(R"([{"role":"read","group":"Alle"}])"));
  EXPECT_FALSE(comm.contains("_folders"));
  const Json& team = d.sites[1];
  EXPECT_EQ(team["_groupId"], "g-weg");
  EXPECT_FALSE(team.contains("_groupName"));
  // The entry is kept with an empty group name instead of being left out.
  EXPECT_EQ(team["_access"][0]["group"], "");
  // No library read, nothing refused: both numbers 0 and no verdict of success.
  EXPECT_EQ(d.extraPosture["spPermissions"].OK, false);
  EXPECT_EQ(d.extraPosture["spPermissions"].Detail,
            "0 Ordner/Bibliotheken geprüft, 0 mit eindeutigen Berechtigungen");
}

TEST_F(SharePointRead, SiteListsFallBackAndFail) {
  t->fail("/v1.0/sites?search=*");
  t->answer("/beta/sites/getAllSites",
            spPage({{{"id", "s1"}}, {{"id", "me"}, {"isPersonalSite", true}}}));
  fetch();
  ASSERT_EQ(d.sites.size(), 1u);
  EXPECT_EQ(d.sites[0]["id"], "s1");
  EXPECT_TRUE(d.read.sites);
  // The personal site is sorted out before any request is made for it, not merely removed from the
  // result.
  for (const std::string& c : t->calls()) EXPECT_EQ(c.find("/sites/me"), std::string::npos) << c;

  // A fresh `d` is needed, or the sites and the read flag of the first fetch would hide that the
  // second one got nothing.
  d = m365Data();
  t->clear();
  t->fail("/v1.0/sites?search=*");
  t->fail("/beta/sites/getAllSites", 403);
  fetch();
  EXPECT_TRUE(d.sites.empty());
  // The flag tells "could not be read" from "has no sites"; an empty list alone would look the
  // same in both cases.
  EXPECT_FALSE(d.read.sites);
  ASSERT_EQ(d.warnings.size(), 1u);
  EXPECT_TRUE(d.warnings[0].starts_with("SharePoint-Sites: Microsoft 403")) << d.warnings[0];
  EXPECT_FALSE(d.extraPosture.contains("spPermissions"));
}

TEST_F(SharePointRead, DeepLibraryCountsFiveLevels) {
  t->clear();
  t->answer("/v1.0/sites?search=*", spPage({{{"id", "s1"}}}));
  t->answer("/v1.0/sites/s1/drive", Json{{"id", "dr1"}});
  // A chain in which each level holds one folder and one file: "root" holds "lvl1" and "file0",
  // "lvl1" holds "lvl2" and "file1", and so on. The script goes two levels further than the read
  // may, so it is the depth limit that ends the walk and not a lack of answers.
  for (int i = 0; i < 7; ++i) {
    const std::string parent = i == 0 ? "root" : "lvl" + std::to_string(i);
    t->answer("/items/" + parent + "/children?",
              spPage({{{"id", "lvl" + std::to_string(i + 1)}, {"folder", Json::object()}},
                      {{"id", "file" + std::to_string(i)}, {"file", Json::object()}}}));
  }
  fetch();
  const Json& s = d.sites.at(0);
  // Five listings are read, those of the root and of "lvl1" to "lvl4". They give the folders
  // "lvl1" to "lvl5" and the files "file0" to "file4". "lvl5" is counted but never opened.
  EXPECT_EQ(s["_folderCount"], 5);
  EXPECT_EQ(s["_fileCount"], 5);
  // The drive came without a quota, and the key is then left out, not set to 0.
  EXPECT_FALSE(s.contains("_usedGB"));
  const Json* node = &s["_folders"][0];
  int depth = 1;
  while (node->contains("children")) {
    node = &(*node)["children"][0];
    ++depth;
  }
  EXPECT_EQ(depth, 5);
  for (const std::string& c : t->calls()) EXPECT_EQ(c.find("lvl5/children"), std::string::npos);
}

TEST_F(SharePointRead, RefusedPermissionsShowTheFirstErrorCutAtACharacter) {
  // "Microsoft 403 TestFault: " is 25 bytes, so the "ü" takes the bytes 120 and 121.
  const std::string message = std::string(94, 'x') + "ü und mehr";
  t->clear();
  t->answer("/v1.0/sites?search=*", spPage({{{"id", "s1"}}}));
  t->answer("/v1.0/sites/s1/drive", Json{{"id", "dr1"}});
  t->answer("/items/root/children", spPage({{{"id", "a"}, {"folder", Json::object()}}}));
  // One rule for every URL with this ending, so the permissions of the site, the root and the
  // folder are refused alike.
  t->add(MsRule{.urlEnds = "/permissions", .status = 403, .body = message});
  fetch();
  const postureItem& item = d.extraPosture["spPermissions"];
  // Unset is a third state beside true and false: when nothing could be read, there is no verdict.
  EXPECT_FALSE(item.OK.has_value());
  EXPECT_EQ(item.Detail, "Ordnerberechtigungen nicht lesbar: Microsoft 403 TestFault: " +
                             std::string(94, 'x') + "…");
  EXPECT_TRUE(validUtf8(item.Detail));
  // The folders are still walked, without their rows.
  EXPECT_FALSE(d.sites[0]["_folders"][0].contains("perms"));
  EXPECT_TRUE(d.sites[0]["_rootPerms"].is_null());
}

TEST(SharePointTables, RolesInGerman) {
  EXPECT_EQ(spRoleDE("sp.owner"), "Vollzugriff");
  EXPECT_EQ(spRoleDE("write"), "Bearbeiten");
  EXPECT_EQ(spRoleDE("sp.visitor"), "Lesen");
  // The lookup is exact and answers an unknown role with an empty string; adjusting the case is
  // left to the caller.
  EXPECT_EQ(spRoleDE("Owner"), "");
}

// ---- the demo tenants through the whole sync ----

class SharePointSync : public testing::SyncFixture {
 protected:
  // Looks for the customer as well as the name, because the demo tenants use the same site names.
  // A miss is recorded with ADD_FAILURE, since the fatal assertions cannot be used in a function
  // that returns a value.
  Obj site(const std::string& oid, const std::string& name) {
    for (Obj& o : live("SharePointSite")) {
      if (o.R1("org") == oid && o.S("displayName") == name) return o;
    }
    ADD_FAILURE() << name;
    return {};
  }
  // Searches depth first and returns the first folder of that name, or null when there is none.
  static Json folder(const Json& tree, const std::string& name) {
    for (const Json& f : tree) {
      if (f["name"] == name) return f;
      if (f.contains("children")) {
        if (Json found = folder(f["children"], name); !found.is_null()) return found;
      }
    }
    return nullptr;
  }
};

TEST_F(SharePointSync, DemoTenantsSitesFoldersAndPosture) {
  const std::string law = addOrg("Kanzlei", testing::kLawTenant);
  const std::string practice = addOrg("Praxis", std::string(demo::kPractice.tenantId));
  for (const auto& [oid, tenant] : {std::pair{org, std::string(testing::kBakeryTenant)},
                                    std::pair{law, std::string(testing::kLawTenant)},
                                    std::pair{practice, std::string(demo::kPractice.tenantId)}}) {
    const m365Data d = fetchTenant(CancelCtx(), ms(*app), tenant);
    const postureItem& item = d.extraPosture.at("spPermissions");
    EXPECT_EQ(item.OK, true) << tenant;
    // 7 folders in "Dokumente", 4 in "Intranet" and the two library roots make 13.
    EXPECT_EQ(item.Detail, "13 Ordner/Bibliotheken geprüft, 4 mit eindeutigen Berechtigungen");
    sync(oid);

    const Obj docs = site(oid, "Dokumente");
    EXPECT_EQ(docs.S("template"), "Team-Website");
    EXPECT_FALSE(docs.S("groupName").empty());
    EXPECT_EQ(docs.I("folderCount"), 7);
    EXPECT_EQ(docs.I("fileCount"), 64);
    EXPECT_EQ(docs.I("storageQuotaGB"), 1024);
    const Json prot = folder(docs.P.at("folders"), "Protokolle");
    bool guest = false;
    for (const Json& r : prot["perms"]) guest |= r["kind"] == "Gast/extern";
    EXPECT_TRUE(guest) << prot.dump();
    const Json shared = folder(docs.P.at("folders"), "Freigegebenes");
    const Json link = row(shared["perms"], "Jeder mit dem Link");
    EXPECT_EQ(link["kind"], "Freigabelink");
    EXPECT_EQ(link["link"], "anonymous/view");

    const Obj intranet = site(oid, "Intranet");
    // The kind of site follows from the group: one with a group is a team site, one without is a
    // communication site and has neither group name nor privacy.
    EXPECT_EQ(intranet.S("template"), "Kommunikationswebsite");
    EXPECT_EQ(intranet.S("groupName"), "");
    EXPECT_EQ(intranet.S("privacy"), "");
    EXPECT_EQ(intranet.I("folderCount"), 4);
    EXPECT_EQ(intranet.I("fileCount"), 37);
    EXPECT_EQ(intranet.P.at("rootPerms").size(), 3u);
  }
}

TEST_F(SharePointSync, SiteRecordTakesOnlyWhatItsKindAllows) {
  m365Data d;
  // Only "name" is given, which must stand in for the missing display name. The string in
  // "_access" is no object and is dropped, leaving an empty array.
  d.sites = {Json{{"id", "s1"},
                  {"name", "kurz"},
                  {"webUrl", "https://x/sites/s1"},
                  {"_groupId", "g1"},
                  {"_privacy", "Public"},
                  {"_fileCount", 3.0},
                  {"_folderCount", 2},
                  {"_usedGB", 2.9},
                  {"_access", Json::array({"kein Eintrag"})}},
             Json{{"id", "s2"}, {"_privacy", "HiddenMembership"}}};
  app->store().Write([&](Tx& tx) {
    ApplyRun run(*app, tx, *tx.Mut(org), d);
    applySites(run);
  });
  const Obj s1 = by("SharePointSite", "siteId", "s1");
  EXPECT_EQ(s1.S("displayName"), "kurz");
  EXPECT_EQ(s1.S("template"), "Team-Website");
  EXPECT_EQ(s1.S("privacy"), "Öffentlich");
  EXPECT_EQ(s1.P.at("fileCount"), 0);  // a floating-point count is no count
  EXPECT_EQ(s1.P.at("folderCount"), 2);
  // 2.9 is cut to 2, not rounded.
  EXPECT_EQ(s1.P.at("storageUsedGB"), 2);
  EXPECT_EQ(s1.P.at("access"), Json::array());
  EXPECT_TRUE(s1.P.at("folders").is_null());
  EXPECT_EQ(s1.S("lastSync"), "2026-01-01T00:00:00Z");
  EXPECT_EQ(s1.R1("org"), org);
  // A visibility that has no German label is stored as an empty text.
  EXPECT_EQ(by("SharePointSite", "siteId", "s2").S("privacy"), "");
}

TEST_F(SharePointSync, HandMadeSiteIsAdoptedAndVanishedOnesMarked) {
  const m365Data d = fetchTenant(CancelCtx(), ms(*app), testing::kBakeryTenant);
  std::string url;
  for (const Json& s : d.sites) {
    if (s["displayName"] == "Intranet") url = js(s, "webUrl");
  }
  ASSERT_FALSE(url.empty());
  const std::string handMade = app->store().Write([&](Tx& tx) {
    Obj o;
    o.Class = "SharePointSite";
    o.P["displayName"] = "Unser Intranet";
    // The leading blank and the capitals must not prevent the match. The name differs and there is
    // no site id, so the URL alone can link this object to the tenant's site.
    o.P["siteUrl"] = " " + toUpper(url);
    o.Rel["org"] = {org};
    return tx.Add(std::move(o))->ID;
  });
  // The simulator keeps no group owners; these two own the document site's group.
  transport->answer(
      "/owners",
      Json{{"value", Json::array({{{"displayName", "Anna"}}, {{"userPrincipalName", "bert@x"}}})}});
  sync();
  const Obj adopted = get(handMade);
  EXPECT_EQ(adopted.S("displayName"), "Intranet");
  EXPECT_FALSE(adopted.S("siteId").empty());
  // Still two sites: the sync filled the existing object under its old id and made no second one
  // beside it.
  EXPECT_EQ(live("SharePointSite").size(), 2u);
  EXPECT_EQ(adopted.S("owners"), "");
  EXPECT_EQ(by("SharePointSite", "displayName", "Dokumente").S("owners"), "Anna, bert@x");

  // Both lists refused: absence says nothing, so the sites stay as they are.
  transport->fail("/sites?search");
  transport->fail("/sites/getAllSites");
  sync();
  EXPECT_FALSE(get(handMade).B("m365Removed"));
  EXPECT_NE(get(org).S("m365Status").find("SharePoint-Sites: "), std::string::npos);

  // The list read without the intranet: it is gone from the tenant.
  transport->clear();
  transport->add(MsRule{.urlHas = "/sites?search", .rewrite = [](Json& answer) {
                          Json kept = Json::array();
                          for (const Json& s : answer["value"]) {
                            if (s["displayName"] != "Intranet") kept.push_back(s);
                          }
                          answer["value"] = kept;
                        }});
  sync();
  // The vanished site stays in the store and only gets the mark.
  EXPECT_TRUE(get(handMade).B("m365Removed"));
}

}  // namespace
}  // namespace pelkar

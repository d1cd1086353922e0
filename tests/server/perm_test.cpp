// Permission profiles: what permFor builds from a user's roles, and what CanRead and
// CanWrite allow over classes and customers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/perm.h"
#include "server_support.h"

namespace pelkar::testing {
namespace {

// Seeds a fresh store for each case with one role per profile and a few odd ones, then derives a
// Perm through permFor. The user handed to permFor is built in memory and not added to the store,
// so a case varies only the role ids and the organisation.
class PermTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_->store().Write([&](Tx& tx) {
      for (const char* p : {"admin", "advop", "author", "incident", "change", "activity", "problem",
                            "readonly", "enduser"}) {
        // The fourth argument is true for eight of the nine profiles and false for enduser. With
        // true and no customer list, a role reaches every customer.
        testing::addRole(tx, std::string("role.") + p, p, std::string(p) != "enduser", {});
      }
      // The first two scoped roles differ in both profile and customer, so a user holding both
      // shows whether each set is a union.
      testing::addRole(tx, "role.inc-x", "incident", false, {"org-x"});
      testing::addRole(tx, "role.prob-y", "problem", false, {"org-y"});
      testing::addRole(tx, "role.advop-x", "advop", false, {"org-x"});
      testing::addRole(tx, "role.blank", "", false, {});
      // If this deleted role were counted, it would bring in the admin profile and every customer,
      // which the expected sets would reveal.
      testing::addRole(tx, "role.gone", "admin", true, {})->Deleted = true;
    });
  }

  // permFor of a user holding `roles` (and belonging to `ownOrg`).
  Perm permOf(std::vector<std::string> roles, const std::string& ownOrg = "") {
    Obj u;
    u.ID = "u-1";
    u.Class = "User";
    u.P["displayName"] = "Erika";
    if (!roles.empty()) u.Rel["roles"] = std::move(roles);
    // Two organisations are related: the first is expected as OwnOrg, the second must open
    // nothing.
    if (!ownOrg.empty()) u.Rel["org"] = {ownOrg, "org-other"};
    return app_->store().Read([&](const Tx& tx) { return permFor(tx, u); });
  }

  // Declared before app_, whose initialiser uses it. Members are destroyed in reverse order, so
  // the directory outlives the app.
  ServerTestDir dir_;
  std::unique_ptr<App> app_ = dir_.app();
};

// An empty org leaves the relation out, giving a record without a customer. The pointer is
// dereferenced, so pass "" and not null.
Obj object(const char* cls, const char* id, const char* org) {
  Obj o;
  o.ID = id;
  o.Class = cls;
  if (*org) o.Rel["org"] = {org};
  return o;
}

TEST_F(PermTest, PermForAddsUpTheLiveRoles) {
  Perm p = permOf({"role.inc-x", "role.prob-y", "role.missing", "role.gone"}, "org-x");
  EXPECT_EQ(p.UserID, "u-1");
  EXPECT_EQ(p.Name, "Erika");
  EXPECT_EQ(p.OwnOrg, "org-x");
  EXPECT_EQ(p.Profiles, (std::set<std::string, std::less<>>{"incident", "problem"}));
  EXPECT_EQ(p.Orgs, (std::set<std::string, std::less<>>{"org-x", "org-y"}));
  EXPECT_FALSE(p.AllOrgs);

  // No role at all and nothing but a deleted role end alike: the profile falls back to enduser.
  for (const auto& roles : {std::vector<std::string>{}, std::vector<std::string>{"role.gone"}}) {
    Perm none = permOf(roles);
    EXPECT_EQ(none.Profiles, (std::set<std::string, std::less<>>{"enduser"}));
    EXPECT_FALSE(none.Console());
  }
  EXPECT_TRUE(permOf({"role.blank"}).Console()) << "a role without a profile is no end user";
  EXPECT_TRUE(permOf({"role.enduser", "role.readonly"}).Console());
  // One role for every customer is enough, even beside a role limited to org-x.
  EXPECT_TRUE(permOf({"role.readonly", "role.inc-x"}).AllOrgs);
}

TEST_F(PermTest, WriteRightsFollowTheClassTable) {
  struct Case {
    const char* cls;
    std::vector<std::string> writers;  // besides "admin"
  };
  // An empty list means that admin alone may write. Names must match exactly: "incident" and
  // "SecurityIncident" get none of the rights of "Incident".
  const Case cases[] = {
      {"Incident", {"advop", "incident", "problem"}},
      {"ServiceRequest", {"advop", "incident", "change"}},
      {"ChangeRequest", {"advop", "change"}},
      {"ReleaseRecord", {"advop", "change"}},
      {"Problem", {"advop", "problem"}},
      {"ManualActivity", {"advop", "activity", "change", "incident"}},
      {"ReviewActivity", {"advop", "activity", "change", "incident"}},
      {"Appointment", {"advop", "incident", "change", "activity"}},
      {"Alert", {"advop", "incident"}},
      {"KnowledgeArticle", {"advop", "author"}},
      {"User", {"advop", "author"}},
      {"BusinessService", {"advop", "author"}},
      {"Organisation", {"advop"}},
      {"Credential", {"advop"}},
      {"MaintenancePlan", {"advop"}},
      {"UserRole", {}},
      {"Workflow", {}},
      {"SLO", {}},
      {"SecurityIncident", {}},
      {"incident", {}},
      {"", {}},
  };
  const char* profiles[] = {"admin",    "advop",   "author",   "incident", "change",
                            "activity", "problem", "readonly", "enduser"};
  // All 21 classes meet all 9 profiles, so refusals are checked as well as grants; readonly and
  // enduser stand in no list and must be refused throughout.
  for (const Case& c : cases) {
    for (const char* profile : profiles) {
      const Perm p = permOf({std::string("role.") + profile});
      const bool expected =
          std::string(profile) == "admin" ||
          std::find(c.writers.begin(), c.writers.end(), profile) != c.writers.end();
      EXPECT_EQ(p.CanWrite(c.cls), expected) << c.cls << " / " << profile;
    }
  }
}

TEST_F(PermTest, ReadRightsFollowTheCustomers) {
  // Customers are not tied to the role that brought them: org-y comes from the problem role, yet
  // incident i-2 of org-y is readable.
  const Perm incX = permOf({"role.inc-x", "role.prob-y"});
  const Perm advopX = permOf({"role.advop-x"});
  // OwnOrg opens the organisation's own record but not its work items: i-5 of org-p stays
  // unreadable because org-p is not in Orgs.
  const Perm staffX = permOf({"role.advop-x"}, "org-p");  // belongs to the provider org-p
  const Perm admin = permOf({"role.admin"});
  const Perm readonly = permOf({"role.readonly"});  // a default role: every customer
  const Perm end = permOf({"role.enduser"});
  struct Case {
    const Perm* perm;
    Obj obj;
    bool readable;
  };
  const Case cases[] = {
      {&incX, object("Incident", "i-1", "org-x"), true},
      {&incX, object("Incident", "i-2", "org-y"), true},
      {&incX, object("Incident", "i-3", "org-z"), false},
      {&incX, object("Incident", "i-4", ""), true},
      {&advopX, object("Incident", "i-2", "org-y"), false},
      // A customer record goes by its own id, never by its "org" relation.
      {&advopX, object("Organisation", "org-x", "org-z"), true},
      {&advopX, object("Organisation", "org-x", ""), true},
      {&advopX, object("Organisation", "org-z", "org-x"), false},
      {&advopX, object("Organisation", "org-y", ""), false},
      {&advopX, object("Organisation", "org-y", "org-z"), false},
      {&advopX, object("Organisation", "org-p", ""), false},
      {&staffX, object("Organisation", "org-p", ""), true},
      {&staffX, object("Organisation", "org-other", ""), false},
      {&staffX, object("Incident", "i-5", "org-p"), false},
      {&admin, object("Incident", "i-3", "org-z"), true},
      {&admin, object("Organisation", "org-y", ""), true},
      {&readonly, object("Incident", "i-3", "org-z"), true},
      {&readonly, object("Organisation", "org-y", "org-z"), true},
      {&end, object("Incident", "i-4", ""), false},
      {&end, object("Organisation", "org-x", ""), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.perm->CanRead(c.obj), c.readable)
        << c.obj.Class << " " << c.obj.ID << " of " << c.obj.R1("org") << " for "
        << *c.perm->Profiles.begin();
  }
  EXPECT_TRUE(advopX.CanWrite("Incident")) << "writing knows nothing of customers";
  // The customer check alone passes a record without a customer, so it is the enduser profile that
  // makes CanRead refuse i-4.
  for (const Perm* p : {&incX, &advopX, &end}) EXPECT_TRUE(p->SeesOrg(""));
  EXPECT_FALSE(advopX.SeesOrg("org-y"));
  EXPECT_TRUE(admin.SeesOrg("org-y"));
}

}  // namespace
}  // namespace pelkar::testing

#include "server/perm.h"

#include <map>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kGroupB[] = {
    "KnowledgeArticle", "Template",        "Queue",        "Group",
    "ServiceOffering",  "RequestOffering", "Announcement", "User",
    "WindowsComputer",  "Printer",         "SoftwareItem", "BusinessService",
};
constexpr std::string_view kGroupA[] = {
    "Organisation", "ProviderContract", "MobileDevice",    "EntraGroup",    "Mailbox", "License",
    "IntuneApp",    "IntunePolicy",     "ComplianceAudit", "RemoteSession", "Monitor", "Rule",
    "Override",     "MaintenancePlan",  "Credential",
};

// Who writes a class besides "admin"; null for a class that only "admin" writes.
const std::vector<std::string_view>* writersOf(std::string_view cls) {
  using List = std::vector<std::string_view>;
  static const auto* table = [] {
    auto* t = new std::map<std::string_view, List, std::less<>>{
        {"Incident", {"advop", "incident", "problem"}},
        {"ServiceRequest", {"advop", "incident", "change"}},
        {"ChangeRequest", {"advop", "change"}},
        {"ReleaseRecord", {"advop", "change"}},
        {"Problem", {"advop", "problem"}},
        {"ManualActivity", {"advop", "activity", "change", "incident"}},
        {"ReviewActivity", {"advop", "activity", "change", "incident"}},
        {"Appointment", {"advop", "incident", "change", "activity"}},
        {"Alert", {"advop", "incident"}},
    };
    for (std::string_view c : kGroupB) (*t)[c] = {"advop", "author"};
    for (std::string_view c : kGroupA) (*t)[c] = {"advop"};
    return t;
  }();
  auto it = table->find(cls);
  return it == table->end() ? nullptr : &it->second;
}

}  // namespace

bool Perm::Console() const {
  for (const auto& p : Profiles) {
    if (p != "enduser") return true;
  }
  return false;
}

bool Perm::Admin() const {
  return Profiles.count("admin") > 0;
}

bool Perm::SeesOrg(std::string_view orgID) const {
  return orgID.empty() || AllOrgs || Admin() || Orgs.count(orgID) > 0;
}

bool Perm::CanRead(const Obj& o) const {
  if (!Console()) return false;
  // A customer record is its own customer: whatever its "org" relation says (most have
  // none, which would open it to everyone), it belongs to the staff who see that customer,
  // and the caller's own organisation to the caller.
  if (o.Class == "Organisation") return SeesOrg(o.ID) || (!OwnOrg.empty() && o.ID == OwnOrg);
  return SeesOrg(o.R1("org"));
}

bool Perm::CanWrite(std::string_view cls) const {
  if (Admin()) return true;
  const auto* writers = writersOf(cls);
  if (!writers) return false;
  for (std::string_view p : *writers) {
    if (Profiles.count(p) > 0) return true;
  }
  return false;
}

Perm permFor(const Tx& tx, const Obj& user) {
  Perm p;
  p.UserID = user.ID;
  p.Name = user.S("displayName");
  p.OwnOrg = user.R1("org");
  if (auto roles = user.Rel.find("roles"); roles != user.Rel.end()) {
    for (const auto& id : roles->second) {
      const Obj* role = tx.Get(id);
      if (!role || role->Deleted) continue;
      p.Profiles.insert(role->S("profile"));
      if (role->B("allOrgs")) p.AllOrgs = true;
      if (auto orgs = role->Rel.find("orgs"); orgs != role->Rel.end()) {
        p.Orgs.insert(orgs->second.begin(), orgs->second.end());
      }
    }
  }
  if (p.Profiles.empty()) p.Profiles.insert("enduser");
  return p;
}

std::string clientIP(const Request& r) {
  return hostOfAddress(r.remoteAddr());
}

}  // namespace pelkar

#include "server/perm.h"

#include "base/error.h"
#include "base/net.h"
#include "base/text.h"
#include "store/store.h"

namespace pelkar {

bool Perm::Console() const {
  for (const auto& p : Profiles) {
    if (p != "enduser") return true;
  }
  return false;
}

bool Perm::Admin() const {
  return Profiles.count("admin") > 0;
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
  const std::string& addr = r.remoteAddr();
  try {
    return splitHostPort(addr).first;
  } catch (const Error&) {
    return addr;  // no port: the address is taken whole
  }
}

std::string cookieValue(const Request& r, std::string_view name) {
  for (const std::string& line : r.headers().values("Cookie")) {
    for (const std::string& part : split(line, ";")) {
      std::string_view pair = trimSpace(part);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return {};
}

}  // namespace pelkar

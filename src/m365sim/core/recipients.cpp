// The tenant's mail recipients as Exchange shows them, and the user behind an address.

#include <utility>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/core/sim.h"

namespace pelkar {

namespace {

// Exchange's "Name" of a mailbox: its display name with the blanks taken out.
std::string recipientName(const Json& mailbox) {
  std::string name = js(mailbox, "DisplayName");
  std::erase(name, ' ');
  return name;
}

// Keeps the stored JSON type and gives null for a missing key, so recipient entries have the same
// keys either way.
Json stored(const Json& entity, std::string_view key) {
  const auto it = entity.find(key);
  return it == entity.end() ? Json() : *it;
}

}  // namespace

// Shares the const search; casting const away is valid because this object isn't const. The result
// points into `Users`, so writes through it change the tenant.
Json* simTenant::userByAddr(std::string_view addr) {
  return const_cast<Json*>(std::as_const(*this).userByAddr(addr));
}

// The first user whose sign-in name or mail matches, ignoring case, wins; null when there is none.
const Json* simTenant::userByAddr(std::string_view addr) const {
  for (const Json& u : Users) {
    if (caseFoldEqual(js(u, "userPrincipalName"), addr) || caseFoldEqual(js(u, "mail"), addr)) {
      return &u;
    }
  }
  return nullptr;
}

simList simTenant::simRecipients() const {
  simList out;
  out.reserve(Mailboxes.size() + Recips.size());
  for (const Json& m : Mailboxes) {
    const std::string primary = js(m, "PrimarySmtpAddress");
    // Fallback for a mailbox without a user or proxy addresses; upper-case "SMTP:" marks the
    // primary address. A non-empty "proxyAddresses" array replaces it entirely.
    Json addresses = Json::array({"SMTP:" + primary});
    if (const Json* u = userByAddr(primary)) {
      const auto proxies = u->find("proxyAddresses");
      if (proxies != u->end() && proxies->is_array() && !proxies->empty()) addresses = *proxies;
    }
    out.push_back(Json{
        {"Name", recipientName(m)},
        {"DisplayName", stored(m, "DisplayName")},
        {"PrimarySmtpAddress", stored(m, "PrimarySmtpAddress")},
        {"RecipientType", "UserMailbox"},
        {"RecipientTypeDetails", stored(m, "RecipientTypeDetails")},
        {"ExternalDirectoryObjectId", stored(m, "ExternalDirectoryObjectId")},
        {"EmailAddresses", std::move(addresses)},
    });
  }
  for (const Json& r : Recips) out.push_back(publicCopy(r));
  return out;
}

// Mailboxes are listed first, so they win over `Recips` on an equal name. No match yields a null
// value.
Json simTenant::simRecipient(std::string_view identity) const {
  for (Json& r : simRecipients()) {
    if (caseFoldEqual(js(r, "PrimarySmtpAddress"), identity) ||
        caseFoldEqual(js(r, "Name"), identity)) {
      return std::move(r);
    }
  }
  return Json();
}

}  // namespace pelkar

#pragma once
// The caller's rights for one request, and the form of every handler behind the session
// wrapper. A Perm is built per request from the user object, its roles and the session,
// never stored, and read only by the thread that handles the request.
//
// Reading rights follow the customers the caller sees; writing rights follow the class alone
// (CanWrite knows nothing of customers), so a handler that changes an object asks both.

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/timeutil.h"

namespace pelkar {

struct Obj;
class Tx;

struct Perm {
  std::string UserID;  // the user, or the customer contact of an organisation-portal session
  std::string Name;    // the user's "displayName"
  std::set<std::string, std::less<>> Profiles;
  bool AllOrgs = false;
  std::set<std::string, std::less<>> Orgs;
  std::string OwnOrg;       // first id of the user's relation "org"
  bool OrgPortal = false;   // an e-mail-code session of the organisation portal
  std::string SessKey;      // the session's key in the store
  Time Confirmed;           // last confirmation of the caller's identity
  bool MustEnroll = false;  // the session may only set up a second factor

  // Any profile other than "enduser" (a role without a profile counts as such a profile).
  bool Console() const;
  // The profile "admin".
  bool Admin() const;
  // True for the empty id, for a caller who sees every customer (AllOrgs or "admin") and
  // for an id in Orgs.
  bool SeesOrg(std::string_view orgID) const;
  // Nothing for a caller without console profiles; else objects without a customer and
  // objects of a customer the caller sees. An Organisation is judged by its own id alone:
  // readable when the caller sees it or it is the caller's own organisation (OwnOrg).
  bool CanRead(const Obj& o) const;
  // Whether the caller may write objects of the class (compared exactly, case matters):
  // "admin" writes every class, the other profiles the classes of their table.
  bool CanWrite(std::string_view cls) const;
};

// The form of every handler that needs a signed-in caller.
using PermHandler = std::function<void(ResponseWriter&, Request&, const Perm&)>;

// The rights of a user who signed in with a password: the profiles and customers of the
// live roles in its relation "roles", added up ("enduser" alone when there are none).
// Leaves the session fields unset. Read-only.
Perm permFor(const Tx& tx, const Obj& user);

// The request's remote address without the port; the whole address when it has none.
std::string clientIP(const Request& r);

}  // namespace pelkar

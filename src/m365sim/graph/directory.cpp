// The organisation, licence and user families of the Graph dispatcher.

#include <algorithm>

#include "base/msgraph.h"
#include "base/text.h"
#include "m365sim/core/rng.h"
#include "m365sim/graph/directory.h"
#include "m365sim/mail/mail.h"

namespace pelkar {

namespace {

// Starts with the quote that closes the resource name, so callers put "Resource '" and the name in
// front.
constexpr std::string_view kUserMissingTail =
    "' does not exist or one of its queried reference-property objects are not present.";

// Every new user holds the one password method, under the id the real service gives it.
Json newPasswordMethod() {
  return Json{{"@odata.type", "#microsoft.graph.passwordAuthenticationMethod"},
              {"id", "28c10230-6103-485e-b985-444c60001490"}};
}

void badRequest(ResponseWriter& w, std::string_view message) {
  simError(w, 400, "Request_BadRequest", message);
}

// A list element in the text form `js` gives a member.
std::string textOf(const Json& v) {
  return js(Json{{"v", v}}, "v");
}

// The length is compared first, since the subtraction would wrap around for a text shorter than
// the tail and substr would throw.
bool endsWithFold(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && caseFoldEqual(s.substr(s.size() - tail.size()), tail);
}

// The manager is added when $expand contains the word anywhere, so a form such as
// "manager($select=id)" works too. Only a reference with type and id is given, taken from the
// stored "_mgrId"; a missing or empty id leaves the member out.
void listUsers(ResponseWriter& w, const Request& r, const simTenant& t) {
  const bool manager = r.query("$expand").find("manager") != std::string::npos;
  page(w, r, t.Users.size(), 25, [&](size_t i) {
    const Json& u = t.Users[i];
    Json copy = publicCopy(u);
    if (manager) {
      const auto m = u.find("_mgrId");
      if (m != u.end() && m->is_string() && !m->get_ref<const std::string&>().empty()) {
        copy["manager"] = Json{{"@odata.type", "#microsoft.graph.user"}, {"id", *m}};
      }
    }
    return copy;
  });
}

// Both checks on the sign-in name come before anything is stored, so a refused request leaves no
// user and no authentication entry behind.
void createUser(msSim& sim, ResponseWriter& w, simTenant& t, const Json& body) {
  const std::string upn = js(body, "userPrincipalName");
  if (t.user(upn)) {
    return badRequest(w,
                      "Another object with the same value for property userPrincipalName "
                      "already exists.");
  }
  if (!endsWithFold(upn, "@" + t.Domain) && !endsWithFold(upn, ".onmicrosoft.com")) {
    return badRequest(w,
                      "The domain portion of the userPrincipalName property is invalid. You "
                      "must use one of the verified domain names in your organization.");
  }
  simRand rng = simRand::fromClock(1);
  Json u = Json::object();
  u["id"] = gid(rng);
  u["userPrincipalName"] = upn;
  u["mail"] = upn;
  u["displayName"] = js(body, "displayName");
  for (std::string_view key : {"givenName", "surname", "jobTitle", "department", "usageLocation"}) {
    u[std::string(key)] = simMember(body, key);
  }
  u["officeLocation"] = nullptr;
  u["mobilePhone"] = nullptr;
  u["businessPhones"] = Json::array();
  u["assignedLicenses"] = Json::array();
  // A missing or non-boolean accountEnabled creates a disabled account.
  const auto enabled = body.find("accountEnabled");
  u["accountEnabled"] = enabled != body.end() && enabled->is_boolean() && enabled->get<bool>();
  u["createdDateTime"] = simNow(sim);
  u["userType"] = "Member";
  // The methods are kept outside the user record, under the object id by which authentication
  // looks them up.
  t.Auth[u["id"].get<std::string>()] = simList{newPasswordMethod()};
  t.Users.push_back(u);
  simJSON(w, 201, publicCopy(u));
}

// Copies the accepted members into the record as they come, null included, and passes over other
// keys without an error.
void patchUser(msSim& sim, ResponseWriter& w, Json& u, const Json& body) {
  static constexpr std::string_view kAccepted[] = {
      "surname",        "jobTitle",       "givenName",     "department",
      "companyName",    "displayName",    "mobilePhone",   "usageLocation",
      "accountEnabled", "businessPhones", "officeLocation"};
  // The password is checked before any key is applied, so a refused request changes nothing.
  const auto pw = body.find("passwordProfile");
  // The length is counted in bytes. A password profile whose password is shorter than 8 is
  // refused, and the other changes of the same request with it.
  if (pw != body.end() && js(&*pw, "password").size() < 8) {
    return badRequest(w,
                      "The specified password does not comply with password complexity "
                      "requirements. Please provide a different password.");
  }
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (std::find(std::begin(kAccepted), std::end(kAccepted), it.key()) != std::end(kAccepted)) {
      u[it.key()] = it.value();
    }
  }
  // The password itself is not stored; only the time of the change is kept.
  if (pw != body.end()) u["_pwChanged"] = simNow(sim);
  simNoContent(w);
}

// Works out the user's new licence list in `next` and writes to the tenant only after the last
// check, so a refusal halfway through the additions undoes nothing and leaves the removals
// unapplied as well. After that the consumed units are recounted and a mailbox is made if needed.
void assignLicense(msSim& sim, ResponseWriter& w, simTenant& t, Json& u, const Json& body) {
  Json held = Json::array();
  if (const auto it = u.find("assignedLicenses"); it != u.end() && it->is_array()) held = *it;

  std::vector<std::string> removed;
  if (const auto rm = body.find("removeLicenses"); rm != body.end() && rm->is_array()) {
    for (const Json& e : *rm) removed.push_back(textOf(e));
  }
  Json next = Json::array();
  // Units that the removals give back, per SKU id: they are free for this request's additions.
  std::map<std::string, double, std::less<>> freed;
  // Splits the present licences into those given back and those kept. Removing a licence the user
  // does not hold has no effect and frees no unit.
  for (const Json& a : held) {
    const std::string sku = js(a, "skuId");
    if (std::find(removed.begin(), removed.end(), sku) != removed.end()) {
      freed[sku] += 1;
    } else {
      next.push_back(a);
    }
  }
  // Looks at `next` as it grows, so it sees the kept licences and the additions made so far, but
  // not the removed ones. A licence removed and added in one request therefore counts as a new
  // assignment.
  const auto holds = [&next](std::string_view sku) {
    return std::any_of(next.begin(), next.end(),
                       [sku](const Json& a) { return js(a, "skuId") == sku; });
  };

  std::map<std::string, double, std::less<>> taken;
  if (const auto add = body.find("addLicenses"); add != body.end() && add->is_array()) {
    for (const Json& e : *add) {
      const std::string sku = js(e, "skuId");
      const auto k = std::find_if(t.Skus.begin(), t.Skus.end(),
                                  [&sku](const Json& s) { return js(s, "skuId") == sku; });
      if (k == t.Skus.end()) {
        return badRequest(w, "License " + sku + " does not correspond to a valid company License.");
      }
      // A licence held already, or added earlier in this request, is not assigned twice.
      if (holds(sku)) continue;
      const auto prepaid = k->find("prepaidUnits");
      // A SKU without prepaidUnits has no units to give, so an addition is refused.
      const double enabled = prepaid == k->end() ? 0 : jf(&*prepaid, "enabled");
      // With 5 enabled and 5 consumed units a plain addition is refused, as 5 >= 5. If the same
      // request removes this licence from the user, 5 - 1 = 4 is below 5 and the addition passes.
      if (jf(*k, "consumedUnits") - freed[sku] + taken[sku] >= enabled) {
        return badRequest(w, "Subscription " + sku + " does not have any available licenses.");
      }
      // Reached only for a licence that is really to be added, so removals and licences already
      // held need no usage location.
      if (js(u, "usageLocation").empty()) {
        return badRequest(w,
                          "License assignment cannot be done for user with invalid usage "
                          "location.");
      }
      taken[sku] += 1;
      next.push_back(Json{{"skuId", sku}, {"disabledPlans", Json::array()}});
    }
  }

  // Read before `next` is moved from on the next line.
  const bool licensed = !next.empty();
  u["assignedLicenses"] = std::move(next);
  // The consumed units are counted anew over the tenant's users instead of being adjusted by the
  // difference. `u` is one of these users, so its new list has to be in place before the count.
  for (Json& k : t.Skus) {
    const std::string sku = js(k, "skuId");
    double n = 0;
    for (const Json& other : t.Users) {
      const auto it = other.find("assignedLicenses");
      if (it == other.end() || !it->is_array()) continue;
      for (const Json& a : *it) n += js(a, "skuId") == sku ? 1 : 0;
    }
    k["consumedUnits"] = n;
  }
  const std::string id = js(u, "id");
  const bool hasMailbox = std::any_of(t.Mailboxes.begin(), t.Mailboxes.end(), [&id](const Json& m) {
    return js(m, "ExternalDirectoryObjectId") == id;
  });
  // The first licence of any kind brings a mailbox, tied to the user by object id. Taking the
  // licences away later does not remove it here, and a new licence then finds it and makes no
  // second one.
  if (licensed && !hasMailbox) {
    t.Mailboxes.push_back(Json{
        {"ForwardingSmtpAddress", nullptr},
        {"DisplayName", js(u, "displayName")},
        {"PrimarySmtpAddress", js(u, "userPrincipalName")},
        {"UserPrincipalName", js(u, "userPrincipalName")},
        {"RecipientTypeDetails", "UserMailbox"},
        {"ExternalDirectoryObjectId", id},
        {"GrantSendOnBehalfTo", Json::array()},
        {"_sizeMB", 0.1},
        {"_items", 3.0},
        {"WhenCreated", simNow(sim)},
    });
  }
  simJSON(w, 200, publicCopy(u));
}

// users/{id}/authentication/...; false when the path is none of its routes.
bool authentication(ResponseWriter& w, const Request& r, simTenant& t, const Json& u,
                    const simSegments& segs) {
  if (segs.size() < 4) return false;
  const auto found = t.Auth.find(js(u, "id"));
  // Takes the place of the list for a user without an entry, so that listing gives an empty array
  // and deleting gives 404, without an entry being added to the tenant.
  simList none;
  simList& methods = found == t.Auth.end() ? none : found->second;
  if (segs[3] == "microsoftAuthenticatorMethods" && r.method() == "GET") {
    Json out = Json::array();
    for (const Json& m : methods) {
      if (js(m, "@odata.type").find("microsoftAuthenticator") != std::string::npos) {
        out.push_back(m);
      }
    }
    simJSON(w, 200, Json{{"value", std::move(out)}});
    return true;
  }
  if (segs[3] == "methods") {
    simJSON(w, 200, Json{{"value", Json(methods)}});
    return true;
  }
  // Only a DELETE with a method id goes further, as in
  // users/{id}/authentication/{collection}/{method id}. Returning false lets graphUsers give the
  // answer for routes that are not simulated.
  if (r.method() != "DELETE" || segs.size() != 5) return false;
  // Answered before the lookup, so the refusal comes for any id given, known or not.
  if (segs[3] == "passwordMethods") {
    simError(w, 400, "badRequest", "Password method cannot be deleted.");
    return true;
  }
  // The method is found by its id alone among those of the user.
  const auto m = std::find_if(methods.begin(), methods.end(),
                              [&segs](const Json& x) { return js(x, "id") == segs[4]; });
  if (m == methods.end()) {
    simError(w, 404, "itemNotFound", "Method not found");
    return true;
  }
  methods.erase(m);
  simNoContent(w);
  return true;
}

}  // namespace

// For "firma.de" this gives "firma.onmicrosoft.com". A domain without a dot is used whole, since
// substr then runs to the end.
std::string simInitialDomain(const simTenant& t) {
  return t.Domain.substr(0, t.Domain.find('.')) + ".onmicrosoft.com";
}

void graphOrganization(msSim&, ResponseWriter& w, Request&, simTenant& t, const std::string&,
                       const simSegments&, const Json&) {
  const Json org{
      {"id", t.ID},
      {"displayName", t.Name},
      {"verifiedDomains", Json::array({Json{{"name", t.Domain}, {"isDefault", true}},
                                       Json{{"name", simInitialDomain(t)}, {"isInitial", true}}})}};
  simJSON(w, 200, Json{{"value", Json::array({org})}});
}

void graphSkus(msSim&, ResponseWriter& w, Request&, simTenant& t, const std::string&,
               const simSegments&, const Json&) {
  Json out = Json::array();
  for (const Json& k : t.Skus) out.push_back(publicCopy(k));
  simJSON(w, 200, Json{{"value", std::move(out)}});
}

// Narrows the path step by step: mail routes, the user collection, one user, then what hangs below
// that user. Each branch writes its answer and returns, so the order of the tests decides who
// answers.
void graphUsers(msSim& sim, ResponseWriter& w, Request& r, simTenant& t, const std::string& path,
                const simSegments& segs, const Json& body) {
  const std::string& method = r.method();
  // Mail paths are handed over before the user lookup, so an unknown user in such a path is left
  // to the mail handler and does not get the 404 below.
  if (segs.size() >= 3 &&
      (segs[2] == "messages" || segs[2] == "mailFolders" || segs[2] == "sendMail")) {
    return mailRoute(sim, w, r, t, path, segs, body);
  }
  if (segs.size() == 1) {
    if (method == "GET") return listUsers(w, r, t);
    if (method == "POST") return createUser(sim, w, t, body);
    return simNotSimulated(w, r, path);
  }
  // The handlers below change the record through this pointer, so it must not be used after users
  // have been added or removed.
  Json* u = t.user(segs[1]);
  if (!u) {
    return simError(w, 404, "Request_ResourceNotFound",
                    "Resource '" + segs[1] + std::string(kUserMissingTail));
  }
  if (segs.size() == 2) {
    if (method == "GET") return simJSON(w, 200, publicCopy(*u));
    if (method == "PATCH") return patchUser(sim, w, *u, body);
    if (method == "DELETE") {
      // The user may have been named by something other than the object id, so the id is taken
      // from the record found and used to get the iterator that erase needs.
      const std::string id = js(*u, "id");
      const auto it = std::find_if(t.Users.begin(), t.Users.end(),
                                   [&id](const Json& x) { return js(x, "id") == id; });
      t.Users.erase(it);
      return simNoContent(w);
    }
    return simNotSimulated(w, r, path);
  }
  const std::string& sub = segs[2];
  if (sub == "manager") {
    if (method == "GET") {
      // An empty id means no manager; the DELETE below leaves exactly that state.
      const std::string mgr = js(*u, "_mgrId");
      if (mgr.empty()) {
        return simError(w, 404, "Request_ResourceNotFound",
                        "Resource 'manager" + std::string(kUserMissingTail));
      }
      // A manager who is no longer among the users gives an empty object with status 200, unlike a
      // user who has no manager.
      const Json* m = t.user(mgr);
      return simJSON(w, 200, m ? publicCopy(*m) : Json::object());
    }
    if (method == "PUT" && segs.size() >= 4 && segs[3] == "$ref") {
      // Only the part after the last slash is kept: a reference ending in "/users/abc" gives
      // "abc". Without a slash rfind returns npos, npos + 1 is 0, and the whole text is taken. The
      // id is not checked against the users.
      const std::string ref = js(body, "@odata.id");
      (*u)["_mgrId"] = ref.substr(ref.rfind('/') + 1);
      return simNoContent(w);
    }
    // The id is emptied rather than erased; listUsers and the GET above both treat an empty id as
    // no manager.
    if (method == "DELETE") {
      (*u)["_mgrId"] = "";
      return simNoContent(w);
    }
  }
  if (sub == "revokeSignInSessions") {
    (*u)["_revoked"] = simNow(sim);
    return simJSON(w, 200, Json{{"value", true}});
  }
  if (sub == "assignLicense") return assignLicense(sim, w, t, *u, body);
  if (sub == "authentication" && authentication(w, r, t, *u, segs)) return;
  if (sub == "memberOf") {
    // Group members are stored as object ids, so the id from the record is compared, not the name
    // in the path, which may differ.
    const std::string id = js(*u, "id");
    Json out = Json::array();
    // Goes through the groups and gives those that list the user directly; a group contained in
    // another group is not followed. Groups without a member array are passed over.
    for (const Json& g : t.Groups) {
      const auto m = g.find("_members");
      if (m == g.end() || !m->is_array()) continue;
      if (std::any_of(m->begin(), m->end(),
                      [&id](const Json& x) { return x.is_string() && x == id; })) {
        out.push_back(publicCopy(g));
      }
    }
    return simJSON(w, 200, Json{{"value", std::move(out)}});
  }
  // Also reached by known sub-paths with a method or form not handled above, such as a POST to
  // manager or an authentication path that returned false.
  simNotSimulated(w, r, path);
}

}  // namespace pelkar

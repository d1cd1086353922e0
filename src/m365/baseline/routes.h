#pragma once
// The console's baseline routes: the catalogue with one customer's states and score, the
// cross-customer overview, manual confirmations and the remaining-points script; and two
// look-ups that activation uses too. Handlers run on request threads; each opens one store
// transaction of its own, so they must not be called inside one.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/http/http.h"

namespace pelkar {

class App;
class Routes;
class Tx;
struct Obj;
struct Perm;

// GET "/api/policies", GET "/api/policies/overview", POST "/api/policies/confirm" and
// GET "/api/policies/script" (m365/baseline/script.h) behind the console wrapper.
void baselineRoutes(Routes& r);

void hPolicies(App& app, ResponseWriter& w, Request& q, const Perm& p);
void hPoliciesOverview(App& app, ResponseWriter& w, Request& q, const Perm& p);
void hPoliciesConfirm(App& app, ResponseWriter& w, Request& q, const Perm& p);

// Help key to {"key", "id", "title", "displayId"} of the knowledge article that carries it;
// of several with one key the last created wins.
std::map<std::string, nlohmann::json, std::less<>> helpArticleIndex(const Tx& tx);

// The customer facts that activation needs.
struct actExtra {
  std::vector<std::string> Shared;  // "exoId" of each shared mailbox whose account can sign in
  std::string Notify;               // the setting "supportMailbox"
  std::string OrgName;
  std::string Domain;
};
actExtra actExtraFor(const Tx& tx, const Obj& org);

}  // namespace pelkar

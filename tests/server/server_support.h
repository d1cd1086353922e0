#pragma once
// What the server tests share: a data directory whose master keys stay inside the test's
// temp folder, an App over its store, and requests built by hand.

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "model/module.h"
#include "server/app.h"
#include "server/module.h"
#include "server/perm.h"
#include "store/ids.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace pelkar::testing {

// The modules below the features: the model's rules and the server's own part.
inline Modules serverModules() {
  static const Module* const kModules[] = {&modelModule(), &serverModule()};
  return kModules;
}

class ServerTestDir {
 public:
  ServerTestDir() {
    setenv("PELKAR_MACHINE_KEY_FILE", tmp_.file("machine-key").c_str(), 1);
    setenv("PELKAR_USER_KEY_FILE", tmp_.file("user-key").c_str(), 1);
  }
  std::string dataDir() const { return tmp_.file("daten"); }
  // The same directory with the master keys above, for opening its store.
  DataDir data() const {
    return DataDir(dataDir(), MasterKeys{tmp_.file("machine-key"), tmp_.file("user-key")});
  }
  std::unique_ptr<App> app(Modules modules = serverModules()) const {
    return std::make_unique<App>(OpenStore(data()), modules);
  }

 private:
  TempDir tmp_;
};

inline Request makeRequest(const std::string& method, const std::string& target,
                           std::vector<std::pair<std::string, std::string>> headers = {},
                           std::string body = {}, std::string remote = "127.0.0.1:50000") {
  Headers h;
  for (auto& [n, v] : headers) h.add(std::move(n), std::move(v));
  Request r(method, target, std::move(h), std::move(body));
  r.setRemoteAddr(std::move(remote));
  return r;
}

// A user role with its permission profile and customer scope, added in `tx`.
// Adds an object in a write transaction of its own and returns its id (a new one when `id` is
// empty); `created` zero: now.
inline std::string addObject(Store& store, const char* cls, Props p, Rels r = {},
                             const std::string& id = "", Time created = {}) {
  std::string out;
  store.Write([&](Tx& tx) {
    Obj o;
    o.ID = id;
    o.Class = cls;
    o.P = std::move(p);
    o.Rel = std::move(r);
    o.Created = created;
    out = tx.Add(std::move(o))->ID;
  });
  return out;
}

inline Obj* addRole(Tx& tx, const std::string& id, const char* profile, bool allOrgs,
                    std::vector<std::string> orgs = {}) {
  Obj o;
  o.ID = id;
  o.Class = "UserRole";
  o.P["profile"] = profile;
  o.P["allOrgs"] = allOrgs;
  if (!orgs.empty()) o.Rel["orgs"] = std::move(orgs);
  return tx.Add(std::move(o));
}

// A console user with one role of that profile and scope, signed in just now (identity
// confirmed at sign-in, as after a fresh login); the session token.
inline std::string signIn(Tx& tx, const std::string& user, const char* profile, bool allOrgs,
                          std::vector<std::string> orgs = {}) {
  const std::string token = randToken(32);
  addRole(tx, "role." + user, profile, allOrgs, std::move(orgs));
  Obj u;
  u.ID = user;
  u.Class = "User";
  u.P["displayName"] = "Name " + user;
  u.P["loginEnabled"] = true;
  u.Rel["roles"] = {"role." + user};
  tx.Add(std::move(u));
  tx.Sessions()[sha(token)] =
      Json{{"user_id", user},
           {"expires", formatRFC3339Nano(tx.now().add(std::chrono::hours(1)))},
           {"last_seen", formatRFC3339Nano(tx.now())},
           {"confirmed", formatRFC3339Nano(tx.now())}};
  return token;
}

// A signed-in caller with the given profiles and customer scope, as the session layer builds it.
inline Perm caller(const std::string& id, std::initializer_list<const char*> profiles, bool allOrgs,
                   std::vector<std::string> orgs = {}) {
  Perm p;
  p.UserID = id;
  p.Name = "Name " + id;
  for (const char* pr : profiles) p.Profiles.insert(pr);
  p.AllOrgs = allOrgs;
  p.Orgs.insert(orgs.begin(), orgs.end());
  return p;
}

// What a handler answered, kept after its recorder is gone.
struct Answer {
  int code = 0;
  Headers headers;
  std::string body;
};

template <typename Serve>
Answer record(Serve&& serve) {
  ResponseRecorder w;
  serve(w);
  return Answer{w.code(), w.headers(), w.body()};
}

// One console request through `routes` as the session `sid`, with the cross-site header.
inline Answer callAs(const Handler& routes, const std::string& sid, const std::string& method,
                     const std::string& target, const std::string& body = "") {
  Request q =
      makeRequest(method, target, {{"X-Requested-With", "Pelkar"}, {"Cookie", "sid=" + sid}}, body);
  return record([&](ResponseWriter& w) { routes(w, q); });
}

}  // namespace pelkar::testing

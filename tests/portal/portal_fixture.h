#pragma once
// An App over a fresh store with the default selection lists, the customer "Bäckerei Test"
// and its end user Lena, whose portal handlers the tests call directly.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/module.h"
#include "model/lists.h"
#include "model/module.h"
#include "portal/handlers.h"
#include "portal/module.h"
#include "server/app.h"
#include "server/module.h"
#include "server/perm.h"
#include "server/server_support.h"
#include "store/store.h"

namespace pelkar::testing {

using PortalHandler = void (*)(App&, ResponseWriter&, Request&, const Perm&);

// A handler's answer: its status and its JSON body ({"error": …} for a refusal).
struct Reply {
  int code = 0;
  Json body;
  std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
};

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const Module* const kModules[] = {&modelModule(), &serverModule(), &portalModule()};
    app_ = dir_.app(kModules);
    std::string lists;
    JsonWriter w(lists);
    w.beginArray();
    for (const List& l : defaultLists()) l.writeJson(w);
    w.endArray();
    store().Write([&](Tx& tx) {
      tx.Lists() = parseJson(lists);
      bakery = add(tx, "Organisation", {{"displayName", "Bäckerei Test"}})->ID;
      lena = add(tx, "User", {{"displayName", "Lena Wolf"}}, {{"org", {bakery}}})->ID;
    });
  }

  Store& store() { return app_->store(); }

  static Obj* add(Tx& tx, const std::string& cls, Props p, Rels r = {}) {
    Obj o;
    o.Class = cls;
    o.P = std::move(p);
    o.Rel = std::move(r);
    return tx.Add(std::move(o));
  }

  // Calls the handler as the user, with the path value "id" when given; a refusal it throws
  // is answered as the route table answers it.
  Reply call(PortalHandler h, const std::string& user, const std::string& target,
             const Json& body = nullptr, const std::string& id = "") {
    Request q =
        makeRequest(body.is_null() ? "GET" : "POST", target, {}, body.is_null() ? "" : body.dump());
    if (!id.empty()) q.setPathValue("id", id);
    Perm p;
    p.UserID = user;
    p.Name = "Name " + user;
    p.Profiles.insert("enduser");
    ResponseRecorder w;
    try {
      h(*app_, w, q, p);
    } catch (const ApiError& e) {
      return {e.status(), Json{{"error", e.what()}}};
    }
    return {w.code(), parseJson(w.body())};
  }

  ServerTestDir dir_;
  std::unique_ptr<App> app_;
  std::string bakery, lena;
};

}  // namespace pelkar::testing

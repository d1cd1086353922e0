#pragma once
// An App with the Microsoft 365 side whose client talks to the App's own simulator through a
// scripted transport, a store clock the test sets, and one customer: the bakery.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "m365/client/ms.h"
#include "m365/client/sim_link.h"
#include "m365/client/test_transport.h"
#include "m365/fixtures.h"
#include "m365/module.h"
#include "m365/sync/sync.h"
#include "m365sim/core/sim.h"
#include "model/module.h"
#include "server/app.h"
#include "server/module.h"
#include "server/server_support.h"
#include "store/store.h"

namespace pelkar::testing {

inline constexpr const char* kBakeryTenant = "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10";
inline constexpr const char* kLawTenant = "7a4e9c21-1d3f-4b8a-8e52-6f9d0a1b2c34";

inline Modules syncModules() {
  static const Module* const kModules[] = {&modelModule(), &serverModule(), &m365Module()};
  return kModules;
}

class SyncFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir.app(syncModules());
    app->store().setClock([this] { return Time::fromUnix(clock.load()); });
    // With an inner transport of nullptr the script alone answers; tests of the whole sync
    // reach the App's simulator through it.
    transport = std::make_shared<ScriptedTransport>(simTransport(simHandler(*app)));
    simulator(*app).latency = std::chrono::milliseconds(0);
    setMsTransports(
        *app, [this](const msConfig&) -> std::shared_ptr<MsTransport> { return transport; },
        std::make_shared<FakeMsClock>());
    org = addOrg("Bäckerei Test", kBakeryTenant);
    app->store().Write([](Tx& tx) { tx.Settings()["m365Mode"] = "sim"; });
  }

  std::string addOrg(const std::string& name, const std::string& tenant) {
    return app->store().Write([&](Tx& tx) {
      Obj o;
      o.Class = "Organisation";
      o.P["displayName"] = name;
      o.P["tenantId"] = tenant;
      return tx.Add(std::move(o))->ID;
    });
  }

  std::string sync(const std::string& id = {}) {
    return SyncOrg(*app, CancelCtx(), id.empty() ? org : id);
  }

  template <typename F>
  auto read(F&& fn) {
    return app->store().Read(std::forward<F>(fn));
  }
  Obj get(const std::string& id) {
    return read([&](const Tx& tx) { return *tx.Get(id); });
  }
  std::vector<Obj> live(const std::string& cls) {
    return read([&](const Tx& tx) {
      std::vector<Obj> out;
      for (const Obj* o : tx.Live(cls)) out.push_back(*o);
      return out;
    });
  }
  // The live object of the class whose property has that text value.
  Obj by(const std::string& cls, const std::string& prop, const std::string& value) {
    for (Obj& o : live(cls)) {
      if (o.S(prop) == value) return o;
    }
    ADD_FAILURE() << cls << " " << prop << "=" << value;
    return {};
  }

  ServerTestDir dir;
  std::unique_ptr<App> app;
  std::atomic<int64_t> clock{1'767'225'600};  // 2026-01-01T00:00:00Z
  std::shared_ptr<ScriptedTransport> transport;
  std::string org;
};

}  // namespace pelkar::testing

#pragma once
// A store for the audit pieces of the operations: the default selection lists, one customer
// "Kanzlei Berg" (org1), a fixed clock in Europe/Berlin, and objects added with their own
// creation times.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "../server/server_support.h"
#include "base/json.h"
#include "model/lists.h"
#include "msp/module.h"
#include "support/scoped_tz.h"

namespace pelkar::testing {

class AuditStore : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir.app(modules());
    app->store().setClock([this] { return now; });
    std::string lists;
    JsonWriter w(lists);
    w.beginArray();
    for (const List& l : defaultLists()) l.writeJson(w);
    w.endArray();
    app->store().Write([&](Tx& tx) { tx.Lists() = parseJson(lists); });
    add("Organisation", {{"displayName", "Kanzlei Berg"}}, {}, "org1");
  }
  static Modules modules() {
    static const Module* const kModules[] = {&modelModule(), &serverModule(), &mspModule()};
    return kModules;
  }
  // Adds the object; an empty `org` leaves it without customer, `created` zero: now.
  std::string add(const char* cls, Props p, Rels r = {}, const std::string& id = "",
                  Time created = {}) {
    return addObject(app->store(), cls, std::move(p), std::move(r), id, created);
  }
  static Rels org(const std::string& id = "org1") { return {{"org", {id}}}; }
  // The time `d` before now, as RFC 3339.
  std::string ago(std::chrono::seconds d) const { return formatRFC3339(now.add(-d)); }
  static constexpr std::chrono::seconds days(int64_t n) { return std::chrono::seconds(n * 86400); }

  ScopedTZ tz{"Europe/Berlin"};
  ServerTestDir dir;
  std::unique_ptr<App> app;
  Time now = *parseRFC3339("2026-04-15T10:00:00Z");
};

}  // namespace pelkar::testing

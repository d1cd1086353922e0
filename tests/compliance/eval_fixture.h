#pragma once
// A store with a fixed clock in the Berlin zone, customers and their synchronised objects and
// documents, for the tests of a customer's compliance results.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "compliance/catalog.h"
#include "m365/baseline/baseline.h"
#include "store/store.h"
#include "support/clocked_store.h"
#include "support/temp_dir.h"

namespace pelkar {

// 2025-06-15T10:00:00Z, 12:00 summer time in Berlin.
inline const Time kNow = Time::fromUnix(1749981600);

inline Time hoursBefore(int hours) {
  return kNow.add(-std::chrono::hours(hours));
}

class ComplianceStore : public ::testing::Test {
 protected:
  void SetUp() override { store_ = testing::openClockedStore(tmp_, kNow); }

  // A customer; connected to Microsoft 365 unless `props` says otherwise.
  static Obj customer(std::string id, Json props = Json::object()) {
    Obj o;
    o.ID = std::move(id);
    o.Class = "Organisation";
    o.P["displayName"] = "Kanzlei " + o.ID;
    o.P["tenantId"] = "t-" + o.ID;
    for (auto& [k, v] : props.items()) {
      if (v.is_null()) {
        o.P.erase(k);
      } else {
        o.P[k] = v;
      }
    }
    return o;
  }

  // An object of `org` (or of several customers, the first counting) with its properties (a
  // null one left out), created after the ones added before.
  std::string add(const std::string& cls, std::vector<std::string> orgs, Json props) {
    Obj o;
    o.Class = cls;
    o.Created = Time::fromUnix(1735689600 + ++created_);
    for (auto& [k, v] : props.items()) {
      if (!v.is_null()) o.P[k] = v;
    }
    o.Rel["org"] = std::move(orgs);
    return store_->Write([&](Tx& tx) { return tx.Add(std::move(o))->ID; });
  }

  // An uploaded version of the document `key` for `org`, valid until `until` when given.
  void addDocument(const std::string& key, const std::string& org,
                   std::optional<Time> until = std::nullopt) {
    Obj o;
    o.Class = "AuditDocument";
    o.P["docKey"] = key;
    o.Rel["org"] = {org};
    if (until) o.P["validUntil"] = formatRFC3339(*until);
    o.Attachments.push_back(Attachment{.ID = "a-" + key, .Name = key + ".pdf", .At = kNow});
    store_->Write([&](Tx& tx) { tx.Add(std::move(o)); });
  }

  // Every variant of the baseline requirement `req` in the state `state`.
  static void setRequirement(Obj& org, std::string_view req, const Json& state) {
    Json& m = org.P["baseline"];
    if (!m.is_object()) m = Json::object();
    for (const BaselineReq& r : baselineCatalog()) {
      if (r.ID != req) continue;
      for (const BaselineVariant& v : r.Variants) m[v.ID] = state;
    }
  }

  template <typename F>
  auto read(F&& fn) {
    return store_->Read([&](const Tx& tx) { return fn(tx); });
  }

  testing::TempDir tmp_;
  std::unique_ptr<Store> store_;
  int created_ = 0;
};

inline const CheckResult& resultOf(const std::vector<CheckResult>& results, std::string_view id) {
  for (const CheckResult& r : results) {
    if (r.ID == id) return r;
  }
  static const CheckResult kNone{ComplianceCheck{.ID = "(fehlt)"}};
  ADD_FAILURE() << id << " is not among the results";
  return kNone;
}

inline std::vector<std::string> affectedIDs(const CheckResult& r) {
  std::vector<std::string> out;
  for (const AffectedEntry& e : r.Affected) out.push_back(e.at("id"));
  return out;
}

}  // namespace pelkar

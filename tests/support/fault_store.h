#pragma once
// A store for tests that passes every call to another store and fails chosen ones:
//  - failNth(op, n): the nth call of `op` counted from now fails (0 fails none);
//  - failKeys(op, pattern): every call of `op` whose key matches the shell pattern (fnmatch,
//    "*" also crosses "/") fails, until cleared with an empty pattern.
// A failing call throws Error(message) before it reaches the store underneath, so nothing
// of it is done. GetRange counts as Get and List takes its prefix as the key. Thread-safe;
// header-only, so that only the tests of the backup store link the store library.

#include <fnmatch.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "m365backup/backend/store.h"

namespace pelkar::testing {

class FaultStore : public mbStore {
 public:
  enum class Op { Put, Get, Delete, List };

  explicit FaultStore(std::shared_ptr<mbStore> inner, std::string message = "Speicherfehler (Test)")
      : inner_(std::move(inner)), message_(std::move(message)) {}

  void failNth(Op op, int n) {
    std::lock_guard lock(mu_);
    auto& r = rule(op);
    r.count = 0;
    r.nth = n;
  }
  void failKeys(Op op, std::string pattern) {
    std::lock_guard lock(mu_);
    rule(op).pattern = std::move(pattern);
  }
  // Calls of `op` since its last failNth, the failing ones included.
  int count(Op op) const {
    std::lock_guard lock(mu_);
    return rules_[size_t(op)].count;
  }
  mbStore& inner() { return *inner_; }

  void Delete(const CancelCtx& ctx, const std::string& key) override {
    check(Op::Delete, key);
    inner_->Delete(ctx, key);
  }
  void Extend(const CancelCtx& ctx, const std::string& key, const Time& until) override {
    inner_->Extend(ctx, key, until);
  }
  std::string Get(const CancelCtx& ctx, const std::string& key) override {
    check(Op::Get, key);
    return inner_->Get(ctx, key);
  }
  std::string GetRange(const CancelCtx& ctx, const std::string& key, int64_t offset,
                       int64_t n) override {
    check(Op::Get, key);
    return inner_->GetRange(ctx, key, offset, n);
  }
  std::vector<std::string> List(const CancelCtx& ctx, const std::string& prefix) override {
    check(Op::List, prefix);
    return inner_->List(ctx, prefix);
  }
  std::string Name() const override { return inner_->Name(); }
  void Put(const CancelCtx& ctx, const std::string& key, std::string_view data) override {
    check(Op::Put, key);
    inner_->Put(ctx, key, data);
  }

 private:
  struct Rule {
    int nth = 0;
    int count = 0;
    std::string pattern;
  };
  Rule& rule(Op op) { return rules_[size_t(op)]; }
  void check(Op op, const std::string& key) {
    std::lock_guard lock(mu_);
    auto& r = rule(op);
    ++r.count;
    const bool byCount = r.nth > 0 && r.count == r.nth;
    const bool byKey = !r.pattern.empty() && ::fnmatch(r.pattern.c_str(), key.c_str(), 0) == 0;
    if (byCount || byKey) throw Error(message_);
  }

  std::shared_ptr<mbStore> inner_;
  std::string message_;
  mutable std::mutex mu_;
  std::array<Rule, 4> rules_;
};

}  // namespace pelkar::testing

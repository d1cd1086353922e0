#pragma once
// A real store in a temp directory with the default selection lists, for the tests of the
// work-item rules. Every test starts without listeners of the rules' events; `recordHooks`
// adds listeners that write down what they were called with.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/actors.h"
#include "model/events.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace pelkar::wi {

// Sets an environment variable for the scope and puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// One hook call, as seen by the recorder.
struct HookCall {
  std::string hook;                 // "queue", "resolved", "csat"
  std::string id;                   // the object's id
  std::string what;                 // queue: event; csat: status
  std::vector<std::string> fields;  // queue: the changed fields
};

class WorkItemTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Store& store() { return *store_; }
  // Runs fn inside one write transaction.
  template <typename F>
  auto write(F&& fn) {
    return store_->Write(std::forward<F>(fn));
  }
  // Saves the store and opens it again from the same directory and keys, as a restart
  // does; listeners attached before are gone.
  void reopen();
  // Gives the store the events an App would attach (and with them service levels).
  ModelEvents& attachEvents();
  // Adds listeners that record their calls into `calls`.
  void recordHooks();

  // Direct adds, without the creation rules.
  static const Obj* add(Tx& tx, const std::string& cls, Props p = {}, Rels r = {});
  static const Obj* user(Tx& tx, const std::string& name, const std::string& org = "");
  static const Obj* org(Tx& tx, const std::string& name);

  // The signed-in technician of most tests.
  Actor tech{"", "Anna Technik"};
  std::vector<HookCall> calls;

 private:
  testing::TempDir dir_;
  std::optional<ScopedEnv> machineKey_, userKey_;
  std::unique_ptr<Store> store_;
};

// The texts of the object's log entries, in order.
std::vector<std::string> logTexts(const Obj& o);
// The "what" of the object's history entries, in order.
std::vector<std::string> histWhats(const Obj& o);
// The error text of fn(), or "" when it does not throw.
std::string errorOf(const std::function<void()>& fn);

}  // namespace pelkar::wi

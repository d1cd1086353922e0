/*
 * Gives each model test its own encrypted store in a temporary directory, with key files named
 * through environment variables that are put back afterwards. SetUp opens the store, loads the
 * default lists and creates the user behind tech. Tests then write objects through the helpers,
 * and after recordHooks the model's events collect in calls in the order they fire.
 */
#include "wi_fixture.h"

#include "base/json.h"
#include "model/lists.h"

namespace pelkar::wi {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied at once, because the pointer from getenv may not survive the setenv below.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  // An unset variable is kept apart from an empty one, so it is unset again and not left as "".
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

void WorkItemTest::SetUp() {
  // Both variables must be set before fromEnvironment reads them.
  machineKey_.emplace("PELKAR_MACHINE_KEY_FILE", dir_.file("keys/machine-key").c_str());
  userKey_.emplace("PELKAR_USER_KEY_FILE", dir_.file("keys/user-key").c_str());
  store_ = OpenStore(DataDir(dir_.file("data"), MasterKeys::fromEnvironment()));
  std::string lists;
  JsonWriter w(lists);
  w.beginArray();
  for (const List& l : defaultLists()) l.writeJson(w);
  w.endArray();
  store_->Write([&](Tx& tx) {
    tx.Lists() = parseJson(lists);
    tech.ID = user(tx, "Anna Technik")->ID;
  });
}

void WorkItemTest::TearDown() {}

void WorkItemTest::reopen() {
  store_->Save();
  // The old store is destroyed before the same directory is opened again.
  store_.reset();
  store_ = OpenStore(DataDir(dir_.file("data"), MasterKeys::fromEnvironment()));
}

ModelEvents& WorkItemTest::attachEvents() {
  // Reuses events that are already there, so handlers added earlier stay connected.
  if (ModelEvents* ev = store_->context().find<ModelEvents>()) return *ev;
  return store_->context().emplace<ModelEvents>();
}

// Call it once per store: a second call adds the handlers again and every event is recorded twice.
void WorkItemTest::recordHooks() {
  ModelEvents& ev = attachEvents();
  ev.objectChanged.add(
      [this](Tx&, const Obj& o, std::string_view event, const std::vector<Change>& changes) {
        HookCall c{"queue", o.ID, std::string(event), {}};
        for (const Change& ch : changes) c.fields.push_back(ch.Field);
        calls.push_back(std::move(c));
      });
  ev.incidentClosed.add([this](Tx&, const Obj& o) {
    calls.push_back(HookCall{"resolved", o.ID, "", {}});
  });
  ev.statusChanged.add([this](Tx&, const Obj& o, std::string_view status) {
    calls.push_back(HookCall{"csat", o.ID, std::string(status), {}});
  });
}

// Goes straight to tx.Add, without the steps of createObject.
const Obj* WorkItemTest::add(Tx& tx, const std::string& cls, Props p, Rels r) {
  Obj o;
  o.Class = cls;
  o.P = std::move(p);
  o.Rel = std::move(r);
  return tx.Add(std::move(o));
}

const Obj* WorkItemTest::user(Tx& tx, const std::string& name, const std::string& org) {
  Rels r;
  // Without an organisation the relation is left out, not stored with an empty id.
  if (!org.empty()) r["org"] = {org};
  return add(tx, "User", {{"displayName", name}}, r);
}

const Obj* WorkItemTest::org(Tx& tx, const std::string& name) {
  return add(tx, "Organisation", {{"displayName", name}});
}

std::vector<std::string> logTexts(const Obj& o) {
  std::vector<std::string> out;
  for (const LogEntry& e : o.Log) out.push_back(e.Text);
  return out;
}

std::vector<std::string> histWhats(const Obj& o) {
  std::vector<std::string> out;
  for (const Hist& h : o.History) out.push_back(h.What);
  return out;
}

// An empty result means nothing was thrown. Only exceptions derived from std::exception are
// caught; others pass through to the test.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace pelkar::wi

// The life cycle of an object: delete, restore, purge, and the publishing states.

#include <fmt/format.h>

#include "auth/second_factor.h"
#include "auth/vault.h"
#include "model/agent_key.h"
#include "model/classes.h"
#include "model/history.h"
#include "model/m365_rules.h"
#include "server/perm.h"
#include "server/tasks.h"
#include "store/store.h"

namespace pelkar {
namespace {

// The secrets the other subsystems file under an object's id, besides a user's sign-in
// secrets, a credential's vault entry and a customer's agent key.
constexpr std::string_view kIdKeyedSecrets[] = {"dev:", "vnc:"};

Json::object_t propsObject(const Obj& o) {
  Json j;
  to_json(j, o.P);
  return std::move(j.get_ref<Json::object_t&>());
}

// "<class label>: <name>", the detail of the security events of the life cycle.
std::string eventDetail(const Obj& o) {
  const Class* c = classByName(o.Class);
  return fmt::format("{}: {}", c ? c->label : o.Class, displayName(&o));
}

bool holdsAdminRole(const Tx& tx, const Obj& user) {
  if (user.Class != "User") return false;
  auto it = user.Rel.find("roles");
  if (it == user.Rel.end()) return false;
  for (const std::string& id : it->second) {
    const Obj* role = tx.Get(id);
    if (role && !role->Deleted && role->S("profile") == "admin") return true;
  }
  return false;
}

void taskDelete(TaskCtx& c) {
  const Obj& o = *c.source;
  // An operator who writes users may not take an administrator's account away.
  if (holdsAdminRole(c.tx, o) && !c.perm.Admin()) throw TaskForbidden();
  if (o.Class == "User" && o.ID == c.perm.UserID) {
    throw Error("Sie können sich nicht selbst löschen");
  }
  if (m365Locked(o.Class, propsObject(o))) throw Error(std::string(kM365ReadOnlyMessage));
  Obj* m = c.tx.Mut(c.id);
  m->Deleted = true;
  m->DeletedAt = c.tx.now();
  m->DeletedBy = c.perm.Name;
  addHist(c.tx, *m, c.actor, "Gelöscht", {});
  c.events.emplace_back("delete", eventDetail(*m));
}

bool rightRestore(const TaskCtx& c) {
  return holdsProfile(c.perm, {"admin", "advop"});
}

void taskRestore(TaskCtx& c) {
  const Obj& o = *c.source;
  // Accounts and roles come back only through an administrator, as they are changed only
  // by one: an operator could otherwise revive an administrator or a role it may not edit.
  if ((o.Class == "UserRole" || holdsAdminRole(c.tx, o)) && !c.perm.Admin()) {
    throw TaskForbidden();
  }
  Obj* m = c.tx.Mut(c.id);
  m->Deleted = false;
  m->DeletedAt.reset();
  m->DeletedBy.clear();
  addHist(c.tx, *m, c.actor, "Wiederhergestellt", {});
}

bool rightPurge(const TaskCtx& c) {
  return c.perm.Admin() && c.source->Deleted;
}

void taskPurge(TaskCtx& c) {
  const std::string detail = eventDetail(*c.source);
  removeObjectSecrets(c.tx, c.id);
  c.tx.Remove(c.id);
  c.source = nullptr;
  c.purged.push_back(c.id);
  c.events.emplace_back("purge", detail);
}

void setPublishing(TaskCtx& c, const char* status) {
  Obj* m = c.tx.Mut(c.id);
  const Change change{"status", m->S("status"), status};
  m->P["status"] = status;
  addHist(c.tx, *m, c.actor, "Status geändert", {change});
}

}  // namespace

void removeObjectSecrets(Tx& tx, std::string_view id) {
  removeUserSecrets(tx, id);
  vaultRemove(tx, id);
  removeAgentKey(tx, id);
  for (std::string_view prefix : kIdKeyedSecrets)
    tx.Secrets().erase(std::string(prefix) + std::string(id));
  // A computer's history of samples and state changes goes with it.
  tx.Perf().erase(id);
  tx.States().erase(id);
  std::vector<std::string> sessions;
  for (const auto& [key, sess] : tx.D().Sessions) {
    const Json* uid = sess.is_object() ? findKeyFold(sess, "user_id") : nullptr;
    if (uid && uid->is_string() && *uid == id) sessions.push_back(key);
  }
  for (const std::string& key : sessions) tx.Sessions().erase(key);
}

void addLifecycleTasks(std::vector<TaskDef>& t) {
  t.push_back({"delete", rightWrite, taskDelete});
  t.push_back({"restore", rightRestore, taskRestore});
  t.push_back({"purge", rightPurge, taskPurge});
  t.push_back({"publish", rightWrite, [](TaskCtx& c) { setPublishing(c, "published"); }});
  t.push_back({"archive", rightWrite, [](TaskCtx& c) { setPublishing(c, "archived"); }});
  t.push_back({"draft", rightWrite, [](TaskCtx& c) { setPublishing(c, "draft"); }});
}

}  // namespace pelkar

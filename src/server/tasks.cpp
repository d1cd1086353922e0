/*
 * Runs named tasks on one stored object, all through a single endpoint. buildTaskTable fills a
 * table of definitions, and hTask looks the name up, tests the task's right and runs it inside one
 * write transaction. What must not happen under the store's lock, or only after success, is
 * gathered during the run and done afterwards: log entries first, then the removal of attachment
 * files, then the answer. Errors thrown by a task become HTTP statuses in hTask.
 */
#include "server/tasks.h"

#include <memory>
#include <optional>

#include "auth/seclog.h"
#include "base/log.h"
#include "base/text.h"
#include "server/access.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/objects_api.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/attachments.h"
#include "store/obj.h"
#include "store/store.h"

namespace pelkar {
namespace {

// A static inside the function is built at first use, so the table does not depend on the order in
// which other static objects start up.
std::vector<TaskDef>& table() {
  static std::vector<TaskDef> t;
  return t;
}

// The pointer leads into the table's vector and is good only until buildTaskTable runs again.
const TaskDef* findTask(std::string_view name) {
  for (const TaskDef& d : taskTable()) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

const Json* arg(const Json& args, std::string_view key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// The attachment files of purged objects go after the transaction, on a thread the App
// owns, so a purge neither holds the store's lock during file work nor waits for it.
void removeFilesLater(App& app, std::vector<std::string> ids) {
  if (ids.empty()) return;
  try {
    // `ids` is captured by copy, so the catch branch still has the list if the thread cannot be
    // started.
    app.work().start("purgeAttachments", [&app, ids](WorkContext&) {
      removeAttachments(app.store().dataDir(), ids);
      return Json(nullptr);
    });
  } catch (const std::exception& e) {
    // No thread to be had: the files still must not outlive their object.
    logf("Anhänge endgültig gelöschter Objekte: {}", e.what());
    removeAttachments(app.store().dataDir(), ids);
  }
}

}  // namespace

TaskNotFound::TaskNotFound() : Error(std::string(kObjectNotFound)) {}
TaskForbidden::TaskForbidden() : Error(std::string(kForbidden)) {}

// A missing argument, one of another type and a blank text all come back as ""; a task cannot tell
// them apart here.
std::string TaskCtx::text(std::string_view key) const {
  const Json* v = arg(args, key);
  if (!v || !v->is_string()) return {};
  return std::string(trimSpace(v->get_ref<const std::string&>()));
}

// 0 likewise stands for missing, not a number or not convertible to an integer.
int64_t TaskCtx::number(std::string_view key) const {
  const Json* v = arg(args, key);
  int64_t n = 0;
  if (!v || !v->is_number() || !jsonToInt(*v, n)) return 0;
  return n;
}

bool TaskCtx::flag(std::string_view key) const {
  const Json* v = arg(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Gives the object's present state, not the time: it is fetched by id from the running transaction
// on each call. If it is gone, hTask answers 404.
const Obj& TaskCtx::now() const {
  const Obj* o = tx.Get(id);
  if (!o) throw TaskNotFound();
  return *o;
}

bool rightWrite(const TaskCtx& c) {
  return c.canWrite;
}

// Still not open to everyone: hTask has already turned away callers who may not read the object.
bool rightNone(const TaskCtx&) {
  return true;
}

// One match is enough; an empty list gives false.
bool holdsProfile(const Perm& p, std::initializer_list<std::string_view> profiles) {
  for (std::string_view name : profiles) {
    if (p.Profiles.count(name)) return true;
  }
  return false;
}

// Clearing first makes a repeated call rebuild the table instead of doubling it. There is no lock,
// so it must not run while requests are reading the table.
void buildTaskTable() {
  std::vector<TaskDef>& t = table();
  t.clear();
  addLifecycleTasks(t);
  addWorkItemTasks(t);
  addLinkTasks(t);
  addMonitoringTasks(t);
}

const std::vector<TaskDef>& taskTable() {
  return table();
}

void hTask(App& app, ResponseWriter& w, Request& r, const Perm& p) {
  Json body;
  try {
    body = readJSON(r);
  } catch (const Error&) {
    throw ApiError(400, std::string(kBadRequest));
  }
  if (!body.is_object()) throw ApiError(400, std::string(kBadRequest));
  std::string name;
  // A missing or null name stays "" and fails only at the table lookup, after the object was
  // checked.
  if (const Json* t = findKeyFold(body, "task"); t && !t->is_null()) {
    if (!t->is_string()) throw ApiError(400, std::string(kBadRequest));
    name = t->get<std::string>();
  }
  Json args = Json::object();
  if (const Json* a = findKeyFold(body, "args"); a && !a->is_null()) {
    if (!a->is_object()) throw ApiError(400, std::string(kBadRequest));
    args = *a;
  }

  const std::string id = r.pathValue("id");
  Json answer = {{"ok", true}};
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> purged;
  try {
    app.store().Write([&](Tx& tx) {
      const Obj* o = tx.Get(id);
      // A missing object and one the caller may not read give the same 404, so the answer does not
      // reveal that the id exists.
      if (!o || !p.CanRead(*o)) throw TaskNotFound();
      TaskCtx c{app,    tx, p, Actor{p.UserID, p.Name}, id, o, p.CanWrite(o->Class), args,
                answer, {}, {}};
      const TaskDef* def = findTask(name);
      if (!def) throw Error("unbekannte Aufgabe");
      if (!def->right(c)) throw TaskForbidden();
      def->run(c);
      // The context ends with this transaction, so both lists are moved out; if the task throws,
      // they stay empty and nothing is logged or removed.
      events = std::move(c.events);
      purged = std::move(c.purged);
    });
  } catch (const TaskNotFound& e) {
    throw ApiError(404, e.what());
  } catch (const TaskForbidden& e) {
    throw ApiError(403, e.what());
  } catch (const ApiError&) {
    throw;
  } catch (const Error& e) {
    throw ApiError(400, e.what());
  }
  const AuditCaller who{p.Name, p.UserID};
  for (const auto& [event, detail] : events) audit(secLog(app), &r, &who, event, detail, true);
  removeFilesLater(app, std::move(purged));
  writeJSON(w, answer);
}

void addTaskRoutes(Routes& r) {
  App& app = r.app();
  // Handlers keep a reference to the App, which must therefore outlive the routes.
  auto bind = [&app](void (*h)(App&, ResponseWriter&, Request&, const Perm&)) {
    return [&app, h](ResponseWriter& w, Request& q, const Perm& p) { h(app, w, q, p); };
  };
  // Portal users reach the endpoint too and find nothing they may read (404).
  r.session("POST /api/objects/{id}/task", bind(hTask));
  r.console("PUT /api/lists/{id}", bind(hSaveList));
  r.console("POST /api/nav", bind(hSaveNav));
  r.console("PUT /api/nav/{id}", bind(hSaveNav));
  r.console("DELETE /api/nav/{id}", bind(hDeleteNav));
}

}  // namespace pelkar

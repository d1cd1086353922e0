#pragma once
// Object tasks: one named action on one object, POST "/api/objects/{id}/task" with
// {"task": name, "args": {...}}. The endpoint finds the object (deleted ones too), refuses
// callers who may not read it (404), decides the caller's write right for its class once,
// and runs the task of that name from one fixed table inside one write transaction. A task
// tests its right first and all its refusals before its first change, so a refused task
// leaves the store as it was; an error after a change undoes it with the transaction.
//
// The table is built once by the start-up tables (buildTaskTable) and only read afterwards.
// Each family of tasks lives in a file of its own (tasks_lifecycle.cpp, tasks_workitem.cpp,
// tasks_links.cpp, tasks_monitoring.cpp) and adds its entries here.
//
// Also here: the selection-list and navigation-node administration (nav_admin.cpp), and the
// removal of every secret and session an object's id keys, used by the task "purge" and the
// periodic purge alike.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http/http.h"
#include "base/json.h"
#include "model/actors.h"

namespace pelkar {

class App;
class Routes;
class Tx;
struct Obj;
struct Perm;

// What a task is handed. `source` is the object of the path as the transaction found it;
// after a change of it, read it again with tx.Get(id) (Mut may have copied it).
struct TaskCtx {
  App& app;
  Tx& tx;
  const Perm& perm;
  const Actor actor;  // the caller
  const std::string id;
  const Obj* source;
  bool canWrite;     // the caller's write right for the source's class
  const Json& args;  // always an object
  Json& answer;      // {"ok": true}; a task adds "id"
  // Security events to record once the transaction has succeeded (event, detail).
  std::vector<std::pair<std::string, std::string>> events;
  // Objects purged for good whose attachment files go after the transaction.
  std::vector<std::string> purged;

  // The three argument readers: text (trimmed; anything but a string reads ""), number (a
  // JSON number cut toward zero, else 0), flag (a JSON boolean, else false).
  std::string text(std::string_view key) const;
  int64_t number(std::string_view key) const;
  bool flag(std::string_view key) const;
  // The source as it is now (after changes the task made).
  const Obj& now() const;
};

// The refusals every task shares, told apart by the status the endpoint answers.
struct TaskNotFound : Error {
  TaskNotFound();
};
struct TaskForbidden : Error {
  TaskForbidden();
};

using TaskRight = bool (*)(const TaskCtx&);
using TaskRun = void (*)(TaskCtx&);

struct TaskDef {
  std::string_view name;  // compared exactly
  TaskRight right;        // tested before anything else of the task
  TaskRun run;
};

// The rights the table uses.
bool rightWrite(const TaskCtx& c);
bool rightNone(const TaskCtx& c);
// The caller holds one of the profiles.
bool holdsProfile(const Perm& p, std::initializer_list<std::string_view> profiles);

// The families' entries, in the table's order.
void addLifecycleTasks(std::vector<TaskDef>& t);
void addWorkItemTasks(std::vector<TaskDef>& t);
void addLinkTasks(std::vector<TaskDef>& t);
void addMonitoringTasks(std::vector<TaskDef>& t);

// Builds the table (a start-up table step); the tasks by name afterwards.
void buildTaskTable();
const std::vector<TaskDef>& taskTable();

void hTask(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hSaveList(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hSaveNav(App& app, ResponseWriter& w, Request& r, const Perm& p);
void hDeleteNav(App& app, ResponseWriter& w, Request& r, const Perm& p);

// The route lines of the tasks and of the list and navigation administration.
void addTaskRoutes(Routes& r);

// Removes everything the secrets and sessions maps hold under the id: a user's password and
// second factor with its sessions, a credential's vault entry, a computer's device token, a
// customer's remote-support and agent keys. Inside the caller's write transaction.
void removeObjectSecrets(Tx& tx, std::string_view id);

}  // namespace pelkar

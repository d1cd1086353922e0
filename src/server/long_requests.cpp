#include "server/long_requests.h"

#include <map>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/routes.h"

namespace pelkar {

namespace {

constexpr std::string_view kJobNotFound = "Auftrag nicht gefunden";
// A finished job's answer waits this long for its caller to come back for it.
constexpr auto kKeepAnswer = std::chrono::minutes(30);

struct JobOwners {
  std::mutex mu;
  std::map<std::string, std::string> owner;  // job id → user id
};

JobOwners& owners(App& app) {
  JobOwners* o = app.attached().find<JobOwners>();
  if (!o) throw Error("Auftragsverwaltung fehlt");
  return *o;
}

// Ids whose job the runner no longer keeps go, so the map stays as small as the runner's.
void prune(App& app, JobOwners& o) {
  for (auto it = o.owner.begin(); it != o.owner.end();) {
    if (app.work().status(it->first)) {
      ++it;
    } else {
      it = o.owner.erase(it);
    }
  }
}

// The headers are fixed when the status is written, so they go first.
void writeJSONStatus(ResponseWriter& w, int status, const Json& v) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  writeJSON(w, v);
}

void writeRunning(ResponseWriter& w, const WorkStatus& s) {
  writeJSONStatus(w, 202, Json{{"job", s.id}, {"running", true}, {"progress", s.progress}});
}

void writeFinal(ResponseWriter& w, const WorkStatus& s) {
  // A job stopped by the shutdown may still have finished its work and left its answer.
  if (s.result.is_object() && s.result.contains("status")) {
    writeJSONStatus(w, s.result.value("status", 200), s.result.value("body", Json()));
    return;
  }
  jsonErr(w, 500, s.error.empty() ? "Vorgang abgebrochen" : s.error);
}

}  // namespace

void attachLongRequests(App& app) {
  app.attached().emplace<JobOwners>();
}

void answerAsJob(App& app, ResponseWriter& w, const Perm& p, std::string kind,
                 std::function<JobAnswer(WorkContext&)> fn) {
  JobOwners& o = owners(app);
  std::string id;
  {
    // Held across the start, so that no poll can find the job before its owner is known.
    std::lock_guard lock(o.mu);
    prune(app, o);
    id = app.work().start(std::move(kind), [fn = std::move(fn)](WorkContext& c) {
      JobAnswer a;
      try {
        a = fn(c);
      } catch (const ApiError& e) {
        a.status = e.status();
        a.body = Json{{"error", e.what()}};
      }
      return Json{{"status", a.status}, {"body", std::move(a.body)}};
    });
    o.owner[id] = p.UserID;
  }
  w.leavePool();
  std::optional<WorkStatus> s = app.work().wait(id, app.config.longRequestWait);
  if (!s) throw ApiError(500, "Auftrag verloren");
  if (s->state == WorkState::kRunning) {
    writeRunning(w, *s);
  } else {
    writeFinal(w, *s);
  }
}

void addJobRoutes(Routes& r) {
  App& app = r.app();
  r.console("GET /api/jobs/{id}", [&app](ResponseWriter& w, Request& q, const Perm& p) {
    const std::string id = q.pathValue("id");
    JobOwners& o = owners(app);
    {
      std::lock_guard lock(o.mu);
      auto it = o.owner.find(id);
      if (it == o.owner.end() || it->second != p.UserID || p.UserID.empty()) {
        throw ApiError(404, std::string(kJobNotFound));
      }
    }
    std::optional<WorkStatus> s = app.work().status(id);
    if (!s) throw ApiError(404, std::string(kJobNotFound));
    if (s->state == WorkState::kRunning) {
      writeRunning(w, *s);
      return;
    }
    if (s->ended.add(kKeepAnswer) < Time::now()) throw ApiError(404, std::string(kJobNotFound));
    writeFinal(w, *s);
  });
}

}  // namespace pelkar

#pragma once
// Routes whose work can run for minutes (tenant syncs, activations) hand it to a job of the
// App, so that its answer outlives the server's write time-out. The route makes its checks
// and answers their errors at once; then it waits up to ServerConfig::longRequestWait. A job
// done by then is answered as the route would have answered; otherwise the caller gets
// 202 {"job": id, "running": true, "progress": text} and follows it on GET "/api/jobs/{id}".

#include <functional>
#include <string>

#include "base/http/http.h"
#include "base/json.h"
#include "server/perm.h"
#include "server/work.h"

namespace pelkar {

class App;
class Routes;

// The answer a job gives in the end: what the route would have sent.
struct JobAnswer {
  int status = 200;
  Json body;
};

// Runs `fn` as a job of `p`'s user and answers as described above. An ApiError thrown by
// `fn` becomes its status and {"error": message}; any other failure 500 with the job's error
// text. Throws ApiError 503 when no job can be started.
void answerAsJob(App& app, ResponseWriter& w, const Perm& p, std::string kind,
                 std::function<JobAnswer(WorkContext&)> fn);

// GET "/api/jobs/{id}", for console callers.
void addJobRoutes(Routes& r);

// The module's attach step: which user started which job.
void attachLongRequests(App& app);

}  // namespace pelkar

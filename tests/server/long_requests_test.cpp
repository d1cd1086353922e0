// A route's work as a job: what the caller gets when the job ends within the wait, and the
// progress it sees while the job runs.

#include "server/long_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/error.h"
#include "server_support.h"

namespace pelkar {
namespace {

using testing::Answer;
using testing::record;

TEST(LongRequests, AJobDoneWithinTheWaitIsAnsweredAsTheRouteWould) {
  testing::ServerTestDir dir;
  auto app = dir.app();
  app->config.longRequestWait = std::chrono::seconds(120);
  const Perm p = testing::caller("u1", {"admin"}, true);
  struct Case {
    std::function<JobAnswer(WorkContext&)> fn;
    int code;
    Json body;
  };
  const Case cases[] = {
      {[](WorkContext&) {
         return JobAnswer{201, Json{{"a", 1}}};
       },
       201, Json{{"a", 1}}},
      {[](WorkContext&) -> JobAnswer { throw ApiError(409, "besetzt"); }, 409,
       Json{{"error", "besetzt"}}},
      {[](WorkContext&) -> JobAnswer { throw Error("kaputt"); }, 500, Json{{"error", "kaputt"}}},
  };
  for (const Case& c : cases) {
    Answer a = record([&](ResponseWriter& w) { answerAsJob(*app, w, p, "test", c.fn); });
    EXPECT_EQ(a.code, c.code) << a.body;
    EXPECT_EQ(Json::parse(a.body), c.body);
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(LongRequests, ARunningJobAnswersItsIdAndProgress) {
  testing::ServerTestDir dir;
  auto app = dir.app();
  const Perm p = testing::caller("u1", {"admin"}, true);
  // The wait may end before a busy machine has run the job's first step; its answer then
  // carries no progress yet, and the request is made again with a longer wait.
  Json j;
  for (auto wait = std::chrono::milliseconds(200); wait <= std::chrono::seconds(60); wait *= 2) {
    app->config.longRequestWait = wait;
    std::atomic<bool> release = false;
    Answer a = record([&](ResponseWriter& w) {
      answerAsJob(*app, w, p, "test", [&](WorkContext& c) {
        c.progress("Kunde 1 von 3 abgeglichen");
        while (!release && !c.stopRequested())
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return JobAnswer{200, Json::array()};
      });
    });
    release = true;
    ASSERT_EQ(a.code, 202) << a.body;
    j = Json::parse(a.body);
    EXPECT_EQ(j["running"], true);
    EXPECT_EQ(j["job"].get<std::string>().size(), 32u);
    EXPECT_TRUE(app->work().wait(j["job"], std::chrono::seconds(60)).has_value());
    if (j.contains("progress") && !j["progress"].get<std::string>().empty()) break;
  }
  EXPECT_EQ(j["progress"], "Kunde 1 von 3 abgeglichen");
}

}  // namespace
}  // namespace pelkar

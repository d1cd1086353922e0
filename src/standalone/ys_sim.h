#pragma once
// The role "yeastar-sim": a stand-alone HTTP server that answers like the open API of a
// telephone system, so that a client written for that API can be tried without the hardware.
// It issues token pairs for its one client id and secret, lists call records and extensions,
// places simulated calls (call/dial, or "/sim/call" by hand) and pushes their status and
// record events to WebSocket subscribers; "/sim/state" shows what it holds. Everything lives
// in the one ysSim of the process and is gone when it ends. It checks nothing but its own demo
// credentials, so it belongs on loopback.
//
// Threads: HTTP requests, subscription readers and call tasks run in parallel. `mu` guards
// every field of ysSim and is never held while a task sleeps or a frame is written. Each
// subscriber's `mu` serialises the frames written to it and guards its topics; where both are
// held, the simulator's comes first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/module.h"
#include "base/timeutil.h"

namespace pelkar {

class Request;
class ResponseWriter;
class ServeMux;
class wsConn;

// The two topics the simulator sends: call status and call record.
inline constexpr int64_t kYsTopicStatus = 30011;
inline constexpr int64_t kYsTopicRecord = 30012;
// The simulated device's serial number, in every event.
inline constexpr std::string_view kYsSerial = "3631A2124SIM";
// How long a token lasts, in seconds.
inline constexpr int64_t kYsAccessLife = 1800;
inline constexpr int64_t kYsRefreshLife = 86400;
// A subscriber that sends nothing for this long is dropped.
inline constexpr std::chrono::seconds kYsSubDeadline{60};
// The longest talk time a call is given.
inline constexpr int64_t kYsMaxTalk = 3600;

// One issued token pair.
struct ysTokens {
  std::string access, refresh;
  Time exp;   // end of the access token
  Time rexp;  // end of the refresh token
};

// One event subscriber.
struct ysSub {
  std::unique_ptr<wsConn> ws;
  std::mutex mu;             // serialises writes to ws, guards topics
  std::set<int64_t> topics;  // only ever added to

  explicit ysSub(std::unique_ptr<wsConn> c);
  ~ysSub();
};

// The fixed extension table: 1000, 1001, 1002.
const Json& ysExtensions();

// A token: 32 characters of [A-Za-z0-9] from the secure random source.
std::string ysRand(size_t n);

// ---- the decoders of what arrives from outside ----
// A body that is not a JSON object leaves every field empty; key names of get_token, call/dial
// and "/sim/call" match without regard to case; a member of another kind counts as absent.

struct ysLogin {
  std::string username, password;
};
ysLogin ysReadLogin(std::string_view body);
std::string ysReadRefresh(std::string_view body);  // "refresh_token"

struct ysDial {
  std::string caller, callee;
};
ysDial ysReadDial(std::string_view body);

// The settings of a call started by hand.
struct ysCall {
  std::string direction, number, ext;
  int64_t talk = 0;
};
ysCall ysReadCallBody(std::string_view body);
ysCall ysReadCallQuery(const Request& r);

// One message of a subscriber, read: a heartbeat, a topic list (possibly empty), or neither.
struct ysSubMsg {
  bool heartbeat = false;
  std::optional<std::vector<int64_t>> topics;
};
ysSubMsg ysReadSubMsg(std::string_view text);

// The two members of a call at one stage, for topic 30011.
enum class ysStage { ringing, answered, ended };
Json ysMembers(std::string_view direction, ysStage stage, std::string_view ext,
               std::string_view number);

// The state of the process.
struct ysSim {
  std::mutex mu;
  std::string clientID, secret;
  std::map<std::string, std::shared_ptr<ysTokens>> tokens;   // by access token
  std::map<std::string, std::shared_ptr<ysTokens>> refresh;  // by refresh token
  std::set<std::shared_ptr<ysSub>> subs;
  std::vector<Json> cdr;  // oldest first
  int64_t nextID = 1;
  int64_t nextCall = 1;
  std::vector<Json> dialed;  // oldest first

  // The clock and the sleeper of call tasks and subscriptions; real time unless a test puts
  // others in. The sleeper returns false when the task is asked to stop.
  std::function<Time()> now;
  std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;

  ysSim(std::string clientID, std::string secret);
  ~ysSim();  // stops and joins the call tasks still running
  ysSim(const ysSim&) = delete;
  ysSim& operator=(const ysSim&) = delete;

  // The three records of the demo history, relative to now.
  void seedCDR();

  // Starts a call in its own task and returns its id at once.
  std::string startCall(std::string direction, std::string number, std::string ext, int64_t talk);
  // Sends one event to every subscriber of the topic.
  void emit(int64_t topic, Json msg);

  // The routes.
  void api(ResponseWriter& w, Request& r);  // "/openapi/v1.0/" + endpoint
  void simCall(ResponseWriter& w, Request& r);
  void simState(ResponseWriter& w, Request& r);

 private:
  void subscribe(ResponseWriter& w, Request& r);
  void callTask(std::stop_token stop, std::string callID, std::string direction, std::string number,
                std::string ext, int64_t talk);
  Json issue();  // under mu
  bool tokenValid(const std::string& access);

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> calls_;  // under mu; last, so that the tasks end before the rest
};

// The routes by path: "/health", the "/openapi/v1.0/" subtree, "/sim/call", "/sim/state";
// every other path gets the mux's plain 404. `sim` must outlive the mux.
std::unique_ptr<ServeMux> ysRoutes(ysSim& sim);

// The role's entry: flags "listen", "client-id", "client-secret". Exit code 2 for a flag
// error, 1 when the address cannot be bound; otherwise it serves until the process is stopped.
int runYeastarSim(const RoleCall& call);

}  // namespace pelkar

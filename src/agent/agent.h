#pragma once
// The server side of the endpoint agent: enrolment, reports and what a report of a managed
// computer becomes in the store (properties, inventory, performance history, online state).
//
// The monitoring engine joins through AgentMonitoring: it fills the slots in its own attach,
// which runs after the agent module's (App start-up order), so they are set before any request
// arrives and only read afterwards. Until then no service is watched and the other steps do
// nothing.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/health.h"
#include "agent/protocol.h"
#include "base/http/http.h"
#include "base/timeutil.h"

namespace pelkar {

class App;
class Store;
class Tx;
struct Obj;

// Every slot runs inside the report's write transaction with the computer writable (the
// object is the one `ingest` works on).
struct AgentMonitoring {
  // The services the agent is to watch; none (null in the answer) when no monitor applies.
  std::function<std::optional<std::vector<std::string>>(const Tx&, const Obj&)> watchedServices;
  std::function<void(Tx&, Obj&, const std::vector<PrinterInfo>&, const Time&, std::string_view)>
      ingestPrinters;
  std::function<void(Tx&, Obj&, const std::vector<MediaInfo>&, const Time&)> ingestMedia;
  std::function<void(Tx&, Obj&, const std::vector<WinEvent>&, const Time&)> ingestWinEvents;
  std::function<void(Tx&, Obj&, const Time&)> evaluate;
};

// Saves for enrolments: a caller returns once a save has finished that began after it called,
// so callers arriving while a save runs share the next one instead of each queueing its own.
// A failed save is logged, not thrown (the store stays dirty for the periodic save).
class SaveBatch {
 public:
  void saveAfter(Store& store);
  // Callers waiting for a save that has not begun yet.
  int waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t taken_ = 0;     // tickets handed out
  uint64_t saved_ = 0;     // every ticket up to this one has its save behind it
  uint64_t covering_ = 0;  // the last ticket the running save covers
  bool running_ = false;
};

// The agent module's per-App state.
struct AgentState {
  AgentMonitoring monitoring;
  SaveBatch saves;
  Health health;
};

// The App's agent state; Error when the agent module did not attach it.
AgentState& agentState(App& app);

// The actors of changes the agent causes.
inline constexpr std::string_view kAgentConnector = "Agent-Connector";
inline constexpr std::string_view kHealthService = "Integritätsdienst";

// One decimal as the history stores it: truncate(x * 10 + 0.5) / 10.
double round1(double x);

// What one report of a managed computer writes, at `now` (UTC). `pc` is writable in `tx`.
void ingest(const AgentMonitoring& mon, Tx& tx, Obj& pc, const reportReq& rep, const Time& now);
// Puts one sample into the computer's history (oldest first, newest 2880, a sample less than
// 40 s after the last replacing it).
void addSample(Tx& tx, std::string_view computerID, const Sample& s);
inline constexpr size_t kMaxSamples = 2880;

// What a report is answered with.
struct ReportAnswer {
  std::string state;
  std::optional<std::vector<std::string>> watch;
  Json remote;  // null unless a fresh remote-support request waits
};

// The write part of a report: the token is checked again, since a re-enrolment or a
// rejection may have replaced or removed it after the read; then the heartbeat, and for a
// managed computer the ingest, the watch list and the remote-support request. ApiError 401
// (nothing changed) when the token is no longer the device's. `answer` holds what was
// decided before any later step threw.
void takeReport(const AgentMonitoring& mon, Tx& tx, const std::string& id, const std::string& token,
                const reportReq& rep, ReportAnswer& answer);

// POST /agent/enroll and POST /agent/report. A body that does not decode or leaves the
// bounds of checkEnroll / checkReport is answered 400 with nothing stored; a report's token
// is checked before its body is read, so a stranger gets 401 whatever it sends.
void hEnroll(App& app, ResponseWriter& w, Request& r);
void hAgentReport(App& app, ResponseWriter& w, Request& r);

}  // namespace pelkar

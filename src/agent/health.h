#pragma once
// The monitoring engine: what monitors, groups and overrides mean for one computer, the
// evaluation of a report into debounced monitor states and the computer's health, the alerts
// that follow from them with the connector to incidents, the heartbeat watch, maintenance and
// the health reset, and the printers, media and event-log records an inventory carries.
//
// Everything runs inside the caller's store write transaction and opens none. The debouncing
// counters (`inst`) live in memory, one map per App; `instMu` guards them and is taken only
// inside a write transaction, after the store's lock, around one lookup or removal, and is
// never held while calling out.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/protocol.h"
#include "base/timeutil.h"
#include "model/actors.h"

namespace pelkar {

class Store;
class Tx;
struct Obj;

inline constexpr std::string_view kAlertConnector = "Warnungs-Connector";
inline constexpr size_t kMaxStateEvents = 600;

// The settings of one monitor for one computer after its group scope and overrides.
struct effMon {
  bool enabled = false;
  int64_t warn = 0, crit = 0;
  std::string alertOn;
  bool override = false;
};

// One monitor instance's debouncing: the confirmed state and the candidate with its count.
struct instState {
  std::string state;
  std::string pending;
  int64_t count = 0;
};

struct Health {
  std::mutex instMu;
  // Computer id, "|", monitor id, "|", target.
  std::unordered_map<std::string, instState> inst;
  Time lastAlertSweep;  // the last deletion pass of old closed alerts
};

// ---- monitors, groups, overrides ----
std::set<std::string> groupMembers(const Tx& tx, const Obj& group);
bool inGroup(const Tx& tx, std::string_view groupID, std::string_view objectID);
effMon effective(const Tx& tx, const Obj& monitor, const Obj& computer);
std::vector<std::string> watchedServices(const Tx& tx, const Obj& computer);

// ---- evaluation ----
// `pc` is writable in `tx`.
void evaluate(Health& h, Tx& tx, Obj& pc, const Time& now);
void rollup(Tx& tx, Obj& pc, const Time& now);
// The health rollup writes: "maintenance", "unknown" (not managed), or the worst of the
// monitor states.
std::string_view healthOf(const Obj& pc, const Time& now);
// Appends one state event to the computer's list, keeping the newest kMaxStateEvents.
void addStateEvent(Tx& tx, std::string_view computerID, const Time& at, std::string_view monitor,
                   std::string_view target, std::string_view from, std::string_view to,
                   std::string_view context);
// Drops the computer's in-memory instances (keys beginning with its id and "|").
void forgetInstances(Health& h, std::string_view computerID);

// ---- alerts and the connector ----
void raiseAlert(Tx& tx, const Obj& pc, const Obj& monitor, std::string_view stateKey,
                std::string_view target, std::string_view state, std::string_view context,
                const Time& now);
void closeAlertsForKey(Tx& tx, const Obj& pc, std::string_view stateKey, const Time& now);
void closeAlert(Tx& tx, const Obj& alert, const Actor& actor, const Time& now, bool automatic);
void alertToIncident(Tx& tx, const Obj& alert);
void onIncidentResolved(Tx& tx, const Obj& incident);
// With "alertCloseDays" above 0: marks deleted the closed alerts resolved longer ago, at most
// once an hour.
void sweepClosedAlerts(Health& h, Tx& tx, const Time& now);

// ---- heartbeat, maintenance, reset ----
void heartbeatJob(Health& h, Tx& tx, const Time& now);
// heartbeatJob as the job pass runs it: the computers to change are found in one read and
// changed in short writes, each decided again as its write finds it. `afterLook` (for tests)
// runs between the read and the writes.
void heartbeatPass(Health& h, Store& store, const Time& now,
                   const std::function<void()>& afterLook = {});
void setMaintenance(Health& h, Tx& tx, const Obj& pc, const Time& until, std::string_view category,
                    std::string_view reason, const Actor& actor);
void resetHealth(Health& h, Tx& tx, const Obj& pc, const Actor& actor);

// ---- inventory objects ----
bool isVirtualPrinter(std::string_view name);
void recountPrinter(Obj& printer, const Time& now);
void ingestPrinters(Tx& tx, const Obj& pc, const std::vector<PrinterInfo>& printers,
                    const Time& now, std::string_view source);
void ingestMedia(Tx& tx, const Obj& pc, const std::vector<MediaInfo>& media, const Time& now);
void notifyNewMedia(Tx& tx, const Obj& medium, const Obj& pc, const Time& now);
void ingestWinEvents(Tx& tx, const Obj& pc, const std::vector<WinEvent>& events, const Time& now);

struct WinEventRow {
  std::string title, severity, category, action;
};
// Built once at start (a table step), read-only afterwards.
const std::unordered_map<int64_t, WinEventRow>& winEventCatalog();
void buildWinEventCatalog();

// "DD.MM.YYYY HH:MM:SS" in the server's local time.
std::string localDateTime(const Time& t);

}  // namespace pelkar

#pragma once
// The Microsoft 365 simulator: one in-memory object (`msSim`) over a fixed set of simulated
// tenants (`simTenant`), served through one HTTP entry (`ServeHTTP`). Nothing is written to
// disk, and nothing lives outside the object: two simulators in one process share no state.
//
// Threads: `mu` guards everything. ServeHTTP holds it for each request from after reading the
// body until the answer is written, but not through the simulated delay, which callers wait side
// by side; the handlers never take it again. The inbound mail injection takes it too. `newSim`
// builds a simulator on the caller's thread before anyone else sees it.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace pelkar {

using simList = std::vector<Json>;
using simLists = std::map<std::string, simList, std::less<>>;
using simTexts = std::map<std::string, std::string, std::less<>>;

// State that later parts of the simulator attach to a tenant on first use.
struct simMailbox;
struct simCfg;
struct simBlock;
struct simAI;
struct simCalStore;
struct simBkTenant;

// One simulated tenant; entities are JSON objects with the imitated interface's key names,
// top-level keys beginning with "_" being the simulator's own.
struct simTenant {
  std::string ID;      // the tenant id; the key in msSim::tenants and inside access tokens
  std::string Domain;  // primary domain, also of the tenant's mail addresses
  std::string Name;    // the organisation's display name
  simList Users;
  simList Groups;
  simList Skus;
  simList Devices;
  simLists Detected;  // detected applications per managed-device id
  simList Apps;
  simList Policies;
  simList Mailboxes;
  simList MbxPerms;
  simList RcpPerms;
  simLists Auth;       // authentication methods per user id
  simTexts BitLocker;  // recovery key per Entra device id
  simTexts LAPS;       // local administrator password per Entra device id
  simList Machines;
  simLists Recs;  // recommendations per machine id
  simList MdeAlerts;
  simList Issues;
  Json Score = Json::object();
  simList Sites;
  simLists SiteFolders;  // children of drive id + "|" + item id
  simTexts ItemName;     // folder item id to its name
  simLists Messages;     // per mailbox address in lower case
  simList Quarantine;
  simList EntraDevices;
  simList SignIns;
  simList AppRegs;
  simList AppPolicies;
  simList XdrAlerts;
  simList XdrIncidents;
  std::shared_ptr<simMailbox> mail;  // absent until first use
  simList Recips;
  std::shared_ptr<simCfg> bcfg;       // absent until first use
  std::shared_ptr<simBlock> blk;      // absent until first use
  std::shared_ptr<simCalStore> cals;  // absent until first use
  std::shared_ptr<simBkTenant> bk;    // absent until first use

  // The first user whose "id" is exactly `id` or whose "userPrincipalName" equals it ignoring
  // letter case; null when none does.
  Json* user(std::string_view id);
  const Json* user(std::string_view id) const;

  // The first user whose "userPrincipalName" or, failing that, "mail" equals `addr` ignoring
  // letter case (missing fields count as empty); null when none does.
  Json* userByAddr(std::string_view addr);
  const Json* userByAddr(std::string_view addr) const;

  // The mail recipients as Exchange's recipient cmdlets list them, built afresh at each call:
  // one record per entry of `Mailboxes`, then public copies of the entries of `Recips`.
  simList simRecipients() const;
  // The first of simRecipients whose "PrimarySmtpAddress" or "Name" equals `identity`
  // ignoring letter case; null when none does.
  Json simRecipient(std::string_view identity) const;

  // The tenant's settings record (m365sim/core/cfg.h), made on the first call and the same record
  // afterwards.
  simCfg& cfg();
  // The tenant's AI-governance state (m365sim/graph/ai.h), kept in its settings and made on the
  // first call.
  simAI& ai();
};

// Where a simulator reads the time: the build moment and every time it writes or compares.
using SimClock = std::function<Time()>;

class msSim {
 public:
  explicit msSim(SimClock clock = {});
  msSim(const msSim&) = delete;
  msSim& operator=(const msSim&) = delete;

  std::mutex mu;
  std::map<std::string, simTenant, std::less<>> tenants;
  simList store;    // the Store catalogue
  std::string raw;  // the body of the request being served, as read

  // The least simulated network delay of an authenticated request; the delay is this plus
  // 0 to 59 ms. Zero turns the delay off (tests and benchmarks do).
  std::chrono::milliseconds latency{20};
  // Waits out that delay, without `mu`; a plain sleep unless a test set its own.
  std::function<void(std::chrono::milliseconds)> delay;

  // The simulator's clock (the system clock unless a test set one); times as UTC.
  SimClock clock;
  Time now() const;

  // The one HTTP entry: the request path is "/sim/" + host + target path. Never throws;
  // answers 500 in the simulator's error form when a handler fails unexpectedly.
  void ServeHTTP(ResponseWriter& w, Request& r);
  // ServeHTTP as a handler; the simulator must outlive it.
  Handler handler();

  // The parts below are called with `mu` held, by ServeHTTP.

  // Graph: `path` without the version prefix, `body` the parameter object.
  void graph(ResponseWriter& w, Request& r, simTenant& t, const std::string& path,
             const Json& body);
  // The Exchange Online cmdlet endpoint.
  void exo(ResponseWriter& w, Request& r, simTenant& t, const Json& body);
  // The Defender for Endpoint API, `path` without "/api".
  void mde(ResponseWriter& w, Request& r, simTenant& t, const std::string& path);
  // The rows of the Defender export "SoftwareVulnerabilitiesByMachine" for `t`.
  simList mdeSoftwareVulns(simTenant& t);
  // The public feeds; false (and nothing written) for a host or path it does not know.
  bool simPublic(ResponseWriter& w, Request& r, std::string_view host, std::string_view path);
  // The mailbox import host and the attachment upload host.
  void simImport(ResponseWriter& w, Request& r, std::string_view path, const std::string& raw);
  void simUploadPut(ResponseWriter& w, Request& r, std::string_view path, const std::string& raw);
  // The parts of drive upload sessions (createUploadSession), on a host of their own.
  void simDriveUploadPut(ResponseWriter& w, Request& r, std::string_view path,
                         const std::string& raw);

 private:
  void tokenEndpoint(ResponseWriter& w, std::string_view target, const Json& params);
  void storeSearch(ResponseWriter& w, const Json& params);
};

// The largest body the simulator takes; a longer one is answered 413.
inline constexpr size_t kSimMaxBody = 8u << 20;
// The largest part of a drive upload session, as Graph takes it.
inline constexpr size_t kSimMaxUploadPart = 60u << 20;
// The host of the drive upload sessions' URLs.
inline constexpr std::string_view kSimDriveUploadHost = "driveupload.sim.invalid";

// Writes `v` as the simulator's JSON answer: "Content-Type: application/json;
// charset=utf-8", the status, the value in Go's form (sorted keys, "<", ">", "&" escaped,
// invalid UTF-8 as U+FFFD) and a line feed.
void simJSON(ResponseWriter& w, int status, const Json& v);
// {"value": list} with 200 through simJSON, the answer of every list request.
void simValueList(ResponseWriter& w, Json list = Json::array());
// The member `key` of `obj` as stored; null when absent or when `obj` is no object.
Json simMember(const Json& obj, std::string_view key);
// {"error": {"code": code, "message": message}} through simJSON.
void simError(ResponseWriter& w, int status, std::string_view code, std::string_view message);

// A uniform count in [0, n), n > 0, from the process's random source (not seeded), for the
// values a handler draws at request time.
uint64_t simRandomBelow(uint64_t n);

// The simulator's clock as RFC 3339 in UTC with whole seconds, the form of its timestamps.
std::string simNow(const msSim& sim);
// An answer without a body (204).
void simNoContent(ResponseWriter& w);

// An entity without its internal keys (those beginning with "_"); shallow. Anything but an
// object gives an empty object. Also what a client's body may write: the internal keys are
// the simulator's own and never come from outside.
Json publicCopy(const Json& entity);

// One page of `list` with page size `size` (see the paging rules: "$skiptoken", "$top" and
// "@odata.nextLink"); always 200.
void page(ResponseWriter& w, const Request& r, const simList& list, size_t size);
// The same page over a list of `n` entries made on demand: `at(i)` is called only for the
// entries of the page, so a long list costs no more per page than a short one.
void page(ResponseWriter& w, const Request& r, size_t n, size_t size,
          const std::function<Json(size_t)>& at);

// The Graph message record of a mail ("bodyPreview": at most 120 bytes of the body, cut
// before a character that would not fit whole).
Json simMail(std::string_view id, std::string_view conv, std::string_view fromName,
             std::string_view fromAddr, std::string_view to, std::string_view subject,
             std::string_view body, std::string_view received, bool read);

}  // namespace pelkar

/*
 * Plays a telephone system with made-up calls: clients log in over HTTP, read call records, dial,
 * and follow calls over a websocket. api checks the token and serves the requests; startCall runs
 * each call as a background task, which sends status frames through emit to the subscribers of
 * that topic and finally appends a record to `cdr`. Tokens, records, subscribers and tasks are
 * shared under `mu`, while each subscriber has a mutex of its own for its topics and writes. Where
 * both are needed, `mu` is taken first. runYeastarSim seeds the records, then serves until the
 * process is ended.
 */
#include "standalone/ys_sim.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdio>

#include "base/crypto.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/http/websocket.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/net.h"
#include "base/text.h"

namespace pelkar {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kApiPrefix = "/openapi/v1.0/";
constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kTrunk = "SimTrunk";
constexpr std::string_view kTrunkChannel = "PJSIP/trunk-sim-00000050";
// The outside party of a call started by hand without a number: the caller of record 1.
constexpr std::string_view kDefaultNumber = "+4989123456780";
constexpr int64_t kDefaultTalk = 6;
constexpr milliseconds kRing{4000};
constexpr milliseconds kMissedRing{12000};
constexpr milliseconds kRecordPause{500};

// A JSON object of the body, or null for anything else.
Json bodyObject(std::string_view body) {
  try {
    Json doc = parseJson(body);
    if (doc.is_object()) return doc;
  } catch (const Error&) {
    // Not JSON: every field stays empty.
  }
  return nullptr;
}

std::string foldText(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  const Json* v = findKeyFold(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A decimal integer, the whole text; nothing for anything else.
std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  // from_chars takes no plus sign; a lone "+" is left empty and refused below.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Json failure(int code, std::string msg) {
  return Json{{"errcode", code}, {"errmsg", std::move(msg)}};
}

Json success() {
  return Json{{"errcode", 0}, {"errmsg", "SUCCESS"}};
}

// Failures go out with status 200 as well; clients tell them by "errcode".
void answer(ResponseWriter& w, const Json& v) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  std::string text = toJson(v);
  text.push_back('\n');
  w.write(text);
}

// "2026-12-17 14:05:00" in local time.
std::string localRecordTime(const Time& t) {
  return date::format("%F %T", toLocal(t.truncateToSeconds()));
}

// RFC 3339 in local time with its offset, whole seconds.
std::string dialStamp(const Time& t) {
  Time l = t.truncateToSeconds();
  // The offset is the one in force at that instant, so a summer date keeps its summer offset
  // whatever the season is now. Only the offset is set; `sec` still names the same instant.
  l.offset =
      int32_t(localZone()->get_info(date::sys_seconds(std::chrono::seconds(l.sec))).offset.count());
  return formatRFC3339(l);
}

Json trunkMember(std::string_view from, std::string_view to, std::string_view status) {
  return Json{{"from", std::string(from)},
              {"to", std::string(to)},
              {"trunk_name", std::string(kTrunk)},
              {"channel_id", std::string(kTrunkChannel)},
              {"member_status", std::string(status)},
              {"call_path", ""}};
}

Json extMember(std::string_view number, std::string_view channel, std::string_view status) {
  return Json{{"number", std::string(number)},
              {"channel_id", std::string(channel)},
              {"member_status", std::string(status)},
              {"call_path", ""}};
}

// Builds the stored form of a record. The number serves as both "id" and "uid", as text, and a
// recording is named only when there was talk: id 7 with talk 95 gives "sim-7.wav", with talk 0 an
// empty name.
Json makeRecord(int64_t id, const Time& start, std::string from, std::string to, int64_t duration,
                int64_t talk, std::string_view src, std::string_view dst, std::string_view status,
                std::string_view type) {
  const std::string n = std::to_string(id);
  return Json{{"id", n},
              {"uid", n},
              {"time", localRecordTime(start)},
              {"call_from", std::move(from)},
              {"call_to", std::move(to)},
              {"call_duration", duration},
              {"talk_duration", talk},
              {"src_trunk_name", std::string(src)},
              {"dst_trunk_name", std::string(dst)},
              {"pin_code", ""},
              {"status", std::string(status)},
              {"type", std::string(type)},
              {"recording", talk > 0 ? "sim-" + n + ".wav" : std::string()},
              {"did_number", ""},
              {"did_name", ""}};
}

// Sleeps in real time; false when the task is asked to stop first.
bool realSleep(milliseconds d, std::stop_token stop) {
  // The mutex and condition are local, so nobody notifies them, and the predicate is never true:
  // the wait ends only by time or by the stop request, and a spurious wake-up goes back to
  // waiting.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

const Json& ysExtensions() {
  static const Json table = Json::array({
      Json{{"id", 1},
           {"number", "1000"},
           {"caller_id_name", "Anna Berger"},
           {"email_addr", "anna.berger@example.com"},
           {"mobile_number", ""},
           {"presence_status", "available"},
           {"role_name", "Administrator"}},
      Json{{"id", 2},
           {"number", "1001"},
           {"caller_id_name", "Jonas Techniker"},
           {"email_addr", "jonas.techniker@example.com"},
           {"mobile_number", ""},
           {"presence_status", "available"},
           {"role_name", "Agent"}},
      Json{{"id", 3},
           {"number", "1002"},
           {"caller_id_name", "Empfang"},
           {"email_addr", ""},
           {"mobile_number", ""},
           {"presence_status", "away"},
           {"role_name", "Agent"}},
  });
  return table;
}

std::string ysRand(size_t n) {
  // Tokens drawn in the same clock tick must still differ, so no generator seeded from the
  // clock: every character comes from the secure source.
  std::string out(n, '\0');
  for (char& c : out) c = kAlphabet[randomBelow(uint32_t(kAlphabet.size()))];
  return out;
}

ysLogin ysReadLogin(std::string_view body) {
  const Json doc = bodyObject(body);
  return ysLogin{foldText(doc, "username"), foldText(doc, "password")};
}

std::string ysReadRefresh(std::string_view body) {
  return foldText(bodyObject(body), "refresh_token");
}

ysDial ysReadDial(std::string_view body) {
  const Json doc = bodyObject(body);
  return ysDial{foldText(doc, "caller"), foldText(doc, "callee")};
}

ysCall ysReadCallBody(std::string_view body) {
  const Json doc = bodyObject(body);
  // `talk` stays 0 unless it is a whole number; callTask replaces 0 with the usual length, as it
  // does an empty `ext` with an extension.
  ysCall c{foldText(doc, "direction"), foldText(doc, "number"), foldText(doc, "ext"), 0};
  if (doc.is_object()) {
    if (const Json* v = findKeyFold(doc, "talk")) {
      int64_t talk = 0;
      if (jsonWhole(*v, talk)) c.talk = talk;
    }
  }
  return c;
}

ysCall ysReadCallQuery(const Request& r) {
  return ysCall{r.query("direction"), r.query("number"), r.query("ext"),
                decimal(r.query("talk")).value_or(0)};
}

// Tells three cases apart: a heartbeat, a list of topics, or neither, which subscribe leaves
// unanswered. An empty list still counts as a list and is confirmed.
ysSubMsg ysReadSubMsg(std::string_view text) {
  ysSubMsg m;
  if (trimSpace(text) == "heartbeat") {
    m.heartbeat = true;
    return m;
  }
  const Json doc = bodyObject(text);
  if (!doc.is_object()) return m;
  const Json* list = findKeyFold(doc, "topic_list");
  if (!list || !list->is_array()) return m;  // null or missing: no list
  std::vector<int64_t> topics;
  for (const Json& t : *list) {
    int64_t v = 0;
    if (!jsonWhole(t, v)) return m;  // the list does not decode
    topics.push_back(v);
  }
  m.topics = std::move(topics);
  return m;
}

// Gives the two parties of a call as one frame shows them. Their statuses mirror each other: the
// side that calls has ALERT while the side called has RING, then ANSWERED against ANSWER, and both
// end with BYE. The calling side comes first: for an inbound call the trunk, for an outbound one
// the extension.
Json ysMembers(std::string_view direction, ysStage stage, std::string_view ext,
               std::string_view number) {
  const bool outgoing = direction == "outbound";
  std::string_view extStatus, otherStatus;
  switch (stage) {
    case ysStage::ringing:
      extStatus = outgoing ? "ALERT" : "RING";
      otherStatus = outgoing ? "RING" : "ALERT";
      break;
    case ysStage::answered:
      extStatus = outgoing ? "ANSWERED" : "ANSWER";
      otherStatus = outgoing ? "ANSWER" : "ANSWERED";
      break;
    case ysStage::ended:
      extStatus = otherStatus = "BYE";
      break;
  }
  const std::string extChannel = "PJSIP/" + std::string(ext) + "-0000004f";
  const Json own = Json{{"extension", extMember(ext, extChannel, extStatus)}};
  if (direction == "inbound" || direction == "missed") {
    return Json::array({Json{{"inbound", trunkMember(number, ext, otherStatus)}}, own});
  }
  if (direction == "internal") {
    return Json::array({Json{{"extension", extMember(number, kTrunkChannel, otherStatus)}}, own});
  }
  return Json::array({own, Json{{"outbound", trunkMember(ext, number, otherStatus)}}});
}

ysSub::ysSub(std::unique_ptr<wsConn> c) : ws(std::move(c)) {}
ysSub::~ysSub() = default;

// Clock readings and the waits within a call go through `now` and `sleep`, so replacing these two
// changes the pace of the calls without touching callTask.
ysSim::ysSim(std::string id, std::string sec)
    : clientID(std::move(id)),
      secret(std::move(sec)),
      now([] { return Time::now(); }),
      sleep(realSleep) {}

ysSim::~ysSim() {
  std::vector<Task> running;
  {
    // The tasks are moved out under the lock but joined without it: a running callTask may need
    // `mu` in emit, and joining while holding it would block for good. They end before the members
    // they use are destroyed.
    std::lock_guard lock(mu);
    running.swap(calls_);
  }
  // Each jthread asks its task to stop and joins it as it goes.
}

// Adds three finished calls, oldest first, because "cdr/list" takes the end of `cdr` as the
// newest. The duration is the talk time plus 8 seconds, so 312 becomes 320.
void ysSim::seedCDR() {
  const Time t0 = now();
  const auto before = [&](int hours) { return t0.add(std::chrono::hours(-hours)); };
  std::lock_guard lock(mu);
  const auto add = [&](const Time& start, std::string from, std::string to, int64_t talk,
                       std::string_view status, std::string_view type) {
    cdr.push_back(makeRecord(nextID, start, std::move(from), std::move(to), talk + 8, talk, kTrunk,
                             "", status, type));
    ++nextID;
  };
  add(before(26), std::string(kDefaultNumber), "1000", 312, "ANSWERED", "Inbound");
  add(before(5), "+4940987654321", "1001", 0, "NO ANSWER", "Inbound");
  add(before(3), "1000", "030123456789", 95, "ANSWERED", "Outbound");
}

// Must be called with `mu` held. Both maps share one ysTokens object, so a refresh token also
// leads to its access token and the two can be withdrawn together.
Json ysSim::issue() {
  auto t = std::make_shared<ysTokens>();
  t->access = ysRand(32);
  t->refresh = ysRand(32);
  const Time n = now();
  t->exp = n.add(std::chrono::seconds(kYsAccessLife));
  t->rexp = n.add(std::chrono::seconds(kYsRefreshLife));
  tokens[t->access] = t;
  refresh[t->refresh] = t;
  Json out = success();
  out["access_token"] = t->access;
  out["access_token_expire_time"] = kYsAccessLife;
  out["refresh_token"] = t->refresh;
  out["refresh_token_expire_time"] = kYsRefreshLife;
  return out;
}

// Takes `mu` itself, so it must not be called with the lock held. A token is refused from the
// instant `exp` is reached.
bool ysSim::tokenValid(const std::string& access) {
  if (access.empty()) return false;
  std::lock_guard lock(mu);
  const auto it = tokens.find(access);
  return it != tokens.end() && now() < it->second->exp;
}

// Sends one frame to every subscriber of the topic. The recipients are copied under `mu` and
// written to after it is released, so a slow connection does not keep that lock from others; the
// shared pointers keep a subscriber alive if it leaves meanwhile. Callers must not hold `mu`.
void ysSim::emit(int64_t topic, Json msg) {
  const std::string frame =
      toJson(Json{{"type", topic}, {"sn", std::string(kYsSerial)}, {"msg", std::move(msg)}});
  std::vector<std::shared_ptr<ysSub>> to;
  {
    std::lock_guard lock(mu);
    for (const auto& s : subs) {
      std::lock_guard sl(s->mu);
      if (s->topics.contains(topic)) to.push_back(s);
    }
  }
  for (const auto& s : to) {
    // Also taken by subscribe for its replies, so two frames cannot be written to the connection
    // at once.
    std::lock_guard sl(s->mu);
    try {
      s->ws->WriteText(frame);
    } catch (const Error&) {
      // Dropped; the subscriber stays until its own reading fails.
    }
  }
}

std::string ysSim::startCall(std::string direction, std::string number, std::string ext,
                             int64_t talk) {
  std::vector<Task> finished;
  std::string id;
  {
    std::lock_guard lock(mu);
    // The counter tells calls of the same second apart: second 1700000000 with nextCall 5 gives
    // "1700000000.105".
    id = fmt::format("{}.{}", now().sec, nextCall + 100);
    ++nextCall;
    // Tasks that have ended are joined outside the lock; each join returns at once.
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
    // Shared by the thread and its Task, so the flag stays in place when the vector moves its
    // elements.
    auto done = std::make_shared<std::atomic<bool>>(false);
    calls_.push_back(Task{
        std::jthread([this, done, id, direction = std::move(direction), number = std::move(number),
                      ext = std::move(ext), talk](std::stop_token stop) {
          callTask(stop, id, direction, number, ext, talk);
          done->store(true);
        }),
        done});
  }
  return id;
}

// Plays a call from ringing to its record. With 10 seconds of talk, frames go out at 0, 4 and 14
// seconds and the record at 14.5; a missed call rings for 12 seconds, ends, and is recorded at
// 12.5. A stop request during a wait ends the task there, and such a call leaves no record.
void ysSim::callTask(std::stop_token stop, std::string callID, std::string direction,
                     std::string number, std::string ext, int64_t talk) {
  if (ext.empty()) ext = "1000";
  if (talk <= 0) talk = kDefaultTalk;
  if (talk > kYsMaxTalk) talk = kYsMaxTalk;
  const bool outgoing = direction == "outbound";
  const bool missed = direction == "missed";
  const Time start = now();
  const auto status = [&](ysStage stage) {
    emit(kYsTopicStatus,
         Json{{"call_id", callID}, {"members", ysMembers(direction, stage, ext, number)}});
  };

  status(ysStage::ringing);
  if (!sleep(missed ? kMissedRing : kRing, stop)) return;
  std::string_view result = "ANSWERED";
  if (missed) {
    status(ysStage::ended);
    talk = 0;
    result = "NO ANSWER";
  } else {
    status(ysStage::answered);
    if (!sleep(std::chrono::seconds(talk), stop)) return;
    status(ysStage::ended);
  }
  if (!sleep(kRecordPause, stop)) return;

  std::string_view type;
  if (direction == "inbound" || missed) {
    type = "Inbound";
  } else if (outgoing) {
    type = "Outbound";
  } else if (direction == "internal") {
    type = "Internal";
  }
  Json rec;
  {
    std::lock_guard lock(mu);
    // The number is taken and the record appended under one lock, so `cdr` stays in order of id.
    const int64_t id = nextID++;
    // Counts from the first ring and includes the pause before the record; nanoseconds are cut to
    // whole seconds, so 14.5 gives 14.
    const int64_t duration = since(start, now()).count() / 1'000'000'000;
    rec = makeRecord(id, start, outgoing ? ext : number, outgoing ? number : ext, duration, talk,
                     outgoing || direction == "internal" ? "" : kTrunk, outgoing ? kTrunk : "",
                     result, type);
    cdr.push_back(rec);
  }
  // The copy in `cdr` keeps its "id"; the pushed one names the call by "call_id" instead. It is
  // sent after the block above because emit locks `mu` itself.
  rec.erase("id");
  rec["call_id"] = callID;
  rec["agent_ring_time"] = 0;
  rec["call_note_id"] = "";
  rec["enb_call_note"] = 0;
  rec["is_display"] = 1;
  emit(kYsTopicRecord, std::move(rec));
}

// Serves one subscription and returns only when the connection ends. The subscriber is entered
// with no topics, so emit passes it over until a topic list arrives.
void ysSim::subscribe(ResponseWriter& w, Request& r) {
  std::unique_ptr<wsConn> ws;
  try {
    ws = wsAccept(w, r);
  } catch (const Error&) {
    return;  // answered by wsAccept where there was an answer
  }
  const std::string peer = ws->remoteAddr();
  auto sub = std::make_shared<ysSub>(std::move(ws));
  {
    std::lock_guard lock(mu);
    subs.insert(sub);
  }
  // A server that shuts down ends the read.
  std::stop_callback stopRead(r.stopToken(), [&sub] { sub->ws->Close(); });
  std::string reason;
  try {
    for (;;) {
      // Renewed before each read: a client that sends nothing for kYsSubDeadline is dropped, which
      // is what heartbeats prevent.
      sub->ws->SetReadDeadline(now().add(kYsSubDeadline).sys());
      const wsMessage m = sub->ws->Read();
      if (m.op == kWsClose) {
        reason = "Close-Frame";
        break;
      }
      const ysSubMsg msg = ysReadSubMsg(m.data);
      if (msg.heartbeat) {
        std::lock_guard sl(sub->mu);
        sub->ws->WriteText("heartbeat response");
      } else if (msg.topics) {
        std::lock_guard sl(sub->mu);
        // Topics add up over several messages; a later list removes none.
        sub->topics.insert(msg.topics->begin(), msg.topics->end());
        sub->ws->WriteText(toJson(success()));
      }
    }
  } catch (const std::exception& e) {
    reason = e.what();
  }
  {
    std::lock_guard lock(mu);
    // Removed before closing, so that a new emit no longer finds it; one that already holds the
    // pointer takes its turn on the subscriber's mutex.
    subs.erase(sub);
  }
  {
    std::lock_guard sl(sub->mu);
    sub->ws->Close();
  }
  logf("Yeastar-Simulator: Abonnement von {} beendet: {}", peer, reason);
}

// The order of the checks matters: "get_token" needs no token, "refresh_token" is judged by its
// refresh token even when the access token has expired, and everything after that requires a valid
// access token, so a new endpoint that needs one belongs below the second check of `valid`.
void ysSim::api(ResponseWriter& w, Request& r) {
  if (trimSpace(r.header("User-Agent")).empty()) {
    answer(w, failure(10001, "User-Agent header is required"));
    return;
  }
  // Relies on ysRoutes handing over only paths that begin with kApiPrefix.
  const std::string endpoint = r.path().substr(kApiPrefix.size());
  if (endpoint == "get_token") {
    const ysLogin in = ysReadLogin(r.body());
    if (in.username != clientID || in.password != secret) {
      answer(w, failure(10004, "Invalid username or password."));
      return;
    }
    Json out;
    {
      std::lock_guard lock(mu);
      out = issue();
    }
    answer(w, out);
    return;
  }
  const bool valid = tokenValid(r.query("access_token"));
  if (endpoint == "subscribe") {
    if (!valid) {
      answer(w, failure(10004, "Invalid access token."));
      return;
    }
    subscribe(w, r);
    return;
  }
  if (endpoint == "refresh_token") {
    const std::string given = ysReadRefresh(r.body());
    Json out;
    {
      std::lock_guard lock(mu);
      const auto it = refresh.find(given);
      if (it == refresh.end() || now() > it->second->rexp) {
        out = failure(10005, "Invalid refresh token.");
      } else {
        // The copy keeps the pair alive after its map entry is erased, so the access token can be
        // removed as well. A refresh token thus works once: the answer carries a new pair and the
        // old one is void.
        const std::shared_ptr<ysTokens> old = it->second;
        refresh.erase(it);
        tokens.erase(old->access);
        out = issue();
      }
    }
    answer(w, out);
    return;
  }
  if (!valid) {
    answer(w, failure(10004, "Invalid access token."));
    return;
  }
  if (endpoint == "cdr/list") {
    int64_t size = decimal(r.query("page_size")).value_or(0);
    if (size < 1 || size > 10000) size = 10000;
    int64_t page = decimal(r.query("page")).value_or(0);
    if (page < 1) page = 1;
    Json out = success();
    Json data = Json::array();
    {
      std::lock_guard lock(mu);
      const uint64_t total = cdr.size();
      out["total_number"] = total;
      // Positions count from the newest record; a page past the end is empty.
      if (uint64_t(page - 1) < total / uint64_t(size) + 1) {
        // The check above keeps this product from overflowing for huge page numbers. With 3
        // records and size 2, page 1 shows the newest two, page 2 the oldest, and page 3 fails the
        // check.
        const uint64_t from = uint64_t(page - 1) * uint64_t(size);
        for (uint64_t i = from; i < total && i < from + uint64_t(size); ++i) {
          data.push_back(cdr[total - 1 - i]);
        }
      }
    }
    out["data"] = std::move(data);
    answer(w, out);
    return;
  }
  if (endpoint == "call/dial") {
    if (r.method() != "POST") {
      answer(w, failure(10002, "Method not allowed"));
      return;
    }
    const ysDial in = ysReadDial(r.body());
    bool known = false;
    for (const Json& e : ysExtensions()) known = known || e["number"] == in.caller;
    if (!known || trimSpace(in.callee).empty()) {
      answer(w, failure(30001, "Invalid caller or callee."));
      return;
    }
    const Time at = now();
    const std::string id = startCall("outbound", in.callee, in.caller, kDefaultTalk);
    {
      // Locked only now, because startCall takes `mu` itself.
      std::lock_guard lock(mu);
      dialed.push_back(Json{
          {"caller", in.caller}, {"callee", in.callee}, {"call_id", id}, {"time", dialStamp(at)}});
    }
    Json out = success();
    out["call_id"] = id;
    answer(w, out);
    return;
  }
  if (endpoint == "extension/list") {
    Json out = success();
    out["total_number"] = ysExtensions().size();
    out["data"] = ysExtensions();
    answer(w, out);
    return;
  }
  if (endpoint == "recording/download") {
    Json out = success();
    out["download_resource_url"] = "/sim/recording/" + r.query("id") + ".wav";
    answer(w, out);
    return;
  }
  if (endpoint == "company_contact/list") {
    Json out = success();
    out["total_number"] = 0;
    out["data"] = Json::array();
    answer(w, out);
    return;
  }
  answer(w, failure(10003, "Unknown interface: " + endpoint));
}

void ysSim::simCall(ResponseWriter& w, Request& r) {
  ysCall c = r.method() == "POST" ? ysReadCallBody(r.body()) : ysReadCallQuery(r);
  if (c.direction.empty()) c.direction = "inbound";
  if (c.number.empty()) c.number = std::string(kDefaultNumber);
  size_t open = 0;
  {
    std::lock_guard lock(mu);
    open = subs.size();
  }
  const std::string id = startCall(c.direction, c.number, c.ext, c.talk);
  Json out = success();
  out["call_id"] = id;
  out["subscribers"] = open;
  answer(w, out);
}

void ysSim::simState(ResponseWriter& w, Request&) {
  Json out;
  {
    std::lock_guard lock(mu);
    // All counts come from one locked moment. `dialed` is null, not an empty list, until the first
    // dial.
    out = Json{{"tokens", tokens.size()},
               {"subscribers", subs.size()},
               {"cdr", cdr.size()},
               {"dialed", dialed.empty() ? Json(nullptr) : Json(dialed)}};
  }
  answer(w, out);
}

// The handlers keep a reference, so `sim` must outlive the returned mux.
std::unique_ptr<ServeMux> ysRoutes(ysSim& sim) {
  auto mux = std::make_unique<ServeMux>();
  mux->handle("/health", [](ResponseWriter& w, Request&) { w.write("ok"); });
  mux->handle(kApiPrefix, [&sim](ResponseWriter& w, Request& r) { sim.api(w, r); });
  mux->handle("/sim/call", [&sim](ResponseWriter& w, Request& r) { sim.simCall(w, r); });
  mux->handle("/sim/state", [&sim](ResponseWriter& w, Request& r) { sim.simState(w, r); });
  return mux;
}

int runYeastarSim(const RoleCall& call) {
  FlagSet flags("yeastar-sim");
  std::string listen, clientID, secret;
  flags.stringVar(&listen, "listen", "127.0.0.1:8098", "Adresse:Port");
  flags.stringVar(&clientID, "client-id", "sim-client", "Client-ID der simulierten Anlage");
  flags.stringVar(&secret, "client-secret", "dev-phrase-3184",
                  "Client-Secret der simulierten Anlage");
  if (auto code = parseCommandFlags(flags, "yeastar-sim", call.args)) return *code;
  // It checks nothing but its own demo credentials, so only this machine should reach it.
  if (!loopbackListen(listen)) {
    logLine(
        "Warnung: Der Yeastar-Simulator prüft nur seine eigenen Demo-Zugangsdaten – nur an "
        "127.0.0.1 binden.");
  }

  auto sim = std::make_unique<ysSim>(clientID, secret);
  sim->seedCDR();
  const std::shared_ptr<ServeMux> mux = ysRoutes(*sim);
  HttpServerOptions options;
  options.listen = listen;
  // Subscriptions stay open for as long as their clients keep sending.
  options.readHeaderTimeout = options.readTimeout = options.writeTimeout = options.idleTimeout = {};
  HttpServer server([mux](ResponseWriter& w, Request& r) { mux->serve(w, r); }, options);
  try {
    server.start();
  } catch (const Error& e) {
    logf("Yeastar-Simulator: {}", e.what());
    return 1;
  }
  logf("Yeastar-Simulator auf http://{}/openapi/v1.0/ (Client-ID {})", server.address(), clientID);

  // No orderly shutdown: nothing is kept that a stop could lose.
  sigset_t none;
  // With an empty mask no signal is blocked during the wait. One that has a handler merely wakes
  // the loop, which waits again; one with the default action of ending the process does so.
  sigemptyset(&none);
  for (;;) sigsuspend(&none);
}

}  // namespace pelkar

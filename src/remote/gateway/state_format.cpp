// "state.json" as bytes: the writer of the gateway's own shape and the reader of its
// records.

#include "remote/gateway/state_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <climits>
#include <cstring>

#include "base/error.h"
#include "base/json.h"
#include "base/json_scan.h"

namespace pelkar {

namespace {

// "state.json" as JsonWriter writes it with one blank of indentation, for the state's own
// shape. The state is written whole on every change, and a large one is mostly ended
// sessions with their chat lines, where JsonWriter's steps per member (a separator, a line
// break, the indentation, an escaped key, a time in a dozen appends) cost more than the
// values. Here the pieces gather in a small buffer that goes into the text when full, keys
// and plain values are copied without escaping, and the dates of a run of times from one
// day are worked out once. finish() puts the last pieces into the text.
class StateWriter {
 public:
  explicit StateWriter(std::string& out) : out_(out) {}
  // A writer for one value that stands at `depth` in a larger text, without the separator
  // and line break before it: what raw() takes back.
  StateWriter(std::string& out, size_t depth) : out_(out), depth_(depth), afterKey_(true) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  // A map key, escaped as it needs.
  void key(std::string_view k);
  // One of the records' own member names, which need no escaping.
  void field(std::string_view k) {
    assert(jsonPlainText(k));
    member(k);
  }
  void string(std::string_view v);
  void integer(int64_t v) {
    element();
    char* p = room(24);
    used_ = size_t(std::to_chars(p, p + 24, v).ptr - buf_);
  }
  void boolean(bool v) {
    element();
    put(v ? std::string_view("true") : std::string_view("false"));
  }
  void null() {
    element();
    put("null");
  }
  void time(const Time& t);
  // A value written before by a writer at the same depth.
  void raw(std::string_view text) {
    element();
    put(text);
  }
  // A value that JsonWriter writes (a device's logons), indented to where it stands.
  void nested(const std::function<void(JsonWriter&)>& fill);
  void finish() { flush(); }

 private:
  static constexpr size_t kBuf = 8192;
  // Deeper than the state's shape ever goes; keeps a line within any piece.
  static constexpr size_t kMaxDepth = 64;

  // A member's separator, line and key as it stands (a plain name of at most kBuf / 4).
  void member(std::string_view k);
  // Before a value: nothing after a key, else the element's separator and line.
  void element() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    char* p = room(kMaxDepth + 2);
    if (!first_) *p++ = ',';
    if (depth_ > 0) p = line(p, depth_);
    used_ = size_t(p - buf_);
    first_ = false;
  }
  void open(char c) {
    element();
    put(std::string_view(&c, 1));
    ++depth_;
    first_ = true;
  }
  void close(char c) {
    --depth_;
    char* p = room(kMaxDepth + 2);
    if (!first_) p = line(p, depth_);
    *p++ = c;
    used_ = size_t(p - buf_);
    first_ = false;
  }
  static char* line(char* p, size_t depth) {
    depth = std::min(depth, kMaxDepth);
    *p++ = '\n';
    std::memset(p, ' ', depth);
    return p + depth;
  }
  // At least n (at most kBuf) free bytes at the returned place; used_ is the caller's to move.
  char* room(size_t n) {
    if (used_ + n > kBuf) flush();
    return buf_ + used_;
  }
  void put(std::string_view v) {
    if (v.size() > kBuf / 2) {
      flush();
      out_.append(v);
      return;
    }
    std::memcpy(room(v.size()), v.data(), v.size());
    used_ += v.size();
  }
  void flush() {
    out_.append(buf_, used_);
    used_ = 0;
  }

  std::string& out_;
  size_t depth_ = 0;
  bool first_ = true;
  bool afterKey_ = false;
  // The date part ("2006-01-02T") of the UTC day dayOf_ (days since 1970-01-01).
  int64_t dayOf_ = INT64_MIN;
  char date_[11] = {};
  size_t used_ = 0;
  char buf_[kBuf];
};

void StateWriter::key(std::string_view k) {
  if (k.size() <= kBuf / 4 && jsonPlainText(k)) return member(k);
  element();
  flush();
  appendJsonString(out_, k);
  put(": ");
  afterKey_ = true;
}

void StateWriter::member(std::string_view k) {
  char* p = room(kMaxDepth + 2 + k.size() + 4);
  if (!first_) *p++ = ',';
  p = line(p, depth_);
  *p++ = '"';
  std::memcpy(p, k.data(), k.size());
  p += k.size();
  std::memcpy(p, "\": ", 3);
  used_ = size_t(p + 3 - buf_);
  first_ = false;
  afterKey_ = true;
}

void StateWriter::string(std::string_view v) {
  element();
  if (v.size() <= kBuf / 4 && jsonPlainText(v)) {
    char* p = room(v.size() + 2);
    *p++ = '"';
    std::memcpy(p, v.data(), v.size());
    p += v.size();
    *p++ = '"';
    used_ = size_t(p - buf_);
  } else {
    flush();
    appendJsonString(out_, v);
  }
}

void StateWriter::time(const Time& t) {
  element();
  if (t.offset != 0) {
    // Times in another zone (read back from a file that had them) are rare: the general way.
    std::string text;
    appendRFC3339Nano(text, t);
    put("\"");
    put(text);
    put("\"");
    return;
  }
  constexpr int64_t kDay = 86400;
  const int64_t day = t.sec / kDay - (t.sec % kDay < 0 ? 1 : 0);
  if (day != dayOf_) {
    std::string text;
    appendRFC3339(text, Time{day * kDay, 0, 0});
    std::memcpy(date_, text.data(), sizeof date_);
    dayOf_ = day;
  }
  char* p = room(40);
  *p++ = '"';
  std::memcpy(p, date_, sizeof date_);
  p += sizeof date_;
  const auto two = [&](unsigned v) {
    *p++ = char('0' + v / 10);
    *p++ = char('0' + v % 10);
  };
  const auto secs = unsigned(t.sec - day * kDay);
  two(secs / 3600);
  *p++ = ':';
  two(secs / 60 % 60);
  *p++ = ':';
  two(secs % 60);
  if (t.nsec != 0) {
    *p++ = '.';
    unsigned frac = unsigned(t.nsec);
    for (int i = 8; i >= 0; --i) {
      p[i] = char('0' + frac % 10);
      frac /= 10;
    }
    p += 9;
    while (p[-1] == '0') --p;
  }
  *p++ = 'Z';
  *p++ = '"';
  used_ = size_t(p - buf_);
}

void StateWriter::nested(const std::function<void(JsonWriter&)>& fill) {
  std::string text;
  JsonWriter w(text, " ");
  fill(w);
  element();
  const std::string indent(std::min(depth_, kMaxDepth), ' ');
  size_t from = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    put(std::string_view(text).substr(from, nl + 1 - from));
    put(indent);
    from = nl + 1;
  }
  put(std::string_view(text).substr(from));
}

void timeKey(StateWriter& w, std::string_view k, const Time& t) {
  w.field(k);
  w.time(t);
}
void strKey(StateWriter& w, std::string_view k, std::string_view v) {
  w.field(k);
  w.string(v);
}
void intKey(StateWriter& w, std::string_view k, int64_t v) {
  w.field(k);
  w.integer(v);
}
void boolKey(StateWriter& w, std::string_view k, bool v) {
  w.field(k);
  w.boolean(v);
}

void writeChats(StateWriter& w, const std::vector<rgwChat>& list) {
  if (list.empty()) return w.null();
  w.beginArray();
  for (const rgwChat& c : list) {
    w.beginObject();
    strKey(w, "from", c.From);
    strKey(w, "text", c.Text);
    timeKey(w, "at", c.At);
    w.endObject();
  }
  w.endArray();
}

void writeFiles(StateWriter& w, const std::vector<rgwFile>& list) {
  if (list.empty()) return w.null();
  w.beginArray();
  for (const rgwFile& f : list) {
    w.beginObject();
    strKey(w, "name", f.Name);
    intKey(w, "size", f.Size);
    strKey(w, "sha256", f.SHA);
    strKey(w, "dir", f.Dir);
    timeKey(w, "at", f.At);
    w.endObject();
  }
  w.endArray();
}

// Reads one stored record the way the decoder of the file's first writer filled a struct:
// keys without regard to case, null and unknown keys ignored; a member of the wrong kind is
// an error that names it.
class Fields {
 public:
  Fields(const Json& obj, std::string what) : obj_(obj), what_(std::move(what)) {
    if (!obj.is_object()) throw Error(fmt::format("{} ist kein Objekt", what_));
  }
  void str(std::string_view k, std::string& out) const {
    if (!readMember(obj_, k, out)) bad(k);
  }
  void flag(std::string_view k, bool& out) const {
    if (!readMember(obj_, k, out)) bad(k);
  }
  void whole(std::string_view k, int64_t& out) const {
    if (const Json* v = memberValue(obj_, k); v && !jsonWhole(*v, out)) bad(k);
  }
  void time(std::string_view k, Time& out) const {
    const Json* v = memberValue(obj_, k);
    if (!v) return;
    std::optional<Time> t =
        v->is_string() ? parseRFC3339(v->get_ref<const std::string&>()) : std::nullopt;
    if (!t) bad(k);
    out = *t;
  }
  const Json* list(std::string_view k) const {
    const Json* v = memberValue(obj_, k);
    if (v && !v->is_array()) bad(k);
    return v;
  }
  const Json* member(std::string_view k) const { return memberValue(obj_, k); }
  [[noreturn]] void bad(std::string_view k) const {
    throw Error(fmt::format("{}: Feld \"{}\" hat die falsche Art", what_, k));
  }

 private:
  const Json& obj_;
  std::string what_;
};

std::vector<rgwChat> readChats(const Fields& f, std::string_view k, const std::string& what) {
  std::vector<rgwChat> out;
  if (const Json* list = f.list(k)) {
    for (const Json& e : *list) {
      Fields c(e, fmt::format("{} \"{}\"", what, k));
      rgwChat& line = out.emplace_back();
      c.str("from", line.From);
      c.str("text", line.Text);
      c.time("at", line.At);
    }
  }
  return out;
}

rgwDevice readDevice(const Json& v) {
  Fields f(v, "Gerät");
  rgwDevice d;
  f.str("id", d.ID);
  f.str("customer", d.Customer);
  f.str("hostname", d.Hostname);
  f.str("entraId", d.EntraID);
  f.str("os", d.OS);
  f.str("user", d.User);
  f.str("version", d.Version);
  f.str("pubKey", d.PubKey);
  f.time("enrolled", d.Enrolled);
  f.time("lastSeen", d.LastSeen);
  f.flag("revoked", d.Revoked);
  f.flag("quick", d.Quick);
  f.str("code", d.Code);
  f.str("quickIp", d.QuickIP);
  f.str("mode", d.Mode);
  f.str("hint", d.Hint);
  if (const Json* list = f.list("logons")) {
    std::optional<std::vector<rcLogon>> logons = decodeLogons(*list);
    if (!logons) f.bad("logons");
    d.Logons = std::move(*logons);
  }
  f.flag("logonKnown", d.LogonKnown);
  f.time("logonAt", d.LogonAt);
  return d;
}

rgwSession readSession(const Json& v) {
  Fields f(v, "Sitzung");
  rgwSession s;
  f.str("sid", s.ID);
  f.str("deviceId", s.Device);
  f.str("deviceName", s.DeviceName);
  f.str("customer", s.Customer);
  f.str("tech", s.Tech);
  f.str("techName", s.TechName);
  f.str("company", s.Company);
  f.str("ticket", s.Ticket);
  f.str("reason", s.Reason);
  f.flag("viewOnly", s.ViewOnly);
  f.flag("record", s.Record);
  f.flag("emergency", s.Emergency);
  f.flag("unattended", s.Unattended);
  f.whole("maxMin", s.MaxMin);
  f.whole("idleMin", s.IdleMin);
  f.whole("keepDays", s.KeepDays);
  f.str("state", s.State);
  f.str("result", s.Result);
  f.str("consentBy", s.ConsentBy);
  f.time("created", s.Created);
  f.time("started", s.Started);
  f.time("ended", s.Ended);
  f.whole("inputs", s.Inputs);
  f.whole("droppedInputs", s.Dropped);
  f.whole("frames", s.Frames);
  f.whole("recBytes", s.RecBytes);
  f.time("recExpires", s.Expires);
  f.flag("acked", s.Acked);
  f.flag("allowClip", s.AllowClip);
  f.flag("allowFiles", s.AllowFiles);
  f.whole("maxFileMB", s.MaxFileMB);
  if (const Json* list = f.list("files")) {
    for (const Json& e : *list) {
      Fields file(e, "Sitzung \"files\"");
      rgwFile& x = s.Files.emplace_back();
      file.str("name", x.Name);
      file.whole("size", x.Size);
      file.str("sha256", x.SHA);
      file.str("dir", x.Dir);
      file.time("at", x.At);
    }
  }
  s.Chat = readChats(f, "chat", "Sitzung");
  f.flag("paused", s.Paused);
  f.time("pausedAt", s.PausedAt);
  f.flag("userControl", s.UserCtl);
  f.flag("userClip", s.UserClip);
  f.flag("userFiles", s.UserFiles);
  s.PermLog = readChats(f, "permLog", "Sitzung");
  f.str("quality", s.Quality);
  f.whole("restarts", s.Restarts);
  f.str("logonAtStart", s.LogonAtStart);
  f.str("consentLogon", s.ConsentLogon);
  f.str("forUser", s.ForUser);
  f.flag("otherUser", s.OtherUser);
  f.whole("targetSession", s.TargetSession);
  return s;
}

rgwLock readLock(const Json& v) {
  Fields f(v, "Notfall-Stopp");
  rgwLock l;
  f.str("scope", l.Scope);
  f.time("since", l.Since);
  f.str("by", l.By);
  f.str("reason", l.Reason);
  f.whole("revoked", l.Revoked);
  return l;
}

void putDevice(StateWriter& w, const rgwDevice& d) {
  w.beginObject();
  strKey(w, "id", d.ID);
  strKey(w, "customer", d.Customer);
  strKey(w, "hostname", d.Hostname);
  strKey(w, "entraId", d.EntraID);
  strKey(w, "os", d.OS);
  strKey(w, "user", d.User);
  strKey(w, "version", d.Version);
  strKey(w, "pubKey", d.PubKey);
  timeKey(w, "enrolled", d.Enrolled);
  timeKey(w, "lastSeen", d.LastSeen);
  if (d.Revoked) boolKey(w, "revoked", true);
  if (d.Quick) boolKey(w, "quick", true);
  if (!d.Code.empty()) strKey(w, "code", d.Code);
  if (!d.QuickIP.empty()) strKey(w, "quickIp", d.QuickIP);
  if (!d.Mode.empty()) strKey(w, "mode", d.Mode);
  if (!d.Hint.empty()) strKey(w, "hint", d.Hint);
  if (!d.Logons.empty()) {
    w.field("logons");
    w.nested([&](JsonWriter& j) { writeLogons(j, d.Logons); });
  }
  if (d.LogonKnown) boolKey(w, "logonKnown", true);
  timeKey(w, "logonAt", d.LogonAt);
  w.endObject();
}

void putSession(StateWriter& w, const rgwSession& s) {
  w.beginObject();
  strKey(w, "sid", s.ID);
  strKey(w, "deviceId", s.Device);
  strKey(w, "deviceName", s.DeviceName);
  strKey(w, "customer", s.Customer);
  strKey(w, "tech", s.Tech);
  strKey(w, "techName", s.TechName);
  strKey(w, "company", s.Company);
  strKey(w, "ticket", s.Ticket);
  strKey(w, "reason", s.Reason);
  boolKey(w, "viewOnly", s.ViewOnly);
  boolKey(w, "record", s.Record);
  boolKey(w, "emergency", s.Emergency);
  boolKey(w, "unattended", s.Unattended);
  intKey(w, "maxMin", s.MaxMin);
  intKey(w, "idleMin", s.IdleMin);
  intKey(w, "keepDays", s.KeepDays);
  strKey(w, "state", s.State);
  strKey(w, "result", s.Result);
  strKey(w, "consentBy", s.ConsentBy);
  timeKey(w, "created", s.Created);
  timeKey(w, "started", s.Started);
  timeKey(w, "ended", s.Ended);
  intKey(w, "inputs", s.Inputs);
  intKey(w, "droppedInputs", s.Dropped);
  intKey(w, "frames", s.Frames);
  intKey(w, "recBytes", s.RecBytes);
  timeKey(w, "recExpires", s.Expires);
  boolKey(w, "acked", s.Acked);
  boolKey(w, "allowClip", s.AllowClip);
  boolKey(w, "allowFiles", s.AllowFiles);
  intKey(w, "maxFileMB", s.MaxFileMB);
  w.field("files");
  writeFiles(w, s.Files);
  w.field("chat");
  writeChats(w, s.Chat);
  boolKey(w, "paused", s.Paused);
  timeKey(w, "pausedAt", s.PausedAt);
  boolKey(w, "userControl", s.UserCtl);
  boolKey(w, "userClip", s.UserClip);
  boolKey(w, "userFiles", s.UserFiles);
  w.field("permLog");
  writeChats(w, s.PermLog);
  strKey(w, "quality", s.Quality);
  intKey(w, "restarts", s.Restarts);
  if (!s.LogonAtStart.empty()) strKey(w, "logonAtStart", s.LogonAtStart);
  if (!s.ConsentLogon.empty()) strKey(w, "consentLogon", s.ConsentLogon);
  if (!s.ForUser.empty()) strKey(w, "forUser", s.ForUser);
  if (s.OtherUser) boolKey(w, "otherUser", true);
  if (s.TargetSession != 0) intKey(w, "targetSession", s.TargetSession);
  w.endObject();
}

void putLock(StateWriter& w, const rgwLock& l) {
  w.beginObject();
  strKey(w, "scope", l.Scope);
  timeKey(w, "since", l.Since);
  strKey(w, "by", l.By);
  strKey(w, "reason", l.Reason);
  if (l.Revoked != 0) intKey(w, "revoked", l.Revoked);
  w.endObject();
}

}  // namespace

rgwStored rgwParseState(std::string_view bytes) {
  const Json doc = parseJson(bytes);
  Fields f(doc, "Zustand");
  rgwStored st;
  if (const Json* list = f.list("Devices")) {
    for (const Json& e : *list) st.devices.push_back(readDevice(e));
  }
  if (const Json* list = f.list("Sessions")) {
    for (const Json& e : *list) st.sessions.push_back(readSession(e));
  }
  if (const Json* list = f.list("Revoked")) {
    for (const Json& e : *list) {
      if (!e.is_string()) f.bad("Revoked");
      st.revoked.push_back(e.get<std::string>());
    }
  }
  if (const Json* nets = f.member("Nets")) {
    if (!nets->is_object()) f.bad("Nets");
    for (const auto& [k, v] : nets->items()) {
      if (!v.is_string()) f.bad("Nets");
      st.nets[k] = v.get<std::string>();
    }
  }
  if (const Json* locks = f.member("Locks")) {
    if (!locks->is_object()) f.bad("Locks");
    st.locks.emplace();
    for (const auto& [k, v] : locks->items()) (*st.locks)[k] = readLock(v);
  }
  return st;
}

void writeDevice(std::string& out, const rgwDevice& d) {
  StateWriter w(out);
  putDevice(w, d);
  w.finish();
}

void writeSession(std::string& out, const rgwSession& s) {
  StateWriter w(out);
  putSession(w, s);
  w.finish();
}

void rgwWriteState(std::string& out, const rgw& g) {
  out.clear();
  // About what a session with its chat takes, so that the text grows without copies.
  out.reserve(4096 + g.devices.size() * 600 + g.sessions.size() * 8000);
  StateWriter w(out);
  w.beginObject();
  w.field("Devices");
  if (g.devices.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& [id, d] : g.devices) putDevice(w, *d);
    w.endArray();
  }
  w.field("Sessions");
  if (g.sessions.empty()) {
    w.null();
  } else {
    w.beginArray();
    std::string fresh;  // reused, so that each kept text is one allocation of its own size
    for (const auto& [id, s] : g.sessions) {
      // An ended session rarely changes again, and the ended ones with their chat lines are
      // most of a large state: their text is kept from the save before.
      if (s->State != "ended") {
        putSession(w, *s);
        continue;
      }
      if (s->savedText.empty()) {
        fresh.clear();
        StateWriter one(fresh, 2);
        putSession(one, *s);
        one.finish();
        s->savedText.assign(fresh);
      }
      w.raw(s->savedText);
    }
    w.endArray();
  }
  w.field("Revoked");
  if (g.revoked.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const std::string& r : g.revoked) w.string(r);
    w.endArray();
  }
  w.field("Nets");
  w.beginObject();
  for (const auto& [cust, nets] : g.custNets) {
    w.key(cust);
    w.string(nets);
  }
  w.endObject();
  w.field("Locks");
  if (!g.locks) {
    w.null();
  } else {
    w.beginObject();
    for (const auto& [scope, l] : *g.locks) {
      w.key(scope);
      putLock(w, l);
    }
    w.endObject();
  }
  w.endObject();
  w.finish();
}

}  // namespace pelkar

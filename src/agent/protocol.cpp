#include "agent/protocol.h"

#include <cmath>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/text.h"

namespace pelkar {
namespace {

[[noreturn]] void wrongKind(std::string_view key) {
  throw Error(std::string("Feld \"") + std::string(key) + "\" hat den falschen Typ");
}

// The members of one record, read as the server's JSON reader matches them.
class Fields {
 public:
  Fields(const Json& obj, std::string_view what) : obj_(obj) {
    if (!obj.is_object()) wrongKind(what);
  }

  void text(std::string_view key, std::string& out) const {
    if (!readMember(obj_, key, out)) wrongKind(key);
  }
  void flag(std::string_view key, bool& out) const {
    if (!readMember(obj_, key, out)) wrongKind(key);
  }
  void real(std::string_view key, double& out) const {
    if (const Json* v = memberValue(obj_, key)) out = realOf(*v, key);
  }
  void whole(std::string_view key, int64_t& out) const {
    if (const Json* v = memberValue(obj_, key)) out = wholeOf(*v, key);
  }
  void count(std::string_view key, uint64_t& out) const {
    if (const Json* v = memberValue(obj_, key)) out = countOf(*v, key);
  }
  // A list member: absent or null leaves `out` as it is; each element goes through `each`.
  template <typename T, typename F>
  bool list(std::string_view key, std::vector<T>& out, F each) const {
    const Json* v = memberValue(obj_, key);
    if (!v) return false;
    if (!v->is_array()) wrongKind(key);
    out.clear();
    out.reserve(v->size());
    for (const Json& e : *v) out.push_back(each(e));
    return true;
  }
  template <typename T, typename F>
  void optList(std::string_view key, std::optional<std::vector<T>>& out, F each) const {
    std::vector<T> items;
    if (list(key, items, each)) out = std::move(items);
  }
  const Json* member(std::string_view key) const { return memberValue(obj_, key); }

  static double realOf(const Json& v, std::string_view key) {
    if (v.is_null()) return 0;
    if (!v.is_number()) wrongKind(key);
    return v.get<double>();
  }
  static int64_t wholeOf(const Json& v, std::string_view key) {
    const double d = realOf(v, key);
    // 2^63 itself no longer fits.
    if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      wrongKind(key);
    }
    return int64_t(d);
  }
  static uint64_t countOf(const Json& v, std::string_view key) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    const double d = realOf(v, key);
    if (d != std::trunc(d) || d < 0 || d >= 18446744073709551616.0) wrongKind(key);
    return uint64_t(d);
  }

 private:
  const Json& obj_;
};

std::string textOf(const Json& v, std::string_view key) {
  if (v.is_null()) return {};
  if (!v.is_string()) wrongKind(key);
  return v.get<std::string>();
}

Disk decodeDisk(const Json& v) {
  Disk d;
  if (v.is_null()) return d;
  const Fields f(v, "disks");
  f.text("mount", d.mount);
  f.count("total", d.total);
  f.count("free", d.free);
  f.real("pct", d.pct);
  return d;
}

Service decodeService(const Json& v) {
  Service s;
  if (v.is_null()) return s;
  const Fields f(v, "services");
  f.text("name", s.name);
  f.text("display", s.display);
  f.text("status", s.status);
  return s;
}

Sample decodeSample(const Json& v) {
  Sample s;
  if (v.is_null()) return s;
  const Fields f(v, "buffered");
  f.whole("t", s.t);
  if (const Json* m = f.member("v")) {
    if (!m->is_object()) wrongKind("v");
    SampleValues values;
    for (const auto& [k, x] : m->items()) values[k] = Fields::realOf(x, "v");
    s.v = std::move(values);
  }
  return s;
}

MediaInfo decodeMedia(const Json& v) {
  MediaInfo m;
  if (v.is_null()) return m;
  const Fields f(v, "media");
  f.text("name", m.name);
  f.text("vendor", m.vendor);
  f.text("product", m.product);
  f.text("serial", m.serial);
  f.text("vid", m.vid);
  f.text("pid", m.pid);
  f.text("hwid", m.hwid);
  f.text("instance", m.instance);
  f.whole("size_gb", m.size_gb);
  f.text("label", m.label);
  return m;
}

WinEvent decodeEvent(const Json& v) {
  WinEvent e;
  if (v.is_null()) return e;
  const Fields f(v, "events");
  f.whole("event_id", e.event_id);
  f.whole("record", e.record);
  f.text("channel", e.channel);
  f.whole("time", e.time);
  f.text("message", e.message);
  f.text("user", e.user);
  return e;
}

Inventory decodeInventory(const Json& v) {
  Inventory inv;
  const Fields f(v, "inventory");
  f.text("cpu_model", inv.cpu_model);
  f.whole("cores", inv.cores);
  f.count("ram_total", inv.ram_total);
  f.list("software", inv.software, [](const Json& e) { return textOf(e, "software"); });
  f.count("uptime", inv.uptime);
  f.text("domain", inv.domain);
  f.text("logged_in", inv.logged_in);
  f.text("model", inv.model);
  f.text("make", inv.make);
  f.text("serial", inv.serial);
  f.text("dns_name", inv.dns_name);
  f.optList("printers", inv.printers, decodePrinter);
  f.optList("media", inv.media, decodeMedia);
  f.optList("events", inv.events, decodeEvent);
  return inv;
}

// ---- bounds ----

[[noreturn]] void outOfBounds(std::string_view key, std::string_view what) {
  throw Error(std::string("Feld \"") + std::string(key) + "\" " + std::string(what));
}

void boundText(std::string_view key, std::string_view v) {
  // Bytes first: no text of more bytes than four per character needs counting.
  if (v.size() > kMaxText && (v.size() > 4 * kMaxText || runeCount(v) > kMaxText)) {
    outOfBounds(key, "zu lang");
  }
}

void boundIdentity(std::string_view key, std::string_view v) {
  if (v.size() > kMaxIdentity) outOfBounds(key, "zu lang");
}

void boundPercent(std::string_view key, double v) {
  if (!(v >= 0 && v <= 100)) outOfBounds(key, "außerhalb von 0 bis 100");
}

void boundCount(std::string_view key, int64_t v) {
  if (v < 0) outOfBounds(key, "negativ");
}

template <typename T>
void boundList(std::string_view key, const std::vector<T>& v, size_t most) {
  if (v.size() > most) outOfBounds(key, "hat zu viele Einträge");
}

void checkInventory(const Inventory& inv) {
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"cpu_model", &inv.cpu_model}, {"domain", &inv.domain}, {"logged_in", &inv.logged_in},
      {"model", &inv.model},         {"make", &inv.make},     {"serial", &inv.serial},
      {"dns_name", &inv.dns_name}};
  for (const auto& [key, v] : texts) boundText(key, *v);
  boundCount("cores", inv.cores);
  boundList("software", inv.software, kMaxSoftware);
  for (const std::string& s : inv.software) boundText("software", s);
  if (inv.printers) {
    boundList("printers", *inv.printers, kMaxPrinters);
    for (const PrinterInfo& p : *inv.printers) {
      for (const std::string* t :
           {&p.name, &p.model, &p.driver, &p.driver_version, &p.port, &p.ip, &p.share_name}) {
        boundText("printers", *t);
      }
    }
  }
  if (inv.media) {
    boundList("media", *inv.media, kMaxMedia);
    for (const MediaInfo& m : *inv.media) {
      for (const std::string* t : {&m.name, &m.vendor, &m.product, &m.serial, &m.vid, &m.pid,
                                   &m.hwid, &m.instance, &m.label}) {
        boundText("media", *t);
      }
      boundCount("size_gb", m.size_gb);
    }
  }
  if (inv.events) {
    boundList("events", *inv.events, kMaxEvents);
    for (const WinEvent& e : *inv.events) {
      for (const std::string* t : {&e.channel, &e.message, &e.user}) boundText("events", *t);
    }
  }
}

void textIf(JsonWriter& w, std::string_view key, std::string_view v) {
  if (v.empty()) return;
  w.key(key);
  w.string(v);
}
void flagIf(JsonWriter& w, std::string_view key, bool v) {
  if (!v) return;
  w.key(key);
  w.boolean(true);
}
void wholeIf(JsonWriter& w, std::string_view key, int64_t v) {
  if (v == 0) return;
  w.key(key);
  w.integer(v);
}
void text(JsonWriter& w, std::string_view key, std::string_view v) {
  w.key(key);
  w.string(v);
}
void count(JsonWriter& w, std::string_view key, uint64_t v) {
  w.key(key);
  w.value(Json(v));
}

void writeSample(JsonWriter& w, const Sample& s) {
  w.beginObject();
  w.key("t");
  w.integer(s.t);
  w.key("v");
  if (!s.v) {
    w.null();
  } else {
    w.beginObject();
    for (const auto& [k, x] : *s.v) {
      w.key(k);
      w.number(x);
    }
    w.endObject();
  }
  w.endObject();
}

void writePrinter(JsonWriter& w, const PrinterInfo& p) {
  w.beginObject();
  text(w, "name", p.name);
  textIf(w, "model", p.model);
  textIf(w, "driver", p.driver);
  textIf(w, "driver_version", p.driver_version);
  textIf(w, "port", p.port);
  textIf(w, "ip", p.ip);
  flagIf(w, "shared", p.shared);
  textIf(w, "share_name", p.share_name);
  flagIf(w, "default", p.isDefault);
  flagIf(w, "local", p.local);
  w.endObject();
}

void writeMedia(JsonWriter& w, const MediaInfo& m) {
  w.beginObject();
  text(w, "name", m.name);
  textIf(w, "vendor", m.vendor);
  textIf(w, "product", m.product);
  textIf(w, "serial", m.serial);
  textIf(w, "vid", m.vid);
  textIf(w, "pid", m.pid);
  textIf(w, "hwid", m.hwid);
  textIf(w, "instance", m.instance);
  wholeIf(w, "size_gb", m.size_gb);
  textIf(w, "label", m.label);
  w.endObject();
}

void writeEvent(JsonWriter& w, const WinEvent& e) {
  w.beginObject();
  w.key("event_id");
  w.integer(e.event_id);
  w.key("record");
  w.integer(e.record);
  textIf(w, "channel", e.channel);
  wholeIf(w, "time", e.time);
  textIf(w, "message", e.message);
  textIf(w, "user", e.user);
  w.endObject();
}

template <typename T, typename F>
void listIf(JsonWriter& w, std::string_view key, const std::optional<std::vector<T>>& items,
            F each) {
  if (!items || items->empty()) return;
  w.key(key);
  w.beginArray();
  for (const T& x : *items) each(w, x);
  w.endArray();
}

void writeInventory(JsonWriter& w, const Inventory& inv) {
  w.beginObject();
  text(w, "cpu_model", inv.cpu_model);
  w.key("cores");
  w.integer(inv.cores);
  count(w, "ram_total", inv.ram_total);
  w.key("software");
  w.beginArray();
  for (const std::string& s : inv.software) w.string(s);
  w.endArray();
  count(w, "uptime", inv.uptime);
  text(w, "domain", inv.domain);
  text(w, "logged_in", inv.logged_in);
  text(w, "model", inv.model);
  text(w, "make", inv.make);
  text(w, "serial", inv.serial);
  text(w, "dns_name", inv.dns_name);
  listIf(w, "printers", inv.printers, writePrinter);
  listIf(w, "media", inv.media, writeMedia);
  listIf(w, "events", inv.events, writeEvent);
  w.endObject();
}

}  // namespace

PrinterInfo decodePrinter(const Json& v) {
  PrinterInfo p;
  if (v.is_null()) return p;
  const Fields f(v, "printers");
  f.text("name", p.name);
  f.text("model", p.model);
  f.text("driver", p.driver);
  f.text("driver_version", p.driver_version);
  f.text("port", p.port);
  f.text("ip", p.ip);
  f.flag("shared", p.shared);
  f.text("share_name", p.share_name);
  f.flag("default", p.isDefault);
  f.flag("local", p.local);
  return p;
}

enrollReq decodeEnroll(const Json& body) {
  enrollReq r;
  const Fields f(body, "body");
  f.text("key", r.key);
  f.text("hostname", r.hostname);
  f.text("os", r.os);
  f.text("machine_id", r.machine_id);
  f.text("version", r.version);
  return r;
}

reportReq decodeReport(const Json& body) {
  reportReq r;
  const Fields f(body, "body");
  f.text("hostname", r.hostname);
  f.text("os", r.os);
  f.text("ip", r.ip);
  f.text("version", r.version);
  f.real("cpu", r.cpu);
  f.real("mem", r.mem);
  f.list("disks", r.disks, decodeDisk);
  f.optList("services", r.services, decodeService);
  if (const Json* inv = f.member("inventory")) r.inventory = decodeInventory(*inv);
  f.list("buffered", r.buffered, decodeSample);
  return r;
}

void checkEnroll(const enrollReq& r) {
  if (r.key.empty()) outOfBounds("key", "leer");
  if (trimSpace(r.hostname).empty()) outOfBounds("hostname", "leer");
  boundIdentity("hostname", r.hostname);
  boundIdentity("machine_id", r.machine_id);
  boundText("os", r.os);
  boundText("version", r.version);
}

void checkReport(const reportReq& r) {
  // An empty host name keeps the stored one; blanks would replace it with nothing.
  if (!r.hostname.empty() && trimSpace(r.hostname).empty()) outOfBounds("hostname", "leer");
  boundIdentity("hostname", r.hostname);
  boundText("os", r.os);
  boundText("ip", r.ip);
  boundText("version", r.version);
  boundPercent("cpu", r.cpu);
  boundPercent("mem", r.mem);
  boundList("disks", r.disks, kMaxDisks);
  for (const Disk& d : r.disks) {
    boundText("mount", d.mount);
    boundPercent("pct", d.pct);
  }
  if (r.services) {
    boundList("services", *r.services, kMaxServices);
    for (const Service& s : *r.services) {
      boundText("name", s.name);
      boundText("display", s.display);
      boundText("status", s.status);
    }
  }
  if (r.inventory) checkInventory(*r.inventory);
  boundList("buffered", r.buffered, kMaxBuffered);
  for (const Sample& s : r.buffered) {
    if (!s.v) continue;
    // cpu, mem and one entry per drive, each a percentage.
    if (s.v->size() > kMaxDisks + 2) outOfBounds("v", "hat zu viele Einträge");
    for (const auto& [metric, value] : *s.v) {
      // A drive's metric is its mount behind "disk:".
      const std::string_view name(metric);
      boundText("v", hasPrefix(name, "disk:") ? name.substr(5) : name);
      boundPercent("v", value);
    }
  }
}

std::string encodeEnroll(const enrollReq& r) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  text(w, "key", r.key);
  text(w, "hostname", r.hostname);
  text(w, "os", r.os);
  text(w, "machine_id", r.machine_id);
  text(w, "version", r.version);
  w.endObject();
  return out;
}

std::string encodeReport(const reportReq& r) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  text(w, "hostname", r.hostname);
  text(w, "os", r.os);
  text(w, "ip", r.ip);
  text(w, "version", r.version);
  w.key("cpu");
  w.number(r.cpu);
  w.key("mem");
  w.number(r.mem);
  w.key("disks");
  w.beginArray();
  for (const Disk& d : r.disks) {
    w.beginObject();
    text(w, "mount", d.mount);
    count(w, "total", d.total);
    count(w, "free", d.free);
    w.key("pct");
    w.number(d.pct);
    w.endObject();
  }
  w.endArray();
  w.key("services");
  w.beginArray();
  if (r.services) {
    for (const Service& s : *r.services) {
      w.beginObject();
      text(w, "name", s.name);
      textIf(w, "display", s.display);
      text(w, "status", s.status);
      w.endObject();
    }
  }
  w.endArray();
  if (r.inventory) {
    w.key("inventory");
    writeInventory(w, *r.inventory);
  }
  if (!r.buffered.empty()) {
    w.key("buffered");
    w.beginArray();
    for (const Sample& s : r.buffered) writeSample(w, s);
    w.endArray();
  }
  w.endObject();
  return out;
}

Json sampleJson(const Sample& s) {
  Json v = nullptr;
  if (s.v) {
    v = Json::object();
    for (const auto& [k, x] : *s.v) v[k] = x;
  }
  return Json{{"t", s.t}, {"v", std::move(v)}};
}

}  // namespace pelkar

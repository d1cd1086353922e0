#include "store/perf.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <span>
#include <unordered_map>

#include "store/json_cursor.h"
#include "store/obj.h"

namespace pelkar {

static_assert(sizeof(PerfSample) == 32, "a sample is meant to fill half a cache line");

namespace {

constexpr std::string_view kDiskPrefix = "disk:";

// The drive metric names of one sample ("disk:" + mount), ascending. Interned for the whole
// process and never freed: a fleet has a handful of drive layouts, and a sample holds only
// the number of its layout. Reading a layout takes no lock.
struct MountSet {
  std::vector<std::string> keys;
};

constexpr size_t kMaxSets = 65535;
// Index 0 stands for "no drives" and stays empty.
constinit std::array<std::atomic<const MountSet*>, kMaxSets + 1> gSets{};

struct Interned {
  std::mutex mu;
  std::unordered_map<std::string, uint16_t> ids;  // the keys, each behind its length
  size_t count = 0;
};

Interned& interned() {
  static Interned* in = new Interned;  // lives as long as the samples that point into it
  return *in;
}

const MountSet& mountSet(uint16_t id) {
  static const MountSet kNoDrives;
  const MountSet* s = id ? gSets[id].load(std::memory_order_acquire) : nullptr;
  return s ? *s : kNoDrives;
}

// The number of the layout with exactly these names (ascending); nullopt once the table is
// full, so that outside input cannot grow it without bound.
template <typename Keys>
std::optional<uint16_t> internMounts(const Keys& keys) {
  if (keys.empty()) return uint16_t(0);
  std::string tag;
  for (std::string_view k : keys) {
    tag += std::to_string(k.size());
    tag += ':';
    tag += k;
  }
  Interned& in = interned();
  std::lock_guard lock(in.mu);
  if (auto it = in.ids.find(tag); it != in.ids.end()) return it->second;
  if (in.count == kMaxSets) return std::nullopt;
  auto* set = new MountSet;
  for (std::string_view k : keys) set->keys.emplace_back(k);
  const auto id = uint16_t(++in.count);
  gSets[id].store(set, std::memory_order_release);
  in.ids.emplace(std::move(tag), id);
  return id;
}

// A number as tenths when it is exactly one of them, as the ingest rounds every value: the
// tenth read back as a double is the very same double, so the value and its written text
// stay what they were.
bool asTenths(const Json& v, int16_t& out) {
  constexpr int64_t kMax = 3276;  // whole numbers whose tenths fit beside the "none" mark
  switch (v.type()) {
    case Json::value_t::number_integer: {
      const int64_t i = v.get<int64_t>();
      if (i < -kMax || i > kMax) return false;
      out = int16_t(i * 10);
      return true;
    }
    case Json::value_t::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      if (u > uint64_t(kMax)) return false;
      out = int16_t(u * 10);
      return true;
    }
    case Json::value_t::number_float: {
      const double x = v.get<double>();
      if (!(x >= -3276.7 && x <= 3276.7)) return false;
      const double k = std::round(x * 10);
      if (std::bit_cast<uint64_t>(k / 10) != std::bit_cast<uint64_t>(x)) return false;
      out = int16_t(k);
      return true;
    }
    default:
      return false;
  }
}

double fromTenths(int16_t v) {
  return double(v) / 10;
}

// "t" of a sample kept as JSON, as the history's readers take it.
int64_t timeOf(const Json& s) {
  int64_t t = 0;
  if (s.is_object()) {
    if (auto it = s.find("t"); it != s.end()) jsonToInt(*it, t);
  }
  return t;
}

const Json* valuesOf(const Json& s) {
  if (!s.is_object()) return nullptr;
  auto it = s.find("v");
  return it != s.end() && it->is_object() ? &*it : nullptr;
}

bool timeValue(const Json& t, int64_t& out) {
  if (t.type() == Json::value_t::number_integer) {
    out = t.get<int64_t>();
    return true;
  }
  if (t.type() == Json::value_t::number_unsigned &&
      t.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = int64_t(t.get<uint64_t>());
    return true;
  }
  return false;
}

}  // namespace

// Builds typed samples from the members of "v" one by one, and keeps the last layout it
// interned, since the samples of one computer share theirs.
class PerfReader {
 public:
  void start(int64_t t) {
    s_ = PerfSample();
    s_.t_ = t;
    disks_ = 0;
    ok_ = true;
  }
  // One member of "v"; false (and the sample is not typed) when it does not fit.
  bool metric(std::string_view name, const Json& v) {
    int16_t x = 0;
    if (!ok_ || !asTenths(v, x)) return ok_ = false;
    return metricTenths(name, x);
  }
  // One member of "v" whose value is `x` tenths.
  bool metricTenths(std::string_view name, int16_t x) {
    if (!ok_) return false;
    if (name == "cpu" || name == "mem") {
      int16_t& slot = name == "cpu" ? s_.cpu_ : s_.mem_;
      if (slot != PerfSample::kNone) return ok_ = false;  // the same key twice
      slot = x;
      return true;
    }
    if (!name.starts_with(kDiskPrefix) || disks_ == PerfSample::kDisks) return ok_ = false;
    names_[disks_].assign(name);
    s_.disks_[disks_++] = x;
    return true;
  }
  // A sample as fromJson makes it.
  PerfSample fromJson(const Json& v) {
    if (auto s = typedFrom(v)) return std::move(*s);
    PerfSample s;
    s.t_ = timeOf(v);
    s.json_ = std::make_unique<Json>(v);
    return s;
  }

  // The typed sample, or nullopt when it does not fit.
  std::optional<PerfSample> finish() {
    if (!ok_) return std::nullopt;
    // Into ascending order of the names, as the stored form writes them; a handful at most.
    for (size_t i = 1; i < disks_; ++i) {
      for (size_t j = i; j > 0 && names_[j] < names_[j - 1]; --j) {
        std::swap(names_[j], names_[j - 1]);
        std::swap(s_.disks_[j], s_.disks_[j - 1]);
      }
    }
    for (size_t i = 1; i < disks_; ++i)
      if (names_[i] == names_[i - 1]) return std::nullopt;
    const std::span<const std::string> names(names_.data(), disks_);
    if (!lastNames_ ||
        !std::equal(names.begin(), names.end(), lastNames_->begin(), lastNames_->end())) {
      const auto id = internMounts(names);
      if (!id) return std::nullopt;
      lastId_ = *id;
      lastNames_ = &mountSet(*id).keys;
    }
    s_.mounts_ = lastId_;
    return std::move(s_);
  }

  std::optional<PerfSample> typedFrom(const Json& v) {
    if (!v.is_object() || v.size() != 2) return std::nullopt;
    auto t = v.find("t");
    auto vals = v.find("v");
    int64_t sec = 0;
    if (t == v.end() || vals == v.end() || !vals->is_object() || !timeValue(*t, sec))
      return std::nullopt;
    start(sec);
    for (const auto& [name, x] : vals->items())
      if (!metric(name, x)) return std::nullopt;
    return finish();
  }

 private:
  PerfSample s_;
  std::array<std::string, PerfSample::kDisks> names_;
  size_t disks_ = 0;
  bool ok_ = true;
  uint16_t lastId_ = 0;
  const std::vector<std::string>* lastNames_ = nullptr;
};

PerfSample::PerfSample(const PerfSample& o)
    : t_(o.t_),
      json_(o.json_ ? std::make_unique<Json>(*o.json_) : nullptr),
      cpu_(o.cpu_),
      mem_(o.mem_),
      mounts_(o.mounts_) {
  std::copy(std::begin(o.disks_), std::end(o.disks_), disks_);
}

PerfSample& PerfSample::operator=(const PerfSample& o) {
  if (this != &o) *this = PerfSample(o);
  return *this;
}

PerfSample PerfSample::fromJson(const Json& v) {
  PerfReader r;
  return r.fromJson(v);
}

Json PerfSample::toJson() const {
  if (json_) return *json_;
  Json v = Json::object();
  for (auto& [name, x] : metrics()) v[name] = x;
  return Json{{"t", t_}, {"v", std::move(v)}};
}

void PerfSample::write(JsonWriter& w) const {
  if (json_) {
    w.value(*json_);
    return;
  }
  w.beginObject();
  w.key("t");
  w.integer(t_);
  w.key("v");
  w.beginObject();
  if (cpu_ != kNone) {
    w.key("cpu");
    w.number(fromTenths(cpu_));
  }
  const MountSet& set = mountSet(mounts_);
  for (size_t i = 0; i < set.keys.size(); ++i) {
    w.key(set.keys[i]);
    w.number(fromTenths(disks_[i]));
  }
  if (mem_ != kNone) {
    w.key("mem");
    w.number(fromTenths(mem_));
  }
  w.endObject();
  w.endObject();
}

bool PerfSample::hasValues() const {
  return !json_ || valuesOf(*json_);
}

std::optional<double> PerfSample::metric(std::string_view name) const {
  if (json_) {
    const Json* v = valuesOf(*json_);
    if (!v) return std::nullopt;
    auto it = v->find(name);
    if (it == v->end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  }
  if (name == "cpu" || name == "mem") {
    const int16_t x = name == "cpu" ? cpu_ : mem_;
    if (x == kNone) return std::nullopt;
    return fromTenths(x);
  }
  const MountSet& set = mountSet(mounts_);
  for (size_t i = 0; i < set.keys.size(); ++i)
    if (set.keys[i] == name) return fromTenths(disks_[i]);
  return std::nullopt;
}

std::vector<std::pair<std::string, double>> PerfSample::metrics() const {
  std::vector<std::pair<std::string, double>> out;
  if (json_) {
    if (const Json* v = valuesOf(*json_)) {
      for (const auto& [name, x] : v->items())
        if (x.is_number()) out.emplace_back(name, x.get<double>());
    }
    return out;
  }
  // "cpu" < "disk:…" < "mem": the fixed metrics frame the drives in name order.
  if (cpu_ != kNone) out.emplace_back("cpu", fromTenths(cpu_));
  const MountSet& set = mountSet(mounts_);
  for (size_t i = 0; i < set.keys.size(); ++i) out.emplace_back(set.keys[i], fromTenths(disks_[i]));
  if (mem_ != kNone) out.emplace_back("mem", fromTenths(mem_));
  return out;
}

namespace {

// What the stored document's reader would build for one sample, from the parts read so far:
// for a key that came twice the later value counts, as it does there.
struct SampleParts {
  std::optional<Json> t;
  bool vSeen = false, vIsObject = false, again = false;
  Json vOther;
  std::vector<std::pair<std::string, Json>> vMembers;  // the last "v"'s, in the order read
  size_t vCount = 0;
  std::vector<std::pair<std::string, Json>> others;

  Json json() const {
    Json o = Json::object();
    if (t) o["t"] = *t;
    if (vSeen) {
      if (vIsObject) {
        Json v = Json::object();
        for (size_t i = 0; i < vCount; ++i) v[vMembers[i].first] = vMembers[i].second;
        o["v"] = std::move(v);
      } else {
        o["v"] = vOther;
      }
    }
    for (const auto& [k, x] : others) o[k] = x;
    return o;
  }
};

bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// The end of the number token at `i` by the grammar the cursor reads; `i` itself when none.
size_t numberEnd(std::string_view w, size_t i) {
  const size_t start = i;
  if (i < w.size() && w[i] == '-') ++i;
  if (i < w.size() && w[i] == '0') {
    ++i;
  } else if (i < w.size() && isAsciiDigit(w[i])) {
    while (i < w.size() && isAsciiDigit(w[i])) ++i;
  } else {
    return start;
  }
  if (i < w.size() && w[i] == '.') {
    if (++i == w.size() || !isAsciiDigit(w[i])) return start;
    while (i < w.size() && isAsciiDigit(w[i])) ++i;
  }
  if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
    ++i;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    if (i == w.size() || !isAsciiDigit(w[i])) return start;
    while (i < w.size() && isAsciiDigit(w[i])) ++i;
  }
  return i;
}

// The number as the cursor reads it with whole numbers kept whole; false where the cursor
// would refuse it (out of range), so that it does.
bool numberOf(std::string_view t, Json& out) {
  const char* b = t.data();
  const char* e = b + t.size();
  if (t.find_first_of(".eE") == std::string_view::npos) {
    int64_t i = 0;
    if (auto res = std::from_chars(b, e, i); res.ec == std::errc() && res.ptr == e) {
      out = i;
      return true;
    }
    uint64_t u = 0;
    if (auto res = std::from_chars(b, e, u); res.ec == std::errc() && res.ptr == e) {
      out = u;
      return true;
    }
  }
  double d = 0;
  auto res = std::from_chars(b, e, d);
  if (res.ec != std::errc() || res.ptr != e) return false;
  out = d;
  return true;
}

// The tenths of a number token of the forms the store writes ("12", "-3", "45.6"), as asTenths
// gives them for the number the cursor reads; false for any other form, which the general way
// then takes, and for a number asTenths refuses.
bool tokenTenths(std::string_view t, bool& fits, int16_t& out) {
  size_t i = 0;
  const bool minus = !t.empty() && t[0] == '-';
  if (minus) ++i;
  int64_t whole = 0;
  const size_t from = i;
  while (i < t.size() && isAsciiDigit(t[i]) && i - from < 6) whole = whole * 10 + (t[i++] - '0');
  if (i == from || (i < t.size() && isAsciiDigit(t[i]))) return false;  // none, or too long
  int64_t tenths = whole * 10;
  if (i < t.size()) {
    // Exactly one decimal: the double read is the one nearest to it, which asTenths takes.
    if (t.size() != i + 2 || t[i] != '.' || !isAsciiDigit(t[i + 1])) return false;
    tenths += t[i + 1] - '0';
    fits = tenths <= 32767;
  } else {
    fits = whole <= 3276;
  }
  out = int16_t(minus ? -tenths : tenths);
  return true;
}

// A sample in exactly the form the store writes ({"t":…,"v":{…}}, compact, plain ASCII
// names), matched in the text itself: nearly every sample of a file, read without the
// cursor's general machinery. The length matched, with `out` set; 0 for any other text
// (nothing consumed then, and the general reader takes it).
size_t matchWritten(std::string_view w, PerfReader& r, std::optional<PerfSample>& out) {
  size_t i = 0;
  auto lit = [&](std::string_view s) {
    if (w.substr(i, s.size()) != s) return false;
    i += s.size();
    return true;
  };
  if (!lit(R"({"t":)")) return 0;
  size_t end = numberEnd(w, i);
  int64_t t = 0;
  if (auto res = std::from_chars(w.data() + i, w.data() + end, t);
      end == i || res.ec != std::errc() || res.ptr != w.data() + end) {
    return 0;
  }
  i = end;
  if (!lit(R"(,"v":{)")) return 0;
  r.start(t);
  if (!lit("}")) {
    Json x;
    do {
      if (!lit("\"")) return 0;
      const size_t from = i;
      while (i < w.size() && w[i] != '"') {
        const auto b = uint8_t(w[i]);
        if (b == '\\' || b < 0x20 || b >= 0x80) return 0;
        ++i;
      }
      if (i == w.size()) return 0;
      const std::string_view name = w.substr(from, i - from);
      ++i;
      if (!lit(":")) return 0;
      end = numberEnd(w, i);
      if (end == i) return 0;
      const std::string_view token = w.substr(i, end - i);
      bool fits = false;
      int16_t tenths = 0;
      if (tokenTenths(token, fits, tenths)) {
        if (!fits || !r.metricTenths(name, tenths)) return 0;
      } else if (!numberOf(token, x) || !r.metric(name, x)) {
        return 0;
      }
      i = end;
    } while (lit(","));
    if (!lit("}")) return 0;
  }
  if (!lit("}")) return 0;
  out = r.finish();
  return out ? i : 0;
}

PerfSample readSample(JsonCursor& c, PerfReader& r, SampleParts& p, std::string& key) {
  // Room for any sample the store writes; a longer one goes the general way.
  constexpr size_t kWindow = 512;
  if (std::string_view w = c.window(kWindow); !w.empty() && w.front() == '{') {
    std::optional<PerfSample> s;
    if (const size_t n = matchWritten(w, r, s)) {
      c.advance(n);
      return std::move(*s);
    }
  }
  if (c.lookahead() != '{') return r.fromJson(c.value(false));
  p.t.reset();
  p.vSeen = p.vIsObject = p.again = false;
  p.vCount = 0;
  p.others.clear();
  if (c.beginObject()) {
    do {
      c.key(key);
      if (key == "t") {
        p.again = p.again || p.t;
        p.t = c.value(false);
      } else if (key == "v") {
        p.again = p.again || p.vSeen;
        p.vSeen = true;
        p.vCount = 0;
        p.vIsObject = c.lookahead() == '{';
        if (!p.vIsObject) {
          p.vOther = c.value(false);
        } else if (c.beginObject()) {
          do {
            if (p.vCount == p.vMembers.size()) p.vMembers.emplace_back();
            auto& [name, x] = p.vMembers[p.vCount++];
            c.key(name);
            x = c.value(false);
          } while (c.moreMembers());
        }
      } else {
        p.others.emplace_back(key, c.value(false));
      }
    } while (c.moreMembers());
  }
  int64_t sec = 0;
  if (!p.again && p.others.empty() && p.vIsObject && p.t && timeValue(*p.t, sec)) {
    r.start(sec);
    bool fits = true;
    for (size_t i = 0; i < p.vCount && fits; ++i)
      fits = r.metric(p.vMembers[i].first, p.vMembers[i].second);
    if (fits) {
      if (auto s = r.finish()) return std::move(*s);
    }
  }
  return r.fromJson(p.json());
}

}  // namespace

PerfList::PerfList(const PerfList& o)
    : samples_(o.samples_), other_(o.other_ ? std::make_unique<Json>(*o.other_) : nullptr) {}

PerfList& PerfList::operator=(const PerfList& o) {
  if (this != &o) *this = PerfList(o);
  return *this;
}

PerfList PerfList::fromJson(const Json& v) {
  PerfList l;
  if (!v.is_array()) {
    l.other_ = std::make_unique<Json>(v);
    return l;
  }
  l.samples_.reserve(v.size());
  PerfReader r;
  for (const Json& s : v) l.samples_.push_back(r.fromJson(s));
  return l;
}

PerfList PerfList::read(JsonCursor& c) {
  PerfList l;
  if (c.lookahead() != '[') {
    l.other_ = std::make_unique<Json>(c.value(false));
    return l;
  }
  if (!c.beginArray()) return l;
  // The computers of a store hold histories of much the same length: room for as many as
  // the last one read spares the list its regrowth, mostly exactly.
  thread_local size_t lastSize = 0;
  l.samples_.reserve(lastSize);
  PerfReader r;
  SampleParts p;
  std::string key;
  do l.samples_.push_back(readSample(c, r, p, key));
  while (c.moreElements());
  if (l.samples_.capacity() > l.samples_.size()) l.samples_.shrink_to_fit();
  lastSize = l.samples_.size();
  return l;
}

Json PerfList::toJson() const {
  if (other_) return *other_;
  Json out = Json::array();
  for (const PerfSample& s : samples_) out.push_back(s.toJson());
  return out;
}

void PerfList::write(JsonWriter& w) const {
  if (other_) {
    w.value(*other_);
    return;
  }
  w.beginArray();
  for (const PerfSample& s : samples_) s.write(w);
  w.endArray();
}

std::vector<PerfSample>& PerfList::samples() {
  other_.reset();
  return samples_;
}

void PerfList::append(PerfSample s) {
  std::vector<PerfSample>& v = samples();
  if (v.size() == v.capacity()) v.reserve(v.size() + std::max<size_t>(8, v.size() / 4));
  v.push_back(std::move(s));
}

}  // namespace pelkar

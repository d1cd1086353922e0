#include "model/criteria.h"

#include <date/date.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include "base/error.h"
#include "base/text.h"
#include "model/classes.h"
#include "model/events.h"
#include "model/history.h"
#include "model/local_time.h"
#include "model/sanitize.h"
#include "model/slo.h"
#include "store/store.h"

namespace pelkar {

namespace {

// A day offset of "@today" beyond this many days is cut to it: far past any use, and the
// result stays inside the years that times can hold.
constexpr int64_t kMaxDayOffset = 700'000;

std::string utcSeconds(const Time& t) {
  return formatRFC3339(t.utc().truncateToSeconds());
}

// The shortest text that reads back as the same number, never in exponent form.
std::string fixedFloat(double v) {
  if (!std::isfinite(v)) return goFormatFloat(v);
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// One optional sign, then what from_chars reads; from_chars itself takes a minus sign but
// no plus sign, so the sign is taken off first and a second one refused.
bool parseFloat(std::string_view s, double& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (neg) out = -out;
  return true;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

int sloRank(std::string_view s) {
  if (s == "breached") return 3;
  if (s == "warning") return 2;
  if (s == "active") return 1;
  return 0;
}

bool sloMatch(const Obj& o, const Criterion& c, const evalCtx& ctx) {
  if (!ctx.serviceLevels || ctx.inServiceLevels || !ctx.tx) return false;
  std::vector<SLOInst> insts = sloInstances(*ctx.tx, o, ctx.now);
  std::string worst;
  for (size_t i = 0; i < insts.size(); ++i) {
    if (i == 0 || sloRank(insts[i].Status) > sloRank(worst)) worst = insts[i].Status;
  }
  return worst == c.Value;
}

bool walkUnder(const Json& items, bool inside, std::string_view item, std::string_view parent) {
  if (!items.is_array()) return false;
  for (const Json& it : items) {
    if (!it.is_object()) continue;
    const std::string* id = memberString(it, "id");
    std::string_view ids = id ? std::string_view(*id) : std::string_view();
    bool in = inside || ids == parent;
    if (in && ids == item) return true;
    if (const Json* ch = memberArray(it, "children"); ch && walkUnder(*ch, in, item, parent)) {
      return true;
    }
  }
  return false;
}

// Appends `s` as toLower gives it. Text that is ASCII up to some byte is mapped there
// without the Unicode tables: every byte before it is a character of its own, so the rest
// starts on a character boundary, where toLower would be at that point too.
void appendLower(std::string& out, std::string_view s) {
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const auto ch = static_cast<unsigned char>(s[i]);
    if (ch >= 0x80) break;
    out += ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : char(ch);
  }
  if (i < s.size()) out += toLower(s.substr(i));
}

// The fields a criterion can name that are no property or relation.
enum class Source { Id, Class, CreatedBy, CreatedDate, LastModified, Other };

Source sourceOf(std::string_view key) {
  if (key == "id") return Source::Id;
  if (key == "class") return Source::Class;
  if (key == "createdBy") return Source::CreatedBy;
  if (key == "createdDate") return Source::CreatedDate;
  if (key == "lastModified") return Source::LastModified;
  return Source::Other;
}

enum class Op {
  Eq,
  Ne,
  In,
  NotIn,
  Lt,
  Le,
  Gt,
  Ge,
  Contains,
  NotContains,
  Empty,
  NotEmpty,
  Under,
  Slo,
  Unknown
};

Op opOf(const Criterion& c) {
  if (c.Field == "@slo") return Op::Slo;
  static constexpr std::pair<std::string_view, Op> kOps[] = {
      {"", Op::Eq},
      {"eq", Op::Eq},
      {"ne", Op::Ne},
      {"in", Op::In},
      {"notin", Op::NotIn},
      {"lt", Op::Lt},
      {"le", Op::Le},
      {"gt", Op::Gt},
      {"ge", Op::Ge},
      {"contains", Op::Contains},
      {"notcontains", Op::NotContains},
      {"empty", Op::Empty},
      {"notempty", Op::NotEmpty},
      {"under", Op::Under},
  };
  for (const auto& [name, op] : kOps) {
    if (c.Op == name) return op;
  }
  return Op::Unknown;
}

// The right-hand side of an ordering, read once for all the texts it is compared with.
struct Ordered {
  bool isNum = false;
  double num = 0;
  std::optional<Time> time;
  std::string lower;

  explicit Ordered(std::string_view b) : time(parseRFC3339(b)) {
    isNum = parseFloat(b, num);
    appendLower(lower, b);
  }
  // cmpVals(a, b); `buf` is scratch space.
  int cmp(std::string_view a, std::string& buf) const {
    if (double x; isNum && parseFloat(a, x)) return x < num ? -1 : x > num ? 1 : 0;
    if (time) {
      if (auto ta = parseRFC3339(a)) return *ta < *time ? -1 : *ta > *time ? 1 : 0;
    }
    buf.clear();
    appendLower(buf, a);
    int c = buf.compare(lower);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
};

// One criterion prepared for many objects: the operator looked up, the value resolved and
// read in the form its operator compares, and the object's field taken as a view of its
// text where the object holds it as text. It gives what the plain definitions give
// (fieldValue, resolveValue, cmpVals), only without building texts per object. One
// Matcher serves one thread.
class Matcher {
 public:
  Matcher(const Criterion& c, const evalCtx& ctx)
      : c_(c),
        ctx_(&ctx),
        op_(opOf(c)),
        source_(sourceOf(c.Field)),
        dynamic_(hasPrefix(c.Value, "@")) {
    prepare();
  }

  // The matcher for another evaluation context: only a value that names the user or the
  // time is read again.
  void rebind(const evalCtx& ctx) {
    ctx_ = &ctx;
    if (dynamic_) prepare();
  }

  // What an index of the field's texts (indexQueryFields) can answer for this criterion: the
  // keys of the objects it may match, or else a test of which of the index's keys may lead to a
  // match (the rest surely do not). Nullopt for an operator or field no index answers.
  struct IndexUse {
    std::vector<std::string> keys;
    std::function<bool(std::string_view key)> test;
  };
  std::optional<IndexUse> indexUse() const {
    if (source_ != Source::Other) return std::nullopt;
    IndexUse use;
    const auto except = [](std::vector<std::string> out) {
      return [out = std::move(out)](std::string_view k) {
        return std::find(out.begin(), out.end(), k) == out.end();
      };
    };
    switch (op_) {
      case Op::Eq:
        use.keys.push_back(caseFoldKey(v_));
        return use;
      case Op::Ne:
        use.test = except({caseFoldKey(v_)});
        return use;
      case Op::In:
        for (const std::string& part : parts_) use.keys.push_back(caseFoldKey(part));
        return use;
      case Op::NotIn: {
        std::vector<std::string> out;
        for (const std::string& part : parts_) out.push_back(caseFoldKey(part));
        use.test = except(std::move(out));
        return use;
      }
      case Op::Empty:
        // Folded, "false" may also be a text of another case, which is not empty; "" and "0"
        // are the folded form of themselves alone.
        use.keys = {"", "0", "false"};
        return use;
      case Op::NotEmpty:
        use.test = except({"", "0"});
        return use;
      case Op::Lt:
      case Op::Le:
      case Op::Gt:
      case Op::Ge:
        // A number against numbers: a key that reads as a number is the folded form of texts
        // that read as the same number, so its comparison is theirs; any other key may hold
        // texts that compare otherwise, and its objects are checked one by one.
        if (!ordered_ || !ordered_->isNum) return std::nullopt;
        use.test = [this](std::string_view k) {
          if (k.empty()) return false;
          double x = 0;
          if (!parseFloat(k, x)) return true;
          // As Ordered::cmp compares, not-a-number equal to every number.
          const double v = ordered_->num;
          const int c = x < v ? -1 : x > v ? 1 : 0;
          switch (op_) {
            case Op::Lt:
              return c < 0;
            case Op::Le:
              return c <= 0;
            case Op::Gt:
              return c > 0;
            default:
              return c >= 0;
          }
        };
        return use;
      default:
        return std::nullopt;
    }
  }
  const std::string& fieldName() const { return c_.Field; }
  // Whether this is a creation time after a point in time: true for the newest objects down
  // to that point and for none older, so that a walk newest first may stop at its first miss.
  bool createdSince() const {
    return source_ == Source::CreatedDate && (op_ == Op::Gt || op_ == Op::Ge) && ordered_ &&
           !ordered_->isNum && ordered_->time;
  }

  bool match(const Obj& o) {
    switch (op_) {
      case Op::Slo:
        return sloMatch(o, c_, *ctx_);
      case Op::Unknown:
        return false;
      default:
        break;
    }
    const std::string_view f = field(o);
    switch (op_) {
      case Op::Eq:
        return eq(f);
      case Op::Ne:
        return !eq(f);
      case Op::In:
        return in(f);
      case Op::NotIn:
        return !in(f);
      case Op::Lt:
        return !f.empty() && ordered_->cmp(f, buf_) < 0;
      case Op::Le:
        return !f.empty() && ordered_->cmp(f, buf_) <= 0;
      case Op::Gt:
        return !f.empty() && ordered_->cmp(f, buf_) > 0;
      case Op::Ge:
        return !f.empty() && ordered_->cmp(f, buf_) >= 0;
      case Op::Contains:
        return contains(o, f);
      case Op::NotContains:
        return !contains(o, f);
      case Op::Empty:
        return f.empty() || f == "false" || f == "0";
      case Op::NotEmpty:
        return !(f.empty() || f == "false" || f == "0");
      case Op::Under:
        return caseFoldEqual(f, v_) || listIsUnder(ctx_->tx, c_.Field, o.Class, f, v_);
      default:
        return false;
    }
  }

 private:
  void prepare() {
    if (op_ == Op::Slo || op_ == Op::Unknown) return;
    v_ = resolveValue(c_.Value, *ctx_);
    parts_.clear();
    ordered_.reset();
    lowerV_.clear();
    switch (op_) {
      case Op::In:
      case Op::NotIn:
        for (const std::string& part : split(v_, ",")) parts_.emplace_back(trimSpace(part));
        break;
      case Op::Lt:
      case Op::Le:
      case Op::Gt:
      case Op::Ge:
        ordered_.emplace(v_);
        break;
      case Op::Contains:
      case Op::NotContains:
        appendLower(lowerV_, v_);
        break;
      default:
        break;
    }
  }

  // fieldValue(o, c.Field), valid until the next call.
  std::string_view field(const Obj& o) {
    switch (source_) {
      case Source::Id:
        return own_ = displayID(o);
      case Source::Class:
        return o.Class;
      case Source::CreatedBy:
        return o.CreatedBy;
      case Source::CreatedDate:
        return own_ = utcSeconds(o.Created);
      case Source::LastModified:
        return own_ = utcSeconds(o.Modified);
      case Source::Other:
        break;
    }
    if (auto r = o.Rel.find(c_.Field); r != o.Rel.end()) {
      const std::vector<std::string>& ids = r->second;
      if (ids.size() == 1) return ids.front();
      own_.clear();
      for (size_t i = 0; i < ids.size(); ++i) {
        if (i) own_ += ',';
        own_ += ids[i];
      }
      return own_;
    }
    auto p = o.P.find(c_.Field);
    if (p == o.P.end()) return {};
    const Json& v = p->second;
    if (v.is_string()) return v.get_ref<const std::string&>();
    if (v.is_number_float()) {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return own_ = goFormatFloat(d);
      auto res = std::to_chars(num_.data(), num_.data() + num_.size(), d, std::chars_format::fixed);
      return {num_.data(), size_t(res.ptr - num_.data())};
    }
    return own_ = textForm(v);
  }

  bool eq(std::string_view f) const {
    if (f.find(',') == std::string_view::npos) return caseFoldEqual(f, v_);
    // The parts of a list of ids, compared exactly, as strings.Split gives them.
    for (size_t start = 0;;) {
      size_t end = f.find(',', start);
      std::string_view part = f.substr(start, end == std::string_view::npos ? end : end - start);
      if (part == v_) return true;
      if (end == std::string_view::npos) return false;
      start = end + 1;
    }
  }

  bool in(std::string_view f) const {
    for (const std::string& part : parts_) {
      if (caseFoldEqual(part, f)) return true;
    }
    return false;
  }

  bool contains(const Obj& o, std::string_view f) {
    if (v_.empty()) return true;
    if (ctx_->tx && o.Rel.contains(c_.Field)) {
      std::string label = fieldLabelValue(o, c_.Field, ctx_->tx);
      if (!label.empty() && pelkar::contains(toLower(label), lowerV_)) return true;
    }
    buf_.clear();
    appendLower(buf_, f);
    return pelkar::contains(buf_, lowerV_);
  }

  const Criterion& c_;
  const evalCtx* ctx_;
  Op op_;
  Source source_;
  bool dynamic_;                    // the value may name the user or the time
  std::string v_;                   // the resolved value
  std::vector<std::string> parts_;  // "in": the value's parts, trimmed
  std::optional<Ordered> ordered_;  // orderings: the value as number, time and text
  std::string lowerV_;              // "contains": the value lower-cased
  std::string own_, buf_;           // a field's text where the object holds none; scratch
  std::array<char, 400> num_;       // a number's text: fixed form needs up to 309 digits
};

}  // namespace

void Criterion::writeJson(JsonWriter& w) const {
  w.beginObject();
  w.key("field");
  w.string(Field);
  w.key("op");
  w.string(Op);
  w.key("value");
  w.string(Value);
  w.endObject();
}

Criterion Criterion::fromJson(const Json& v) {
  if (v.is_null()) return {};
  Criterion c;
  if (!v.is_object() || !readMember(v, "field", c.Field) || !readMember(v, "op", c.Op) ||
      !readMember(v, "value", c.Value)) {
    throw Error("ungültiges Kriterium");
  }
  return c;
}

std::string fieldValue(const Obj& o, std::string_view key) {
  if (key == "id") return displayID(o);
  if (key == "class") return o.Class;
  if (key == "createdBy") return o.CreatedBy;
  if (key == "createdDate") return utcSeconds(o.Created);
  if (key == "lastModified") return utcSeconds(o.Modified);
  if (auto r = o.Rel.find(key); r != o.Rel.end()) {
    std::string out;
    for (size_t i = 0; i < r->second.size(); ++i) {
      if (i) out += ',';
      out += r->second[i];
    }
    return out;
  }
  auto p = o.P.find(key);
  if (p == o.P.end()) return "";
  if (p->second.is_number_float()) return fixedFloat(p->second.get<double>());
  return textForm(p->second);
}

std::string fieldLabelValue(const Obj& o, std::string_view rel, const Tx* tx) {
  if (!tx) return "";
  auto r = o.Rel.find(rel);
  if (r == o.Rel.end()) return "";
  std::string out;
  bool first = true;
  for (const std::string& id : r->second) {
    const Obj* other = tx->Get(id);
    if (!other) continue;
    if (!first) out += ", ";
    first = false;
    out += displayName(other);
  }
  return out;
}

std::string resolveValue(std::string_view v, const evalCtx& ctx) {
  if (v == "@me") return ctx.me;
  if (v == "@now") return utcSeconds(ctx.now);
  if (!hasPrefix(v, "@today")) return std::string(v);
  // One plus sign is dropped before the offset is read, and the offset may carry its own
  // sign: "@today++3" is three days ahead, like "@today+3".
  std::string_view rest = v.substr(6);
  if (hasPrefix(rest, "+")) rest.remove_prefix(1);
  int64_t n = 0;
  if (!parseDecimal(rest, n)) n = 0;
  n = std::clamp(n, -kMaxDayOffset, kMaxDayOffset);
  auto day = date::floor<date::days>(toLocal(ctx.now)) + date::days(int(n));
  return utcSeconds(fromLocal(day));
}

int cmpVals(std::string_view a, std::string_view b) {
  std::string buf;
  return Ordered(b).cmp(a, buf);
}

bool listIsUnder(const Tx* tx, std::string_view field, std::string_view cls, std::string_view item,
                 std::string_view parent) {
  if (!tx) return false;
  const Class* c = classByName(cls);
  if (!c) return false;
  const Field* f = c->field(field);
  if (!f || f->list.empty()) return false;
  const Json& lists = tx->D().Lists;
  if (!lists.is_array()) return false;
  for (const Json& l : lists) {
    if (!l.is_object()) continue;
    const std::string* id = memberString(l, "id");
    if (!id || *id != f->list) continue;
    const Json* items = memberArray(l, "items");
    return items && walkUnder(*items, false, item, parent);
  }
  return false;
}

evalCtx evalCtxFor(const Tx& tx, std::string me) {
  return evalCtx{std::move(me), tx.now(), &tx, modelEvents(tx) != nullptr};
}

bool matchOne(const Obj& o, const Criterion& c, const evalCtx& ctx) {
  return Matcher(c, ctx).match(o);
}

bool matchAll(const Obj& o, const std::vector<Criterion>& cs, const evalCtx& ctx) {
  for (const Criterion& c : cs) {
    if (!Matcher(c, ctx).match(o)) return false;
  }
  return true;
}

namespace {

// The names of the classes classMatches(·, cls) selects; empty for every class.
std::vector<std::string_view> classesNamed(std::string_view cls) {
  std::vector<std::string_view> out;
  if (cls.empty()) return out;
  out.push_back(cls);
  for (const Class& c : classes()) {
    if (c.name != cls && classMatches(c.name, cls)) out.push_back(c.name);
  }
  // Selected by name alone, registered or not.
  if (cls == "Activity") {
    for (std::string_view a : {"ManualActivity", "ReviewActivity"}) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

// Newest Created first, equal times by id.
struct Newest {
  Time created;
  const Obj* o;
  bool operator<(const Newest& b) const {
    if (created != b.created) return created > b.created;
    return o->ID < b.o->ID;
  }
};

// The live objects a query of `cls` looks at: those of the classes it names, from the
// store's class index, not every object of the document; each handed to `fn`.
template <typename F>
void eachCandidate(const Tx& tx, std::string_view cls, F&& fn) {
  if (cls.empty()) {
    for (const auto& [id, o] : tx.D().Objects)
      if (!o.Deleted) fn(o);
    return;
  }
  for (std::string_view c : classesNamed(cls)) tx.EachLive(c, fn);
}

// The fields that views, queues, the console's filters and its pages filter by, indexed where a
// class has them: the state, the kind, who an item is assigned to, planned for or affects, the
// customer, the classification, the source, priority, category and severity, the services, and
// the states that the monitoring, device and Microsoft 365 views select by.
constexpr std::string_view kIndexedFields[] = {"status",          "kind",        "assignedTo",
                                               "technician",      "org",         "affectedUser",
                                               "classification",  "source",      "priority",
                                               "category",        "severity",    "affectedServices",
                                               "resolutionState", "agentState",  "loginEnabled",
                                               "mediaStatus",     "secStatus",   "platform",
                                               "mbxType",         "m365Removed", "targetClass",
                                               "isParent"};

// The texts an index of the field finds an object by: the field's text folded as
// caseFoldEqual compares, and for a text with commas (a relation of several ids) each part,
// since "eq" finds an object by one of them. A superset of what "eq" and "in" match; an
// object whose only key is a value's is one "eq" matches.
void fieldKeys(const Obj& o, std::string_view field, std::vector<std::string>& keys) {
  const std::string f = fieldValue(o, field);
  keys.push_back(caseFoldKey(f));
  if (f.find(',') == std::string::npos) return;
  for (const std::string& part : split(f, ",")) keys.push_back(caseFoldKey(part));
}

// A criterion that tests the index's keys is answered by them only while they are few.
constexpr size_t kMaxExceptKeys = 64;

// With no criterion an index answers: a creation time after a point in time (the views of
// recent items) is answered by the objects of the classes named newest first, taken through all
// the keys of a field index every one of those classes has (each of its objects is under one of
// them), down to the first object that misses the time. False when no criterion is of that kind
// or no field index serves.
template <typename F>
bool eachCreatedSince(const Tx& tx, const std::vector<std::string_view>& named,
                      std::vector<Matcher>& ms, size_t& used, const Tx::NewestPlace* after,
                      F&& fn) {
  auto since =
      std::find_if(ms.begin(), ms.end(), [](const Matcher& m) { return m.createdSince(); });
  if (since == ms.end()) return false;
  for (std::string_view field : kIndexedFields) {
    std::vector<std::string> keys;
    std::vector<std::pair<size_t, size_t>> spans;
    bool usable = true;
    for (std::string_view c : named) {
      const size_t from = keys.size();
      usable = tx.KeysOfNewest(c, field, [&](std::string_view k, size_t) { keys.emplace_back(k); });
      if (!usable || keys.size() > kMaxExceptKeys) {
        usable = false;
        break;
      }
      spans.emplace_back(from, keys.size());
    }
    if (!usable) continue;
    std::vector<Tx::NewestKey> at;
    for (size_t i = 0; i < named.size(); ++i) {
      for (size_t k = spans[i].first; k < spans[i].second; ++k) at.push_back({named[i], keys[k]});
    }
    used = size_t(since - ms.begin());
    tx.EachNewest(
        field, at, [&](const Obj& o) { return since->match(o) && fn(o); }, after);
    return true;
  }
  return false;
}

// The candidates of the most selective criterion an index answers in every class named, in
// the order a query answers, each handed to `fn` until it answers false; false when no
// criterion has such an index (nothing handed out then). `used` is set to that criterion's
// place in `ms` before the first candidate. With `after`, only the candidates after that place.
template <typename F>
bool eachIndexed(const Tx& tx, std::string_view cls, std::vector<Matcher>& ms, size_t& used,
                 const Tx::NewestPlace* after, F&& fn) {
  if (cls.empty() || ms.empty()) return false;
  const std::vector<std::string_view> named = classesNamed(cls);
  struct Plan {
    const std::string* field = nullptr;
    std::vector<std::string> keys;  // by class, each key its own text
    std::vector<Tx::NewestKey> at;
    size_t cost = 0;
    size_t matcher = 0;  // in ms
  };
  std::optional<Plan> best;
  for (const Matcher& m : ms) {
    const std::string& field = m.fieldName();
    if (std::find(std::begin(kIndexedFields), std::end(kIndexedFields), field) ==
        std::end(kIndexedFields))
      continue;
    std::optional<Matcher::IndexUse> use = m.indexUse();
    if (!use) continue;
    Plan plan;
    plan.field = &field;
    plan.matcher = size_t(&m - ms.data());
    std::vector<std::pair<size_t, size_t>> spans;  // each class's keys in plan.keys
    bool usable = true;
    for (std::string_view c : named) {
      const size_t from = plan.keys.size();
      if (!use->test) {
        for (const std::string& k : use->keys) {
          std::optional<size_t> n = tx.CountNewest(c, field, k);
          if (!n) {
            usable = false;
            break;
          }
          plan.cost += *n;
          if (*n) plan.keys.push_back(k);
        }
      } else {
        size_t keys = 0;
        usable = tx.KeysOfNewest(c, field, [&](std::string_view k, size_t n) {
          ++keys;
          if (!use->test(k)) return;
          plan.cost += n;
          plan.keys.emplace_back(k);
        });
        if (keys > kMaxExceptKeys) usable = false;
      }
      if (!usable) break;
      spans.emplace_back(from, plan.keys.size());
    }
    if (!usable || (best && best->cost <= plan.cost)) continue;
    for (size_t i = 0; i < named.size(); ++i) {
      for (size_t k = spans[i].first; k < spans[i].second; ++k)
        plan.at.push_back({named[i], plan.keys[k]});
    }
    best = std::move(plan);
  }
  if (best) {
    used = best->matcher;
    tx.EachNewest(*best->field, best->at, fn, after);
    return true;
  }
  return eachCreatedSince(tx, named, ms, used, after, fn);
}

std::vector<Matcher> prepare(const std::vector<Criterion>& cs, const evalCtx& ctx) {
  std::vector<Matcher> ms;
  ms.reserve(cs.size());
  for (const Criterion& c : cs) ms.emplace_back(c, ctx);
  return ms;
}

bool matchesAll(std::vector<Matcher>& ms, const Obj& o) {
  for (Matcher& m : ms) {
    if (!m.match(o)) return false;
  }
  return true;
}

// As matchesAll, with the criterion at `last` tried after the others: the one whose index gave
// the candidate, which holds for nearly every one of them. The others then turn most candidates
// down before that field is read, and of an object gone cold from the caches every field read
// is a wait for memory.
bool matchesAllLast(std::vector<Matcher>& ms, size_t last, const Obj& o) {
  for (size_t i = 0; i < ms.size(); ++i) {
    if (i != last && !ms[i].match(o)) return false;
  }
  return ms[last].match(o);
}

}  // namespace

std::vector<const Obj*> queryObjects(const Tx& tx, std::string_view cls,
                                     const std::vector<Criterion>& cs, const evalCtx& ctx) {
  // The criteria are prepared once for the whole class, not once per object.
  std::vector<Matcher> ms = prepare(cs, ctx);
  std::vector<const Obj*> out;
  size_t used = 0;
  if (eachIndexed(tx, cls, ms, used, nullptr, [&](const Obj& o) {
        if (matchesAllLast(ms, used, o)) out.push_back(&o);
        return true;
      }))
    return out;
  std::vector<Newest> found;
  eachCandidate(tx, cls, [&](const Obj& o) {
    if (matchesAll(ms, o)) found.push_back({o.Created, &o});
  });
  std::sort(found.begin(), found.end());
  out.reserve(found.size());
  for (const Newest& n : found) out.push_back(n.o);
  return out;
}

void queryEach(const Tx& tx, std::string_view cls, const std::vector<Criterion>& cs,
               const evalCtx& ctx, const std::function<bool(const Obj&)>& each) {
  std::optional<AnswerPlace> from;
  queryPart(tx, cls, cs, ctx, from, {}, each);
}

bool queryPart(const Tx& tx, std::string_view cls, const std::vector<Criterion>& cs,
               const evalCtx& ctx, std::optional<AnswerPlace>& place,
               const std::function<bool()>& pause, const std::function<bool(const Obj&)>& each) {
  std::vector<Matcher> ms = prepare(cs, ctx);
  std::optional<Tx::NewestPlace> after;
  if (place) after = Tx::NewestPlace{place->created, place->id};
  // The candidates of an indexed criterion come in answer order already; the caller's
  // first rows cost the candidates up to the last of them, whatever the class holds besides.
  // The place is kept as the object (valid in this transaction) until the walk ends.
  const Obj* last = nullptr;
  bool paused = false;
  size_t used = 0;
  const bool indexed = eachIndexed(tx, cls, ms, used, after ? &*after : nullptr, [&](const Obj& o) {
    if (pause && pause()) {
      paused = true;
      return false;
    }
    last = &o;
    return !matchesAllLast(ms, used, o) || each(o);
  });
  if (indexed) {
    if (last) place = AnswerPlace{last->Created, last->ID};
    return paused;
  }
  // Else taken in order one at a time from a heap, so that neither the evaluation nor the
  // ordering goes past the last object the caller takes: a heap is made in linear time, and
  // each object taken costs a logarithm. Making it looks at every object of the classes, so
  // it is done once, to the end: taken up again it would cost the class each time.
  std::vector<Newest> heap;
  eachCandidate(tx, cls, [&](const Obj& o) {
    if (!after || o.Created < after->created ||
        (o.Created == after->created && std::string_view(o.ID) > after->id))
      heap.push_back({o.Created, &o});
  });
  const auto later = [](const Newest& a, const Newest& b) { return b < a; };
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const Obj& o = *heap.back().o;
    heap.pop_back();
    if (matchesAll(ms, o) && !each(o)) break;
  }
  return false;
}

struct PreparedCriteria::Matchers {
  std::vector<Criterion> cs;
  std::vector<Matcher> ms;
};

PreparedCriteria::PreparedCriteria() = default;
PreparedCriteria::PreparedCriteria(std::vector<Criterion> cs)
    : m_(std::make_unique<Matchers>(Matchers{std::move(cs), {}})) {}
PreparedCriteria::PreparedCriteria(PreparedCriteria&&) noexcept = default;
PreparedCriteria& PreparedCriteria::operator=(PreparedCriteria&&) noexcept = default;
PreparedCriteria::~PreparedCriteria() = default;

const std::vector<Criterion>& PreparedCriteria::criteria() const {
  static const std::vector<Criterion> kNone;
  return m_ ? m_->cs : kNone;
}

bool PreparedCriteria::match(const Obj& o, const evalCtx& ctx) {
  if (!m_) return true;
  // Made at the first evaluation, as it needs a context; the criteria stay where they are
  // (the matchers refer to them).
  if (m_->ms.empty() && !m_->cs.empty()) {
    m_->ms.reserve(m_->cs.size());
    for (const Criterion& c : m_->cs) m_->ms.emplace_back(c, ctx);
  } else {
    for (Matcher& m : m_->ms) m.rebind(ctx);
  }
  for (Matcher& m : m_->ms) {
    if (!m.match(o)) return false;
  }
  return true;
}

void indexQueryFields(Store& store) {
  for (const Class& c : classes()) {
    for (std::string_view field : kIndexedFields) {
      if (!c.field(field)) continue;
      store.indexNewest(c.name, field, [field](const Obj& o, std::vector<std::string>& keys) {
        fieldKeys(o, field, keys);
      });
    }
  }
}

std::vector<Criterion> criteriaFromAny(const Json& v) {
  std::vector<Criterion> out;
  if (!v.is_array()) return out;
  for (const Json& e : v) {
    if (!e.is_object()) continue;
    Criterion c;
    if (auto f = e.find("field"); f != e.end() && f->is_string()) c.Field = f->get<std::string>();
    if (auto op = e.find("op"); op != e.end() && op->is_string()) c.Op = op->get<std::string>();
    if (auto val = e.find("value"); val != e.end()) c.Value = textForm(*val);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace pelkar

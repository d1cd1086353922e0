#include "model/criteria.h"

#include <date/date.h>

#include <algorithm>
#include <charconv>
#include <cmath>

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

bool eqOp(const std::string& f, const std::string& v) {
  if (f.find(',') == std::string::npos) return caseFoldEqual(f, v);
  for (const std::string& part : split(f, ",")) {
    if (part == v) return true;
  }
  return false;
}

bool inOp(const std::string& f, const std::string& v) {
  for (const std::string& part : split(v, ",")) {
    if (caseFoldEqual(trimSpace(part), f)) return true;
  }
  return false;
}

bool containsOp(const Obj& o, const Criterion& c, const std::string& f, const std::string& v,
                const evalCtx& ctx) {
  if (v.empty()) return true;
  std::string lv = toLower(v);
  std::string label = fieldLabelValue(o, c.Field, ctx.tx);
  if (!label.empty() && contains(toLower(label), lv)) return true;
  return contains(toLower(f), lv);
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
  double x, y;
  if (parseFloat(a, x) && parseFloat(b, y)) {
    if (x < y) return -1;
    if (x > y) return 1;
    return 0;
  }
  auto ta = parseRFC3339(a);
  if (ta) {
    if (auto tb = parseRFC3339(b)) {
      if (*ta < *tb) return -1;
      if (*ta > *tb) return 1;
      return 0;
    }
  }
  int c = toLower(a).compare(toLower(b));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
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
  if (c.Field == "@slo") return sloMatch(o, c, ctx);
  const std::string f = fieldValue(o, c.Field);
  const std::string v = resolveValue(c.Value, ctx);
  const std::string& op = c.Op;
  if (op.empty() || op == "eq") return eqOp(f, v);
  if (op == "ne") return !eqOp(f, v);
  if (op == "in") return inOp(f, v);
  if (op == "notin") return !inOp(f, v);
  if (op == "lt") return !f.empty() && cmpVals(f, v) < 0;
  if (op == "le") return !f.empty() && cmpVals(f, v) <= 0;
  if (op == "gt") return !f.empty() && cmpVals(f, v) > 0;
  if (op == "ge") return !f.empty() && cmpVals(f, v) >= 0;
  if (op == "contains") return containsOp(o, c, f, v, ctx);
  if (op == "notcontains") return !containsOp(o, c, f, v, ctx);
  if (op == "empty") return f.empty() || f == "false" || f == "0";
  if (op == "notempty") return !(f.empty() || f == "false" || f == "0");
  if (op == "under") return caseFoldEqual(f, v) || listIsUnder(ctx.tx, c.Field, o.Class, f, v);
  return false;
}

bool matchAll(const Obj& o, const std::vector<Criterion>& cs, const evalCtx& ctx) {
  for (const Criterion& c : cs) {
    if (!matchOne(o, c, ctx)) return false;
  }
  return true;
}

std::vector<const Obj*> queryObjects(const Tx& tx, std::string_view cls,
                                     const std::vector<Criterion>& cs, const evalCtx& ctx) {
  std::vector<const Obj*> out;
  for (const auto& [id, o] : tx.D().Objects) {
    if (o.Deleted || !classMatches(o.Class, cls) || !matchAll(o, cs, ctx)) continue;
    out.push_back(&o);
  }
  std::sort(out.begin(), out.end(),
            [](const Obj* a, const Obj* b) { return a->Created > b->Created; });
  return out;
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

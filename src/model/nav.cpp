/*
 * Turns navigation nodes into JSON and back. writeJson streams a node to a writer, toJson builds
 * the same keys as a value in memory, and fromJson reads a record through helpers that leave a
 * field at its default when its key is absent and end in badShape when the type is wrong. A field
 * added to the node has to be handled in all three, or it is lost on one of these ways.
 */
#include "model/nav.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/error.h"

namespace pelkar {
namespace {

[[noreturn]] void badShape(std::string_view key) {
  throw Error(fmt::format("Navigationsknoten ungültig: „{}“ hat den falschen Typ", key));
}

template <typename T>
void readField(const Json& obj, std::string_view key, T& out) {
  if (!readMember(obj, key, out)) badShape(key);
}

// encoding/json fills an int only from a number literal without fraction or exponent. A
// value that reached memory as a floating-point number with no fraction is written back as
// such a literal, so it counts as one here.
void readOrder(const Json& obj, int64_t& out) {
  const Json* v = memberValue(obj, "order");
  if (!v) return;
  if (v->is_number_integer()) {
    // The conversion to int64_t does not check the range, so an unsigned value above INT64_MAX
    // would come out negative; it is refused instead.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) badShape("order");
    out = v->get<int64_t>();
    return;
  }
  // 3.0 is taken as 3, while 3.5 fails the trunc test and falls through to badShape, as do
  // infinity and NaN.
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // 2^63 is the first double past the range; every double below it in magnitude converts.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      out = int64_t(d);
      return;
    }
  }
  badShape("order");
}

// An array that is present replaces what `out` held. A null element becomes an empty text, so
// ["a", null] gives two entries and the positions are kept; an element of any other type rejects
// the whole node.
void readTexts(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = memberValue(obj, key);
  if (!v) return;
  if (!v->is_array()) badShape(key);
  out.clear();
  out.reserve(v->size());
  for (const Json& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      badShape(key);
    }
  }
}

void readCriteria(const Json& obj, std::vector<Criterion>& out) {
  const Json* v = memberValue(obj, "criteria");
  if (!v) return;
  if (!v->is_array()) badShape("criteria");
  out.clear();
  out.reserve(v->size());
  for (const Json& e : *v) {
    // A criterion's own error is replaced by the one that names the node's key, so a bad node
    // gives the same form of message whichever field is at fault.
    try {
      out.push_back(Criterion::fromJson(e));
    } catch (const Error&) {
      badShape("criteria");
    }
  }
}

}  // namespace

void NavNode::writeJson(JsonWriter& w) const {
  w.beginObject();
  w.key("id");
  w.string(ID);
  w.key("parent");
  w.string(Parent);
  w.key("name");
  w.string(Name);
  w.key("kind");
  w.string(Kind);
  auto text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    w.key(key);
    w.string(v);
  };
  text("icon", Icon);
  text("class", Class);
  if (!Criteria.empty()) {
    w.key("criteria");
    w.beginArray();
    for (const Criterion& c : Criteria) c.writeJson(w);
    w.endArray();
  }
  if (!Columns.empty()) {
    w.key("columns");
    w.beginArray();
    for (const std::string& c : Columns) w.string(c);
    w.endArray();
  }
  text("sort", Sort);
  if (Desc) {
    w.key("desc");
    w.boolean(true);
  }
  text("group", Group);
  text("page", Page);
  // Leaving out a zero loses nothing: fromJson starts from a default node, whose order is 0.
  if (Order != 0) {
    w.key("order");
    w.integer(Order);
  }
  if (System) {
    w.key("system");
    w.boolean(true);
  }
  text("owner", Owner);
  text("queue", Queue);
  w.endObject();
}

Json NavNode::toJson() const {
  Json o = Json::object();
  o["id"] = ID;
  o["parent"] = Parent;
  o["name"] = Name;
  o["kind"] = Kind;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  text("icon", Icon);
  text("class", Class);
  if (!Criteria.empty()) {
    Json cs = Json::array();
    for (const Criterion& c : Criteria) {
      // The criterion is spelled out here instead of going through Criterion::writeJson, so a
      // change to its written form has to be carried over to this line too.
      cs.push_back(Json{{"field", c.Field}, {"op", c.Op}, {"value", c.Value}});
    }
    o["criteria"] = std::move(cs);
  }
  if (!Columns.empty()) o["columns"] = Columns;
  text("sort", Sort);
  if (Desc) o["desc"] = true;
  text("group", Group);
  text("page", Page);
  if (Order != 0) o["order"] = Order;
  if (System) o["system"] = true;
  text("owner", Owner);
  text("queue", Queue);
  return o;
}

NavNode NavNode::fromJson(const Json& v) {
  if (!v.is_object() && !v.is_null()) throw Error("Navigationsknoten ungültig: kein Objekt");
  NavNode n;
  // A null record gives a node of defaults; every other value that is not an object was refused
  // above.
  if (v.is_null()) return n;
  readField(v, "id", n.ID);
  readField(v, "parent", n.Parent);
  readField(v, "name", n.Name);
  readField(v, "kind", n.Kind);
  readField(v, "icon", n.Icon);
  readField(v, "class", n.Class);
  readCriteria(v, n.Criteria);
  readTexts(v, "columns", n.Columns);
  readField(v, "sort", n.Sort);
  readField(v, "desc", n.Desc);
  readField(v, "group", n.Group);
  readField(v, "page", n.Page);
  readOrder(v, n.Order);
  readField(v, "system", n.System);
  readField(v, "owner", n.Owner);
  readField(v, "queue", n.Queue);
  return n;
}

}  // namespace pelkar

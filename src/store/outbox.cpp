/*
 * Turns outbox records and the list holding them from JSON into members and back. fromJson picks
 * the form of a record once; from then on a non-null json_ marks the JSON form, and the readers,
 * setStatus and both output paths branch on it. OutboxList does the same with list_ and hands each
 * element to OutboxRecord.
 */
#include "store/outbox.h"

#include <array>

namespace pelkar {
namespace {

// The members of a typed record, in the stored (ascending) order.
constexpr std::array<std::string_view, 7> kMembers{"at",     "body",    "id", "rule",
                                                   "status", "subject", "to"};

const std::string& textOf(const Json& v) {
  return v.get_ref<const std::string&>();
}

// Whether the JSON value is of the typed form.
bool typedForm(const Json& v) {
  // The size check also keeps the iterator below from running past the end, since it takes one
  // step per name in kMembers.
  if (!v.is_object() || v.size() != kMembers.size()) return false;
  auto it = v.begin();
  for (std::string_view k : kMembers) {
    // Works by position, as both sides ascend: with "cc" in place of "body", the second key
    // already differs and the record stays JSON.
    if (it.key() != k) return false;
    if (k == "to") {
      if (!it->is_array()) return false;
      for (const Json& a : *it) {
        if (!a.is_string()) return false;
      }
    } else if (!it->is_string()) {
      return false;
    }
    ++it;
  }
  return true;
}

// Returns a reference to a static string because member() makes a view of the result that must
// outlive this call. A null text, as in a default-made record, thus comes out as "".
const std::string& orEmpty(const OutboxRecord::Text& t) {
  static const std::string kEmpty;
  return t ? *t : kEmpty;
}

}  // namespace

OutboxRecord::OutboxRecord(Text at, std::vector<std::string> to, Text subject, Text body,
                           std::string status, std::string rule, std::string id)
    : at_(std::move(at)),
      subject_(std::move(subject)),
      body_(std::move(body)),
      to_(std::move(to)),
      status_(std::move(status)),
      rule_(std::move(rule)),
      id_(std::move(id)) {}

// The three texts stay shared with the source, while a JSON tree is cloned because json_ has a
// single owner.
OutboxRecord::OutboxRecord(const OutboxRecord& o)
    : at_(o.at_),
      subject_(o.subject_),
      body_(o.body_),
      to_(o.to_),
      status_(o.status_),
      rule_(o.rule_),
      id_(o.id_),
      json_(o.json_ ? std::make_unique<Json>(*o.json_) : nullptr) {}

OutboxRecord& OutboxRecord::operator=(const OutboxRecord& o) {
  // The full copy is made before anything here changes, so a throwing allocation leaves this
  // record as it was.
  if (this != &o) *this = OutboxRecord(o);
  return *this;
}

OutboxRecord OutboxRecord::fromJson(const Json& v) {
  OutboxRecord r;
  if (!typedForm(v)) {
    r.json_ = std::make_unique<Json>(v);
    return r;
  }
  // Indexing a const value needs the key to exist, which typedForm has just ensured. Each call to
  // text() makes a new string, so records read here share none with each other.
  r.at_ = text(textOf(v["at"]));
  r.body_ = text(textOf(v["body"]));
  r.id_ = textOf(v["id"]);
  r.rule_ = textOf(v["rule"]);
  r.status_ = textOf(v["status"]);
  r.subject_ = text(textOf(v["subject"]));
  for (const Json& a : v["to"]) r.to_.push_back(textOf(a));
  return r;
}

Json OutboxRecord::toJson() const {
  if (json_) return *json_;
  Json j = Json::object();
  j["at"] = orEmpty(at_);
  j["body"] = orEmpty(body_);
  j["id"] = id_;
  j["rule"] = rule_;
  j["status"] = status_;
  j["subject"] = orEmpty(subject_);
  j["to"] = to_;
  return j;
}

// Key order must stay ascending and match toJson, or the two outputs would differ.
void OutboxRecord::write(JsonWriter& w) const {
  if (json_) return w.value(*json_);
  w.beginObject();
  w.key("at");
  w.string(orEmpty(at_));
  w.key("body");
  w.string(orEmpty(body_));
  w.key("id");
  w.string(id_);
  w.key("rule");
  w.string(rule_);
  w.key("status");
  w.string(status_);
  w.key("subject");
  w.string(orEmpty(subject_));
  w.key("to");
  w.beginArray();
  for (const std::string& a : to_) w.string(a);
  w.endArray();
  w.endObject();
}

// Requires json_ to be set; callers test it first. The view points into the record, so it must not
// outlive it or a change to that member.
std::string_view OutboxRecord::jsonText(const char* key) const {
  if (!json_->is_object()) return {};
  auto it = json_->find(key);
  return it != json_->end() && it->is_string() ? std::string_view(textOf(*it)) : std::string_view();
}

std::string_view OutboxRecord::member(const Text& t, const char* key) const {
  return json_ ? jsonText(key) : std::string_view(orEmpty(t));
}

std::string_view OutboxRecord::status() const {
  return json_ ? jsonText("status") : std::string_view(status_);
}

std::string_view OutboxRecord::rule() const {
  return json_ ? jsonText("rule") : std::string_view(rule_);
}

std::string_view OutboxRecord::id() const {
  return json_ ? jsonText("id") : std::string_view(id_);
}

// On an object, a missing "status" is added and one of another type replaced; the record remains
// in JSON form even if it would now fit the typed one.
void OutboxRecord::setStatus(std::string status) {
  if (!json_) {
    status_ = std::move(status);
  } else if (json_->is_object()) {
    (*json_)["status"] = std::move(status);
  }
}

OutboxList OutboxList::fromJson(const Json& v) {
  OutboxList l;
  if (!v.is_array()) {
    l.other_ = v;
    return l;
  }
  l.list_ = true;
  l.records_.reserve(v.size());
  for (const Json& r : v) l.records_.push_back(OutboxRecord::fromJson(r));
  return l;
}

Json OutboxList::toJson() const {
  if (!list_) return other_;
  Json a = Json::array();
  for (const OutboxRecord& r : records_) a.push_back(r.toJson());
  return a;
}

void OutboxList::write(JsonWriter& w) const {
  if (!list_) return w.value(other_);
  w.beginArray();
  for (const OutboxRecord& r : records_) r.write(w);
  w.endArray();
}

// The call alone drops a non-list value: a kept null is written as [] afterwards, even if nothing
// is added.
std::vector<OutboxRecord>& OutboxList::records() {
  if (!list_) {
    other_ = Json();
    list_ = true;
  }
  return records_;
}

}  // namespace pelkar

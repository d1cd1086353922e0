#pragma once
// The outbox in memory: the outgoing mails of the document, oldest first. A record of the form
// the mail subsystem writes – exactly the members "at", "body", "id", "rule", "status",
// "subject" and "to", all texts but "to", a list of texts – is kept typed, its time, subject and
// body as texts shared with the other records of the same event (one event mails the same text
// to every subscriber it concerns, and a tree of JSON nodes per record cost more than matching
// the event). A record of any other form is kept as the JSON it was, and so is an outbox value
// that is no list, so that the stored form comes back byte for byte.
//
// Values, copied and moved freely; not thread-safe (the store's lock guards the document's).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pelkar {

class OutboxRecord {
 public:
  // A text several records may hold; never changed once made.
  using Text = std::shared_ptr<const std::string>;
  static Text text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

  OutboxRecord() = default;  // a typed record of empty members
  OutboxRecord(Text at, std::vector<std::string> to, Text subject, Text body, std::string status,
               std::string rule, std::string id);
  OutboxRecord(const OutboxRecord& o);
  OutboxRecord& operator=(const OutboxRecord& o);
  OutboxRecord(OutboxRecord&&) noexcept = default;
  OutboxRecord& operator=(OutboxRecord&&) noexcept = default;
  ~OutboxRecord() = default;

  // Any JSON value, kept typed where its form allows.
  static OutboxRecord fromJson(const Json& v);
  Json toJson() const;
  void write(JsonWriter& w) const;

  // The record as kept when it is not typed; null for a typed one.
  const Json* json() const { return json_.get(); }
  // The text members of either form; empty where a JSON record lacks one or holds no text.
  std::string_view at() const { return member(at_, "at"); }
  std::string_view subject() const { return member(subject_, "subject"); }
  std::string_view body() const { return member(body_, "body"); }
  std::string_view status() const;
  std::string_view rule() const;
  std::string_view id() const;
  // The recipients of a typed record; empty for one kept as JSON.
  const std::vector<std::string>& to() const { return to_; }
  // Sets "status", in either form; a JSON record that is no object stays as it is.
  void setStatus(std::string status);

 private:
  std::string_view member(const Text& t, const char* key) const;
  std::string_view jsonText(const char* key) const;

  Text at_, subject_, body_;
  std::vector<std::string> to_;
  std::string status_, rule_, id_;
  std::unique_ptr<Json> json_;  // the whole record when it is not typed
};

// The outbox value: a list of records, or, when the stored value was no list, that value
// (null until anything was stored), kept as it was.
class OutboxList {
 public:
  OutboxList() = default;  // null

  static OutboxList fromJson(const Json& v);
  Json toJson() const;
  void write(JsonWriter& w) const;

  // False when the value kept is no list (json() holds it); such a value has no records.
  bool isList() const { return list_; }
  const Json& json() const { return other_; }

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const OutboxRecord& operator[](size_t i) const { return records_[i]; }
  const OutboxRecord& back() const { return records_.back(); }
  std::vector<OutboxRecord>::const_iterator begin() const { return records_.begin(); }
  std::vector<OutboxRecord>::const_iterator end() const { return records_.end(); }

  // The records for changing; a value that was no list becomes an empty list first.
  std::vector<OutboxRecord>& records();

 private:
  std::vector<OutboxRecord> records_;
  Json other_;
  bool list_ = false;
};

}  // namespace pelkar

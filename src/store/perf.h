#pragma once
// The performance history of the computers in memory: per computer a list of samples, oldest
// first, each stored as {"t": Unix seconds, "v": {metric: value}}. A full store holds
// millions of them, so a sample of the form this system writes is kept typed: its time, "cpu"
// and "mem", and its "disk:" metrics by an interned set of mount names, each value in tenths
// (every value the ingest writes is rounded to one decimal). 32 bytes in place of a tree of
// JSON nodes. A sample of any other form (other keys or metrics, a value that is no exact
// tenth, more drives than fit) is kept as the JSON it was, so that nothing read is lost and
// its stored form comes back byte for byte; so is a computer's value that is no list at all.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace pelkar {

class JsonCursor;

class PerfSample {
 public:
  // Drive metrics kept in place; a sample with more is kept as JSON.
  static constexpr size_t kDisks = 5;

  PerfSample() = default;  // {"t":0,"v":{}}
  PerfSample(const PerfSample& o);
  PerfSample& operator=(const PerfSample& o);
  PerfSample(PerfSample&&) noexcept = default;
  PerfSample& operator=(PerfSample&&) noexcept = default;
  ~PerfSample() = default;

  // Any JSON value, kept typed where its form allows.
  static PerfSample fromJson(const Json& v);
  // The value as JSON: what fromJson was given, in substance (a whole number kept typed
  // comes back as a floating-point number of the same value).
  Json toJson() const;
  void write(JsonWriter& w) const;

  // "t" as a whole number (a fraction cut off), 0 when the sample has none.
  int64_t time() const { return t_; }
  // The sample as kept when it is not typed; null for a typed one.
  const Json* json() const { return json_.get(); }
  // Whether "v" is an object.
  bool hasValues() const;
  // The metric of "v" under exactly `name`, when it is a number.
  std::optional<double> metric(std::string_view name) const;
  // The metrics of "v" that are numbers, in ascending name order.
  std::vector<std::pair<std::string, double>> metrics() const;

 private:
  friend class PerfReader;
  static constexpr int16_t kNone = INT16_MIN;

  int64_t t_ = 0;
  std::unique_ptr<Json> json_;  // the whole sample when it is not typed
  int16_t cpu_ = kNone, mem_ = kNone;
  uint16_t mounts_ = 0;  // the interned set of drive metric names; 0: none
  int16_t disks_[kDisks] = {};
};

// One computer's history: a list of samples, or, when the stored value was no list, that
// value, kept as it was.
class PerfList {
 public:
  PerfList() = default;  // an empty list
  PerfList(const PerfList& o);
  PerfList& operator=(const PerfList& o);
  PerfList(PerfList&&) noexcept = default;
  PerfList& operator=(PerfList&&) noexcept = default;
  ~PerfList() = default;

  static PerfList fromJson(const Json& v);
  // One computer's value from a stored document: what decoding it as JSON and then fromJson
  // would give, without building the JSON of the typed samples.
  static PerfList read(JsonCursor& c);
  Json toJson() const;
  void write(JsonWriter& w) const;

  // False when the value kept is no list (json() holds it); such a value has no samples.
  bool isList() const { return !other_; }
  const Json* json() const { return other_.get(); }

  size_t size() const { return samples_.size(); }
  bool empty() const { return samples_.empty(); }
  const PerfSample& operator[](size_t i) const { return samples_[i]; }
  const PerfSample& back() const { return samples_.back(); }
  std::vector<PerfSample>::const_iterator begin() const { return samples_.begin(); }
  std::vector<PerfSample>::const_iterator end() const { return samples_.end(); }

  // The samples for changing; a value that was no list becomes an empty list first.
  std::vector<PerfSample>& samples();
  // Appends with room grown by a quarter rather than doubled: a history stays near its
  // bound for good, and the spare room of a doubled vector would cost as much as it holds.
  void append(PerfSample s);

 private:
  std::vector<PerfSample> samples_;
  std::unique_ptr<Json> other_;
};

}  // namespace pelkar

// The performance history's compact form: what is read comes back written as it was, and
// its readers see the values the JSON holds, whether a sample is kept typed or as JSON.
#include "store/perf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "store/document.h"
#include "store/json_cursor.h"
#include "store/obj.h"

namespace pelkar {
namespace {

std::string written(const PerfList& l) {
  std::string out;
  JsonWriter w(out);
  l.write(w);
  return out;
}

// A sample whose json() is null is held in the compact form; the others carry their JSON along.
size_t typedCount(const PerfList& l) {
  size_t n = 0;
  for (const PerfSample& s : l) n += s.json() == nullptr;
  return n;
}

// A sample fits when `t` is a whole number of 64 bits and `v` holds nothing but cpu, mem and at
// most five drives, each an exact number of tenths from -3276.7 to 3276.7. So 26.7 fits as 267
// tenths, while 12.34, 3277 or a sixth drive keep the sample as JSON.
TEST(Perf, StoredFormComesBackByteForByteTypedWhereItFits) {
  struct Case {
    const char* what;
    const char* in;
    const char* out;  // null: as read
    size_t typed;
  } cases[] = {
      {"as the ingest writes", R"([{"t":1700000000,"v":{"cpu":12.3,"disk:C:":26.7,"mem":40}}])",
       nullptr, 1},
      {"no metrics, a negative time, the largest time",
       R"([{"t":-5,"v":{}},{"t":9223372036854775807,"v":{"mem":0}}])", nullptr, 2},
      {"five drives in byte order, escaped names",
       R"([{"t":1,"v":{"disk:\u003c\"":0.1,"disk:A":1,"disk:Z":-2.5,"disk:a":3276.7,)"
       R"("disk:ü":-3276.7}}])",
       nullptr, 1},
      {"members in another order", R"([{"v":{"mem":1,"disk:D:":2,"cpu":3},"t":4}])",
       R"([{"t":4,"v":{"cpu":3,"disk:D:":2,"mem":1}}])", 1},
      {"blanks, and numbers in other spellings",
       R"( [ {"t" : 1 , "v" : { "cpu" : 1e1 } } , {"t":2,"v":{"cpu":0.5E1,"mem":-0}} ] )",
       R"([{"t":1,"v":{"cpu":10}},{"t":2,"v":{"cpu":5,"mem":0}}])", 2},
      {"a metric outside the fixed set", R"([{"t":1,"v":{"cpu":1,"gpu":2}}])", nullptr, 0},
      {"a field beside t and v", R"([{"t":1,"v":{"cpu":1},"w":true}])", nullptr, 0},
      {"no exact tenth", R"([{"t":1,"v":{"cpu":12.34}}])", nullptr, 0},
      {"a trailing zero, a negative zero and seven digits",
       R"([{"t":1,"v":{"cpu":12.30,"mem":-0.0}},{"t":2,"v":{"cpu":1000000}}])",
       R"([{"t":1,"v":{"cpu":12.3,"mem":0}},{"t":2,"v":{"cpu":1000000}}])", 1},
      {"beyond the tenths kept", R"([{"t":1,"v":{"cpu":3277}},{"t":2,"v":{"mem":-3276.8}}])",
       nullptr, 0},
      {"six drives",
       R"([{"t":1,"v":{"disk:A:":1,"disk:B:":2,"disk:C:":3,"disk:D:":4,"disk:E:":5,"disk:F:":6}}])",
       nullptr, 0},
      {"a time that is no whole number of 64 bits",
       R"([{"t":1.5,"v":{}},{"t":"2024-01-01T00:00:00Z","v":{}},{"t":18446744073709551615,"v":{}}])",
       nullptr, 0},
      {"no time, no values, values that are no object",
       R"([{"v":{"cpu":1}},{"t":1},{"t":1,"v":null},{"t":1,"v":[1]},{}])", nullptr, 0},
      {"metrics that are no numbers", R"([{"t":1,"v":{"cpu":"1"}},{"t":1,"v":{"disk:C:":null}}])",
       nullptr, 0},
      {"keys twice: the later counts", R"([{"t":1,"v":{"cpu":1,"cpu":2},"t":3}])",
       R"([{"t":3,"v":{"cpu":2}}])", 1},
      {"samples that are no records", R"([7,"x",null,[1,{"t":1}]])", nullptr, 0},
      {"typed and kept side by side",
       R"([{"t":1,"v":{"cpu":1}},{"t":2,"v":{"cpu":1,"x":1}},{"t":3,"v":{"cpu":1}}])", nullptr, 2},
      {"an empty list", "[]", nullptr, 0},
      {"a value that is no list", R"({"t":1,"v":{"cpu":1}})", nullptr, 0},
      {"null", "null", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only inputs whose order, blanks or number spelling change when typed name their own output,
    // as `1e1`, which comes back as `10`.
    const std::string want = c.out ? c.out : c.in;
    // As the store reads a file, and as a value read as JSON first (the form the history
    // used to be kept in) becomes one: both give the same.
    const Data d = decodeData(std::string(R"({"perf":{"c":)") + c.in + "}}");
    // A reference into `d`, which therefore has to live as long as the checks below.
    const PerfList& read = d.Perf.at("c");
    JsonCursor cursor(c.in);
    const PerfList viaJson = PerfList::fromJson(cursor.value(false));
    for (const PerfList* l : {&read, &viaJson}) {
      EXPECT_EQ(written(*l), want);
      EXPECT_EQ(typedCount(*l), c.typed);
      EXPECT_EQ(written(PerfList(*l)), want) << "a copy";
      // One more turn through JSON must not alter the order of the members or the spelling of a
      // number.
      EXPECT_EQ(written(PerfList::fromJson(l->toJson())), want) << "through toJson";
    }
    // strspn counts the leading blanks: 1 for the input that begins with one, 0 for the others, so
    // the character compared is the first that is not blank.
    EXPECT_EQ(read.isList(), c.in[std::strspn(c.in, " ")] == '[');
  }
}

// What the history's readers (the evaluation, the performance page, the ingest) take from a
// sample, worked out from its JSON directly.
TEST(Perf, ReadersSeeTheValuesOfTheJsonWhicheverWayASampleIsKept) {
  // The first three fit the compact form. The others stay JSON because of a foreign metric, a
  // fractional time, a time that is a text, a `v` that is no object, a missing `t`, or because
  // they are no object at all.
  const char* const samples[] = {
      R"({"t":1700000000,"v":{"cpu":12.3,"disk:C:":26.7,"disk:D:":100,"mem":40}})",
      R"({"t":5,"v":{"disk:C:":1.5}})",
      R"({"t":5,"v":{}})",
      R"({"t":1700000000,"v":{"cpu":12.3,"disk:C:":26.7,"gpu":3,"note":"x"}})",
      R"({"t":-2.9,"v":{"mem":12.34}})",
      R"({"t":"x","v":{"cpu":1}})",
      R"({"t":1,"v":5})",
      R"({"v":{"cpu":1}})",
      R"([1,2])",
  };
  // The bare `disk:` and the empty name are in no sample; they must give no value rather than that
  // of the first drive.
  const char* const names[] = {"cpu", "mem", "disk:C:", "disk:D:", "gpu", "note", "disk:", ""};
  for (const char* text : samples) {
    SCOPED_TRACE(text);
    const Json j = Json::parse(text);
    const PerfSample s = PerfSample::fromJson(j);

    // 0 is what time() must give for a sample without `t` and for one that is no object.
    int64_t t = 0;
    if (j.is_object() && j.contains("t")) jsonToInt(j["t"], t);
    EXPECT_EQ(s.time(), t);
    // The conditions are tested from left to right, so `v` is looked up only when the sample is an
    // object that has it. A null pointer stands for every other case.
    const Json* v = j.is_object() && j.contains("v") && j["v"].is_object() ? &j["v"] : nullptr;
    EXPECT_EQ(s.hasValues(), v != nullptr);
    // Only numbers count as metrics: of the sample with `gpu` and `note`, the text `x` is left out
    // and three pairs remain.
    std::vector<std::pair<std::string, double>> numbers;
    if (v) {
      for (const auto& [k, x] : v->items())
        if (x.is_number()) numbers.emplace_back(k, x.get<double>());
    }
    // Compared as a sequence, so metrics() must also give the pairs in the order in which the JSON
    // lists its keys.
    EXPECT_EQ(s.metrics(), numbers);
    for (const char* name : names) {
      std::optional<double> want;
      if (v && v->contains(name) && (*v)[name].is_number()) want = (*v)[name].get<double>();
      EXPECT_EQ(s.metric(name), want) << name;
    }
    EXPECT_EQ(s.toJson(), j);
  }
}

}  // namespace
}  // namespace pelkar

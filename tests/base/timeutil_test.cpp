/*
 * Checks the time helpers against fixed tables: text is parsed to a Time, then its fields or the
 * text formatted back from it are compared. The RFC 3339 cases come first, and the later tests
 * lean on that parser to build their inputs, so a fault there shows up in them too. A Time holds
 * seconds since the Unix epoch, nanoseconds and the offset it was written in. Equality leaves the
 * offset out, so tests that care about it compare formatted text. The local stamp depends on the
 * TZ variable, which is process-wide state.
 */
#include "base/timeutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace pelkar {
namespace {

// The first four rows name one instant in different offsets: 14:30:45+02:00 and 07:00:45-05:30
// both give second 1709296245, that of 12:30:45Z.
TEST(Rfc3339, ParseAndFormat) {
  struct Case {
    const char* in;
    int64_t sec;
    // The offset is in seconds east of UTC, so -05:30 is -19800 and +23:59 is 86340.
    int32_t nsec, offset;
    const char* whole;  // formatRFC3339
    const char* nano;   // formatRFC3339Nano
  } cases[] = {
      {"2024-03-01T12:30:45Z", 1709296245, 0, 0, "2024-03-01T12:30:45Z", "2024-03-01T12:30:45Z"},
      {"2024-03-01T12:30:45z", 1709296245, 0, 0, "2024-03-01T12:30:45Z", "2024-03-01T12:30:45Z"},
      {"2024-03-01T14:30:45.5+02:00", 1709296245, 500'000'000, 7200, "2024-03-01T14:30:45+02:00",
       "2024-03-01T14:30:45.5+02:00"},
      {"2024-03-01T07:00:45.123456789-05:30", 1709296245, 123'456'789, -19800,
       "2024-03-01T07:00:45-05:30", "2024-03-01T07:00:45.123456789-05:30"},
      {"2024-03-01T12:30:45.120000Z", 1709296245, 120'000'000, 0, "2024-03-01T12:30:45Z",
       "2024-03-01T12:30:45.12Z"},
      // Digits past nanoseconds are dropped, not rounded.
      {"2024-03-01T12:30:45.9999999999Z", 1709296245, 999'999'999, 0, "2024-03-01T12:30:45Z",
       "2024-03-01T12:30:45.999999999Z"},
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0, "0001-01-01T00:00:00Z",
       "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.000000001Z", 253402300799, 1, 0, "9999-12-31T23:59:59Z",
       "9999-12-31T23:59:59.000000001Z"},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"1969-12-31T23:59:59Z", -1, 0, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"1600-03-01T00:00:00+23:59", -11670912000 - 86340, 0, 86340, "1600-03-01T00:00:00+23:59",
       "1600-03-01T00:00:00+23:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parseRFC3339(c.in);
    // Stops the test here, since the lines below dereference the optional.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->sec, c.sec);
    EXPECT_EQ(t->nsec, c.nsec);
    EXPECT_EQ(t->offset, c.offset);
    EXPECT_EQ(formatRFC3339(*t), c.whole);
    EXPECT_EQ(formatRFC3339Nano(*t), c.nano);
    // This round trip proves only second and fraction, because equality ignores the offset; the
    // string comparisons above cover that.
    EXPECT_EQ(parseRFC3339(formatRFC3339Nano(*t)), t);
  }
}

// Near misses of the accepted form. A small z passes in the table above but a small t does not,
// and 29 February is refused for 1900 though accepted for 2000.
TEST(Rfc3339, RefusesMalformedText) {
  const char* bad[] = {
      "",
      "2024-03-01",
      "2024-03-01T12:30:45",   // no zone
      "2024-03-01 12:30:45Z",  // space instead of T
      "2024-03-01t12:30:45Z",
      " 2024-03-01T12:30:45Z",
      "2024-03-01T12:30:45Z ",
      "2024-3-01T12:30:45Z",
      "2024-03-01T2:30:45Z",
      "24-03-01T12:30:45Z",
      "2024-13-01T12:30:45Z",
      "2024-00-01T12:30:45Z",
      "2024-04-31T12:30:45Z",
      "2023-02-29T12:30:45Z",
      "1900-02-29T12:30:45Z",
      "2024-03-00T12:30:45Z",
      "2024-03-01T24:00:00Z",
      "2024-03-01T12:60:45Z",
      "2024-03-01T12:30:60Z",
      "2024-03-01T12:30:45.Z",
      "2024-03-01T12:30:45,5Z",
      "2024-03-01T12:30:45+0200",
      "2024-03-01T12:30:45+02",
      "2024-03-01T12:30:45+24:00",
      "2024-03-01T12:30:45+02:60",
      "2024-03-01T12:30:45 +02:00",
      "2024-03-01T12:30:45UTC",
      "2024-03-01T12:30:45ZZ",
      "+024-03-01T12:30:45Z",
  };
  for (const char* text : bad) {
    EXPECT_EQ(parseRFC3339(text), std::nullopt) << text;
  }
}

TEST(Time, ZeroValueAndArithmetic) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(formatRFC3339Nano(zero), "0001-01-01T00:00:00Z");

  // 10.9 s plus 0.25 s carries into second 11, and minus 0.95 s borrows to give 9 s and
  // 950,000,000 ns, so the nanoseconds never turn negative.
  Time t = Time::fromUnix(10, 900'000'000);
  Time later = t.add(std::chrono::milliseconds(250));
  EXPECT_EQ(later.sec, 11);
  EXPECT_EQ(later.nsec, 150'000'000);
  Time earlier = t.add(std::chrono::milliseconds(-950));
  EXPECT_EQ(earlier.sec, 9);
  EXPECT_EQ(earlier.nsec, 950'000'000);
  // The result is the second argument minus the first.
  EXPECT_EQ(since(t, later), std::chrono::milliseconds(250));
  EXPECT_EQ(since(later, t), std::chrono::milliseconds(-250));
  EXPECT_LT(earlier, t);
  // Go saturates durations that do not fit.
  EXPECT_EQ(since(Time{}, Time::fromUnix(0)), std::chrono::nanoseconds::max());

  // The offset is a matter of presentation only.
  Time shifted = t;
  shifted.offset = 3600;
  EXPECT_EQ(shifted, t);

  // This is -5.5 s, which must round down to second -6 plus half a second; cutting toward zero
  // would give -5 and a negative fraction.
  auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(-5)) +
             std::chrono::milliseconds(-500);
  Time fromSys = Time::fromSys(sys);
  EXPECT_EQ(fromSys.sec, -6);
  EXPECT_EQ(fromSys.nsec, 500'000'000);
  EXPECT_EQ(fromSys.sys(), sys);
}

TEST(Time, AddMonthsRollsOverInTheTimesOwnOffset) {
  struct Case {
    const char* from;
    int64_t months;
    const char* to;
  };
  // A day the target month lacks runs on into the next: 31 February 2025 is three days past the
  // 28th, hence 3 March, and in leap year 2024 it is 2 March.
  const Case cases[] = {
      {"2025-01-31T10:00:00Z", 1, "2025-03-03T10:00:00Z"},
      {"2024-01-31T10:00:00Z", 1, "2024-03-02T10:00:00Z"},
      {"2025-01-31T10:00:00+01:00", 24, "2027-01-31T10:00:00+01:00"},
      {"2025-03-31T10:00:00Z", -1, "2025-03-03T10:00:00Z"},
      {"2025-01-10T00:00:00Z", -13, "2023-12-10T00:00:00Z"},
      {"2024-02-29T12:00:00.5Z", 12, "2025-03-01T12:00:00.5Z"},
      {"2025-05-05T05:05:05Z", 0, "2025-05-05T05:05:05Z"},
      // Still 31 January where the time was written, though 1 February in UTC.
      {"2025-01-31T23:30:00-02:00", 1, "2025-03-03T23:30:00-02:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatRFC3339Nano(addMonths(*parseRFC3339(c.from), c.months)), c.to)
        << c.from << " + " << c.months;
  }
  // A move no calendar holds stays defined, far outside the years a time may have.
  const Time t = *parseRFC3339("2025-01-31T10:00:00Z");
  // Only the direction is pinned for the extreme counts, not an exact second.
  EXPECT_GT(addMonths(t, std::numeric_limits<int64_t>::max()).sec, addMonths(t, 12 * 9999).sec);
  EXPECT_LT(addMonths(t, std::numeric_limits<int64_t>::min()).sec, Time{}.sec);
}

TEST(Time, DaysUntilCutsTowardZero) {
  const Time now = *parseRFC3339("2025-06-01T12:00:00Z");
  using std::chrono::hours;
  // The zero time counts as no days, not as some two thousand years ago.
  EXPECT_EQ(daysUntil(now, Time{}), 0);
  // 23 hours either way is 0 days, where rounding down would make -23 hours -1.
  const std::pair<int, int64_t> cases[] = {{23, 0}, {-12, 0},  {-23, 0},  {24, 1},
                                           {25, 1}, {-24, -1}, {-25, -1}, {24 * 30 + 20, 30}};
  for (auto [h, days] : cases) EXPECT_EQ(daysUntil(now, now.add(hours(h))), days) << h << " h";
  // The offset the time was written in does not matter.
  EXPECT_EQ(daysUntil(now, *parseRFC3339("2025-06-03T13:00:00+02:00")), 1);
}

TEST(Time, LocalStampFollowsTz) {
  const char* old = std::getenv("TZ");
  // Copied before the first setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  Time summer = *parseRFC3339("2024-07-01T10:05:09Z");
  Time winter = *parseRFC3339("2024-01-01T10:05:09Z");
  EXPECT_EQ(localStamp(summer), "2024/07/01 12:05:09");
  EXPECT_EQ(localStamp(winter), "2024/01/01 11:05:09");
  // The same Time must now print in UTC, so a zone kept from the calls before would fail here.
  setenv("TZ", "UTC", 1);
  EXPECT_EQ(localStamp(summer), "2024/07/01 10:05:09");
  // Puts the variable back for later tests in this process; one that was unset is removed, as an
  // empty TZ is not the same as none.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

TEST(Time, ApiViewForm) {
  EXPECT_EQ(fmtT(Time{}), "");
  // Another offset and a fraction: UTC to the second.
  EXPECT_EQ(fmtT(*parseRFC3339("2025-03-01T09:15:00.987654321+01:00")), "2025-03-01T08:15:00Z");
  // The epoch is an ordinary time and must not come out empty like the zero value.
  EXPECT_EQ(fmtT(Time::fromUnix(0)), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace pelkar

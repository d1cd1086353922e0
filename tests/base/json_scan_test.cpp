// The eight-bytes-a-step scans against a walk byte by byte: every kind of byte that ends a
// run, at every place of texts around the step's width, so that a borrow marking a byte
// after the first one, or the overlapping last step, cannot go unnoticed.
#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace pelkar {
namespace {

bool readerPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}
bool writerPlain(unsigned char c) {
  return readerPlain(c) && c != '<' && c != '>' && c != '&' && c != 0x7f;
}

TEST(JsonScan, AgreesWithAWalkByteByByte) {
  // Each ends a reader's run or a writer's plain text, or sits just beside such a byte.
  const unsigned char probes[] = {'"',  '\\', 0x00, 0x1f, 0x20, 0x21, 0x7e, 0x7f, 0x80,
                                  0xff, '<',  '>',  '&',  '!',  '#',  '[',  ']',  0xc3};
  for (size_t len = 0; len <= 19; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (unsigned char probe : probes) {
        // A second probe after the first: the scan must stop at the first one all the same.
        for (unsigned char second : {static_cast<unsigned char>('a'), probe}) {
          std::string s(len, 'a');
          s[at] = char(probe);
          if (at + 3 < len) s[at + 3] = char(second);
          SCOPED_TRACE(::testing::Message() << "len " << len << " at " << at << " byte "
                                            << int(probe) << " then " << int(second));
          size_t want = 0;
          while (want < s.size() && readerPlain(uint8_t(s[want]))) ++want;
          EXPECT_EQ(size_t(jsonPlainRun(s.data(), s.data() + s.size()) - s.data()), want);
          bool plain = true;
          for (char c : s) plain = plain && writerPlain(uint8_t(c));
          EXPECT_EQ(jsonPlainText(s), plain);
        }
      }
    }
  }
}

}  // namespace
}  // namespace pelkar

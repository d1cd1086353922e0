// A logon report as a device may send it, through everything the gateway does with one: the
// test-file reader, the order, the merge into an empty and a filled stored list, and the
// German line of every entry. Beyond "does not crash": the merge keeps at most 20 entries,
// each with a known state and a stamp, and its texts within their limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/timeutil.h"
#include "remote/common/logon.h"

namespace {

void checkMerged(const std::vector<pelkar::rcLogon>& list) {
  if (list.size() > 20) std::abort();
  for (const pelkar::rcLogon& l : list) {
    if (pelkar::rcStateRank(l.State) > 2 || l.Changed.empty()) std::abort();
    if (pelkar::runeCount(l.User) > 120 || pelkar::runeCount(l.UPN) > 120 ||
        pelkar::runeCount(l.Name) > 120 || pelkar::runeCount(l.Since) > 40 ||
        pelkar::runeCount(l.Kind) > 12) {
      std::abort();
    }
    (void)pelkar::rcLogonText(l);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<pelkar::rcLogon> cur =
      pelkar::rcParseTestLogons(std::string_view(reinterpret_cast<const char*>(data), size));
  pelkar::rcSortLogons(cur);
  const pelkar::Time t1 = pelkar::Time::fromUnix(1714633091);
  const pelkar::Time t2 = pelkar::Time::fromUnix(1714636691);
  const std::vector<pelkar::rcLogon> first = pelkar::rcMergeLogons({}, cur, t1);
  checkMerged(first);
  const std::vector<pelkar::rcLogon> second = pelkar::rcMergeLogons(first, cur, t2);
  checkMerged(second);
  for (const pelkar::rcLogon& l : cur) (void)pelkar::rcLogonText(l);
  (void)pelkar::rcLogonKey(second);
  (void)pelkar::rcClassify(true, true, second, pelkar::rcIdent{{"a@b.de"}, {"Empfang Praxis"}});
  return 0;
}

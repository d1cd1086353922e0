#include "platform/heap_pages.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace pelkar {
namespace {

TEST(HeapPages, AddsTheTunableAndKeepsTheOperatorsOwn) {
  struct Case {
    const char* current;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {nullptr, "glibc.malloc.hugetlb=1"},
      {"", "glibc.malloc.hugetlb=1"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
      {"glibc.malloc.hugetlb=0", std::nullopt},
      {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=2", std::nullopt},
      // Another tunable whose name only begins the same is no setting of this one.
      {"glibc.malloc.hugetlbx=1", "glibc.malloc.hugetlbx=1:glibc.malloc.hugetlb=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tunablesWithHugePages(c.current), c.want) << (c.current ? c.current : "(unset)");
  }
}

// The second start hands its children the environment of the first, whether it had the
// variable or not, and is not started once more.
TEST(HeapPages, SecondStartPutsTheEnvironmentBack) {
  const char* saved = std::getenv("GLIBC_TUNABLES");
  const std::optional<std::string> before =
      saved ? std::optional<std::string>(saved) : std::nullopt;

  setenv("GLIBC_TUNABLES", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1", 1);
  setenv("PELKAR_TUNABLES_WAS", "=glibc.malloc.arena_max=2", 1);
  startWithHugePages();
  ASSERT_NE(std::getenv("GLIBC_TUNABLES"), nullptr);
  EXPECT_STREQ(std::getenv("GLIBC_TUNABLES"), "glibc.malloc.arena_max=2");
  EXPECT_EQ(std::getenv("PELKAR_TUNABLES_WAS"), nullptr);

  setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", 1);
  setenv("PELKAR_TUNABLES_WAS", "-", 1);
  startWithHugePages();
  EXPECT_EQ(std::getenv("GLIBC_TUNABLES"), nullptr);
  EXPECT_EQ(std::getenv("PELKAR_TUNABLES_WAS"), nullptr);

  if (before) {
    setenv("GLIBC_TUNABLES", before->c_str(), 1);
  } else {
    unsetenv("GLIBC_TUNABLES");
  }
}

}  // namespace
}  // namespace pelkar

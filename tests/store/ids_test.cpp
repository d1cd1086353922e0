#include "store/ids.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace pelkar {
namespace {

// Ids come from bytes fetched ahead: a forked child must not hand out the ones its parent
// holds next.
TEST(Ids, UniqueAcrossBatchesAndForks) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = newID();
    EXPECT_EQ(id.size(), 20u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  int pipeFd[2];
  ASSERT_EQ(pipe(pipeFd), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = newID();
    const bool ok = write(pipeFd[1], id.data(), id.size()) == ssize_t(id.size());
    _exit(ok ? 0 : 1);
  }
  close(pipeFd[1]);
  const std::string mine = newID();
  char buf[20];
  ASSERT_EQ(read(pipeFd[0], buf, sizeof buf), ssize_t(sizeof buf));
  close(pipeFd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_NE(std::string(buf, sizeof buf), mine);
}

}  // namespace
}  // namespace pelkar

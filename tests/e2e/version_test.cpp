// Drives the built executable the way a user does.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Runs the executable through a shell with its error output discarded, and returns the exit code
// with everything printed. A status of -1 means that it couldn't be started or didn't exit
// normally.
struct Run {
  int status;
  std::string out;
};

Run runPelkar(const std::string& args) {
  const char* bin = std::getenv("PELKAR_BIN");
  // Without PELKAR_BIN the shell looks for pelkar on the PATH.
  std::string cmd = std::string(bin ? bin : "pelkar") + " " + args + " 2>/dev/null";
  Run r{-1, ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 512> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(Version, AllSpellingsPrintTheVersionLine) {
  for (const char* word : {"version", "-v", "--version"}) {
    Run r = runPelkar(word);
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, "Pelkar 2.3.0 linux/amd64\n") << word;
  }
}

}  // namespace

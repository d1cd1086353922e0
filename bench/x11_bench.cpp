// The X11 screen source under an Xvfb of 1920 × 1080 started here: a whole-screen Grab beside
// a memcpy of its 8,294,400 bytes into fresh memory, and 1,000 "move" events through Inject
// beside 1,000 bare XTestFakeMotionEvent calls on a connection of our own, each until the
// server has taken them. Same run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/screen.h"
#include "platform/x11_lib.h"

namespace pelkar {
namespace {

constexpr int kW = 1920, kH = 1080, kGrabs = 20, kMoves = 1000, kRuns = 5;

// Starts Xvfb on a display it chooses; its number, or -1.
int startXvfb(pid_t& pid) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid = fork();
  if (pid == 0) {
    dup2(p[1], 3);
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0",
           "1920x1080x24", nullptr);
    _exit(127);
  }
  ::close(p[1]);
  std::string num;
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') num += c;
  ::close(p[0]);
  return num.empty() ? -1 : std::atoi(num.c_str());
}

}  // namespace
}  // namespace pelkar

int main() {
  using namespace pelkar;
  pid_t server = -1;
  const int display = startXvfb(server);
  if (display < 0) {
    std::fprintf(stderr, "x11: Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);

  auto screen = newScreen();
  screen->Grab();  // the segment is made once
  const double grab = bench::bestSeconds(
      [&] {
        for (int i = 0; i < kGrabs; ++i) {
          rgbaPicture p = screen->Grab();
          if (p.W != kW) std::abort();
        }
      },
      kRuns);
  std::vector<uint8_t> frame(size_t(kW) * kH * 4, 7);
  const double copy = bench::bestSeconds(
      [&] {
        for (int i = 0; i < kGrabs; ++i) {
          std::vector<uint8_t> out(frame.size());
          std::memcpy(out.data(), frame.data(), frame.size());
          if (out[12345] != 7) std::abort();
        }
      },
      kRuns);

  std::vector<rcEvent> moves(kMoves);
  for (int i = 0; i < kMoves; ++i) {
    moves[size_t(i)].T = "move";
    moves[size_t(i)].X = (i % 100) / 100.0;
    moves[size_t(i)].Y = (i % 37) / 37.0;
  }
  // Both sides until the server has taken every event: the empty list's size query waits for
  // the moves before it, as XSync does for the bare calls.
  const double inject = bench::bestSeconds(
      [&] {
        screen->Inject(moves);
        screen->Inject({});
      },
      kRuns);
  x11Conn own;
  if (!own.open() || !x11()->hasTst) {
    std::fprintf(stderr, "x11: no XTest\n");
    return 1;
  }
  const x11Lib* l = x11();
  const double bare = bench::bestSeconds(
      [&] {
        for (int i = 0; i < kMoves; ++i) {
          l->tst.XTestFakeMotionEvent(own.get(), 0, int(moves[size_t(i)].X * kW),
                                      int(moves[size_t(i)].Y * kH), CurrentTime);
        }
        l->core.XSync(own.get(), False);
      },
      kRuns);
  screen->Close();
  own.close();
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);

  std::printf("x11 screen under Xvfb 1920x1080 (best of %d)\n", kRuns);
  std::printf("  Grab (shared memory, RGBA pass):   %8.2f ms\n", grab * 1e3 / kGrabs);
  std::printf("  memcpy of 8,294,400 bytes:         %8.2f ms\n", copy * 1e3 / kGrabs);
  std::printf("  Grab / memcpy: %.2f (goal <= 4)\n", grab / copy);
  std::printf("  Inject of %d moves:              %8.3f ms\n", kMoves, inject * 1e3);
  std::printf("  %d bare XTestFakeMotionEvent:    %8.3f ms\n", kMoves, bare * 1e3);
  std::printf("  Inject / bare: %.2f\n", inject / bare);
  return 0;
}

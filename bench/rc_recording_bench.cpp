// The recording player's frame route at the last frame of a 20,000-frame recording, beside
// reading that one record with pread and opening it with gcmOpen in the same run: the route
// should cost the object check and the kept index, not a walk over the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "base/http/http.h"
#include "base/module.h"
#include "base/tables.h"
#include "bench_support.h"
#include "model/module.h"
#include "remote/hub/recording.h"
#include "remote/module.h"
#include "server/app.h"
#include "server/module.h"
#include "store/crypt.h"
#include "store/store.h"

// Records one long session and then compares two ways to its last frame: the handler `hRecFrame`,
// called directly without a network, and a bare open, pread and decrypt at the place that
// `recIndex` gives. Both are repeated 2,000 times per run, and the best of five runs counts. The
// target is only printed; missing it does not change the exit code.
int main() {
  using namespace pelkar;
  const Module* modules[] = {&modelModule(), &serverModule(), &remoteModule()};
  initTables(modules);
  const std::string root = bench::scratchDir("rec");
  setenv("PELKAR_USER_KEY_FILE", (root + "/user/.user-key").c_str(), 1);
  {
    // The inner block destroys the app, and with it the store, before the folder is removed.
    App app(OpenStore(DataDir(root + "/daten", MasterKeys::fromEnvironment())), modules);
    std::string id;
    app.store().Write([&](Tx& tx) {
      Obj o;
      o.Class = "RemoteSession";
      o.P["recording"] = true;
      o.P["displayName"] = "Fernwartung Bench";
      id = tx.Add(std::move(o))->ID;
    });
    constexpr int kFrames = 20000;
    rcRecordings& recs = rcRecordingsOf(app);
    std::mt19937 rng{3};
    std::string frame(6000, '\0');
    Time t = Time::now();
    for (int i = 0; i < kFrames; ++i) {
      // Only the first 16 of the 6,000 bytes are drawn anew, which tells the frames apart at
      // little cost.
      for (int k = 0; k < 16; ++k) frame[size_t(k)] = char(rng());
      recs.record(id, frame, t);
      // The time is counted on rather than waited for: 20,000 frames at 3 seconds cover 60,000
      // seconds, over 16 hours.
      t = t.add(std::chrono::seconds(3));
    }
    recs.close(id);
    const std::vector<recEntry> entries = recIndex(app, id);
    const recEntry last = entries.back();

    Perm admin;
    admin.UserID = "bench";
    admin.Profiles.insert("admin");
    admin.AllOrgs = true;
    admin.Confirmed = Time::now();
    const std::string n = std::to_string(kFrames - 1);
    auto route = [&] {
      Request q("GET", "/api/rc-recordings/" + id + "/" + n);
      // No mux runs here to fill in the path values, so they are set by hand to match the path
      // above.
      q.setPathValue("id", id);
      q.setPathValue("n", n);
      ResponseRecorder w;
      hRecFrame(app, w, q, admin);
      if (w.code() != 200) std::printf("  Antwort %d\n", w.code());
    };
    const std::string path = recs.path(id);
    auto plain = [&] {
      // The file is opened and closed again in every call, so the reference pays for that too.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      std::string sealed(last.Len, '\0');
      if (::pread(fd, sealed.data(), sealed.size(), last.Off) != ssize_t(sealed.size())) {
        std::printf("  kurz gelesen\n");
      }
      ::close(fd);
      (void)gcmOpen(recs.key(), sealed, id);
    };
    route();  // the first call builds the index
    constexpr int kCalls = 2000;
    const double r = bench::bestSeconds(
        [&] {
          for (int i = 0; i < kCalls; ++i) route();
        },
        5);
    const double p = bench::bestSeconds(
        [&] {
          for (int i = 0; i < kCalls; ++i) plain();
        },
        5);
    std::printf("recording frame route: frame %d of %d, %d calls\n", kFrames - 1, kFrames, kCalls);
    // The time of a whole run is divided by its calls: 0.1 s for 2,000 calls prints as 50 us.
    std::printf("  frame route:         %8.2f us per call\n", r / kCalls * 1e6);
    std::printf("  pread and gcmOpen:   %8.2f us per call\n", p / kCalls * 1e6);
    std::printf("  ratio %.2f (target <= 2)\n", r / p);
  }
  std::filesystem::remove_all(root);
  return 0;
}

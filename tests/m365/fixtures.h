#pragma once
// What the client's tests share: a clock that never waits, and the outside peers (the
// python3 stub of the services and the stand-alone simulator), each a process on a free
// loopback port, stopped with the test.

#include <sys/types.h>

#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.h"
#include "m365/client/client.h"
#include "support/temp_dir.h"

namespace pelkar::testing {

// Time that passes only when the client waits; a stop can be requested in the n-th wait.
class FakeMsClock : public MsClock {
 public:
  std::chrono::system_clock::time_point t{std::chrono::hours(24 * 365 * 50)};
  std::vector<int> waits;
  std::stop_source* stopInWait = nullptr;
  size_t stopAtWait = 0;

  std::chrono::system_clock::time_point now() override {
    std::lock_guard lock(mu_);
    return t;
  }
  // The fetches of a sync run on several threads, each waiting out its own throttling.
  bool sleep(const CancelCtx& ctx, std::chrono::seconds d) override {
    std::lock_guard lock(mu_);
    waits.push_back(int(d.count()));
    if (stopInWait && waits.size() == stopAtWait) stopInWait->request_stop();
    if (ctx.done()) return false;
    t += d;
    return true;
  }

 private:
  std::mutex mu_;
};

class PeerProcess {
 public:
  // Runs `argv` with its output in a file until a line holds `marker` followed by
  // "127.0.0.1:PORT"; throws std::runtime_error when none comes within 60 s.
  PeerProcess(std::vector<std::string> argv, const std::string& marker);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  const std::string& address() const { return address_; }  // "127.0.0.1:PORT"
  int port() const;
  const TempDir& dir() const { return tmp_; }

 private:
  TempDir tmp_;
  pid_t pid_ = -1;
  std::string address_;
};

// tests/support/m365_stub.py with `args`; `script` (when not null) is its list of scripted
// answers.
class M365Stub {
 public:
  explicit M365Stub(std::vector<std::string> args = {}, const Json& script = nullptr);
  std::string endpoint() const { return "http://" + proc_.address(); }
  int port() const { return proc_.port(); }
  // Every request the stub received so far, in order.
  std::vector<Json> requests() const;
  // Those whose path ends with `suffix`.
  std::vector<Json> requestsTo(const std::string& suffix) const;

 private:
  static std::vector<std::string> argv(const TempDir& tmp, std::vector<std::string> args,
                                       const Json& script);
  TempDir files_;
  PeerProcess proc_;
};

// `pelkar m365-sim --listen 127.0.0.1:0` of the built executable ($PELKAR_BIN).
class SimProcess {
 public:
  SimProcess();
  // "http://127.0.0.1:PORT/sim", the front door's base.
  std::string base() const { return "http://" + proc_.address() + "/sim"; }

 private:
  PeerProcess proc_;
};

// Sets PELKAR_M365_ENDPOINT for the Apps made while it lives; the old value comes back after.
class EndpointEnv {
 public:
  explicit EndpointEnv(const std::string& value);
  ~EndpointEnv();

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace pelkar::testing

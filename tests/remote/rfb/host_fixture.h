#pragma once
// Our RFB host on a loopback port, serving a simulated screen that records the input it gets.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "remote/rfb/host.h"
#include "remote/rfb/sim_screen.h"

namespace pelkar::rfbtest {

// What the sessions' screens were given; outlives every session.
struct InputRecord {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<rcEvent> got;
  int closes = 0;
  // Waits until `n` events arrived; false after 60 s.
  bool waitEvents(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return got.size() >= n; });
  }
  std::vector<rcEvent> events() {
    std::lock_guard lock(mu);
    return got;
  }
};

// A simulated screen that records every injected event.
class RecordingScreen : public screenSource {
 public:
  RecordingScreen(std::shared_ptr<simScreen> sim, InputRecord& rec)
      : sim_(std::move(sim)), rec_(rec) {}
  void Close() override {
    std::lock_guard lock(rec_.mu);
    ++rec_.closes;
    rec_.cv.notify_all();
  }
  rgbaPicture Grab() override { return sim_->Grab(); }
  void Inject(const std::vector<rcEvent>& events) override {
    sim_->Inject(events);
    std::lock_guard lock(rec_.mu);
    for (const rcEvent& e : events) rec_.got.push_back(e);
    rec_.cv.notify_all();
  }

 private:
  std::shared_ptr<simScreen> sim_;
  InputRecord& rec_;
};

class TestHost {
 public:
  explicit TestHost(rfbHostCfg cfg, int w = 1024, int h = 640)
      : sim(std::make_shared<simScreen>(w, h, w / 2, h / 2, 0, [] { return Time::fromUnix(0); })) {
    cfg.Logf = [this](std::string_view line) {
      std::lock_guard lock(logMu);
      logLines.emplace_back(line);
      logCv.notify_all();
    };
    thread = std::thread([this, cfg] {
      try {
        rfbServe(
            listener, [this] { return std::make_unique<RecordingScreen>(sim, input); }, cfg);
      } catch (const Error&) {
      }
    });
  }
  ~TestHost() {
    listener.close();
    thread.join();
  }
  std::string address() const { return listener.address(); }
  // Waits until a log line begins with `prefix`.
  bool waitLog(const std::string& prefix) {
    std::unique_lock lock(logMu);
    return logCv.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const std::string& l : logLines) {
        if (l.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
  // Waits until `n` log lines begin with `prefix`.
  bool waitLogCount(const std::string& prefix, size_t n) {
    std::unique_lock lock(logMu);
    return logCv.wait_for(lock, std::chrono::seconds(60), [&] {
      size_t k = 0;
      for (const std::string& l : logLines) k += l.rfind(prefix, 0) == 0;
      return k >= n;
    });
  }
  std::vector<std::string> log() {
    std::lock_guard lock(logMu);
    return logLines;
  }

  std::shared_ptr<simScreen> sim;
  std::mutex logMu;
  std::condition_variable logCv;
  std::vector<std::string> logLines;
  InputRecord input;
  TcpListener listener{"127.0.0.1:0"};
  std::thread thread;
};

}  // namespace pelkar::rfbtest

#include "remote/gateway/state.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/restrict_dir.h"
#include "remote/gateway/log.h"
#include "remote/gateway/state_format.h"

namespace pelkar {

namespace {

constexpr std::string_view kStateFile = "state.json";
constexpr std::string_view kRecKeyFile = ".rec-key";
constexpr std::string_view kLogFile = "gateway.log";
constexpr std::string_view kRecDir = "rec";

void applyStored(rgw& g, rgwStored stored, const Time& now) {
  for (rgwDevice& d : stored.devices) {
    const std::string id = d.ID;
    g.devices[id] = std::make_shared<rgwDevice>(std::move(d));
  }
  for (rgwSession& s : stored.sessions) {
    if (s.State != "ended") {
      s.State = "ended";
      s.Result = std::string(kResultRestarted);
      s.Ended = now;
    }
    const std::string id = s.ID;
    g.sessions[id] = std::make_shared<rgwSession>(std::move(s));
  }
  g.revoked.insert(stored.revoked.begin(), stored.revoked.end());
  g.custNets = std::move(stored.nets);
  g.locks = std::move(stored.locks);
}

// Reads a file that may be missing: nothing when it is absent, its bytes otherwise; any
// other failure throws.
std::optional<std::string> readIfPresent(FileSystem& fs, const std::string& path) {
  if (!fs.exists(path)) return std::nullopt;
  return fs.readFile(path);
}

}  // namespace

rgw::~rgw() {
  {
    std::lock_guard lock(taskMu_);
    stopping_ = true;
  }
  {
    std::lock_guard lock(mu);
    for (auto& [id, s] : sessions) s->done->close();
  }
  taskCv_.notify_all();
  std::unique_lock lock(taskMu_);
  taskCv_.wait(lock, [&] { return tasks_ == 0; });
}

void rgw::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(taskMu_);
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      logf("Hintergrundaufgabe des Gateways abgebrochen: {}", e.what());
    }
    // The count drops under the lock, so the destructor cannot finish before this thread
    // has let go of it.
    std::lock_guard lock(taskMu_);
    --tasks_;
    taskCv_.notify_all();
  }).detach();
}

bool rgw::sleepOrStop(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(taskMu_);
  return taskCv_.wait_for(lock, d, [&] { return stopping_.load(); });
}

std::string rgw::stateJsonLocked() const {
  std::string out;
  stateJsonIntoLocked(out);
  return out;
}

void rgw::stateJsonIntoLocked(std::string& out) const {
  rgwWriteState(out, *this);
}

void rgw::saveLocked() {
  // Counts as the newest save: a shared save encoded before it never replaces it.
  encodedSeq_ = savedSeq_ = ++changeSeq_;
  try {
    stateJsonIntoLocked(saveBuf_);
    writeFileAtomic(*fs_, path(kStateFile), saveBuf_, 0600);
  } catch (const std::exception& e) {
    logf("Zustand nicht gespeichert ({}): {}", path(kStateFile), e.what());
  }
}

void rgw::saveChange(uint64_t change) {
  // One shared save at a time; whoever waited here finds its change written by the one
  // before, or writes every change noted so far itself.
  std::lock_guard write(writeMu_);
  const std::string target = path(kStateFile);
  const std::string tmp = target + ".tmp-shared";
  uint64_t seq = 0;
  try {
    {
      std::lock_guard lock(mu);
      if (encodedSeq_ >= change) return;
      seq = encodedSeq_ = changeSeq_;
      stateJsonIntoLocked(deferredBuf_);
    }
    fs_->remove(tmp);
    std::unique_ptr<WritableFile> f = fs_->create(tmp, 0600);
    f->append(deferredBuf_);
    f->sync();
    f->close();
    {
      std::lock_guard lock(mu);
      // A save under the mutex may have put a newer state in place meanwhile.
      if (savedSeq_ > seq) {
        fs_->remove(tmp);
        return;
      }
      fs_->rename(tmp, target);
      savedSeq_ = seq;
    }
    fs_->syncDir(dir);
  } catch (const std::exception& e) {
    logf("Zustand nicht gespeichert ({}): {}", target, e.what());
    try {
      fs_->remove(tmp);
    } catch (const std::exception&) {
    }
  }
}

void rgwReadState(rgw& g, std::string_view bytes, const Time& now) {
  applyStored(g, rgwParseState(bytes), now);
}

std::unique_ptr<rgw> newRgw(const std::string& dir, std::string secret, const rgwEnv& env,
                            const Time& now) {
  FileSystem& fs = *env.fs;
  auto g = std::make_unique<rgw>(dir, std::move(secret), fs);

  // What is there is read and judged before anything in the folder changes, so that a
  // damaged file stops the start and stays as it was for someone to look at.
  const std::string keyPath = g->path(kRecKeyFile);
  const std::string statePath = g->path(kStateFile);
  std::optional<std::string> storedKey;
  try {
    if (std::optional<std::string> blob = readIfPresent(fs, keyPath)) {
      storedKey = keyUnprotect(env.keys, *blob);
      if (storedKey->size() != 32) {
        throw Error(fmt::format("enthält {} statt 32 Byte", storedKey->size()));
      }
    }
  } catch (const std::exception& e) {
    throw Error(fmt::format("Aufzeichnungsschlüssel {} unbrauchbar: {}", keyPath, e.what()));
  }
  rgwStored stored;
  try {
    if (std::optional<std::string> bytes = readIfPresent(fs, statePath))
      stored = rgwParseState(*bytes);
  } catch (const std::exception& e) {
    throw Error(fmt::format("Zustandsdatei {} unlesbar: {}", statePath, e.what()));
  }

  fs.createDirs(g->path(kRecDir), 0700);
  try {
    restrictDir(dir);
  } catch (const std::exception&) {
    // The folder stays usable with the rights it has; the files are written 0600 anyway.
  }
  if (storedKey) {
    g->recKey = std::move(*storedKey);
  } else {
    g->recKey = randomBytes(32);
    writeFileAtomic(fs, keyPath, keyProtect(env.keys, g->recKey), 0600);
  }

  applyStored(*g, std::move(stored), now);

  try {
    if (std::optional<std::string> log = readIfPresent(fs, g->path(kLogFile))) {
      g->logPrev = rgwLogLastHash(*log);
    }
  } catch (const std::exception&) {
    // An unreadable log starts a new chain; its check reports the break.
  }
  return g;
}

}  // namespace pelkar

#include "remote/rfb/host.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <thread>

#include "base/crypto.h"
#include "base/error.h"
#include "remote/rfb/ard.h"
#include "remote/rfb/zrle.h"

namespace pelkar {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kHostHandshake{30};
constexpr seconds kConsentLimit{95};
constexpr milliseconds kGrabPause{80};
constexpr milliseconds kUpdateWriteLimit{30000};
constexpr uint32_t kMaxCutText = 1u << 20;
constexpr std::chrono::minutes kLockout{15};

// An ending of the session that the log reports as its reason.
Error sessionEnd(std::string_view why) {
  return Error(std::string(why));
}

bool hostLocalClose(const std::exception& e) {
  const auto* err = dynamic_cast<const Error*>(&e);
  return err && err->code() == std::errc::operation_canceled;
}

class HostSession {
 public:
  HostSession(Conn& conn, std::string addr, const rfbHostCfg& cfg, rfbGuard& guard,
              const std::function<std::unique_ptr<screenSource>()>& make)
      : conn_(conn),
        addr_(std::move(addr)),
        cfg_(cfg),
        guard_(guard),
        make_(make),
        br_(conn, 4096) {}

  // Runs the session to its end; always ends by throwing why.
  [[noreturn]] void run();

 private:
  void log(std::string_view line) {
    if (cfg_.Logf) cfg_.Logf(line);
  }
  [[noreturn]] void refuse(std::string_view why) {
    std::string m;
    rfbPut32(m, 1);
    if (v38_) {
      rfbPut32(m, uint32_t(why.size()));
      m += why;
    }
    conn_.write(m);
    throw sessionEnd(why);
  }
  void handshake();
  void reader();
  [[noreturn]] void sender(Clock::time_point grabbedAt);
  void pointerEvent(uint8_t mask, uint16_t x, uint16_t y);

  Conn& conn_;
  const std::string addr_;
  const rfbHostCfg cfg_;
  rfbGuard& guard_;
  const std::function<std::unique_ptr<screenSource>()>& make_;
  rfbReader br_;
  bool v38_ = false;
  rfbPeer peer_;
  std::unique_ptr<screenSource> src_;

  std::mutex mu_;
  std::condition_variable cond_;
  rfbPF pf_ = rfbDefaultPF;
  bool zrleOK_ = false, resizeOK_ = false, pending_ = false, full_ = true, closed_ = false;
  std::exception_ptr readErr_;
  std::atomic<int> W_{0}, H_{0};
  uint8_t lastMask_ = 0;
};

void HostSession::handshake() {
  br_.setDeadline(Clock::now() + kHostHandshake);
  conn_.setWriteTimeout(kHostHandshake);
  conn_.write("RFB 003.008\n");
  auto [major, minor] = rfbParseVersion(br_.bytes(12));
  const bool v37 = major > 3 || minor >= 7;
  v38_ = major > 3 || minor >= 8;

  uint8_t type = 2;
  const bool ard = !cfg_.ARDUser.empty();
  // Their write errors show at the next read.
  auto quiet = [this](std::string_view b) {
    try {
      conn_.write(b);
    } catch (const Error&) {
    }
  };
  if (v37) {
    quiet(ard ? std::string_view("\x03\x81\x02\x1e", 4) : std::string_view("\x02\x81\x02", 3));
    type = br_.u8();
    if (type != 2 && type != 129 && !(type == 30 && ard)) refuse("Anmeldeverfahren nicht erlaubt");
  } else {
    std::string m;
    rfbPut32(m, 2);
    quiet(m);
  }
  std::string challenge;
  if (type != 30) {
    challenge = randomBytes(16);
    conn_.write(challenge);
  }
  bool accepted = false;
  if (type == 129) {
    const uint16_t n = br_.u16();
    if (n > rfbMaxText) refuse("Anmeldedaten zu groß");
    const std::string json = br_.bytes(n);
    const std::string mac = br_.bytes(32);
    const std::string want = rfbMAC(cfg_.Password, challenge, json);
    accepted = CRYPTO_memcmp(mac.data(), want.data(), 32) == 0 && !cfg_.Password.empty();
    if (accepted) {
      if (std::optional<rfbPeer> p = rfbPeerFrom(json)) peer_ = *p;
    }
  } else if (type == 2) {
    const std::string resp = br_.bytes(16);
    const std::string want = vncEncrypt(cfg_.Password, challenge);
    accepted = CRYPTO_memcmp(resp.data(), want.data(), 16) == 0 && !cfg_.Password.empty();
  } else {
    accepted = ardServerAuth(conn_, br_, cfg_.ARDUser, cfg_.ARDPassword);
  }
  peer_.IP = addr_;
  if (!accepted) {
    guard_.fail(addr_);
    std::this_thread::sleep_for(seconds(1));
    refuse("Anmeldung fehlgeschlagen");
  }

  if (cfg_.Consent && cfg_.AskConsent) {
    std::stop_source cancel;
    std::atomic<bool> stop{false};
    // Watches for the viewer hanging up while the question is open. It peeks in short turns
    // so that it can be sessionEnd; whatever it reads stays in the reader.
    std::thread watcher([&] {
      const Clock::time_point until = Clock::now() + kConsentLimit;
      while (!stop && Clock::now() < until) {
        try {
          br_.setDeadline(std::min(until, Clock::now() + milliseconds(100)));
          if (!br_.peek()) cancel.request_stop();
          return;
        } catch (const Error& e) {
          if (e.code() == std::errc::timed_out) continue;
          cancel.request_stop();
          return;
        }
      }
    });
    bool allowed = false;
    try {
      allowed = cfg_.AskConsent(peer_, cancel.get_token());
    } catch (...) {
      stop = true;
      watcher.join();
      throw;
    }
    stop = true;
    watcher.join();
    br_.setDeadline(Clock::now() + kHostHandshake);
    if (!allowed && cancel.stop_requested()) throw sessionEnd("Anfrage vom Techniker abgebrochen");
    if (!allowed) {
      log(fmt::format("Zugriff von {} ({}) vom Benutzer abgelehnt", addr_, peer_.Tech));
      refuse("Der Benutzer hat die Fernwartung abgelehnt");
    }
  }
  std::string ok;
  rfbPut32(ok, 0);
  conn_.write(ok);
  (void)br_.u8();  // ClientInit; the shared flag does not matter with one viewer
}

[[noreturn]] void HostSession::run() {
  handshake();
  src_ = make_();
  if (!src_) throw Error("keine Bildquelle");
  // At the end the source is closed first, then the session's own end function runs.
  struct Ending {
    screenSource* s;
    std::function<void()> onEnd;
    ~Ending() {
      s->Close();
      if (onEnd) onEnd();
    }
  } ending{src_.get(), {}};
  const Clock::time_point grabbedAt = Clock::now();
  const rgbaPicture first = src_->Grab();
  W_ = first.W;
  H_ = first.H;
  std::string init;
  rfbPut16(init, uint16_t(first.W));
  rfbPut16(init, uint16_t(first.H));
  init += rfbDefaultPF.wire();
  const std::string name = cfg_.Name.empty() ? "Pelkar" : cfg_.Name;
  rfbPut32(init, uint32_t(name.size()));
  init += name;
  conn_.write(init);
  br_.clearDeadline();
  conn_.setWriteTimeout(milliseconds(0));
  log(fmt::format("Sitzung von {} ({}) gestartet", addr_, peer_.Tech));
  if (cfg_.OnSession) ending.onEnd = cfg_.OnSession(peer_, [this] { conn_.close(); });
  std::thread readerThread([this] { reader(); });
  // Stopped before the source closes, so that no Inject follows its Close.
  struct JoinReader {
    Conn& c;
    std::thread& t;
    ~JoinReader() {
      c.close();
      t.join();
    }
  } joinReader{conn_, readerThread};
  sender(grabbedAt);
}

void HostSession::pointerEvent(uint8_t mask, uint16_t x, uint16_t y) {
  std::vector<rcEvent> list;
  rcEvent move;
  move.T = "move";
  move.X = double(x) / double(std::max(W_.load() - 1, 1));
  move.Y = double(y) / double(std::max(H_.load() - 1, 1));
  list.push_back(move);
  for (int b = 0; b < 3; ++b) {
    const uint8_t bit = uint8_t(1 << b);
    const bool now = mask & bit, before = lastMask_ & bit;
    if (now == before) continue;
    rcEvent e = move;
    e.T = now ? "down" : "up";
    e.B = b;
    list.push_back(e);
  }
  for (auto [bit, d] : {std::pair<uint8_t, int>{8, -100}, {16, 100}}) {
    if ((mask & bit) && !(lastMask_ & bit)) {
      rcEvent e;
      e.T = "wheel";
      e.D = d;
      list.push_back(e);
    }
  }
  lastMask_ = mask;
  if (!peer_.ViewOnly) src_->Inject(list);
}

void HostSession::reader() {
  try {
    for (;;) {
      const uint8_t type = br_.u8();
      switch (type) {
        case 0: {
          br_.skip(3);
          uint8_t b[16];
          br_.readFull(b, 16);
          const rfbPF pf = rfbPF::fromWire(b);
          if (pf.BPP != 32 || !pf.TrueColor || pf.RMax == 0 || pf.GMax == 0 || pf.BMax == 0) {
            throw Error("Pixelformat nicht unterstützt (nur 32 Bit Echtfarbe)");
          }
          std::lock_guard lock(mu_);
          pf_ = pf;
          full_ = true;
          break;
        }
        case 2: {
          br_.skip(1);
          const uint16_t n = br_.u16();
          bool zrle = false, resize = false;
          for (uint16_t i = 0; i < n; ++i) {
            const int32_t e = int32_t(br_.u32());
            zrle |= e == 16;
            resize |= e == -223;
          }
          std::lock_guard lock(mu_);
          zrleOK_ = zrle;
          resizeOK_ = resize;
          break;
        }
        case 3: {
          const uint8_t incremental = br_.u8();
          br_.skip(8);
          std::lock_guard lock(mu_);
          pending_ = true;
          if (incremental == 0) full_ = true;
          cond_.notify_all();
          break;
        }
        case 4: {
          const bool down = br_.u8() != 0;
          br_.skip(2);
          const uint32_t sym = br_.u32();
          std::optional<rcEvent> e = keysymEvent(sym, down);
          if (e && !peer_.ViewOnly) src_->Inject({*e});
          break;
        }
        case 5: {
          const uint8_t mask = br_.u8();
          const uint16_t x = br_.u16(), y = br_.u16();
          pointerEvent(mask, x, y);
          break;
        }
        case 6: {
          br_.skip(3);
          const uint32_t n = br_.u32();
          if (n > kMaxCutText) throw Error("Zwischenablage zu groß");
          br_.skip(n);
          break;
        }
        default:
          throw Error(fmt::format("unbekannte Client-Nachricht {}", type));
      }
    }
  } catch (...) {
    std::lock_guard lock(mu_);
    readErr_ = std::current_exception();
    closed_ = true;
    cond_.notify_all();
  }
}

[[noreturn]] void HostSession::sender(Clock::time_point grabbedAt) {
  rfbZrleEncoder zw;
  std::optional<rgbaPicture> prev;
  Clock::time_point lastGrab = grabbedAt;
  for (;;) {
    rfbPF pf;
    bool full, zrle, resizeOK;
    {
      std::unique_lock lock(mu_);
      cond_.wait(lock, [this] { return pending_ || closed_; });
      if (closed_) {
        try {
          std::rethrow_exception(readErr_);
        } catch (const std::exception& e) {
          if (rfbIsEOF(e)) throw sessionEnd("vom Techniker beendet");
          if (hostLocalClose(e)) throw sessionEnd("vom Benutzer beendet");
          throw;
        }
      }
      pf = pf_;
      full = full_;
      zrle = zrleOK_;
      resizeOK = resizeOK_;
    }
    const auto since = Clock::now() - lastGrab;
    if (since < kGrabPause) std::this_thread::sleep_for(kGrabPause - since);
    lastGrab = Clock::now();
    rgbaPicture pic = src_->Grab();
    bool resized = false;
    if (pic.W != W_ || pic.H != H_) {
      if (!resizeOK) throw sessionEnd("Bildschirmauflösung geändert");
      W_ = pic.W;
      H_ = pic.H;
      resized = true;
    }
    int rects = 0;
    const std::string msg = rfbEncodeUpdate(pic, prev ? &*prev : nullptr, full, resized, zrle,
                                            rfbPixelForm(pf), zw, &rects);
    if (!msg.empty()) {
      {
        std::lock_guard lock(mu_);
        pending_ = false;
        full_ = false;
      }
      conn_.setWriteTimeout(kUpdateWriteLimit);
      try {
        conn_.write(msg);
      } catch (const Error& e) {
        // The end function closed the connection while this update went out.
        if (hostLocalClose(e)) throw sessionEnd("vom Benutzer beendet");
        throw;
      }
    }
    prev = std::move(pic);
  }
}

struct HostServeState {
  std::mutex mu;
  std::list<std::pair<Conn*, std::thread>> running;
  std::atomic<bool> busy{false};
};

}  // namespace

void rfbHostConn(Conn& conn, const std::string& addr, const rfbHostCfg& cfg, rfbGuard& guard,
                 const std::function<std::unique_ptr<screenSource>()>& makeSource) {
  HostSession(conn, addr, cfg, guard, makeSource).run();
}

bool rfbGuard::blocked(const std::string& addr) {
  std::lock_guard lock(mu_);
  const Time now = clock_();
  std::vector<Time>& list = fails_[addr];
  std::erase_if(list, [&](const Time& t) { return t.add(kLockout) <= now; });
  return list.size() > 4;
}

void rfbGuard::fail(const std::string& addr) {
  std::lock_guard lock(mu_);
  fails_[addr].push_back(clock_());
}

void rfbServe(TcpListener& listener, std::function<std::unique_ptr<screenSource>()> makeSource,
              const rfbHostCfg& cfg) {
  rfbGuard guard(cfg.Clock ? cfg.Clock : std::function<Time()>(Time::now));
  HostServeState state;
  auto log = [&cfg](std::string_view line) {
    if (cfg.Logf) cfg.Logf(line);
  };
  std::exception_ptr acceptErr;
  for (;;) {
    std::shared_ptr<Conn> conn;
    try {
      conn = listener.accept();
    } catch (...) {
      acceptErr = std::current_exception();
      break;
    }
    std::lock_guard lock(state.mu);
    // Finished connections leave their threads to be joined here.
    state.running.emplace_back(conn.get(), std::thread());
    auto it = std::prev(state.running.end());
    it->second = std::thread([&, conn, it] {
      const std::string addr = hostOfAddress(conn->remoteAddr());
      // Nothing at all is sent to a viewer that is not admitted.
      auto admitted = [&] {
        if (!cfg.Allow.empty()) {
          std::optional<std::vector<uint8_t>> ip = parseIP(addr);
          if (!ip || std::none_of(cfg.Allow.begin(), cfg.Allow.end(),
                                  [&](const IPNet& n) { return n.contains(*ip); })) {
            log(fmt::format("Verbindung von {} abgewiesen (nicht in der Freigabeliste)", addr));
            return false;
          }
        }
        if (guard.blocked(addr)) {
          log(fmt::format("Verbindung von {} gesperrt (zu viele Fehlversuche)", addr));
          return false;
        }
        if (state.busy.exchange(true)) {
          log(fmt::format("Verbindung von {} abgewiesen (Sitzung läuft bereits)", addr));
          return false;
        }
        return true;
      };
      if (admitted()) {
        std::string why;
        try {
          rfbHostConn(*conn, addr, cfg, guard, makeSource);
        } catch (const std::exception& e) {
          why = e.what();
        }
        // Free before the line is written, so that whoever reads it may connect again.
        state.busy = false;
        log(fmt::format("Sitzung {} beendet: {}", addr, why));
      }
      conn->close();
      std::lock_guard lock(state.mu);
      // The thread cannot join itself: it leaves its entry for the next accept or the end.
      it->first = nullptr;
    });
    // Join what has finished, so the list does not grow with every connection.
    for (auto j = state.running.begin(); j != state.running.end();) {
      if (j->first == nullptr && j->second.joinable()) {
        j->second.join();
        j = state.running.erase(j);
      } else {
        ++j;
      }
    }
  }
  {
    std::lock_guard lock(state.mu);
    for (auto& [c, t] : state.running) {
      if (c) c->close();
    }
  }
  for (auto& [c, t] : state.running) {
    if (t.joinable()) t.join();
  }
  std::rethrow_exception(acceptErr);
}

}  // namespace pelkar

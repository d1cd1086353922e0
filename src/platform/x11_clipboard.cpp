#include "platform/x11_clipboard.h"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "platform/x11_lib.h"

namespace pelkar {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long an owner may take for each answer before the clipboard counts as busy.
constexpr auto kAnswerWait = 200ms;
constexpr size_t kMaxUnits = 1048576;
// No text of more bytes can survive the cut at kMaxUnits (three bytes per unit at most), so
// reading stops there whatever an owner offers.
constexpr size_t kMaxBytes = 3 * kMaxUnits + 4;
// A transfer in parts whose requestor stops reading is dropped after this.
constexpr auto kTransferIdle = 5s;

constexpr const char* kBusy = "Zwischenablage belegt";
constexpr const char* kNoDisplay = "Zwischenablage: keine X-Anzeige";

struct Atoms {
  Atom clipboard = 0, utf8 = 0, targets = 0, incr = 0, text = 0, timestamp = 0, prop = 0;
};

Atoms internAtoms(const x11Lib* l, Display* d) {
  auto a = [&](const char* name) { return l->core.XInternAtom(d, name, False); };
  Atoms at;
  at.clipboard = a("CLIPBOARD");
  at.utf8 = a("UTF8_STRING");
  at.targets = a("TARGETS");
  at.incr = a("INCR");
  at.text = a("TEXT");
  at.timestamp = a("TIMESTAMP");
  at.prop = a("PELKAR_ZWISCHENABLAGE");
  return at;
}

Window hiddenWindow(const x11Lib* l, Display* d) {
  const Window root = l->core.XRootWindow(d, l->core.XDefaultScreen(d));
  const Window w = l->sel.XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
  l->sel.XSelectInput(d, w, PropertyChangeMask);
  return w;
}

// Text as the program keeps it: each byte that is no valid UTF-8 as U+FFFD.
std::string decodeUtf8(std::string_view raw, size_t maxUnits) {
  std::string out;
  out.reserve(std::min(raw.size(), kMaxBytes));
  size_t units = 0;
  while (!raw.empty()) {
    auto [r, n] = decodeRune(raw);
    if (r == 0) break;
    const size_t u = r >= 0x10000 ? 2 : 1;
    if (units + u > maxUnits) break;
    units += u;
    appendRune(out, r);
    raw.remove_prefix(n);
  }
  return out;
}

std::string decodeLatin1(std::string_view raw, size_t maxUnits) {
  std::string out;
  for (size_t i = 0; i < raw.size() && i < maxUnits; ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == 0) break;
    appendRune(out, c);
  }
  return out;
}

std::string toLatin1(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto [r, n] = decodeRune(s);
    out.push_back(r <= 0xFF ? static_cast<char>(r) : '?');
    s.remove_prefix(n);
  }
  return out;
}

// Reads property `prop` of `w` and deletes it (which tells an owner sending in parts to go
// on): its type and at most kMaxBytes of its data (items of format 32 as Xlib hands them,
// one long each).
std::string takeProperty(const x11Lib* l, Display* d, Window w, Atom prop, Atom& type) {
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  type = 0;
  std::string out;
  if (l->core.XGetWindowProperty(d, w, prop, 0, kMaxBytes / 4 + 1, True, AnyPropertyType, &type,
                                 &format, &n, &after, &data) == Success &&
      data) {
    if (format == 8) out.assign(reinterpret_cast<const char*>(data), n);
    if (format == 32) out.assign(reinterpret_cast<const char*>(data), n * sizeof(long));
    l->core.XFree(data);
  }
  return out;
}

// Waits for an event that `want` accepts, until `until`; the others are dropped (the
// connection is this call's own). False on time-out or a broken connection.
bool waitEvent(const x11Lib* l, x11Conn& conn, XEvent& ev, Clock::time_point until,
               const std::function<bool(const XEvent&)>& want) {
  Display* d = conn.get();
  for (;;) {
    while (!conn.broken() && l->sel.XPending(d) > 0) {
      l->sel.XNextEvent(d, &ev);
      if (want(ev)) return true;
    }
    if (conn.broken()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{l->sel.XConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

// ---- The owner: one thread per process that answers for the text it was given.

class ClipOwner {
 public:
  static ClipOwner& get() {
    // Never destroyed: the thread serves until the process ends.
    static ClipOwner* o = new ClipOwner;
    return *o;
  }

  void set(std::string text, std::string display) {
    std::unique_lock lock(mu_);
    if (!started_) {
      if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw Error(kBusy);
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    // One request at a time; a caller that comes while another waits queues behind it.
    cv_.wait(lock, [&] { return !want_; });
    const uint64_t mine = ++asked_;
    want_ = Request{mine, std::move(text), std::move(display)};
    lock.unlock();
    wake();
    lock.lock();
    if (!cv_.wait_for(lock, 3s, [&] { return done_ >= mine; })) {
      if (want_ && want_->id == mine) want_.reset();
      cv_.notify_all();
      throw Error(kBusy);
    }
    if (!errors_[mine % 2].empty()) throw Error(errors_[mine % 2]);
  }

 private:
  struct Request {
    uint64_t id = 0;
    std::string text, display;
  };
  struct Transfer {
    Window requestor = 0;
    Atom property = 0, type = 0;
    std::string data;
    size_t off = 0;
    Clock::time_point last;
  };

  void wake() {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }

  std::optional<Request> pending() {
    std::lock_guard lock(mu_);
    return want_;
  }

  void finish(uint64_t id, const std::string& err) {
    std::lock_guard lock(mu_);
    if (want_ && want_->id == id) want_.reset();
    errors_[id % 2] = err;
    done_ = std::max(done_, id);
    cv_.notify_all();
  }

  void run() {
    for (;;) {
      std::optional<Request> r = pending();
      if (!r) {
        waitWake(-1);
        continue;
      }
      const std::string display = r->display;
      if (!connect(display)) {
        finish(r->id, kNoDisplay);
        continue;
      }
      serve(display);
      disconnect();
    }
  }

  void waitWake(int ms) {
    pollfd p{wake_[0], POLLIN, 0};
    ::poll(&p, 1, ms);
    char buf[64];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
  }

  bool connect(const std::string& display) {
    l_ = x11();
    if (!l_ || !l_->hasSel || display.empty()) return false;
    if (!conn_.open()) return false;
    d_ = conn_.get();
    at_ = internAtoms(l_, d_);
    win_ = hiddenWindow(l_, d_);
    // Parts of a quarter of the largest request the server takes without its extension for
    // big ones: every requestor can read them in one go.
    chunk_ = std::max<long>(4096, l_->sel.XMaxRequestSize(d_));
    return true;
  }

  void disconnect() {
    if (d_ && !conn_.broken()) l_->sel.XDestroyWindow(d_, win_);
    conn_.close();
    d_ = nullptr;
    win_ = 0;
    owning_ = false;
    text_.clear();
    transfers_.clear();
  }

  // Serves until the connection breaks or a request names another display.
  void serve(const std::string& display) {
    XEvent ev;
    for (;;) {
      if (std::optional<Request> r = pending()) {
        if (r->display != display) return;
        finish(r->id, take(std::move(r->text)));
      }
      while (!conn_.broken() && l_->sel.XPending(d_) > 0) {
        l_->sel.XNextEvent(d_, &ev);
        dispatch(ev);
      }
      if (conn_.broken()) {
        if (std::optional<Request> r = pending()) finish(r->id, kBusy);
        return;
      }
      pollfd p[2] = {{l_->sel.XConnectionNumber(d_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(p, 2, 1000);
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
      const auto now = Clock::now();
      std::erase_if(transfers_, [&](const Transfer& t) { return now - t.last > kTransferIdle; });
    }
  }

  // Takes the clipboard with a time stamp of the server (from a change of our own property):
  // requests older than the ownership are refused, as other owners do.
  std::string take(std::string text) {
    stamp_ = 0;
    stampWanted_ = true;
    l_->sel.XChangeProperty(d_, win_, at_.prop, XA_STRING, 8, PropModeAppend, nullptr, 0);
    const auto until = Clock::now() + kAnswerWait * 5;
    XEvent ev;
    while (!stamp_ && !conn_.broken() && Clock::now() < until) {
      while (!stamp_ && !conn_.broken() && l_->sel.XPending(d_) > 0) {
        l_->sel.XNextEvent(d_, &ev);
        dispatch(ev);
      }
      if (stamp_ || conn_.broken()) break;
      pollfd p{l_->sel.XConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    stampWanted_ = false;
    if (!stamp_) return kBusy;
    l_->sel.XSetSelectionOwner(d_, at_.clipboard, win_, stamp_);
    if (l_->sel.XGetSelectionOwner(d_, at_.clipboard) != win_) return kBusy;
    owning_ = true;
    ownedAt_ = stamp_;
    text_ = std::move(text);
    return "";
  }

  void dispatch(const XEvent& ev) {
    switch (ev.type) {
      case PropertyNotify:
        if (ev.xproperty.window == win_ && ev.xproperty.atom == at_.prop) {
          if (stampWanted_ && !stamp_) stamp_ = ev.xproperty.time;
        } else if (ev.xproperty.state == PropertyDelete) {
          nextPart(ev.xproperty.window, ev.xproperty.atom);
        }
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == at_.clipboard && ev.xselectionclear.time >= ownedAt_) {
          owning_ = false;
          text_.clear();
        }
        break;
      case SelectionRequest:
        answer(ev.xselectionrequest);
        break;
      default:
        break;
    }
  }

  void answer(const XSelectionRequestEvent& rq) {
    // Clients of the old convention name no property: the target serves as one.
    const Atom property = rq.property ? rq.property : rq.target;
    bool ok =
        owning_ && rq.selection == at_.clipboard && (rq.time == CurrentTime || rq.time >= ownedAt_);
    if (ok) {
      if (rq.target == at_.targets) {
        const Atom list[] = {at_.targets, at_.timestamp, at_.utf8, XA_STRING, at_.text};
        l_->sel.XChangeProperty(d_, rq.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list), 5);
      } else if (rq.target == at_.timestamp) {
        const long t = static_cast<long>(ownedAt_);
        l_->sel.XChangeProperty(d_, rq.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&t), 1);
      } else if (rq.target == at_.utf8 || rq.target == at_.text) {
        send(rq.requestor, property, at_.utf8, text_);
      } else if (rq.target == XA_STRING) {
        send(rq.requestor, property, XA_STRING, toLatin1(text_));
      } else {
        ok = false;
      }
    }
    XEvent n{};
    n.xselection.type = SelectionNotify;
    n.xselection.display = d_;
    n.xselection.requestor = rq.requestor;
    n.xselection.selection = rq.selection;
    n.xselection.target = rq.target;
    n.xselection.property = ok ? property : 0;
    n.xselection.time = rq.time;
    l_->core.XSendEvent(d_, rq.requestor, False, NoEventMask, &n);
  }

  // The text in one property, or announced with INCR and then given part by part as the
  // requestor deletes each.
  void send(Window requestor, Atom property, Atom type, std::string data) {
    if (static_cast<long>(data.size()) <= chunk_) {
      l_->sel.XChangeProperty(d_, requestor, property, type, 8, PropModeReplace,
                              reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int>(data.size()));
      return;
    }
    std::erase_if(transfers_, [&](const Transfer& t) {
      return t.requestor == requestor && t.property == property;
    });
    l_->sel.XSelectInput(d_, requestor, PropertyChangeMask);
    const long size = static_cast<long>(data.size());
    l_->sel.XChangeProperty(d_, requestor, property, at_.incr, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
    transfers_.push_back({requestor, property, type, std::move(data), 0, Clock::now()});
  }

  void nextPart(Window requestor, Atom property) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == requestor && t.property == property;
    });
    if (it == transfers_.end()) return;
    const size_t n = std::min(static_cast<size_t>(chunk_), it->data.size() - it->off);
    l_->sel.XChangeProperty(d_, requestor, property, it->type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(it->data.data() + it->off),
                            static_cast<int>(n));
    it->off += n;
    it->last = Clock::now();
    // The part of length zero that ends the transfer has just been written.
    if (n == 0) {
      const bool moreOnWindow =
          std::count_if(transfers_.begin(), transfers_.end(),
                        [&](const Transfer& t) { return t.requestor == requestor; }) > 1;
      if (!moreOnWindow) l_->sel.XSelectInput(d_, requestor, NoEventMask);
      transfers_.erase(it);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::optional<Request> want_;
  uint64_t asked_ = 0, done_ = 0;
  // The outcome of the last two requests: the one just done and a caller still reading its own.
  std::string errors_[2];
  int wake_[2] = {-1, -1};

  // The thread's own.
  const x11Lib* l_ = nullptr;
  x11Conn conn_;
  Display* d_ = nullptr;
  Atoms at_;
  Window win_ = 0;
  long chunk_ = 4096;
  bool owning_ = false, stampWanted_ = false;
  ::Time ownedAt_ = 0, stamp_ = 0;
  std::string text_;
  std::vector<Transfer> transfers_;
};

}  // namespace

std::string clipboardGet() {
  const x11Lib* l = x11();
  if (!l || !l->hasSel) throw Error(kNoDisplay);
  x11Conn conn;
  if (!conn.open()) throw Error(kNoDisplay);
  Display* d = conn.get();
  const Atoms at = internAtoms(l, d);
  const Window w = hiddenWindow(l, d);
  struct Destroy {
    const x11Lib* l;
    x11Conn& c;
    Window w;
    ~Destroy() {
      if (!c.broken()) l->sel.XDestroyWindow(c.get(), w);
    }
  } destroy{l, conn, w};
  if (l->sel.XGetSelectionOwner(d, at.clipboard) == 0) return "";

  // The owner's answer for `target`, following a transfer in parts; false when refused.
  XEvent ev;
  auto convert = [&](Atom target, Atom& type, std::string& raw) {
    l->sel.XConvertSelection(d, at.clipboard, target, at.prop, w, CurrentTime);
    const bool answered = waitEvent(l, conn, ev, Clock::now() + kAnswerWait, [&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == w &&
             e.xselection.selection == at.clipboard;
    });
    if (!answered) throw Error(kBusy);
    if (ev.xselection.property == 0) return false;
    raw = takeProperty(l, d, w, at.prop, type);
    if (type != at.incr) return true;
    // Each deletion of the property asks for the next part; an empty one ends.
    raw.clear();
    for (;;) {
      const bool more = waitEvent(l, conn, ev, Clock::now() + kAnswerWait, [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == at.prop &&
               e.xproperty.state == PropertyNewValue;
      });
      if (!more) throw Error(kBusy);
      Atom partType = 0;
      const std::string part = takeProperty(l, d, w, at.prop, partType);
      if (part.empty()) break;
      type = partType;
      raw += part;
      // Enough for the cut: the owner gives up on the rest once the window is gone.
      if (raw.size() >= kMaxBytes) break;
    }
    return true;
  };

  // The text targets the owner lists; an owner that lists none is asked for both.
  Atom type = 0;
  std::string raw;
  std::vector<Atom> ask = {at.utf8, XA_STRING};
  if (convert(at.targets, type, raw) && type == XA_ATOM) {
    std::vector<Atom> listed(raw.size() / sizeof(long));
    std::memcpy(listed.data(), raw.data(), listed.size() * sizeof(long));
    std::erase_if(
        ask, [&](Atom a) { return std::find(listed.begin(), listed.end(), a) == listed.end(); });
  }
  for (const Atom target : ask) {
    if (!convert(target, type, raw)) continue;
    if (type == at.utf8) return decodeUtf8(raw, kMaxUnits);
    if (type == XA_STRING) return decodeLatin1(raw, kMaxUnits);
  }
  return "";
}

void clipboardSet(const std::string& s) {
  if (s.find('\0') != std::string::npos) {
    throw Error("Zwischenablage: Text enthält ein Nullzeichen");
  }
  const x11Lib* l = x11();
  const char* display = std::getenv("DISPLAY");
  if (!l || !l->hasSel || !display || !*display) throw Error(kNoDisplay);
  ClipOwner::get().set(decodeUtf8(s, std::string::npos), display);
}

}  // namespace pelkar

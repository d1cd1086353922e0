// The device's screen on an X11 display: the capture of the root window (through a shared
// memory segment where the server offers one), the monitors of RandR and the injected input
// of x11Input, each behind its own lock and display connection so that input never waits for
// a capture.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>

#include "base/error.h"
#include "platform/input_rules.h"
#include "platform/screen.h"
#include "platform/x11_input.h"
#include "platform/x11_lib.h"

namespace pelkar {
namespace {

const char* const kNoScreen = "Bildschirm nicht verfügbar";
const char* const kGrabFailed = "Bildschirmaufnahme fehlgeschlagen";

// Whether the server runs on this machine, so that it can share memory with us.
bool localDisplay(const char* name) {
  return name && (name[0] == ':' || std::strncmp(name, "unix:", 5) == 0 || name[0] == '/');
}

int lowBit(unsigned long mask) {
  return mask ? std::countr_zero(mask) : 0;
}

class x11Screen : public screenSource, public monitorSource, public inputReleaser {
 public:
  explicit x11Screen(std::function<void(std::string_view)> log)
      : injector_(input_, std::move(log)) {}
  ~x11Screen() override {
    if (!closed_.exchange(true)) Close();
  }

  void Close() override {
    closed_ = true;
    {
      std::lock_guard lock(inputMu_);
      input_.begin();
      injector_.releaseAll();
      input_.reset();
      input_.end();
      input_.close();
    }
    std::lock_guard lock(grabMu_);
    dropSegment();
    conn_.close();
  }

  void ReleaseAll() override {
    std::lock_guard lock(inputMu_);
    input_.begin();
    injector_.releaseAll();
    input_.reset();
    input_.end();
  }

  void Inject(const std::vector<rcEvent>& events) override {
    std::lock_guard lock(inputMu_);
    input_.begin();
    injector_.inject(events);
    input_.end();
  }

  rgbaPicture Grab() override {
    std::lock_guard lock(grabMu_);
    if (!connect()) throw Error(kNoScreen);
    const x11Lib* l = x11();
    Display* d = conn_.get();
    const int scr = l->core.XDefaultScreen(d);
    const Window root = l->core.XRootWindow(d, scr);
    Visual* visual = l->core.XDefaultVisual(d, scr);
    const int depth = l->core.XDefaultDepth(d, scr);
    if (!visual || visual->c_class != TrueColor || (depth != 24 && depth != 32)) {
      throw Error(kNoScreen);
    }
    // The root's size now: a monitor added or a resolution changed makes a new segment.
    Window r;
    int x, y;
    unsigned w = 0, h = 0, bw, dp;
    if (!l->core.XGetGeometry(d, root, &r, &x, &y, &w, &h, &bw, &dp) || w == 0 || h == 0) {
      throw Error(kGrabFailed);
    }
    if (int(w) != w_ || int(h) != h_) {
      dropSegment();
      w_ = int(w), h_ = int(h);
    }
    if (useShm_ && !shmImage_) makeSegment(visual, depth);
    if (shmImage_) {
      x11ClearError();
      const bool ok = l->shm.XShmGetImage(d, root, shmImage_, 0, 0, AllPlanes);
      if (!ok || x11LastError() != 0) throw Error(kGrabFailed);
      return convert(*shmImage_, visual);
    }
    x11ClearError();
    XImage* img = l->core.XGetImage(d, root, 0, 0, w, h, AllPlanes, ZPixmap);
    if (!img) throw Error(kGrabFailed);
    struct destroy {
      XImage* i;
      ~destroy() { XDestroyImage(i); }
    } guard{img};
    return convert(*img, visual);
  }

  std::vector<rcRect> Monitors() override {
    std::lock_guard lock(grabMu_);
    if (!connect()) return {};
    const x11Lib* l = x11();
    if (!l->hasRr) return {};
    Display* d = conn_.get();
    int ev, er, major = 0, minor = 0;
    if (!l->rr.XRRQueryExtension(d, &ev, &er) || !l->rr.XRRQueryVersion(d, &major, &minor) ||
        major * 100 + minor < 105) {
      return {};
    }
    int n = 0;
    XRRMonitorInfo* mons =
        l->rr.XRRGetMonitors(d, l->core.XRootWindow(d, l->core.XDefaultScreen(d)), True, &n);
    // The root window always starts at (0, 0): the origin taken off is there for the layouts
    // whose desktop starts elsewhere.
    const int originX = 0, originY = 0;
    std::vector<rcRect> out;
    for (int i = 0; mons && i < n; ++i) {
      out.push_back({mons[i].x - originX, mons[i].y - originY, mons[i].x + mons[i].width - originX,
                     mons[i].y + mons[i].height - originY});
    }
    if (mons) l->rr.XRRFreeMonitors(mons);
    if (out.size() < 2) return {};
    sortMonitors(out);
    return out;
  }

 private:
  // Opens the capture connection (again after the server went away).
  bool connect() {
    const bool was = conn_.get() && !conn_.broken();
    if (was) return true;
    if (shmImage_) {  // its connection is gone: only our side is left to free
      shmImage_->data = nullptr;
      XDestroyImage(shmImage_);
      shmImage_ = nullptr;
      shmdt(shmAddr_);
      shmAddr_ = nullptr;
    }
    w_ = h_ = 0;
    if (!conn_.open()) return false;
    const x11Lib* l = x11();
    useShm_ = l->hasShm && localDisplay(l->core.XDisplayString(conn_.get())) &&
              l->shm.XShmQueryExtension(conn_.get());
    return true;
  }

  void makeSegment(Visual* visual, int depth) {
    const x11Lib* l = x11();
    Display* d = conn_.get();
    XImage* img = l->shm.XShmCreateImage(d, visual, unsigned(depth), ZPixmap, nullptr, &shmInfo_,
                                         unsigned(w_), unsigned(h_));
    if (!img) {
      useShm_ = false;
      return;
    }
    const size_t bytes = size_t(img->bytes_per_line) * size_t(img->height);
    shmInfo_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shmInfo_.shmid < 0) {
      XDestroyImage(img);
      useShm_ = false;
      return;
    }
    void* addr = shmat(shmInfo_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(shmInfo_.shmid, IPC_RMID, nullptr);
      XDestroyImage(img);
      useShm_ = false;
      return;
    }
    shmInfo_.shmaddr = img->data = static_cast<char*>(addr);
    shmInfo_.readOnly = False;
    x11ClearError();
    const bool attached = l->shm.XShmAttach(d, &shmInfo_);
    l->core.XSync(d, False);
    // Marked for removal at once: it goes when both sides have let go, even after a crash.
    shmctl(shmInfo_.shmid, IPC_RMID, nullptr);
    if (!attached || x11LastError() != 0) {
      // A server that cannot reach our memory (another machine, a container): plain copies.
      img->data = nullptr;
      XDestroyImage(img);
      shmdt(addr);
      useShm_ = false;
      return;
    }
    shmImage_ = img;
    shmAddr_ = addr;
  }

  void dropSegment() {
    if (!shmImage_) return;
    const x11Lib* l = x11();
    if (conn_.get() && !conn_.broken()) {
      l->shm.XShmDetach(conn_.get(), &shmInfo_);
      l->core.XSync(conn_.get(), False);
    }
    shmImage_->data = nullptr;
    XDestroyImage(shmImage_);
    shmImage_ = nullptr;
    shmdt(shmAddr_);
    shmAddr_ = nullptr;
  }

  // One pass over the server's pixels into red, green, blue and alpha 255.
  static rgbaPicture convert(const XImage& img, const Visual* v) {
    if (img.bits_per_pixel != 32) throw Error(kNoScreen);
    const unsigned long rm = img.red_mask ? img.red_mask : v->red_mask;
    const unsigned long gm = img.green_mask ? img.green_mask : v->green_mask;
    const unsigned long bm = img.blue_mask ? img.blue_mask : v->blue_mask;
    const int rs = lowBit(rm), gs = lowBit(gm), bs = lowBit(bm);
    const bool swap = (img.byte_order == MSBFirst) != (std::endian::native == std::endian::big);
    rgbaPicture p(img.width, img.height);
    for (int y = 0; y < img.height; ++y) {
      const auto* src = reinterpret_cast<const uint8_t*>(img.data) + size_t(y) * img.bytes_per_line;
      uint8_t* dst = p.at(0, y);
      for (int x = 0; x < img.width; ++x) {
        uint32_t px;
        std::memcpy(&px, src + size_t(x) * 4, 4);
        if (swap) px = __builtin_bswap32(px);
        dst[0] = uint8_t(px >> rs);
        dst[1] = uint8_t(px >> gs);
        dst[2] = uint8_t(px >> bs);
        dst[3] = 255;
        dst += 4;
      }
    }
    return p;
  }

  std::atomic<bool> closed_ = false;
  std::mutex grabMu_;
  x11Conn conn_;
  bool useShm_ = false;
  XShmSegmentInfo shmInfo_{};
  XImage* shmImage_ = nullptr;
  void* shmAddr_ = nullptr;
  int w_ = 0, h_ = 0;

  std::mutex inputMu_;
  x11Input input_;
  inputInjector injector_;
};

}  // namespace

std::unique_ptr<screenSource> newScreen(std::function<void(std::string_view)> log) {
  return std::make_unique<x11Screen>(std::move(log));
}

}  // namespace pelkar

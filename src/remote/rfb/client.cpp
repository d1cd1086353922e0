#include "remote/rfb/client.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "base/tcp.h"
#include "base/text.h"
#include "remote/rfb/ard.h"

namespace pelkar {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kClientReadBuffer = 64 * 1024;
constexpr milliseconds kClientSendLimit{15000};
constexpr std::chrono::seconds kClientHandshake{100};
constexpr uint32_t kClientMaxZrle = 64u << 20;

constexpr std::string_view kClientNoType =
    "kein unterstütztes Anmeldeverfahren (macOS: unter Bildschirmfreigabe „VNC-Benutzer dürfen "
    "den Bildschirm mit Kennwort steuern“ aktivieren)";

// The set-up message: SetPixelFormat with the one format, then SetEncodings with ZRLE,
// CopyRect, Raw and DesktopSize in this order of preference.
std::string clientSetupMessage() {
  std::string m;
  rfbPut8(m, 0);
  m.append(3, '\0');
  m += rfbDefaultPF.wire();
  rfbPut8(m, 2);
  rfbPut8(m, 0);
  rfbPut16(m, 4);
  for (int32_t e : {16, 1, 0, -223}) rfbPut32(m, uint32_t(e));
  return m;
}

uint32_t clientKeysymOfRune(char32_t r) {
  if (r == '\n') return 0xFF0D;
  if (r >= 256) return 0x01000000u + uint32_t(r);
  return uint32_t(r);
}

int clientPixel(double f, int size) {
  double v = f * double(size - 1) + 0.5;
  if (!(v >= 0)) return 0;  // also NaN
  if (v >= double(size - 1)) return size - 1;
  return int(v);
}

}  // namespace

rfbClient::rfbClient(std::unique_ptr<Conn> conn)
    : conn_(std::move(conn)), br_(*conn_, kClientReadBuffer) {}

rfbClient::~rfbClient() {
  Close();
}

std::unique_ptr<rfbClient> rfbClient::handshake(std::unique_ptr<Conn> conn,
                                                std::string_view password, const rfbPeer& peer,
                                                std::string_view ardUser,
                                                Clock::time_point deadline, std::stop_token abort) {
  std::unique_ptr<rfbClient> c(new rfbClient(std::move(conn)));
  c->peer_ = peer;
  c->br_.setDeadline(deadline);
  {
    // A handshake blocked in a read fails at once when the caller gives up.
    std::stop_callback watcher(abort, [&c] { c->conn_->close(); });
    try {
      c->doHandshake(password, ardUser);
    } catch (...) {
      c->conn_->close();
      throw;
    }
  }
  c->br_.clearDeadline();
  c->conn_->setWriteTimeout(milliseconds(0));
  return c;
}

void rfbClient::doHandshake(std::string_view password, std::string_view ardUser) {
  // Writes of the handshake go straight out; a failed one shows at the next read.
  auto direct = [this](std::string_view b) {
    try {
      conn_->setWriteTimeout(kClientSendLimit);
      conn_->write(b);
    } catch (const Error&) {
    }
  };
  auto quietReason = [this]() -> std::string {
    try {
      return br_.reason();
    } catch (const Error&) {
      return {};
    }
  };

  std::string version;
  try {
    version = br_.bytes(12);
  } catch (const Error& e) {
    throw Error(fmt::format("keine Antwort der Gegenstelle ({})", e.what()));
  }
  if (version.substr(0, 4) != "RFB ") throw Error("die Gegenstelle spricht kein VNC/RFB");
  auto [major, minor] = rfbParseVersion(version);
  const bool v37 = major > 3 || minor >= 7;
  const bool v38 = major > 3 || minor >= 8;
  direct(v38 ? "RFB 003.008\n" : v37 ? "RFB 003.007\n" : "RFB 003.003\n");

  uint32_t type = 0;
  if (v37) {
    const uint8_t n = br_.u8();
    if (n == 0) throw Error("Verbindung abgelehnt: " + quietReason());
    const std::string types = br_.bytes(n);
    auto offered = [&](uint8_t t) { return types.find(char(t)) != std::string::npos; };
    if (!ardUser.empty() && offered(30)) {
      type = 30;
    } else if (offered(129)) {
      type = 129;
    } else if (offered(2)) {
      type = 2;
    } else if (offered(1)) {
      type = 1;
    } else {
      throw Error(std::string(kClientNoType));
    }
    direct(std::string(1, char(type)));
  } else {
    type = br_.u32();
    if (type == 0) throw Error("Verbindung abgelehnt: " + quietReason());
  }

  switch (type) {
    case 1:
      break;
    case 2: {
      const std::string challenge = br_.bytes(16);
      direct(vncEncrypt(password, challenge));
      break;
    }
    case 30:
      ardClientAuth(br_, *conn_, ardUser, password);
      break;
    case 129: {
      const std::string challenge = br_.bytes(16);
      const std::string json = rfbPeerJson(peer_);
      std::string m;
      rfbPut16(m, uint16_t(json.size()));
      m += json;
      m += rfbMAC(password, challenge, json);
      direct(m);
      break;
    }
    default:
      throw Error(fmt::format("Anmeldeverfahren {} nicht unterstützt", type));
  }

  if (type != 1 || v38) {
    uint32_t result = 0;
    try {
      result = br_.u32();
    } catch (const Error& e) {
      throw Error(fmt::format("Anmeldung abgebrochen ({})", e.what()));
    }
    if (result != 0) {
      if (v38) {
        std::string why = quietReason();
        if (!why.empty()) throw Error(why);
      }
      throw Error("Kennwort falsch oder Zugriff am Gerät abgelehnt");
    }
  }

  direct(std::string(1, '\1'));
  const uint16_t w = br_.u16(), h = br_.u16();
  br_.skip(16);
  (void)br_.reason();
  if (!rfbSizeOK(w, h)) throw Error(fmt::format("ungültige Bildschirmgröße {}×{}", w, h));
  {
    std::lock_guard lock(imu_);
    img_ = rgbaPicture(w, h);
  }
  mx_ = w / 2;
  my_ = h / 2;
  send(clientSetupMessage());
  request(false);
}

void rfbClient::send(std::string_view bytes) {
  std::lock_guard lock(wmu_);
  conn_->setWriteTimeout(kClientSendLimit);
  conn_->write(bytes);
}

void rfbClient::request(bool incremental) {
  std::string m;
  rfbPut8(m, 3);
  rfbPut8(m, incremental ? 1 : 0);
  rfbPut16(m, 0);
  rfbPut16(m, 0);
  {
    std::lock_guard lock(imu_);
    rfbPut16(m, uint16_t(img_.W));
    rfbPut16(m, uint16_t(img_.H));
  }
  send(m);
}

void rfbClient::run() {
  try {
    for (;;) {
      const uint8_t type = br_.u8();
      switch (type) {
        case 0: {
          br_.skip(1);
          const uint16_t n = br_.u16();
          for (uint16_t i = 0; i < n; ++i) rect();
          {
            std::lock_guard lock(imu_);
            dirty_ = true;
          }
          std::this_thread::sleep_for(pace_);
          request(true);
          break;
        }
        case 1: {
          br_.skip(3);
          const uint16_t n = br_.u16();
          br_.skip(size_t(n) * 6);
          break;
        }
        case 2:
          break;
        case 3: {
          br_.skip(3);
          br_.skip(br_.u32());
          break;
        }
        default:
          throw Error(fmt::format("unbekannte Servernachricht {}", type));
      }
    }
  } catch (const Error&) {
    if (closed_) throw rfbClosed();
    throw;
  }
}

void rfbClient::rect() {
  const uint16_t x = br_.u16(), y = br_.u16(), w = br_.u16(), h = br_.u16();
  const int32_t enc = int32_t(br_.u32());
  if (enc == -223) {
    if (!rfbSizeOK(w, h)) throw Error(fmt::format("ungültige Bildschirmgröße {}×{}", w, h));
    std::lock_guard lock(imu_);
    img_ = rgbaPicture(w, h);
    return;
  }
  // Only this thread changes the picture, so its size can be read without the lock.
  const int W = img_.W, H = img_.H;
  if (x + w > W || y + h > H) throw Error("Rechteck außerhalb des Bildschirms");
  switch (enc) {
    case 0: {
      const std::string raw = br_.bytes(size_t(w) * h * 4);
      std::lock_guard lock(imu_);
      const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
      for (int row = 0; row < h; ++row) {
        uint8_t* d = img_.at(x, y + row);
        for (int i = 0; i < w; ++i, d += 4, p += 4) {
          d[0] = p[2];
          d[1] = p[1];
          d[2] = p[0];
          d[3] = 255;
        }
      }
      return;
    }
    case 1: {
      const uint16_t sx = br_.u16(), sy = br_.u16();
      if (sx + w > W || sy + h > H) throw Error("CopyRect außerhalb des Bildschirms");
      if (w == 0 || h == 0) return;
      std::lock_guard lock(imu_);
      const size_t rowBytes = size_t(w) * 4;
      std::vector<uint8_t> tmp(rowBytes * h);
      for (int row = 0; row < h; ++row) {
        std::memcpy(tmp.data() + rowBytes * row, img_.at(sx, sy + row), rowBytes);
      }
      for (int row = 0; row < h; ++row) {
        std::memcpy(img_.at(x, y + row), tmp.data() + rowBytes * row, rowBytes);
      }
      return;
    }
    case 16: {
      const uint32_t n = br_.u32();
      if (n > kClientMaxZrle) throw Error("ZRLE-Daten zu groß");
      const std::string data = br_.bytes(n);
      std::lock_guard lock(imu_);
      zr_.feed(data);
      zr_.decode(img_, x, y, w, h);
      return;
    }
    default:
      throw Error(fmt::format("Kodierung {} nicht unterstützt", enc));
  }
}

std::optional<rgbaPicture> rfbClient::snapshot() {
  std::lock_guard lock(imu_);
  if (!dirty_) return std::nullopt;
  dirty_ = false;
  return img_;
}

std::optional<std::pair<int, int>> rfbClient::snapshotInto(rgbaPicture& out, int maxW) {
  std::lock_guard lock(imu_);
  if (!dirty_) return std::nullopt;
  dirty_ = false;
  // Scaling straight from the picture saves a whole copy of a large screen per frame.
  if (!scaleDownInto(img_, maxW, out)) {
    out.W = img_.W;
    out.H = img_.H;
    out.Pix.assign(img_.Pix.begin(), img_.Pix.end());
  }
  return std::pair{img_.W, img_.H};
}

std::pair<int, int> rfbClient::size() {
  std::lock_guard lock(imu_);
  return {img_.W, img_.H};
}

void rfbClient::pointer() {
  std::string m;
  rfbPut8(m, 5);
  rfbPut8(m, mask_);
  rfbPut16(m, uint16_t(mx_));
  rfbPut16(m, uint16_t(my_));
  send(m);
}

void rfbClient::key(uint32_t sym, bool down) {
  std::string m;
  rfbPut8(m, 4);
  rfbPut8(m, down ? 1 : 0);
  rfbPut16(m, 0);
  rfbPut32(m, sym);
  send(m);
}

void rfbClient::inject(const std::vector<rcEvent>& events) {
  auto [W, H] = size();
  for (const rcEvent& e : events) {
    if (e.T == "move" || e.T == "down" || e.T == "up") {
      mx_ = clientPixel(e.X, W);
      my_ = clientPixel(e.Y, H);
    }
    const uint8_t bit = e.B == 0 ? 1 : e.B == 1 ? 2 : e.B == 2 ? 4 : 0;
    if (e.T == "move") {
      pointer();
    } else if (e.T == "down") {
      mask_ |= bit;
      pointer();
    } else if (e.T == "up") {
      mask_ &= uint8_t(~bit);
      pointer();
    } else if (e.T == "wheel") {
      const uint8_t wheel = e.D < 0 ? 8 : 16;
      const uint8_t before = mask_;
      mask_ = before | wheel;
      try {
        pointer();
      } catch (const Error&) {
        // Only the last message of the event reports.
      }
      mask_ = before & uint8_t(~wheel);
      pointer();
    } else if (e.T == "key") {
      uint32_t sym = keysymRight(e.Code);
      if (!sym) sym = keysymByKey(e.Key);
      if (!sym) sym = keysymOfChar(e.Key);
      if (sym) key(sym, e.Down);
    } else if (e.T == "text") {
      std::string_view rest = e.Text;
      while (!rest.empty()) {
        auto [r, len] = decodeRune(rest);
        rest.remove_prefix(len);
        const uint32_t sym = clientKeysymOfRune(r);
        try {
          key(sym, true);
        } catch (const Error&) {
        }
        if (rest.empty()) {
          key(sym, false);
        } else {
          try {
            key(sym, false);
          } catch (const Error&) {
          }
        }
      }
    }
  }
}

void rfbClient::Close() {
  closed_ = true;
  if (conn_) conn_->close();
}

std::unique_ptr<rfbClient> rfbDialOpt(std::string_view address, std::string_view password,
                                      milliseconds timeout, const rfbPeer& peer,
                                      std::stop_token abort, std::string_view ardUser) {
  std::unique_ptr<Conn> conn;
  try {
    conn = tcpDial(address, timeout, abort);
  } catch (const Error& e) {
    throw Error(
        fmt::format("{} nicht erreichbar – VPN verbunden, Gerät eingeschaltet und Fernwartung "
                    "eingerichtet? ({})",
                    address, e.what()));
  }
  return rfbClient::handshake(std::move(conn), password, peer, ardUser,
                              Clock::now() + kClientHandshake, abort);
}

}  // namespace pelkar

#pragma once
// What the RFB (VNC) client and host share: the pixel format, the description of the
// technician that security type 129 carries, the key tables, the VNC password response, the
// type-129 MAC, and the buffered reader both sides parse with. All numbers on the wire are
// big-endian.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/http/http.h"
#include "platform/screen.h"

namespace pelkar {

// One pixel format as RFB describes it (PIXEL_FORMAT, 16 bytes on the wire).
struct rfbPF {
  uint8_t BPP = 0;
  uint8_t Depth = 0;
  bool BigEndian = false;
  bool TrueColor = false;
  uint16_t RMax = 0, GMax = 0, BMax = 0;
  uint8_t RShift = 0, GShift = 0, BShift = 0;

  // The 16 bytes of the wire form, padding included.
  std::string wire() const;
  // Reads the 16 bytes of the wire form; `b` holds at least 16 bytes.
  static rfbPF fromWire(const uint8_t* b);
  bool operator==(const rfbPF&) const = default;
};

// The one format both sides ask for: 32 bits, depth 24, little-endian, red at 16, green at 8,
// blue at 0, so a pixel is blue, green, red, unused and its ZRLE form is blue, green, red.
inline constexpr rfbPF rfbDefaultPF{32, 24, false, true, 255, 255, 255, 16, 8, 0};

// The pause between a complete update and the client's next request.
inline constexpr std::chrono::milliseconds rfbPace{40};

// Who connects and with which rights. Built by the caller of the client, signed into security
// type 129, handed by the host to its consent and session callbacks. IP is set by the host
// from the connection and never sent.
struct rfbPeer {
  std::string IP;
  std::string Tech, Org, Ticket, Reason;
  bool ViewOnly = false, Record = false;
  int64_t KeepDays = 0;
  bool Clip = false, Files = false;
  int64_t MaxFileMB = 0;
  bool Resume = false;
  std::string LoggedOn, ForUser;

  bool operator==(const rfbPeer&) const = default;
};
// The JSON text: keys in field order, every empty, false or 0 value left out, no IP.
std::string rfbPeerJson(const rfbPeer& p);
// Reads the JSON text with keys matched without regard to case; unknown keys and members of
// the wrong kind are ignored. Nothing when the text is no JSON object.
std::optional<rfbPeer> rfbPeerFrom(std::string_view json);

// Browser key names ("Enter", "F5") to X11 keysyms, and the right-hand modifiers by their
// key code ("ShiftRight"); both built once. 0 when there is none.
uint32_t keysymByKey(std::string_view key);
uint32_t keysymRight(std::string_view code);
// The keysym a one-character key or typed character stands for: line feed as Return, codes
// from 256 on as 0x01000000 plus the code; 0 when `ch` is not exactly one character or is NUL.
uint32_t keysymOfChar(std::string_view ch);
// The key event a keysym names (for the host's incoming KeyEvents); nothing when it names no
// key this program passes on.
std::optional<rcEvent> keysymEvent(uint32_t keysym, bool down);

// The VNC Authentication response: both halves of the 16-byte challenge under DES with the
// first 8 password bytes (zero-padded, each byte's bits reversed) as key.
std::string vncEncrypt(std::string_view password, std::string_view challenge);
// The type-129 MAC: HMAC-SHA256 keyed with the password over the challenge, then `info`.
std::string rfbMAC(std::string_view password, std::string_view challenge, std::string_view info);

// The largest desktop name, reason or peer text either side reads; a longer one is dropped.
inline constexpr uint32_t rfbMaxText = 4096;
// Whether a screen size is one either side accepts: each side 1 to 16384, at most 64 Mi pixels.
bool rfbSizeOK(int64_t w, int64_t h);

// A buffered reader over a connection. An optional deadline covers every read that follows
// until it is cleared (the handshakes run under one); reads then fail with a time-out error.
// One thread at a time.
class rfbReader {
 public:
  rfbReader(Conn& conn, size_t bufSize) : conn_(conn), buf_(bufSize, '\0') {}

  // Reads exactly n bytes. Throws the connection's Error on a failure, and on the end of the
  // stream an Error that rfbIsEOF recognises.
  void readFull(void* out, size_t n);
  std::string bytes(size_t n);
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  // Drops n bytes.
  void skip(size_t n);
  // A u32 length and that many bytes; above rfbMaxText the bytes are dropped and "" returned.
  std::string reason();
  // Waits for at least one byte and leaves it in the buffer; false at the end of the stream.
  bool peek();
  size_t buffered() const { return end_ - pos_; }

  void setDeadline(std::chrono::steady_clock::time_point t) { deadline_ = t; }
  void clearDeadline() { deadline_.reset(); }

 private:
  void fill();
  Conn& conn_;
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Whether an error is the end of the stream that rfbReader reports when the peer closed.
bool rfbIsEOF(const std::exception& e);

// Big-endian appenders for building messages.
inline void rfbPut8(std::string& s, uint8_t v) {
  s.push_back(char(v));
}
inline void rfbPut16(std::string& s, uint16_t v) {
  s.push_back(char(v >> 8));
  s.push_back(char(v));
}
inline void rfbPut32(std::string& s, uint32_t v) {
  rfbPut16(s, uint16_t(v >> 16));
  rfbPut16(s, uint16_t(v));
}

// "RFB %d.%d" of a version string, a number that does not parse counting as 0.
std::pair<int, int> rfbParseVersion(std::string_view v);

}  // namespace pelkar

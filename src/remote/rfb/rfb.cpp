#include "remote/rfb/rfb.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace pelkar {
namespace {

struct RfbKeyRow {
  std::string_view key;
  uint32_t sym;
};

constexpr RfbKeyRow kRfbKeysyms[] = {
    {"Backspace", 0xFF08},   {"Tab", 0xFF09},         {"Enter", 0xFF0D},     {"Escape", 0xFF1B},
    {"Delete", 0xFFFF},      {"Insert", 0xFF63},      {"Home", 0xFF50},      {"End", 0xFF57},
    {"PageUp", 0xFF55},      {"PageDown", 0xFF56},    {"ArrowLeft", 0xFF51}, {"ArrowUp", 0xFF52},
    {"ArrowRight", 0xFF53},  {"ArrowDown", 0xFF54},   {"Shift", 0xFFE1},     {"Control", 0xFFE3},
    {"Alt", 0xFFE9},         {"AltGraph", 0xFE03},    {"Meta", 0xFFEB},      {"CapsLock", 0xFFE5},
    {"ContextMenu", 0xFF67}, {"PrintScreen", 0xFF61}, {"Pause", 0xFF13},     {"NumLock", 0xFF7F},
    {"ScrollLock", 0xFF14},  {"F1", 0xFFBE},          {"F2", 0xFFBF},        {"F3", 0xFFC0},
    {"F4", 0xFFC1},          {"F5", 0xFFC2},          {"F6", 0xFFC3},        {"F7", 0xFFC4},
    {"F8", 0xFFC5},          {"F9", 0xFFC6},          {"F10", 0xFFC7},       {"F11", 0xFFC8},
    {"F12", 0xFFC9},
};

constexpr RfbKeyRow kRfbRightKeys[] = {
    {"ShiftRight", 0xFFE2}, {"ControlRight", 0xFFE4}, {"AltRight", 0xFE03}, {"MetaRight", 0xFFEC}};

const std::map<std::string_view, uint32_t>& rfbByKey() {
  static const std::map<std::string_view, uint32_t> m = [] {
    std::map<std::string_view, uint32_t> out;
    for (const RfbKeyRow& r : kRfbKeysyms) out.emplace(r.key, r.sym);
    return out;
  }();
  return m;
}

const std::map<uint32_t, std::string_view>& rfbBySym() {
  static const std::map<uint32_t, std::string_view> m = [] {
    std::map<uint32_t, std::string_view> out;
    for (const RfbKeyRow& r : kRfbKeysyms) out.emplace(r.sym, r.key);
    return out;
  }();
  return m;
}

Error rfbEofError() {
  return Error("Verbindung von der Gegenstelle beendet",
               std::make_error_code(std::errc::connection_aborted));
}

uint8_t rfbReverseBits(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & (1 << i)) r |= uint8_t(0x80 >> i);
  }
  return r;
}

int rfbParseNumber(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  (void)p;
  return ec == std::errc() ? v : 0;
}

}  // namespace

std::string rfbPF::wire() const {
  std::string s;
  rfbPut8(s, BPP);
  rfbPut8(s, Depth);
  rfbPut8(s, BigEndian ? 1 : 0);
  rfbPut8(s, TrueColor ? 1 : 0);
  rfbPut16(s, RMax);
  rfbPut16(s, GMax);
  rfbPut16(s, BMax);
  rfbPut8(s, RShift);
  rfbPut8(s, GShift);
  rfbPut8(s, BShift);
  s.append(3, '\0');
  return s;
}

rfbPF rfbPF::fromWire(const uint8_t* b) {
  rfbPF pf;
  pf.BPP = b[0];
  pf.Depth = b[1];
  pf.BigEndian = b[2] != 0;
  pf.TrueColor = b[3] != 0;
  pf.RMax = uint16_t(b[4] << 8 | b[5]);
  pf.GMax = uint16_t(b[6] << 8 | b[7]);
  pf.BMax = uint16_t(b[8] << 8 | b[9]);
  pf.RShift = b[10];
  pf.GShift = b[11];
  pf.BShift = b[12];
  return pf;
}

std::string rfbPeerJson(const rfbPeer& p) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  auto text = [&](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    w.key(k);
    w.string(v);
  };
  auto flag = [&](std::string_view k, bool v) {
    if (!v) return;
    w.key(k);
    w.boolean(true);
  };
  auto num = [&](std::string_view k, int64_t v) {
    if (v == 0) return;
    w.key(k);
    w.integer(v);
  };
  text("tech", p.Tech);
  text("org", p.Org);
  text("ticket", p.Ticket);
  text("reason", p.Reason);
  flag("viewOnly", p.ViewOnly);
  flag("record", p.Record);
  num("keepDays", p.KeepDays);
  flag("clip", p.Clip);
  flag("files", p.Files);
  num("maxFileMB", p.MaxFileMB);
  flag("resume", p.Resume);
  text("loggedOn", p.LoggedOn);
  text("forUser", p.ForUser);
  w.endObject();
  return out;
}

std::optional<rfbPeer> rfbPeerFrom(std::string_view json) {
  Json j;
  try {
    j = parseJson(json);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  rfbPeer p;
  readMember(j, "tech", p.Tech);
  readMember(j, "org", p.Org);
  readMember(j, "ticket", p.Ticket);
  readMember(j, "reason", p.Reason);
  readMember(j, "viewOnly", p.ViewOnly);
  readMember(j, "record", p.Record);
  readMember(j, "clip", p.Clip);
  readMember(j, "files", p.Files);
  readMember(j, "resume", p.Resume);
  readMember(j, "loggedOn", p.LoggedOn);
  readMember(j, "forUser", p.ForUser);
  if (const Json* v = memberValue(j, "keepDays")) jsonWhole(*v, p.KeepDays);
  if (const Json* v = memberValue(j, "maxFileMB")) jsonWhole(*v, p.MaxFileMB);
  return p;
}

uint32_t keysymByKey(std::string_view key) {
  auto it = rfbByKey().find(key);
  return it == rfbByKey().end() ? 0 : it->second;
}

uint32_t keysymRight(std::string_view code) {
  for (const RfbKeyRow& r : kRfbRightKeys) {
    if (r.key == code) return r.sym;
  }
  return 0;
}

uint32_t keysymOfChar(std::string_view ch) {
  if (ch.empty() || runeCount(ch) != 1) return 0;
  char32_t r = decodeRune(ch).first;
  if (r == '\n') return 0xFF0D;
  if (r >= 256) return 0x01000000u + uint32_t(r);
  return uint32_t(r);
}

std::optional<rcEvent> keysymEvent(uint32_t keysym, bool down) {
  rcEvent e;
  e.T = "key";
  e.Down = down;
  if (auto it = rfbBySym().find(keysym); it != rfbBySym().end()) {
    e.Key = it->second;
    return e;
  }
  switch (keysym) {
    case 0xFF8D:
      e.Key = "Enter";
      return e;
    case 0xFFE2:
      e.Key = "Shift";
      return e;
    case 0xFFE4:
      e.Key = "Control";
      return e;
    case 0xFFE7:
    case 0xFFE8:
    case 0xFFEA:
      e.Key = "Alt";
      return e;
    case 0xFFEC:
      e.Key = "Meta";
      return e;
    default:
      break;
  }
  if (keysym >= 32 && keysym <= 255) {
    appendRune(e.Key, char32_t(keysym));
  } else if (keysym >= 0x01000000 && keysym <= 0x01FFFFFF) {
    appendRune(e.Key, char32_t(keysym & 0xFFFFFF));
  } else if (keysym >= 0xFFB0 && keysym <= 0xFFB9) {
    e.Key = std::string(1, char('0' + (keysym - 0xFFB0)));
  } else {
    return std::nullopt;
  }
  return e;
}

std::string vncEncrypt(std::string_view password, std::string_view challenge) {
  if (challenge.size() != 16) throw Error("VNC-Anmeldung: Challenge muss 16 Bytes lang sein");
  unsigned char key[24] = {};
  for (size_t i = 0; i < 8 && i < password.size(); ++i)
    key[i] = rfbReverseBits(uint8_t(password[i]));
  // Single DES lives in OpenSSL 3's legacy provider; triple DES with the same key three times
  // is the same cipher and stays in the default one.
  std::memcpy(key + 8, key, 8);
  std::memcpy(key + 16, key, 8);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string out(16, '\0');
  int n = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(challenge.data()), 16) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) !=
          1 ||
      n + tail != 16) {
    throw Error("VNC-Anmeldung: DES nicht verfügbar");
  }
  return out;
}

std::string rfbMAC(std::string_view password, std::string_view challenge, std::string_view info) {
  std::string data(challenge);
  data += info;
  return hmacSha256(password, data);
}

bool rfbSizeOK(int64_t w, int64_t h) {
  return w >= 1 && w <= 16384 && h >= 1 && h <= 16384 && w * h <= 67108864;
}

void rfbReader::fill() {
  if (deadline_) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw Error("Zeitüberschreitung beim Lesen", std::make_error_code(std::errc::timed_out));
    }
    conn_.setReadTimeout(left);
  } else {
    conn_.setReadTimeout(std::chrono::milliseconds(0));
  }
  if (pos_ == end_) pos_ = end_ = 0;
  size_t n = conn_.read(buf_.data() + end_, buf_.size() - end_);
  if (n == 0) throw rfbEofError();
  end_ += n;
}

void rfbReader::readFull(void* out, size_t n) {
  auto* dst = static_cast<char*>(out);
  while (n > 0) {
    if (pos_ == end_) fill();
    size_t k = std::min(n, end_ - pos_);
    std::memcpy(dst, buf_.data() + pos_, k);
    pos_ += k;
    dst += k;
    n -= k;
  }
}

std::string rfbReader::bytes(size_t n) {
  std::string s(n, '\0');
  readFull(s.data(), n);
  return s;
}

uint8_t rfbReader::u8() {
  uint8_t b;
  readFull(&b, 1);
  return b;
}

uint16_t rfbReader::u16() {
  uint8_t b[2];
  readFull(b, 2);
  return uint16_t(b[0] << 8 | b[1]);
}

uint32_t rfbReader::u32() {
  uint8_t b[4];
  readFull(b, 4);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

void rfbReader::skip(size_t n) {
  while (n > 0) {
    if (pos_ == end_) fill();
    size_t k = std::min(n, end_ - pos_);
    pos_ += k;
    n -= k;
  }
}

std::string rfbReader::reason() {
  uint32_t n = u32();
  if (n > rfbMaxText) {
    skip(n);
    return {};
  }
  return bytes(n);
}

bool rfbReader::peek() {
  if (pos_ < end_) return true;
  try {
    fill();
  } catch (const Error& e) {
    if (rfbIsEOF(e)) return false;
    throw;
  }
  return true;
}

bool rfbIsEOF(const std::exception& e) {
  const auto* err = dynamic_cast<const Error*>(&e);
  return err && err->code() == std::errc::connection_aborted;
}

std::pair<int, int> rfbParseVersion(std::string_view v) {
  // As a scan of "RFB %d.%d" reads it: it stops at the first thing that does not match.
  if (v.substr(0, 4) != "RFB ") return {0, 0};
  std::string_view rest = v.substr(4);
  size_t dot = rest.find('.');
  std::string_view major = rest.substr(0, dot);
  std::string_view minor =
      dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  auto digits = [](std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return s.substr(0, i);
  };
  int ma = rfbParseNumber(digits(major));
  if (digits(major).empty() || dot == std::string_view::npos) return {ma, 0};
  return {ma, rfbParseNumber(digits(minor))};
}

}  // namespace pelkar

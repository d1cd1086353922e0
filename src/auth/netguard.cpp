#include "auth/netguard.h"

#include <algorithm>

#include <arpa/inet.h>

#include <charconv>

#include "base/text.h"

namespace pelkar {
namespace {

std::vector<std::string> pieces(std::string_view spec) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : spec) {
    if (c == ',' || c == ';' || c == ' ' || c == '\n') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> parseIP(std::string_view text) {
  const std::string s(text);
  uint8_t buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) != 1) return std::nullopt;
    return std::vector<uint8_t>(buf, buf + 4);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(buf, buf + 12, kMapped)) return std::vector<uint8_t>(buf + 12, buf + 16);
  return std::vector<uint8_t>(buf, buf + 16);
}

std::optional<IPNet> parseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, slash), len = text.substr(slash + 1);
  std::optional<std::vector<uint8_t>> ip = parseIP(addr);
  if (!ip) return std::nullopt;
  // A mapped address written as IPv6 keeps its IPv6 prefix length.
  if (addr.find(':') != std::string_view::npos && ip->size() == 4) return std::nullopt;
  int bits = -1;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (len.empty() || len.size() > 3 || ec != std::errc() || p != len.data() + len.size() ||
      bits < 0 || bits > int(ip->size() * 8)) {
    return std::nullopt;
  }
  IPNet n{std::move(*ip), bits};
  for (size_t i = 0; i < n.addr.size(); ++i) {
    const int keep = std::clamp(bits - int(i * 8), 0, 8);
    n.addr[i] &= uint8_t(0xFF00 >> keep);
  }
  return n;
}

bool IPNet::contains(const std::vector<uint8_t>& ip) const {
  if (ip.size() != addr.size()) return false;
  for (size_t i = 0; i < addr.size(); ++i) {
    const int keep = std::clamp(bits - int(i * 8), 0, 8);
    const uint8_t mask = uint8_t(0xFF00 >> keep);
    if ((ip[i] & mask) != addr[i]) return false;
  }
  return true;
}

std::string validNetSpec(std::string_view spec) {
  for (const std::string& raw : pieces(spec)) {
    const std::string piece(trimSpace(raw));
    const std::string low = toLower(piece);
    if (low.empty() || low == "privat" || low == "alle" || low == "all") continue;
    if (piece.find('/') == std::string::npos) {
      if (!parseIP(piece)) return "ungültige Adresse: " + raw;
    } else if (!parseCIDR(piece)) {
      return "ungültiges Netz: " + raw;
    }
  }
  return {};
}

void NetGuard::compile(std::string_view spec) {
  std::lock_guard lock(mu_);
  if (compiled_ && spec == spec_) return;
  compiled_ = true;
  spec_ = spec;
  all_ = false;
  nets_.clear();
  for (std::string_view n : kPrivateNets) nets_.push_back(*parseCIDR(n));
  for (const std::string& raw : pieces(spec)) {
    std::string piece(trimSpace(raw));
    const std::string low = toLower(piece);
    if (low == "all" || low == "alle" || low == "0.0.0.0/0") {
      all_ = true;
      continue;
    }
    if (low.empty() || low == "privat") continue;
    if (piece.find('/') == std::string::npos) {
      piece += piece.find(':') == std::string::npos ? "/32" : "/128";
    }
    if (std::optional<IPNet> n = parseCIDR(piece)) nets_.push_back(std::move(*n));
  }
}

bool NetGuard::admitsEveryone() {
  std::lock_guard lock(mu_);
  return all_ ||
         std::any_of(nets_.begin(), nets_.end(), [](const IPNet& n) { return n.bits == 0; });
}

bool NetGuard::allowed(std::string_view address) {
  std::lock_guard lock(mu_);
  if (all_) return true;
  const std::optional<std::vector<uint8_t>> ip = parseIP(address);
  if (!ip) return false;
  for (const IPNet& n : nets_) {
    if (n.contains(*ip)) return true;
  }
  return false;
}

}  // namespace pelkar

/*
 * Turns the network setting into a list of networks and checks client addresses against it.
 * validNetSpec reports the first bad entry of a text while compile skips such entries; both cut
 * the text with the same splitter. compile fills the list that allowed and admitsEveryone then
 * read under the same lock.
 */
#include "auth/netguard.h"

#include <algorithm>

#include "base/error.h"
#include "base/text.h"

namespace pelkar {
namespace {

std::vector<std::string> pieces(std::string_view spec) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : spec) {
    if (c == ',' || c == ';' || c == ' ' || c == '\n') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no defined content, so it is cleared before reuse.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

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
  // The flag matters for an empty spec, which equals the initial spec_: without it a first compile
  // of "" would return here, leaving out the private networks.
  if (compiled_ && spec == spec_) return;
  compiled_ = true;
  spec_ = spec;
  all_ = false;
  nets_.clear();
  for (std::string_view n : kPrivateNets) nets_.push_back(*parseCIDR(n));
  for (const std::string& raw : pieces(spec)) {
    const std::string piece(trimSpace(raw));
    const std::string low = toLower(piece);
    if (low == "all" || low == "alle" || low == "0.0.0.0/0") {
      all_ = true;
      continue;
    }
    if (low.empty() || low == "privat") continue;
    try {
      for (IPNet& n : parseCIDRs(piece)) nets_.push_back(std::move(n));
    } catch (const Error&) {
      // Skipped: see compile's contract.
    }
  }
}

bool NetGuard::admitsEveryone() {
  std::lock_guard lock(mu_);
  // "::/0" does not set all_ in compile; its prefix length of 0 reveals it here.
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

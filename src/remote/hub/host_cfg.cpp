#include "remote/hub/host_cfg.h"

#include <charconv>

#include "base/text.h"

namespace pelkar {

std::optional<int64_t> hostAtoi(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

rfbHostArgs hostArgs(const std::vector<std::string>& words) {
  rfbHostArgs a;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    while (!w.empty() && w[0] == '-') w.remove_prefix(1);
    const bool hasValue = i + 1 < words.size();
    if (w == "consent") {
      a.consent = true;
    } else if (w == "config" && hasValue) {
      a.config = words[++i];
    } else if (w == "port" && hasValue) {
      a.port = hostAtoi(words[++i]).value_or(0);
    } else if (w == "allow" && hasValue) {
      a.allow = words[++i];
    } else if (w == "password" && hasValue) {
      a.password = words[++i];
    }
  }
  return a;
}

void applyHostCfg(std::string_view text, rfbHostArgs& a) {
  for (const std::string& raw : split(text, "\n")) {
    const std::string_view line = trimSpace(raw);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "port") {
      a.port = hostAtoi(value).value_or(0);
    } else if (key == "allow") {
      a.allow = std::string(value);
    } else if (key == "consent") {
      a.consent = value == "1" || value == "true";
    } else if (key == "password") {
      a.password = std::string(value);
    }
  }
}

}  // namespace pelkar

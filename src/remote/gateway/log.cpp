#include "remote/gateway/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "remote/gateway/state.h"

namespace pelkar {

namespace {

constexpr std::string_view kLogName = "gateway.log";

std::vector<std::string_view> splitLines(std::string_view log) {
  std::vector<std::string_view> out;
  log = trimSpace(log);
  for (;;) {
    const size_t nl = log.find('\n');
    out.push_back(log.substr(0, nl));
    if (nl == std::string_view::npos) break;
    log.remove_prefix(nl + 1);
  }
  return out;
}

void appendToLog(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    logf("Eintrag nicht in {} geschrieben: {}", path, std::strerror(errno));
    return;
  }
  // One write per line, so that lines of several processes never interleave.
  const ssize_t n = ::write(fd, line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) {
    logf("Eintrag nicht vollständig in {} geschrieben: {}", path,
         n < 0 ? std::strerror(errno) : "zu wenig Platz");
  }
  ::close(fd);
}

}  // namespace

std::string rgwLogEncode(const std::map<std::string, std::string>& fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, k, JsonEscape::reencodable);
    out += ':';
    appendJsonString(out, v, JsonEscape::reencodable);
  }
  out += '}';
  return out;
}

void gwLog(rgw& g, std::string_view ev, std::string_view detail, const Time& now) {
  std::string line;
  {
    std::lock_guard lock(g.logMu);
    std::map<std::string, std::string> fields{
        {"detail", std::string(detail)},
        {"ev", std::string(ev)},
        {"prev", g.logPrev},
        {"t", formatRFC3339(now.utc().truncateToSeconds())},
    };
    const std::string hash = sha256Hex(g.logPrev + rgwLogEncode(fields));
    fields["hash"] = hash;
    g.logPrev = hash;
    line = rgwLogEncode(fields);
    line += '\n';
    appendToLog(g.path(kLogName), line);
  }
  logf("{} {}", ev, detail);
}

void gwLog(rgw& g, std::string_view ev, std::string_view detail) {
  gwLog(g, ev, detail, g.now());
}

bool rgwVerifyChain(std::string_view log) {
  std::string prev;
  for (std::string_view line : splitLines(log)) {
    if (line.empty()) continue;
    std::map<std::string, std::string> fields;
    try {
      const Json obj = parseJson(line);
      if (!obj.is_object()) return false;
      for (const auto& [k, v] : obj.items()) {
        if (!v.is_string()) return false;
        fields[k] = v.get<std::string>();
      }
    } catch (const std::exception&) {
      return false;
    }
    if (auto it = fields.find("prev"); (it == fields.end() ? std::string() : it->second) != prev) {
      return false;
    }
    std::string hash;
    if (auto it = fields.find("hash"); it != fields.end()) {
      hash = std::move(it->second);
      fields.erase(it);
    }
    if (sha256Hex(prev + rgwLogEncode(fields)) != hash) return false;
    prev = std::move(hash);
  }
  return true;
}

std::string rgwLogLastHash(std::string_view log) {
  log = trimSpace(log);
  const size_t nl = log.rfind('\n');
  const std::string_view last = nl == std::string_view::npos ? log : log.substr(nl + 1);
  if (last.empty()) return {};
  try {
    const Json line = parseJson(last);
    if (const std::string* h = memberString(line, "hash")) return *h;
  } catch (const std::exception&) {
  }
  return {};
}

std::vector<std::string> rgwLogTail(std::string_view log, size_t n) {
  std::vector<std::string_view> lines = splitLines(log);
  const size_t from = lines.size() > n ? lines.size() - n : 0;
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
}

}  // namespace pelkar

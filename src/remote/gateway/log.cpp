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

void appendLogString(std::string& out, std::string_view s) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHexDigits[b >> 4];
            out += kHexDigits[b & 15];
          } else {
            out += static_cast<char>(b);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    auto [r, n] = decodeRune(s);
    if (r == 0xFFFD && n == 1) {
      out += "\xEF\xBF\xBD";
    } else if (r == 0x2028) {
      out += "\\u2028";
    } else if (r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  out += '"';
}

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
    appendLogString(out, k);
    out += ':';
    appendLogString(out, v);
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

std::vector<std::string> rgwLogTail(std::string_view log, size_t n) {
  std::vector<std::string_view> lines = splitLines(log);
  const size_t from = lines.size() > n ? lines.size() - n : 0;
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
}

}  // namespace pelkar

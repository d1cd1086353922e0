/*
 * Holds the parts of HTTP that need no socket: header lists, parsing of a request target, the
 * buffering state of an answer, and the helpers for errors, redirects and dates. A Request splits
 * and unescapes its target when constructed but reads its body on first demand, and body(),
 * takeBody() and bodyTruncated() share that one read. A ResponseWriter moves from open headers to
 * a fixed status, then buffers until flush() turns it to streaming; what is really sent goes
 * through sendBuffered() and takeConnection(), which ResponseRecorder answers without a network.
 * Headers must be set before the first write, flush or writeHeader, and hijack() works only before
 * the answer began.
 */
#include "base/http/http.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"

namespace pelkar {

namespace {

// Independent of the locale, and bytes from 0x80 up pass unchanged, so names compare the same on
// every machine.
char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The order matters: formatHttpDate indexes these tables by weekday number with Sunday as 0 and by
// month minus one, and the parser takes its month from the position found.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor for the three fixed date layouts.
struct DateScanner {
  std::string_view s;
  size_t i = 0;

  // The position moves only on a match and so never passes the end, which keeps substr from
  // throwing.
  bool lit(std::string_view l) {
    if (s.substr(i, l.size()) != l) return false;
    i += l.size();
    return true;
  }
  // Takes exactly `width` digits. With spacePadded the first may be a blank, so " 6" reads as 6.
  // On failure neither the position nor `out` changes.
  bool num(size_t width, int& out, bool spacePadded = false) {
    if (i + width > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < width; ++k) {
      char c = s[i + k];
      if (spacePadded && k == 0 && c == ' ') continue;
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += width;
    out = v;
    return true;
  }
  // Gives the zero-based index of the first word that fits at the position. A short word also fits
  // the start of a longer one ("Sun" in "Sunday"); the literal that follows in the layout rejects
  // that case.
  template <size_t N>
  bool word(const std::array<std::string_view, N>& words, int& out) {
    for (size_t k = 0; k < N; ++k) {
      if (lit(words[k])) {
        out = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }
  // Asked last in each layout, so that a date with text after it is refused.
  bool done() const { return i == s.size(); }
};

// Days from 1970-01-01 to a proleptic Gregorian date, in plain integers for every year a
// four-digit field can carry (the clock's own sys_days arithmetic is fine; the step to its
// nanosecond time_point is what overflows outside about 1678 to 2261).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year: January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too, so that the year within the 400-year era stays between 0
  // and 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  // The day within the March-based year. For 1970-01-01 the year is 1969, so era is 4, yoe 369 and
  // doy 1532 / 5 = 306; doe becomes 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years, 719468 the days from 0000-03-01 to
  // 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leapYear(int y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// A date beyond what the clock holds becomes its earliest or latest second: comparisons
// with any real file time still come out as the date says.
std::optional<std::chrono::system_clock::time_point> makeTime(int year, int month, int day, int h,
                                                              int m, int sec) {
  using namespace std::chrono;
  static constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes the table and the day before it is cast to
  // unsigned. Hours, minutes and seconds come from digits alone and cannot be negative, so an
  // upper bound is enough; a leap second (60) is refused.
  if (month < 1 || month > 12 || day < 1 || h > 23 || m > 59 || sec > 59) return std::nullopt;
  unsigned last = kMonthDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0);
  if (static_cast<unsigned>(day) > last) return std::nullopt;
  int64_t s =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      h * 3600 + m * 60 + sec;
  using Tp = system_clock::time_point;
  // Rounded inwards, the earliest second up and the latest down, so that either limit converts
  // back to the clock's unit without overflow. The clamp has to come before that conversion.
  const int64_t lo = ceil<seconds>(Tp::min().time_since_epoch()).count();
  const int64_t hi = floor<seconds>(Tp::max().time_since_epoch()).count();
  return Tp(duration_cast<Tp::duration>(seconds(std::clamp(s, lo, hi))));
}

// A backslash in a path that goes into "Location" is sent escaped: browsers read "\" as
// "/", so "/\host" would name another host.
std::string escapeBackslashes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "%5C";
    } else {
      out += c;
    }
  }
  return out;
}

// Works byte by byte, so "ä" in UTF-8 becomes "%C3%A4". A "%" already there is left alone, which
// keeps existing escapes from being escaped twice.
std::string hexEscapeNonAscii(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool equalAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// ---- Headers ----

std::string Headers::get(std::string_view name) const {
  // The first field of that name wins. A missing field and an empty one both give ""; has() tells
  // them apart.
  for (const auto& [n, v] : fields_) {
    if (equalAsciiFold(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (equalAsciiFold(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalAsciiFold(f.first, name)) return true;
  }
  return false;
}

// Replaces the first field of that name where it stands, keeping its place and the spelling it was
// added with, and removes any further ones. An unknown name is appended.
void Headers::set(std::string name, std::string value) {
  auto it = fields_.begin();
  for (; it != fields_.end(); ++it) {
    if (equalAsciiFold(it->first, name)) break;
  }
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  auto name0 = it->first;
  size_t keep = static_cast<size_t>(it - fields_.begin());
  // Runs from the back, so an erase shifts only fields already looked at.
  for (size_t i = fields_.size(); i-- > keep + 1;) {
    if (equalAsciiFold(fields_[i].first, name0))
      fields_.erase(fields_.begin() + static_cast<long>(i));
  }
}

// Keeps fields of the same name, as several "Set-Cookie" lines need; set() would replace them.
void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalAsciiFold(f.first, name); });
}

// ---- Request ----

Request::Request(std::string method, std::string target, Headers headers, std::string body)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      body_(std::move(body)) {
  // A view that is shortened below while target_ keeps the whole text as it was sent.
  std::string_view t = target_;
  if (t == "*") {
    path_ = rawPath_ = "*";
    return;
  }
  if (t.empty() || t[0] != '/') {
    // Absolute form ("http://host/path"), as proxies send it.
    size_t scheme = t.find("://");
    // The scheme must begin with a letter; digits, "+", "-" and "." may follow. Anything else that
    // does not start with "/" is refused.
    bool ok = scheme != std::string_view::npos && scheme > 0;
    for (size_t i = 0; ok && i < scheme; ++i) {
      char c = t[i];
      ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    }
    if (!ok) throw Error(fmt::format("ungültiges Anfrageziel {:?}", target_));
    t.remove_prefix(scheme + 3);
    size_t end = t.find_first_of("/?");
    t.remove_prefix(end == std::string_view::npos ? t.size() : end);
  }
  // Split before unescaping, so an escaped question mark stays in the path: "/a%3Fb?x=1" has the
  // path "/a?b" and the query "x=1".
  size_t q = t.find('?');
  rawPath_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) rawQuery_ = std::string(t.substr(q + 1));
  auto p = pathUnescape(rawPath_);
  if (!p) throw Error(fmt::format("ungültige Escape-Folge im Pfad {:?}", rawPath_));
  path_ = std::move(*p);
  query_ = parseQuery(rawQuery_);
}

std::string Request::query(std::string_view name) const {
  auto it = query_.find(name);
  return it == query_.end() || it->second.empty() ? std::string{} : it->second.front();
}

// Looks through every "Cookie" line and returns the first match. Names are compared with their
// case, and a part without "=" is skipped.
std::string Request::cookie(std::string_view name) const {
  for (const std::string& line : headers_.values("Cookie")) {
    for (const std::string& part : split(line, ";")) {
      std::string_view pair = trimSpace(part);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      // The size check keeps a value that is a single quote character from counting as a quoted
      // pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return {};
}

const std::string& Request::body() const {
  if (bodyRead_) return body_;
  // Set before reading, so a read that throws is not tried again: later calls return the part that
  // arrived, and bodyTruncated() reports it as incomplete.
  bodyRead_ = true;
  if (!source_) {
    if (body_.size() > bodyLimit_) {
      body_.resize(bodyLimit_);
      truncated_ = true;
    }
    return body_;
  }
  BodySource source = std::move(source_);
  source_ = nullptr;
  // A declared length sizes the buffer once; without one it grows as the body arrives,
  // never past the limit by more than the string's own growth.
  std::string declared = headers_.get("Content-Length");
  // The declared length is only a hint for the buffer; the end of the body is where the source
  // returns 0. A value that is not wholly a number is ignored, and the limit caps what a large one
  // can reserve.
  size_t expect = 0;
  auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), expect);
  if (ec == std::errc() && end == declared.data() + declared.size()) {
    body_.reserve(std::min(expect, bodyLimit_));
  }
  constexpr size_t kChunk = 64 << 10;
  try {
    // The string is enlarged first and cut to what really arrived afterwards. With a limit of 100
    // KiB and full reads it asks for 64 KiB, then 36 KiB. A body that ends early returns from
    // inside the loop with truncated_ untouched.
    while (body_.size() < bodyLimit_) {
      size_t have = body_.size();
      size_t want = std::min(kChunk, bodyLimit_ - have);
      body_.resize(have + want);
      size_t n = 0;
      try {
        n = source(body_.data() + have, want);
      } catch (...) {
        // Drops the bytes that were made room for but never filled.
        body_.resize(have);
        throw;
      }
      body_.resize(have + n);
      if (n == 0) return body_;
    }
    // The limit is reached, and one more byte decides whether the body just fits or goes on. That
    // byte is discarded. With a limit of 0 this is the only read.
    char probe;
    truncated_ = source(&probe, 1) > 0;
  } catch (...) {
    truncated_ = true;  // whatever was read is not the whole body
    throw;
  }
  return body_;
}

// Must come before the first body(), takeBody() or bodyTruncated(), since each of them reads under
// the limit in force.
void Request::setBodyLimit(size_t limit) {
  if (bodyRead_) throw Error("Die Grenze des Anfrageinhalts ist nach dem Lesen nicht änderbar");
  bodyLimit_ = limit;
}

// Hands the body over without a copy. After that body() returns an empty string, while
// bodyTruncated() still answers correctly.
std::string Request::takeBody() {
  body();
  return std::exchange(body_, std::string());
}

bool Request::bodyTruncated() const {
  body();
  return truncated_;
}

std::string Request::pathValue(std::string_view name) const {
  for (const auto& [n, v] : pathValues_) {
    if (n == name) return v;
  }
  return {};
}

// Each name is held once: setting it again replaces the value, which lets pathValue stop at the
// first match.
void Request::setPathValue(std::string name, std::string value) {
  for (auto& [n, v] : pathValues_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::move(name), std::move(value));
}

// ---- ResponseWriter ----

namespace {
// Beyond this much buffered data a streaming writer sends a chunk on its own, so that a
// handler that writes a large answer piecewise does not hold all of it in memory.
constexpr size_t kStreamChunk = 64 * 1024;
}  // namespace

bool bodyAllowedForStatus(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

// The first status wins: later calls, and those after a takeover, do nothing. From here on fixed_
// is what the answer's headers are built from.
void ResponseWriter::writeHeader(int status) {
  if (status_ != 0 || hijacked_) return;
  if (status < 100 || status > 999) throw Error(fmt::format("ungültiger HTTP-Status {}", status));
  status_ = status;
  // Moved, not copied: nearly every handler is done with its headers here.
  fixed_ = std::move(header_);
  // A moved-from object has unspecified contents, so it is made empty explicitly.
  header_ = Headers();
  headerFixed_ = true;
}

bool ResponseWriter::write(std::string_view data) {
  return write(std::initializer_list<std::string_view>{data});
}

// Takes the string as the body without copying, which works only while nothing is buffered and the
// answer is not streaming. Otherwise the data must go behind what is there, and write() does that.
bool ResponseWriter::writeOwned(std::string data) {
  if (hijacked_ || streaming_ || !body_.empty()) return write(std::string_view(data));
  if (status_ == 0) writeHeader(200);
  if (failed_) return false;
  if (bodyAllowedForStatus(status_)) body_ = std::move(data);
  return true;
}

// Data for a status that allows no body is dropped and still counts as success; false means the
// connection was handed over or an earlier send failed.
bool ResponseWriter::write(std::initializer_list<std::string_view> pieces) {
  if (hijacked_) return false;
  if (status_ == 0) writeHeader(200);
  if (failed_) return false;
  size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  if (size == 0 || !bodyAllowedForStatus(status_)) return true;
  // Before flush() everything stays in memory, whatever its size. While streaming, 60 KiB buffered
  // and 10 KiB more reach the 64 KiB mark and go out together.
  if (streaming_ && body_.size() + size >= kStreamChunk) {
    if (!sendBufferedWith(pieces)) failed_ = true;
    return !failed_;
  }
  for (std::string_view p : pieces) body_.append(p);
  return true;
}

bool ResponseWriter::sendBufferedWith(std::initializer_list<std::string_view> more) {
  for (std::string_view p : more) body_.append(p);
  return sendBuffered();
}

// Turns on streaming for the rest of the answer. sendBuffered() is called even with an empty
// buffer, and a failed send makes this and all later writes return false.
bool ResponseWriter::flush() {
  if (hijacked_) return false;
  if (status_ == 0) writeHeader(200);
  if (failed_) return false;
  streaming_ = true;
  if (!sendBuffered()) failed_ = true;
  return !failed_;
}

std::unique_ptr<Conn> ResponseWriter::hijack() {
  if (hijacked_) throw Error("Die Verbindung wurde bereits übernommen");
  if (status_ != 0)
    throw Error("Die Verbindung kann nach Beginn der Antwort nicht übernommen werden");
  // The flag is set after the call, so when takeConnection() throws the handler can still send an
  // ordinary answer.
  auto conn = takeConnection();
  hijacked_ = true;
  return conn;
}

Headers ResponseWriter::headersToSend(bool complete, bool head) const {
  return withDefaults(fixed_, complete, head);
}

// Gives fixed_ away, so it suits the one final use; headersToSend copies and may be called
// repeatedly.
Headers ResponseWriter::takeHeadersToSend(bool complete, bool head) {
  return withDefaults(std::move(fixed_), complete, head);
}

Headers ResponseWriter::withDefaults(Headers h, bool complete, bool head) const {
  if (!bodyAllowedForStatus(status_)) {
    // A 304 may keep a length the handler set, since it describes the content the client already
    // holds; 1xx and 204 may not carry one.
    if (status_ != 304) h.del("Content-Length");
    return h;
  }
  if (!body_.empty() && !h.has("Content-Type")) h.set("Content-Type", "text/plain; charset=utf-8");
  // Only a complete answer has a known length. A HEAD answer whose handler wrote nothing gets
  // none, because 0 would misstate what GET would send.
  if (complete && !h.has("Content-Length") && (!head || !body_.empty())) {
    h.set("Content-Length", std::to_string(body_.size()));
  }
  return h;
}

// Nothing leaves the buffer: body_ keeps all that was written, for the caller to inspect.
bool ResponseRecorder::sendBuffered() {
  flushed_ = true;
  return true;
}

std::unique_ptr<Conn> ResponseRecorder::takeConnection() {
  throw Error("Diese Antwort kann keine Verbindung übergeben");
}

// ---- helpers ----

std::string statusText(int status) {
  // A code without an entry, such as 299, gives an empty string, so callers must cope with a
  // missing text.
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// Meant for an answer not yet begun; after that the status stays and the message is merely
// appended to the body.
void httpError(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.header();
  // A length set for the intended content would not fit the message.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(message);
  w.write("\n");
}

void notFound(ResponseWriter& w) {
  httpError(w, "404 page not found", 404);
}

void redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  std::string target(url);
  // A URL without scheme and host is made absolute against the request's path.
  size_t colon = target.find(':');
  // The colon counts only ahead of any "/", "?" or "#": "mailto:x" has a scheme, while "/a:b" and
  // "a?t=1:2" do not.
  bool hasScheme = colon != std::string::npos && colon > 0 && target.find_first_of("/?#") > colon;
  bool hasHost = target.rfind("//", 0) == 0;
  if (!hasScheme && !hasHost) {
    std::string oldPath = r.path().empty() ? "/" : r.path();
    if (target.empty() || target[0] != '/') {
      // Resolved against the folder of the request: "b" asked for at "/docs/a" becomes "/docs/b".
      target = oldPath.substr(0, oldPath.rfind('/') + 1) + target;
    }
    std::string query;
    // The query is set aside so that cleaning cannot touch slashes and dots inside it, as in
    // "b?next=/x/../y".
    if (size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    bool trailing = !target.empty() && target.back() == '/';
    target = cleanPath(target);
    // The final slash marks a folder; it is put back where cleaning removed it.
    if (trailing && target.back() != '/') target += '/';
    target = escapeBackslashes(target) + query;
  }
  Headers& h = w.header();
  // Asked before this function sets a type itself. A handler that chose its own type gets no link
  // page, as its body would be something else.
  bool hadType = h.has("Content-Type");
  h.set("Location", hexEscapeNonAscii(target));
  bool getOrHead = r.method() == "GET" || r.method() == "HEAD";
  if (!hadType && getOrHead) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (!hadType && r.method() == "GET") {
    w.write(fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(target), statusText(status)));
  }
}

std::string formatHttpDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Fractions are dropped downwards, before 1970 as well: half a second before the epoch prints as
  // 23:59:59 on 31 December 1969.
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  weekday wd{days};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Tries the three layouts in turn, each with a fresh scanner, since a failed attempt may already
// have moved its position. The weekday must be a known name but is not compared with the date.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view s) {
  int wd, day, mon, year, h, m, sec;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  {
    DateScanner c{s};
    if (c.word(kDays, wd) && c.lit(", ") && c.num(2, day) && c.lit(" ") && c.word(kMonths, mon) &&
        c.lit(" ") && c.num(4, year) && c.lit(" ") && c.num(2, h) && c.lit(":") && c.num(2, m) &&
        c.lit(":") && c.num(2, sec) && c.lit(" GMT") && c.done()) {
      // A layout that fits decides the result: an impossible date such as 30 February gives
      // nullopt without trying the others.
      return makeTime(year, mon + 1, day, h, m, sec);
    }
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  {
    DateScanner c{s};
    if (c.word(kLongDays, wd) && c.lit(", ") && c.num(2, day) && c.lit("-") &&
        c.word(kMonths, mon) && c.lit("-") && c.num(2, year) && c.lit(" ") && c.num(2, h) &&
        c.lit(":") && c.num(2, m) && c.lit(":") && c.num(2, sec) && c.lit(" GMT") && c.done()) {
      // Two-digit years from 69 on belong to the 1900s, the others to the 2000s: 94 is 1994, 68 is
      // 2068.
      return makeTime(year >= 69 ? 1900 + year : 2000 + year, mon + 1, day, h, m, sec);
    }
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  {
    DateScanner c{s};
    if (c.word(kDays, wd) && c.lit(" ") && c.word(kMonths, mon) && c.lit(" ") &&
        c.num(2, day, true) && c.lit(" ") && c.num(2, h) && c.lit(":") && c.num(2, m) &&
        c.lit(":") && c.num(2, sec) && c.lit(" ") && c.num(4, year) && c.done()) {
      return makeTime(year, mon + 1, day, h, m, sec);
    }
  }
  return std::nullopt;
}

}  // namespace pelkar

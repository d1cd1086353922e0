/*
 * Turns one raw mail into a flat mbParsed record. parseMessageAt reads the headers, then lets
 * walkPart descend the MIME tree; walkPart calls itself for multiparts and parseMessageAt again
 * for attached messages, handing the depth on so that the recursion ends. A MailWalk per message
 * gathers plain text and HTML, and the HTML counts only when the plain text is blank. Body bytes
 * pass through decodedBody first and mbDecodeCharset second.
 */
#include "base/mail/summary.h"

#include <date/date.h>

#include <algorithm>
#include <array>

#include "base/mail/text.h"
#include "base/text.h"

namespace pelkar {

namespace {

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Digits only, so a sign fails. Four digits at most keep `out` far from overflow; after a false
// return it may hold a partial value.
bool number(std::string_view s, int& out) {
  if (s.empty() || s.size() > 4) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Minutes east of UTC.
std::optional<int> zoneOffset(std::string_view z) {
  if (z.size() == 5 && (z[0] == '+' || z[0] == '-')) {
    int hhmm = 0;
    if (!number(z.substr(1), hhmm) || hhmm % 100 > 59) return std::nullopt;
    // The four digits were read as one number and are split again: "-0330" gives 330, so 3 * 60 +
    // 30 = 210 and the result is -210.
    const int m = hhmm / 100 * 60 + hhmm % 100;
    return z[0] == '-' ? -m : m;
  }
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"UT", 0},        {"UTC", 0},       {"GMT", 0},       {"Z", 0},
      {"EST", -5 * 60}, {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60},
      {"MST", -7 * 60}, {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60}};
  for (const auto& [name, off] : kNames) {
    if (caseFoldEqual(z, name)) return off;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Time> parseMailDate(std::string_view text) {
  if (const size_t paren = text.find('('); paren != std::string_view::npos) {
    text = text.substr(0, paren);  // a trailing comment names the zone again
  }
  std::vector<std::string_view> w = words(text);
  // The weekday is known by its comma alone and is not compared with the date.
  if (!w.empty() && w[0].ends_with(',')) w.erase(w.begin());
  if (w.size() != 5) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int day = 0, year = 0, month = 0;
  if (!number(w[0], day) || !number(w[2], year)) return std::nullopt;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (caseFoldEqual(w[1], kMonths[i])) month = static_cast<int>(i) + 1;
  }
  // Two-digit years are split at 50: 49 becomes 2049 and 50 becomes 1950. Years of another length
  // are taken as written.
  if (w[2].size() == 2) year += year < 50 ? 2000 : 1900;
  int h = 0, m = 0, s = 0;
  const std::string_view t = w[3];
  // The length test comes first, since it makes t[2], and for eight characters t[5], valid to
  // read. With five characters the seconds stay 0.
  if ((t.size() != 5 && t.size() != 8) || t[2] != ':' || !number(t.substr(0, 2), h) ||
      !number(t.substr(3, 2), m) || (t.size() == 8 && (t[5] != ':' || !number(t.substr(6), s)))) {
    return std::nullopt;
  }
  const auto off = zoneOffset(w[4]);
  const date::year_month_day ymd{date::year(year), date::month(month), date::day(day)};
  // An unknown month name left `month` at 0. ymd.ok() refuses days the month lacks, such as 30
  // February. Second 60 is let through for leap seconds and runs over into the next minute:
  // 23:59:60 becomes 00:00:00 of the next day.
  if (!off || month == 0 || !ymd.ok() || h > 23 || m > 59 || s > 60) return std::nullopt;
  // A zone east of UTC is ahead of it, so its offset is subtracted: 14:30:15 +0100 is 13:30:15
  // UTC.
  const auto secs = date::sys_days(ymd).time_since_epoch() + std::chrono::hours(h) +
                    std::chrono::minutes(m) + std::chrono::seconds(s) - std::chrono::minutes(*off);
  return Time::fromUnix(std::chrono::duration_cast<std::chrono::seconds>(secs).count());
}

namespace {

constexpr int kMailNestingDepth = 10;
constexpr size_t kAttachedMessageRead = size_t{50} << 20;
// Tested before a part is added, not after, so one part may carry a buffer past its limit.
constexpr size_t kPlainTextBuffer = 200000;
constexpr size_t kHTMLTextBuffer = 400000;
constexpr size_t kSearchTextChars = 32000;
constexpr size_t kUnparsableTextChars = 4000;

const MimeCharsetHook& wordCharsets() {
  static const MimeCharsetHook hook = mbCharsetReader;
  return hook;
}

std::string decodeHeaderWords(std::string_view s) {
  return mimeDecodeWords(s, wordCharsets()).value_or(std::string(s));
}

// The first `n` characters of `s`, and "…" when that cut something off.
std::string cutToChars(std::string s, size_t n) {
  size_t at = 0;
  for (size_t count = 0; at < s.size() && count < n; ++count) {
    at += std::max<size_t>(1, decodeRune(std::string_view(s).substr(at)).second);
  }
  if (at < s.size()) {
    s.resize(at);
    s += "…";
  }
  return s;
}

std::string dropInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto [r, n] = decodeRune(s);
    // The decoder reports a bad byte as U+FFFD of length 1. A U+FFFD really present in the text is
    // three bytes long and stays.
    if (!(r == 0xFFFD && n == 1)) out.append(s.data(), n);
    s.remove_prefix(n);
  }
  return out;
}

int mailBase64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 in groups of four, up to `cap` bytes: a group that does not decode ends the
// output, and a padded group is the last one; an incomplete group at the end gives nothing.
std::string mailBase64Prefix(std::string_view text, size_t cap) {
  std::string out;
  out.reserve(std::min(cap, text.size() / 4 * 3));
  for (size_t i = 0; i + 4 <= text.size() && out.size() < cap; i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      // Padding counts only in the third and fourth place, and after one "=" nothing but "=" may
      // follow: "QQ=Q" ends the output before this group adds a byte.
      if (c == '=' && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = mailBase64Value(c)) < 0) {
        return out;
      }
    }
    // Four 6-bit values make 24 bits: "TWFu" gives 19, 22, 5 and 46, which is 0x4D616E or "Man".
    // "TQ==" gives 0x4D0000 and, with two pads, just the "M".
    const uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | v[3];
    out.push_back(char(n >> 16));
    if (pad < 2) out.push_back(char(n >> 8 & 0xFF));
    if (pad < 1) out.push_back(char(n & 0xFF));
    if (pad > 0) break;
  }
  if (out.size() > cap) out.resize(cap);
  return out;
}

// A part's decoded body, at most `cap` bytes. Where the transfer encoding changes nothing
// the result is a view into `body`, so that an attached message or a long text is not copied
// before it is read; otherwise it lives in `out`.
std::string_view decodedBody(const MimeHeaders& header, std::string_view body, size_t cap,
                             std::string& out) {
  const std::string enc = toLower(trimSpace(mimeHeader(header, "Content-Transfer-Encoding")));
  if (enc == "base64") {
    // Four characters for every three bytes, and a group more for the cut.
    const size_t chars =
        cap > std::string_view::npos / 2 ? std::string_view::npos : cap / 3 * 4 + 4;
    // White space has to go first, as the decoder counts fixed groups of four and stops at a line
    // break. For a cap of 10, 10 / 3 * 4 + 4 = 16 characters are kept, enough for 12 bytes, which
    // are then cut to 10.
    out = mailBase64Prefix(mbB64Clean(body, chars), cap);
    return out;
  }
  if (enc == "quoted-printable") {
    out = mimeQuotedPrintableDecode(body);
    if (out.size() > cap) out.resize(cap);
    return out;
  }
  return body.substr(0, cap);
}

struct MailWalk {
  std::string plain;
  std::string html;
  std::vector<std::string>& atts;
};

mbParsed parseMessageAt(std::string_view raw, int depth);

// The tests run in a fixed order: a multipart within the depth limit is opened even if it has a
// name, then anything named or marked as attachment is only listed, and just what remains is read
// as text or as an attached message. `contentType` comes apart from `h` because the caller has
// already put text/plain in place of a missing header.
void walkPart(MailWalk& w, std::string_view contentType, const MimeHeaders& h,
              std::string_view body, int depth) {
  const MimeMediaType mt = mimeMediaType(contentType).value_or(MimeMediaType{"text/plain", {}});
  auto param = [](const MimeMediaType& m, const char* name) {
    const auto it = m.params.find(name);
    return it == m.params.end() ? std::string() : it->second;
  };
  const std::optional<MimeMediaType> disp = mimeMediaType(mimeHeader(h, "Content-Disposition"));
  std::string file = disp ? decodeHeaderWords(param(*disp, "filename")) : std::string();
  if (file.empty()) file = decodeHeaderWords(param(mt, "name"));

  // At the depth limit a multipart drops to the tests below: named or marked as attachment it is
  // listed, otherwise it leaves nothing.
  if (mt.type.starts_with("multipart/") && depth < kMailNestingDepth) {
    const std::string boundary = param(mt, "boundary");
    for (const MimeEntityView& part : mimeMultipartRaw(body, boundary)) {
      std::string ct = mimeHeader(part.headers, "Content-Type");
      if (ct.empty()) ct = "text/plain";
      walkPart(w, ct, part.headers, part.body, depth + 1);
    }
    return;
  }
  if (!file.empty() || (disp && disp->type.starts_with("attachment"))) {
    w.atts.push_back(file.empty() ? "(Anhang " + mt.type + ")" : file);
    return;
  }
  if (mt.type == "text/plain" || mt.type == "text/html") {
    std::string& buffer = mt.type == "text/plain" ? w.plain : w.html;
    if (buffer.size() >= (&buffer == &w.plain ? kPlainTextBuffer : kHTMLTextBuffer)) return;
    std::string decoded;
    buffer += mbDecodeCharset(param(mt, "charset"), decodedBody(h, body, kMbPartBodyCap, decoded));
    buffer += '\n';
    return;
  }
  if (mt.type == "message/rfc822" && depth < kMailNestingDepth) {
    std::string decoded;
    const mbParsed inner = parseMessageAt(
        decodedBody(h, body.substr(0, kAttachedMessageRead), kMbPartBodyCap, decoded), depth + 1);
    if (!inner.Subject.empty()) w.atts.push_back("Nachricht: " + inner.Subject);
    w.plain += inner.Text;
  }
}

// One message, its walk starting at `depth`: an attached message counts on from its
// container, so that nesting either way stops at the same depth.
mbParsed parseMessageAt(std::string_view raw, int depth) {
  mbParsed p;
  MimeEntityView msg;
  try {
    msg = mimeReadMessageView(raw);
  } catch (const std::exception&) {
    p.Text = cutToChars(dropInvalidUtf8(raw), kUnparsableTextChars);
    return p;
  }
  p.MsgID = mimeHeader(msg.headers, "Message-Id");
  p.Subject = decodeHeaderWords(mimeHeader(msg.headers, "Subject"));

  const std::string from = mimeHeader(msg.headers, "From");
  const auto fromList = mimeAddressList(from, wordCharsets());
  if (fromList && fromList->size() == 1) {
    p.From = toLower((*fromList)[0].address);
  } else {
    p.From = decodeHeaderWords(from);
  }

  for (const char* name : {"To", "Cc", "Bcc"}) {
    const std::string value = mimeHeader(msg.headers, name);
    if (value.empty()) continue;
    if (const auto list = mimeAddressList(value, wordCharsets())) {
      for (const MimeAddress& a : *list) p.To.push_back(toLower(a.address));
    }
  }
  if (const auto d = parseMailDate(mimeHeader(msg.headers, "Date"))) p.Date = *d;

  std::string ct = mimeHeader(msg.headers, "Content-Type");
  if (ct.empty()) ct = "text/plain";
  MailWalk w{{}, {}, p.Atts};
  walkPart(w, ct, msg.headers, msg.body, depth);
  // Each text part read adds a line feed, even an empty one, so the test trims first; otherwise an
  // empty plain part would hide the HTML.
  std::string text = trimSpace(w.plain).empty() ? mbHTMLText(w.html) : std::move(w.plain);
  // Done before the cut, so that runs of blanks do not use up the character limit.
  mbCollapseBlanks(text);
  p.Text = cutToChars(std::string(trimSpace(text)), kSearchTextChars);
  return p;
}

}  // namespace

mbParsed mbParseMail(std::string_view raw) {
  return parseMessageAt(raw, 0);
}

std::string mbB64Clean(std::string_view bytes, size_t limit) {
  std::string out;
  out.reserve(std::min(limit, bytes.size()));
  for (const char c : bytes) {
    if (out.size() >= limit) break;
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

std::string mbPartBody(const MimeHeaders& header, std::string_view body, size_t cap) {
  std::string out;
  const std::string_view decoded = decodedBody(header, body, cap, out);
  // A view outside `out` points into `body` and has to be copied, since the returned string must
  // not depend on the caller's bytes.
  if (decoded.data() != out.data()) out = std::string(decoded);
  return out;
}

}  // namespace pelkar

#include "m365backup/mail/export.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "base/content_line.h"
#include "base/mail/text.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "m365backup/mail/model.h"
#include "m365backup/repository/repo.h"

namespace pelkar {

namespace {

std::string escape(std::string_view s, bool crlf) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == ';') {
      out += "\\;";
    } else if (c == ',') {
      out += "\\,";
    } else if (c == '\n') {
      out += "\\n";
    } else if (crlf && c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += "\\n";
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

bool digits(std::string_view s, size_t at, size_t n, int& v) {
  v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

std::string icsStamp(std::chrono::sys_seconds t) {
  return date::format("%Y%m%dT%H%M%SZ", t);
}

// The address of a recipient for a mailto: value: the part in angle brackets when there is
// one.
// Values written without escaping (ids, addresses, phone numbers) lose their line breaks: a
// break in one would end the content line, and the text after it would stand in the file as
// lines of its own, whole events or cards included.
std::string exportNoBreaks(std::string s) {
  std::erase_if(s, [](char c) { return c == '\r' || c == '\n'; });
  return s;
}

std::string mailtoOf(const Json& v) {
  std::string a = mbAddrOf(v);
  if (const size_t lt = a.rfind('<'); lt != std::string::npos) {
    a = std::string(trim(std::string_view(a).substr(lt), "<>"));
  }
  return exportNoBreaks(std::move(a));
}

const char* dayCode(const std::string& d) {
  static const std::pair<const char*, const char*> days[] = {
      {"sunday", "SU"},   {"monday", "MO"}, {"tuesday", "TU"},  {"wednesday", "WE"},
      {"thursday", "TH"}, {"friday", "FR"}, {"saturday", "SA"},
  };
  for (const auto& [name, code] : days) {
    if (d == name) return code;
  }
  return "";
}

const char* weekIndex(const std::string& idx) {
  static const std::pair<const char*, const char*> idxs[] = {
      {"first", "1"}, {"second", "2"}, {"third", "3"}, {"fourth", "4"}, {"last", "-1"}};
  for (const auto& [name, code] : idxs) {
    if (idx == name) return code;
  }
  return "";
}

}  // namespace

std::string mbICSEsc(std::string_view s) {
  return escape(s, true);
}

std::string mbVCFEsc(std::string_view s) {
  return escape(s, false);
}

std::string mbFold(std::string_view line) {
  return foldContentLine(line, 73);
}

std::optional<std::string> mbICSTime(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const std::string dt = mbText(v, "dateTime");
  if (dt.empty()) return std::nullopt;
  const std::string_view s = std::string_view(dt).substr(0, 19);
  int y, mo, d, h, mi, se;
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || !digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) ||
      !digits(s, 11, 2, h) || !digits(s, 14, 2, mi) || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year(y), date::month(unsigned(mo)), date::day(unsigned(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  const auto wall = std::chrono::seconds(((h * 60) + mi) * 60 + se);
  std::chrono::sys_seconds utc{date::sys_days(ymd).time_since_epoch() + wall};
  const std::string zone = mbText(v, "timeZone");
  if (!zone.empty() && !equalFold(zone, "UTC")) {
    try {
      const date::time_zone* z = date::locate_zone(zone);
      const date::local_seconds lt{date::local_days(ymd).time_since_epoch() + wall};
      utc = z->to_sys(lt, date::choose::earliest);
    } catch (const std::exception&) {
      // Windows zone names and other unknown ones: the time is taken as UTC.
    }
  }
  return icsStamp(utc);
}

std::string mbRRule(const Json& rec, bool allDay) {
  if (!rec.is_object()) return "";
  const auto pit = rec.find("pattern");
  if (pit == rec.end() || !pit->is_object()) return "";
  const Json& p = *pit;
  static const Json none = Json::object();
  const auto rit = rec.find("range");
  const Json& range = rit != rec.end() && rit->is_object() ? *rit : none;

  const std::string type = mbPrint(p, "type");
  std::string freq;
  if (type == "daily") {
    freq = "DAILY";
  } else if (type == "weekly") {
    freq = "WEEKLY";
  } else if (type == "absoluteMonthly" || type == "relativeMonthly") {
    freq = "MONTHLY";
  } else if (type == "absoluteYearly" || type == "relativeYearly") {
    freq = "YEARLY";
  } else {
    return "";
  }
  const bool relative = hasPrefix(type, "relative");
  std::string out = "FREQ=" + freq;
  if (const int64_t iv = mbInt(p, "interval"); iv > 1) out += ";INTERVAL=" + std::to_string(iv);
  if (const auto dw = p.find("daysOfWeek");
      dw != p.end() && dw->is_array() && !dw->empty() && (freq == "WEEKLY" || relative)) {
    // A relative pattern names the week of the month, without which it would recur weekly.
    const std::string pos = relative ? weekIndex(mbPrint(p, "index")) : "";
    out += ";BYDAY=";
    bool first = true;
    for (const Json& d : *dw) {
      if (!first) out += ',';
      first = false;
      const std::string code = dayCode(d.is_string() ? d.get<std::string>() : goPrint(d));
      if (!code.empty()) out += pos + code;
    }
  }
  if (freq == "YEARLY") {
    if (const int64_t m = mbInt(p, "month"); m >= 1 && m <= 12) {
      out += ";BYMONTH=" + std::to_string(m);
    }
  }
  if (const int64_t md = mbInt(p, "dayOfMonth"); md > 0) out += ";BYMONTHDAY=" + std::to_string(md);
  const std::string rtype = mbPrint(range, "type");
  if (rtype == "endDate") {
    const std::string end = mbText(range, "endDate");
    if (end.size() >= 10) {
      // UNTIL takes the value type of DTSTART: a date for all-day events.
      out += ";UNTIL=" + replaceAll(end.substr(0, 10), "-", "") + (allDay ? "" : "T235959Z");
    }
  } else if (rtype == "numbered") {
    out += ";COUNT=" + std::to_string(mbInt(range, "numberOfOccurrences"));
  }
  return out;
}

std::string mbEventsICS(const Json& events) {
  std::string out =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//TOLVI IT-Systemhaus//Pelkar-Sicherung//DE\r\n"
      "CALSCALE:GREGORIAN\r\n";
  if (events.is_array()) {
    for (const Json& e : events) {
      if (!e.is_object()) continue;
      const std::string type = mbPrint(e, "type");
      if (type == "occurrence" || type == "exception") continue;
      out += "BEGIN:VEVENT\r\n";
      std::string uid = mbText(e, "iCalUId");
      if (uid.empty()) uid = mbPrint(e, "id") + "@tolvi-sicherung";
      out += mbFold("UID:" + exportNoBreaks(std::move(uid)));
      Json mod = {{"timeZone", "UTC"}};
      if (const auto lm = e.find("lastModifiedDateTime"); lm != e.end()) mod["dateTime"] = *lm;
      const std::optional<std::string> stamp = mbICSTime(mod);
      out += "DTSTAMP:" +
             (stamp ? *stamp
                    : icsStamp(std::chrono::floor<std::chrono::seconds>(
                          std::chrono::system_clock::now()))) +
             "\r\n";
      const auto ad = e.find("isAllDay");
      const bool allDay = ad != e.end() && ad->is_boolean() && ad->get<bool>();
      for (const auto& [key, name] : {std::pair{"start", "DTSTART"}, std::pair{"end", "DTEND"}}) {
        const auto v = e.find(key);
        if (v == e.end()) continue;
        const std::optional<std::string> t = mbICSTime(*v);
        if (!t) continue;
        // An all-day event covers its calendar day wherever it is read: the day as stored,
        // never moved through its zone into UTC (midnight in Berlin is the evening before).
        out += allDay
                   ? std::string(name) +
                         ";VALUE=DATE:" + replaceAll(mbText(*v, "dateTime").substr(0, 10), "-", "")
                   : std::string(name) + ":" + *t;
        out += "\r\n";
      }
      out += mbFold("SUMMARY:" + mbICSEsc(mbPrint(e, "subject")));
      if (const auto loc = e.find("location"); loc != e.end() && loc->is_object()) {
        if (const std::string name = mbText(*loc, "displayName"); !name.empty()) {
          out += mbFold("LOCATION:" + mbICSEsc(name));
        }
      }
      if (const auto body = e.find("body"); body != e.end() && body->is_object()) {
        std::string text = mbPrint(*body, "content");
        if (equalFold(mbPrint(*body, "contentType"), "html")) text = mbHTMLText(text);
        if (!trimSpace(text).empty()) {
          if (runeCount(text) > 4000) text = std::string(cutRunes(text, 4000)) + "…";
          out += mbFold("DESCRIPTION:" + mbICSEsc(text));
        }
      }
      if (const auto org = e.find("organizer"); org != e.end()) {
        if (!mbAddrOf(*org).empty()) out += mbFold("ORGANIZER:mailto:" + mailtoOf(*org));
      }
      if (const auto att = e.find("attendees"); att != e.end() && att->is_array()) {
        for (const Json& a : *att) {
          if (const std::string m = mailtoOf(a); !m.empty()) out += mbFold("ATTENDEE:mailto:" + m);
        }
      }
      if (const auto rec = e.find("recurrence"); rec != e.end() && rec->is_object()) {
        if (const std::string rule = mbRRule(*rec, allDay); !rule.empty()) {
          out += mbFold("RRULE:" + rule);
        }
      }
      out += "END:VEVENT\r\n";
    }
  }
  out += "END:VCALENDAR\r\n";
  return out;
}

std::string mbContactsVCF(const Json& contacts) {
  std::string out;
  if (!contacts.is_array()) return out;
  for (const Json& c : contacts) {
    if (!c.is_object()) continue;
    out += "BEGIN:VCARD\r\nVERSION:3.0\r\n";
    std::string n = "N:";
    for (const char* k : {"surname", "givenName", "middleName", "title"}) {
      n += mbVCFEsc(mbText(c, k)) + ";";
    }
    out += mbFold(n);
    std::string fn = mbText(c, "displayName");
    if (fn.empty()) {
      fn = std::string(trimSpace(mbText(c, "givenName") + " " + mbText(c, "surname")));
    }
    out += mbFold("FN:" + mbVCFEsc(fn));
    if (const std::string org = mbText(c, "companyName"); !org.empty()) {
      out += mbFold("ORG:" + mbVCFEsc(org) + ";" + mbVCFEsc(mbText(c, "department")));
    }
    if (const std::string t = mbText(c, "jobTitle"); !t.empty()) {
      out += mbFold("TITLE:" + mbVCFEsc(t));
    }
    if (const auto em = c.find("emailAddresses"); em != c.end() && em->is_array()) {
      for (const Json& a : *em) {
        if (!a.is_object()) continue;
        if (const std::string addr = mbText(a, "address"); !addr.empty()) {
          out += mbFold("EMAIL;TYPE=INTERNET:" + exportNoBreaks(addr));
        }
      }
    }
    for (const auto& [key, type] :
         {std::pair{"businessPhones", "WORK,VOICE"}, std::pair{"homePhones", "HOME,VOICE"}}) {
      const auto ph = c.find(key);
      if (ph == c.end() || !ph->is_array()) continue;
      for (const Json& p : *ph) {
        out += mbFold(std::string("TEL;TYPE=") + type + ":" +
                      exportNoBreaks(p.is_string() ? p.get<std::string>() : goPrint(p)));
      }
    }
    if (const std::string m = mbText(c, "mobilePhone"); !m.empty()) {
      out += mbFold("TEL;TYPE=CELL:" + exportNoBreaks(m));
    }
    for (const auto& [key, type] :
         {std::pair{"businessAddress", "WORK"}, std::pair{"homeAddress", "HOME"}}) {
      const auto a = c.find(key);
      if (a == c.end() || !a->is_object()) continue;
      if (mbText(*a, "street").empty() && mbText(*a, "city").empty()) continue;
      std::string line = std::string("ADR;TYPE=") + type + ":;;";
      bool first = true;
      for (const char* k : {"street", "city", "state", "postalCode", "countryOrRegion"}) {
        if (!first) line += ';';
        first = false;
        line += mbVCFEsc(mbText(*a, k));
      }
      out += mbFold(line);
    }
    if (const std::string notes = mbText(c, "personalNotes"); !notes.empty()) {
      out += mbFold("NOTE:" + mbVCFEsc(notes));
    }
    out += "END:VCARD\r\n";
  }
  return out;
}

namespace {

std::string fromTree(const CancelCtx& ctx, mbRepo& repo, const std::vector<std::string>& ids,
                     std::string (*convert)(const Json&)) {
  if (ids.empty()) return "";
  Json list;
  repo.GetJSON(ctx, ids, list);
  if (!list.is_array() || list.empty()) return "";
  return convert(list);
}

}  // namespace

std::string mbTreeICS(const CancelCtx& ctx, mbRepo& repo, const std::vector<std::string>& ids) {
  return fromTree(ctx, repo, ids, mbEventsICS);
}

std::string mbTreeVCF(const CancelCtx& ctx, mbRepo& repo, const std::vector<std::string>& ids) {
  return fromTree(ctx, repo, ids, mbContactsVCF);
}

}  // namespace pelkar

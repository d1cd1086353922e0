// The generated backup data and the three forms items leave the simulator in: drive-item
// JSON with its content hash, message JSON and MIME text.

#include <date/date.h>
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/mail/text.h"
#include "base/msgraph.h"
#include "base/quickxor.h"
#include "base/text.h"
#include "m365sim/backup/backup.h"
#include "m365sim/mail/context.h"

namespace pelkar {

namespace {

struct Partner {
  const char* address;
  const char* name;
};
// The code below indexes this table with `i % 3` and with 0 to 2 directly, so removing an entry
// reads past its end and an added one stays unused until the modulus follows.
constexpr Partner kPartners[] = {
    {"einkauf@lieferant-berger.example", "Berger Großhandel GmbH"},
    {"info@kunde-hollmann.example", "Hollmann Maschinenbau KG"},
    {"buchhaltung@stb-wiese.example", "Steuerberatung Wiese"},
};
// The ending .invalid is reserved and never resolves, so a client that does load the image reaches
// no real host.
constexpr std::string_view kTrackingHost = "tracking.newsletter.invalid";

std::string stamp(const Time& t) {
  return formatRFC3339(t.utc().truncateToSeconds());
}

Time hoursBefore(const msSim& sim, int hours) {
  return sim.now().utc().truncateToSeconds().add(-std::chrono::hours(hours));
}

// Depth first, each folder ahead of its children. `node` and `parent` differ only in the first
// call: the site's folders are filed under "root", whereas the items must point to the drive's own
// root, "root-" plus the drive ID.
void siteTree(std::vector<simBkFile>& out, const simTenant& t, const std::string& d,
              const std::string& node, const std::string& parent, int depth,
              const std::string& mod) {
  const auto kids = t.SiteFolders.find(d + "|" + node);
  if (kids == t.SiteFolders.end()) return;
  for (const Json& c : kids->second) {
    simBkFile f;
    f.ID = js(c, "id");
    f.Name = js(c, "name");
    f.Folder = c.is_object() && c.contains("folder");
    f.Mod = mod;
    f.Parent = parent;
    // The size follows from the length of the ID, so files differ in size yet come out the same
    // each time: an ID of 10 characters gives 37 * 10 + 2000 = 2370 bytes.
    if (!f.Folder) f.Data = simBkContent(f.Name, f.ID, 37 * f.ID.size() + 2000);
    out.push_back(f);
    // The first call has depth 0, so at most seven levels are listed. The limit also ends the
    // recursion should the folders refer to each other in a circle.
    if (f.Folder && depth < 6) siteTree(out, t, d, f.ID, f.ID, depth + 1, mod);
  }
}

// Date in the form of mail headers, in UTC to match the fixed offset, for example "Fri, 10 Mar
// 2023 09:00:00 +0000".
std::string mailDate(const Time& t) {
  const date::sys_seconds s{std::chrono::seconds(t.utc().sec)};
  return date::format("%a, %d %b %Y %H:%M:%S +0000", s);
}

// Header lines are plain ASCII by tradition, so a name such as "Berger Großhandel GmbH" goes out
// as encoded words.
std::string headerText(std::string_view s) {
  return headerNeedsEncoding(s) ? qEncodeWords(s) : std::string(s);
}

// A few KiB, the same for the same name in every mailbox: a backup that stores large
// attachments once must find the invoice sent to several users to be one and the same.
std::string pdfStub(std::string_view name) {
  std::string pdf = "%PDF-1.4\n% TOLVI Simulator " + std::string(name) + "\n1 0 obj<<>>endobj\n";
  // Numbered comment lines fill the text up to at least 6000 bytes; the trailer comes on top.
  for (int i = 0; pdf.size() < 6000; ++i) {
    pdf += fmt::format("% Zeile {:04} {}\n", i, name);
  }
  return pdf + "trailer<<>>\n%%EOF\n";
}

std::string htmlOf(const simBkMsg& m) {
  std::string html = "<html><body><p>";
  for (char c : m.Body) {
    if (c == '\n') {
      html += "<br>";
    } else {
      html += c;
    }
  }
  html += "</p>";
  // Only the HTML part carries these; the plain text part of the same message is built from Body
  // alone.
  if (m.HTML) {
    html += "<p><img src=\"https://" + std::string(kTrackingHost) +
            "/pixel.gif\" width=\"1\" height=\"1\"><script>alert('x')</script></p>";
  }
  return html + "</body></html>";
}

}  // namespace

std::string simBkContent(std::string_view name, std::string_view id, size_t n) {
  const std::string line = fmt::format("TOLVI Simulator – Inhalt von {} ({})\n", name, id);
  std::string out;
  // Room for one line more than asked, because the loop overshoots by up to a line before the cut.
  out.reserve(n + line.size());
  while (out.size() < n) out += line;
  // Cuts by bytes, so the end may fall inside a line or even inside a multi-byte character. With n
  // = 0 the result is empty.
  out.resize(n);
  return out;
}

Json simBkItemJSON(const simBkFile& f) {
  // The content tag has to change whenever the content does. Size alone would miss a replacement
  // of equal length, hence the revision: a file "x" of 900 bytes has "c-x-900", and after one
  // replacement by another 900 bytes "c-x-900-1".
  Json j{{"id", f.ID},
         {"name", f.Name},
         {"parentReference", {{"id", f.Parent}}},
         {"cTag", f.Rev == 0 ? fmt::format("c-{}-{}", f.ID, f.Folder ? 0 : f.Data.size())
                             : fmt::format("c-{}-{}-{}", f.ID, f.Data.size(), f.Rev)},
         {"lastModifiedDateTime", f.Mod}};
  // The root is recognised by its empty parent, and the mere presence of the empty object marks it
  // for the reader.
  if (f.Parent.empty()) j["root"] = Json::object();
  if (f.Folder) {
    j["folder"] = Json{{"childCount", 0}};
  } else {
    // Computed from the current data on each call, so the hash cannot lag behind a replaced
    // content.
    mbQuickXor h;
    h.Write(f.Data);
    j["file"] = Json{{"hashes", {{"quickXorHash", h.Sum()}}}};
    j["size"] = f.Data.size();
  }
  return j;
}

Json simBkMsgJSON(const simBkMsg& m) {
  Json to = Json::array();
  std::string_view rest = m.To;
  // Splits at commas. Without a further comma, substr takes the whole rest and the loop ends after
  // it. Blank pieces are dropped, so an empty To gives an empty array, and "a@x, b@y" gives two
  // recipients.
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view piece = trimSpace(rest.substr(0, comma));
    if (!piece.empty()) to.push_back(Json{{"emailAddress", {{"address", piece}, {"name", piece}}}});
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  const std::string date = formatRFC3339(m.Date);
  // The internet message ID is built exactly like the Message-ID header in simBkMIME, so that both
  // forms of a generated message can be recognised as the same one; change them together.
  return Json{
      {"id", m.ID},
      {"subject", m.Subject},
      {"from", {{"emailAddress", {{"address", m.From}, {"name", m.FromName}}}}},
      {"toRecipients", std::move(to)},
      {"ccRecipients", Json::array()},
      {"receivedDateTime", date},
      {"sentDateTime", date},
      {"isRead", m.Read},
      {"isDraft", m.Draft},
      {"hasAttachments", !m.Att.empty()},
      {"internetMessageId", "<" + toLower(m.ID) + "@" + std::string(kSimMessageDomain) + ">"},
      {"parentFolderId", m.Folder},
      {"flag", {{"flagStatus", "notFlagged"}}},
      {"categories", Json::array()}};
}

std::string simB64Lines(std::string_view bytes) {
  const std::string b = base64Encode(bytes);
  std::string out;
  out.reserve(b.size() + b.size() / 76 * 2);
  // 58 bytes become 80 characters and thus lines of 76 and 4. Putting the line break ahead of each
  // line but the first keeps the end free of one, and append stops at the end of the text by
  // itself.
  for (size_t at = 0; at < b.size(); at += 76) {
    if (at) out += "\r\n";
    out.append(b, at, 76);
  }
  return out;
}

std::string simBkMIME(const simBkMsg& m) {
  // An imported message goes out again byte for byte; none of the other fields are consulted.
  if (!m.Raw.empty()) return m.Raw;
  // Derived from the message ID, so repeated calls give identical text. The parts are all base64,
  // which has no underscore, so the boundary cannot occur inside them.
  const std::string B = "=_sim_" + m.ID;
  std::string s;
  auto line = [&s](std::string_view l) {
    s += l;
    s += "\r\n";
  };
  line("Message-ID: <" + toLower(m.ID) + "@" + std::string(kSimMessageDomain) + ">");
  line("Date: " + mailDate(m.Date));
  line("From: " + headerText(m.FromName) + " <" + m.From + ">");
  line("To: " + m.To);
  line("Subject: " + headerText(m.Subject));
  line("MIME-Version: 1.0");
  line("Content-Type: multipart/mixed; boundary=\"" + B + "\"");
  line("");
  line("--" + B);
  line("Content-Type: multipart/alternative; boundary=\"" + B + "-alt\"");
  line("");
  line("--" + B + "-alt");
  line("Content-Type: text/plain; charset=utf-8");
  line("Content-Transfer-Encoding: base64");
  line("");
  // Without a body the part stays empty instead of gaining another blank line. The HTML part needs
  // no such test, as it has at least its tags.
  if (!m.Body.empty()) line(simB64Lines(m.Body));
  line("--" + B + "-alt");
  line("Content-Type: text/html; charset=utf-8");
  line("Content-Transfer-Encoding: base64");
  line("");
  line(simB64Lines(htmlOf(m)));
  // Ends the inner multipart before the attachment, which thereby becomes a sibling of the text in
  // the outer one rather than a third alternative.
  line("--" + B + "-alt--");
  if (!m.Att.empty()) {
    line("--" + B);
    line("Content-Type: application/pdf; name=\"" + m.Att + "\"");
    line("Content-Disposition: attachment; filename=\"" + m.Att + "\"");
    line("Content-Transfer-Encoding: base64");
    line("");
    line(simB64Lines(pdfStub(m.Att)));
  }
  line("--" + B + "--");
  return s;
}

// The data hangs on the tenant and is made once; the reference is valid as long as the tenant
// keeps it.
simBkTenant& simBkOf(simTenant& t) {
  if (!t.bk) t.bk = std::make_shared<simBkTenant>();
  return *t.bk;
}

std::vector<simBkFile>& simBkTenant::drive(const msSim& sim, const simTenant& t,
                                           const std::string& d) {
  // An existing drive is returned as it stands, including changes made since; generating again
  // would undo them. References handed out stay valid when other drives are added, since std::map
  // does not move its entries.
  if (const auto it = drives.find(d); it != drives.end()) return it->second;
  std::vector<simBkFile> items;
  const std::string root = "root-" + d;
  // The only item with neither parent nor modification time. It has to come first, as the callers
  // are promised the root in front.
  items.push_back(simBkFile{root, "", "root", true, "", ""});
  const std::string mod = stamp(hoursBefore(sim, 72));
  // The prefix decides the content: "od-" gets a fixed folder and three files, any other ID the
  // tenant's site folders. An ID without entries there yields a drive with just its root.
  if (d.starts_with("od-")) {
    items.push_back(simBkFile{d + "-doc", root, "Dokumente", true, "", mod});
    items.push_back(simBkFile{d + "-f1", d + "-doc", "Angebot 2026.docx", false,
                              simBkContent("Angebot", d, 18000), mod});
    items.push_back(simBkFile{d + "-f2", d + "-doc", "Notizen.txt", false,
                              simBkContent("Notizen", d, 900), mod});
    items.push_back(simBkFile{d + "-f3", root, "Kalkulation.xlsx", false,
                              simBkContent("Kalkulation", d, 24000), mod});
  } else {
    siteTree(items, t, d, "root", root, 0, mod);
  }
  return drives.emplace(d, std::move(items)).first->second;
}

simBkBox& simBkTenant::box(const msSim& sim, const simTenant& t, const std::string& u) {
  if (const auto it = boxes.find(u); it != boxes.end()) return it->second;
  const std::string id8 = u.substr(0, 8);
  const std::string id6 = u.substr(0, 6);
  const Json* user = t.user(u);
  // An unknown user still gets a full mailbox, only with empty address and name.
  const std::string upn = user ? js(*user, "userPrincipalName") : std::string();
  const std::string name = user ? js(*user, "displayName") : std::string();

  simBkBox b;
  auto fld = [&id8](std::string_view key) { return "fld-" + id8 + "-" + std::string(key); };
  const std::string inbox = fld("inbox");
  b.Folders = {
      {inbox, "Posteingang", "", "inbox", false},
      {fld("proj"), "Projekte", inbox, "", false},
      {fld("priv"), "Privat", inbox, "", false},
      {fld("sent"), "Gesendete Elemente", "", "sentitems", false},
      {fld("drafts"), "Entwürfe", "", "drafts", false},
      {fld("deleted"), "Gelöschte Elemente", "", "deleteditems", false},
      {fld("junk"), "Junk-E-Mail", "", "junkemail", false},
      {fld("outbox"), "Postausgang", "", "outbox", false},
      {fld("archive"), "Archiv", "", "archive", false},
      {fld("recov"), "Deletions", "", "recoverableitemsdeletions", true},
  };

  const Time now = sim.now().utc().truncateToSeconds();
  // The returned reference points into the vector and is valid only until the next message is
  // added. The calls below therefore finish with one message before adding another, and the draft,
  // held longest, is added last.
  auto add = [&](std::string_view folder, std::string subject, std::string from,
                 std::string fromName, std::string body, int age) -> simBkMsg& {
    simBkMsg m;
    m.Seq = ++b.Seq;
    // Two counters: b.Seq orders the messages within this mailbox, `seq` is shared by the whole
    // tenant and keeps IDs distinct even between users whose IDs begin alike. With "a1b2c3" and 7
    // the ID is "AAMkBKa1b2c30007".
    m.ID = fmt::format("AAMkBK{}{:04}", id6, ++seq);
    m.Folder = fld(folder);
    m.Subject = std::move(subject);
    m.From = std::move(from);
    m.FromName = std::move(fromName);
    m.To = upn;
    m.Body = std::move(body);
    m.Date = now.add(-std::chrono::hours(age));
    m.Read = age > 48;
    b.Msgs.push_back(std::move(m));
    return b.Msgs.back();
  };
  // The ages are 5, 36, 67 up to 284 hours, so the first two messages are unread and the rest
  // read. Every second one has the extended HTML part.
  for (int i = 0; i < 10; ++i) {
    const Partner& p = kPartners[i % 3];
    simBkMsg& m =
        add("inbox", fmt::format("Anfrage {} – Lieferung KW {}", i + 1, i + 30), p.address, p.name,
            fmt::format("Guten Tag {},\n\nanbei die Unterlagen zur Lieferung Nr. {}.\n"
                        "Bitte prüfen Sie den Liefertermin.\n\nMit freundlichen "
                        "Grüßen\n{}",
                        name, i + 4711, p.name),
            31 * i + 5);
    m.HTML = i % 2 == 1;
    // Hits i = 0, 3, 6 and 9, that is invoices 100, 103, 106 and 109. The names do not contain the
    // user, so pdfStub produces the same bytes in every mailbox.
    if (i % 3 == 0) m.Att = fmt::format("Rechnung-2026-{:03}.pdf", i + 100);
  }
  add("proj", "Projekt Umzug: Angebot Netzwerk", kPartners[1].address, kPartners[1].name,
      "Das Angebot für die Verkabelung liegt bei. Rückfragen gern telefonisch.", 200)
      .Att = "Angebot-Netzwerk.pdf";
  add("proj", "Projekt Umzug: Terminabstimmung", kPartners[0].address, kPartners[0].name,
      "Passt Ihnen Dienstag, 10 Uhr?", 150)
      .HTML = true;
  add("priv", "Fußballtraining am Samstag", "trainer@sv-eintracht.example", "Sportverein",
      "Hallo, das Training findet wie gewohnt statt.", 90);
  // Each reply is 31 * i + 2 hours old, three hours younger than the inquiry it answers. `add`
  // enters the mailbox owner as recipient, so the partner has to be set afterwards.
  for (int i = 0; i < 4; ++i) {
    add("sent", fmt::format("AW: Anfrage {} – Lieferung KW {}", i + 1, i + 30), upn, name,
        "Vielen Dank, wir bestätigen den Termin.\n\nViele Grüße\n" + name, 31 * i + 2)
        .To = kPartners[i % 3].address;
  }
  add("sent", "Interne Abstimmung Urlaubsplanung", upn, name, "Bitte tragt euch bis Freitag ein.",
      30)
      .To = "team@" + t.Domain;
  add("deleted", "Newsletter Oktober", "news@newsletter-versand.example", "Newsletter",
      "Unsere Angebote im Oktober.", 400)
      .HTML = true;
  add("junk", "Sie haben gewonnen!!!", "gewinn@lotto-glueck.biz.invalid", "Gewinnspiel",
      "Klicken Sie hier.", 10)
      .HTML = true;
  simBkMsg& draft =
      add("drafts", "Entwurf: Angebot Wartung", upn, name, "Sehr geehrte Damen und Herren,", 3);
  draft.To = kPartners[1].address;
  draft.Draft = true;

  // The two contacts differ on purpose in shape: one has business phones and a named address, the
  // other a mobile number and an address without a name.
  b.Contacts = {
      Json{{"id", "con-" + id6 + "-1"},
           {"displayName", kPartners[0].name},
           {"companyName", kPartners[0].name},
           {"givenName", "Petra"},
           {"surname", "Lindner"},
           {"emailAddresses", {{{"address", kPartners[0].address}, {"name", kPartners[0].name}}}},
           {"businessPhones", {"+49 30 5550123"}}},
      Json{{"id", "con-" + id6 + "-2"},
           {"displayName", kPartners[2].name},
           {"companyName", kPartners[2].name},
           {"givenName", "Jürgen"},
           {"surname", "Wiese"},
           {"emailAddresses", {{{"address", kPartners[2].address}}}},
           {"mobilePhone", "+49 151 5550199"}},
  };
  return boxes.emplace(u, std::move(b)).first->second;
}

// Needs neither clock nor tenant: the messages have fixed dates and carry no sender, recipient or
// body.
simBkBox& simBkTenant::archiveBox(const std::string& id) {
  if (const auto it = archive.find(id); it != archive.end()) return it->second;
  simBkBox b;
  for (int f = 0; f < 2; ++f) {
    b.Folders.push_back(simBkFolder{fmt::format("arcf-{}-{}", id, f),
                                    fmt::format("Archiv {}", 2023 + f), "", "", false});
  }
  for (int f = 0; f < 2; ++f) {
    for (int k = 1; k <= 3; ++k) {
      simBkMsg m;
      m.Seq = ++b.Seq;
      m.ID = fmt::format("arci-{}", ++seq);
      m.Folder = b.Folders[f].ID;
      m.Subject = fmt::format("Archivierte Nachricht {}/{}", f + 1, k);
      // Three messages per folder, on the 10th of March, April and May at 09:00 UTC, in 2023 for
      // the first folder and 2024 for the second, matching the folder names.
      const date::year_month_day day{date::year(2023 + f), date::month(k + 2), date::day(10)};
      m.Date = Time::fromSys(date::sys_days(day) + std::chrono::hours(9));
      b.Msgs.push_back(std::move(m));
    }
  }
  return archive.emplace(id, std::move(b)).first->second;
}

}  // namespace pelkar

/*
 * Merges the topic table's texts with the replacements stored in the settings, fills in the names
 * and collects the evidence at one customer, then hands the result out as JSON or as a PDF.
 * noteTexts and noteEvidence do the work for a single topic; notesJSON and policyNotesPDF loop
 * over the topics and call both, so the screen and the document carry the same wording. The
 * variant titles sit in one map shared by the whole process, and buildBlVariantTitle has to fill
 * it before evidence is collected, because a variant without a title yields no line.
 */
#include "msp/audit/notes.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/local_time.h"
#include "base/safe_file.h"
#include "base/text.h"
#include "compliance/catalog.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/state.h"
#include "render/pdf.h"
#include "server/app.h"
#include "store/store.h"

namespace pelkar {
namespace {

constexpr std::string_view kBullet = "\xE2\x80\xA2";  // •

// The one map behind buildBlVariantTitle, which writes it, and blVariantTitle, which hands it out
// read only. As a static inside the function it is built on first use, whatever the start-up
// order.
std::map<std::string, std::string, std::less<>>& titles() {
  static std::map<std::string, std::string, std::less<>> m;
  return m;
}

// The override entry of the topic, or null.
const Json* overrideOf(const Tx& tx, std::string_view key) {
  auto s = tx.D().Settings.find("policyNotes");
  if (s == tx.D().Settings.end() || !s->second.is_object()) return nullptr;
  auto e = s->second.find(key);
  if (e == s->second.end() || !e->is_object()) return nullptr;
  // Points into the settings held by the transaction, so the result must not be kept beyond it.
  return &*e;
}

// A missing member and one of another type both read as empty, which noteTexts takes as "keep the
// default"; a badly typed entry therefore costs one field, not the whole topic.
std::string textOf(const Json& entry, std::string_view key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "{{Kunde}}" and "{{Dienstleister}}" in one pass from left to right: what is put in is not
// looked at again.
std::string fill(std::string_view s, std::string_view customer, std::string_view company) {
  static constexpr std::string_view kCustomer = "{{Kunde}}";
  static constexpr std::string_view kCompany = "{{Dienstleister}}";
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const std::string_view rest = s.substr(i);
    if (rest.starts_with(kCustomer)) {
      out += customer;
      i += kCustomer.size();
    } else if (rest.starts_with(kCompany)) {
      out += company;
      i += kCompany.size();
    } else {
      // Copies one byte at a time. Multi-byte characters come through whole, since their bytes
      // follow each other unchanged.
      out += s[i++];
    }
  }
  return out;
}

// The first case that holds wins: missing licence, not yet checked, partial, then OK or not. With
// Lic "P2" the text is "Lizenz fehlt (P2)" and the status "info", even if OK is set. That text
// lives in the caller's `lic` and the returned view points into it, so `lic` has to outlive the
// view.
std::string_view stateText(const blState& s, std::string& lic, std::string_view& status) {
  if (!s.Lic.empty()) {
    lic = "Lizenz fehlt (" + s.Lic + ")";
    status = "info";
    return lic;
  }
  if (!s.Known) {
    status = "info";
    return "noch nicht geprüft";
  }
  if (s.Partial) {
    status = "warn";
    return "teilweise";
  }
  status = s.OK ? "ok" : "warn";
  return s.OK ? "eingerichtet" : "offen";
}

// An empty list is written as [], not as null.
void writeStrings(JsonWriter& w, const std::vector<std::string>& v) {
  w.beginArray();
  for (const std::string& s : v) w.string(s);
  w.endArray();
}

// Any status other than the three named ones falls through to the gray "Info" cell, including the
// "info" that stateText gives for a missing licence or an unchecked variant.
pdfCell statusCell(std::string_view status) {
  if (status == "ok") return {"erfüllt", pdfGreen, true};
  if (status == "warn") return {"offen", pdfAmber, true};
  if (status == "fail") return {"nicht erfüllt", pdfRed, true};
  return {"Info", pdfGray, true};
}

// Ids the catalogue doesn't know are skipped without a trace, so the result can name fewer checks
// than the topic lists, or be empty.
std::string checkTitles(const policyNote& n) {
  const auto& byID = catalogByID();
  std::string out;
  for (const std::string& id : n.Checks) {
    auto it = byID.find(id);
    if (it == byID.end()) continue;
    if (!out.empty()) out += "; ";
    out += it->second->Title;
  }
  return out;
}

}  // namespace

void buildBlVariantTitle() {
  auto& m = titles();
  // Clearing first makes a second call rebuild the map instead of leaving titles of variants that
  // are gone. If two variants share an id, the later one in catalogue order wins.
  m.clear();
  for (const BaselineReq& req : baselineCatalog()) {
    for (const BaselineVariant& v : req.Variants) m[v.ID] = v.Title + " (" + v.Platform + ")";
  }
}

const std::map<std::string, std::string, std::less<>>& blVariantTitle() {
  return titles();
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& piece : split(text, "\n")) {
    std::string_view s = trimSpace(piece);
    // Markers are removed only while they touch each other: "-• Text" becomes "Text", but "- -
    // Text" becomes "- Text", because the blank after the first dash ends the loop. A line made of
    // markers alone ends up empty and is dropped below.
    for (;;) {
      if (s.starts_with(kBullet)) {
        s.remove_prefix(kBullet.size());
      } else if (s.starts_with('-') || s.starts_with('*')) {
        s.remove_prefix(1);
      } else {
        break;
      }
    }
    s = trimSpace(s);
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

std::string companyName(const Tx& tx) {
  return tx.SettingStr("companyName", "Pelkar");
}

NoteTexts noteTexts(const Tx& tx, const policyNote& n, std::string_view customer) {
  NoteTexts t{n.Customer, n.MSP, n.Tech, false};
  if (const Json* o = overrideOf(tx, n.Key)) {
    // Set as soon as an entry exists, even if its fields are all empty and the defaults show.
    t.Custom = true;
    const std::string c(trimSpace(textOf(*o, "customer")));
    if (!c.empty()) t.Customer = c;
    // The test is on the split result, not the raw text: a field holding only "- " has no points
    // and keeps the default list.
    if (auto msp = splitLines(textOf(*o, "msp")); !msp.empty()) t.MSP = std::move(msp);
    if (auto tech = splitLines(textOf(*o, "tech")); !tech.empty()) t.Tech = std::move(tech);
  }
  const std::string company = companyName(tx);
  // Filling comes after the replacement, so placeholders typed by an administrator work just like
  // those in the table.
  t.Customer = fill(t.Customer, customer, company);
  for (std::string& l : t.MSP) l = fill(l, customer, company);
  for (std::string& l : t.Tech) l = fill(l, customer, company);
  return t;
}

std::vector<evLine> noteEvidence(const Tx& tx, const policyNote& n, const Obj& org) {
  std::vector<evLine> out;
  // The evidence function is optional; a topic without one can still get baseline lines below.
  if (n.evidence) out = n.evidence(tx, org);
  if (org.S("tenantId").empty()) return out;
  const auto& names = blVariantTitle();
  for (const std::string& id : n.BL) {
    auto title = names.find(id);
    if (title == names.end()) continue;
    const blState s = blGet(tx, org, id);
    // A variant that doesn't apply here gets no line, rather than one that looks open.
    if (s.NA) continue;
    std::string lic;
    std::string_view status;
    std::string text = title->second + ": " + std::string(stateText(s, lic, status));
    // The manual remark is added only to a variant that counts as OK; an open or unlicensed one
    // can carry the remark without showing it.
    if (!s.Manual.empty() && s.OK) text += " (" + s.Manual + ")";
    out.push_back({std::move(text), std::string(status)});
  }
  return out;
}

void notesJSON(JsonWriter& w, const Tx& tx, const Obj* org, bool withDefaults) {
  std::string customer = org ? org->S("displayName") : std::string();
  // Without a customer name the placeholder is replaced by itself, so the reader still sees
  // "{{Kunde}}". This relies on fill not scanning what it has put in.
  if (customer.empty()) customer = "{{Kunde}}";
  w.beginObject();
  w.key("notes");
  w.beginArray();
  for (const policyNote& n : policyNotes()) {
    const NoteTexts t = noteTexts(tx, n, customer);
    w.beginObject();
    w.key("key");
    w.string(n.Key);
    w.key("title");
    w.string(n.Title);
    w.key("iso");
    w.string(n.ISO);
    w.key("checks");
    writeStrings(w, n.Checks);
    w.key("customer");
    w.string(t.Customer);
    w.key("msp");
    writeStrings(w, t.MSP);
    w.key("tech");
    writeStrings(w, t.Tech);
    w.key("custom");
    w.boolean(t.Custom);
    // The defaults go out raw, with their placeholders unfilled and no replacement applied, unlike
    // the three fields above.
    if (withDefaults) {
      w.key("default");
      w.beginObject();
      w.key("customer");
      w.string(n.Customer);
      w.key("msp");
      writeStrings(w, n.MSP);
      w.key("tech");
      writeStrings(w, n.Tech);
      w.endObject();
    }
    if (org) {
      w.key("evidence");
      const std::vector<evLine> ev = noteEvidence(tx, n, *org);
      // Three outcomes for the reader of the JSON: no "evidence" key without a customer, null when
      // there is nothing to show, otherwise a non-empty array.
      if (ev.empty()) {
        w.null();
      } else {
        w.beginArray();
        for (const evLine& l : ev) {
          w.beginObject();
          w.key("text");
          w.string(l.Text);
          w.key("status");
          w.string(l.Status);
          w.endObject();
        }
        w.endArray();
      }
    }
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

NotesPDF policyNotesPDF(App& app, std::string_view orgID, std::string_view key,
                        std::string_view author) {
  std::vector<const policyNote*> topics;
  if (!key.empty()) {
    const policyNote* n = findPolicyNote(key);
    if (!n) return {{}, {}, "Thema nicht gefunden"};
    topics.push_back(n);
  } else {
    for (const policyNote& n : policyNotes()) topics.push_back(&n);
  }
  const bool one = !key.empty();
  // The whole document is built inside one read, so texts, evidence and customer name come from
  // the same state and `org` stays valid to the end.
  return app.store().Read([&](const Tx& tx) -> NotesPDF {
    const std::string company = companyName(tx);
    const Obj* org = nullptr;
    std::string name;
    if (!orgID.empty()) {
      org = tx.Get(orgID);
      // An id that exists but belongs to another class is answered exactly like an unknown one.
      if (!org || org->Class != "Organisation") return {{}, {}, "Kunde nicht gefunden"};
      name = org->S("displayName");
    }
    const std::string title = one ? topics[0]->Title : std::string("Richtlinien-Hinweise");
    const std::string today = localDateDE(tx.now());

    std::string foot = company + " – " + title;
    if (!name.empty()) foot += " – " + name;
    pdfDoc d(foot);
    d.newPage();
    std::string meta;
    if (!name.empty()) meta = "Kunde: " + name + "\n";
    meta +=
        fmt::format("IT-Dienstleister: {}\nStand: {} · erstellt von {}", company, today, author);
    pdfHeader(d, one ? "Hinweis: " + title : "Richtlinien-Hinweise des IT-Dienstleisters", meta);

    if (!one) {
      d.para(
          "Für jedes Thema steht hier, was organisatorisch beim Kunden liegt, woran sich der "
          "IT-Dienstleister verbindlich hält und wie es technisch in Microsoft 365/Intune "
          "umgesetzt ist, zusammen mit dem aktuellen Stand beim Kunden. Die Hinweise ergänzen die "
          "Richtlinien des Kunden und den Auftragsverarbeitungsvertrag.",
          9, false, pdfGray);
      d.heading("Inhalt", 12);
      std::vector<std::vector<pdfCell>> rows;
      // Numbers the contents; the topic loop below counts over the same vector in the same order,
      // so entry 3 here is heading "3." there.
      int n = 0;
      for (const policyNote* t : topics) {
        rows.push_back({pdfCell{fmt::format("{}.", ++n), {}, true}, pdfCell{t->Title},
                        pdfCell{t->ISO, pdfGray}});
      }
      d.table({{"", 0.4}, {"Thema", 3.2}, {"Bezug", 5.0}}, rows, 8.5);
    }

    // Stands in for the name inside the texts only. `name` itself stays empty, which is what
    // leaves the customer out of footer, header and file name.
    const std::string reader = name.empty() ? std::string("der Kunde") : name;
    int n = 0;
    for (const policyNote* t : topics) {
      ++n;
      if (!one) {
        d.newPage();
        d.heading(fmt::format("{}. {}", n, t->Title), 14);
      }
      d.para("Bezug: " + t->ISO, 8.5, false, pdfGray);
      const NoteTexts texts = noteTexts(tx, *t, reader);
      d.heading("Organisatorisch – Aufgabe des Kunden", 11);
      d.para(texts.Customer, 9.5, false, pdfBlack);
      d.heading("Der IT-Dienstleister hält sich an Folgendes", 11);
      pdfBullets(d, texts.MSP, 9.5);
      if (!texts.Tech.empty()) {
        d.heading("Technische Umsetzung in Microsoft 365 / Intune", 11);
        pdfBullets(d, texts.Tech, 9.5);
      }
      if (org) {
        const std::vector<evLine> ev = noteEvidence(tx, *t, *org);
        if (!ev.empty()) {
          d.heading("Nachweis – aktueller Stand beim Kunden (" + today + ")", 11);
          std::vector<std::vector<pdfCell>> rows;
          for (const evLine& l : ev) rows.push_back({statusCell(l.Status), pdfCell{l.Text}});
          d.table({{"Status", 1.2}, {"Punkt", 8}}, rows, 8.5);
        }
      }
      if (!t->Checks.empty()) {
        d.para("Zugehörige Prüfpunkte im Compliance-Nachweis: " + checkTitles(*t), 8, false,
               pdfGray);
      }
    }

    std::string file = one ? "Hinweis-" + safeFile(title) : std::string("Richtlinien-Hinweise");
    if (!name.empty()) file += "-" + safeFile(name);
    NotesPDF out;
    // `file` is needed here before the next line moves it away, so these two lines can't be
    // swapped.
    out.bytes = d.bytes(file);
    out.name = std::move(file);
    return out;
  });
}

}  // namespace pelkar

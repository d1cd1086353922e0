// The simulator's canned service-desk intelligence: text rules that pick a tool, answer a
// tool's result and write a triage suggestion, without any model behind them.

#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/tables.h"
#include "base/text.h"
#include "standalone/ai_sim.h"

namespace pelkar {

namespace {

// Filled by position in buildAsTables, so changing the order of the members would silently swap
// texts, as most are plain strings.
struct asTopic {
  std::string Sum, Cause, Cat;
  std::vector<std::string> Steps;
  std::string Draft;
  std::vector<std::string> Questions;
};

// std::less<> lets the set and the map be searched with a string_view or string without building a
// key. `keywords` is a list because its order decides which topic wins.
struct Tables {
  std::set<std::string, std::less<>> asStop;
  std::unique_ptr<const RE2> asWordRe, asFAQRe, ticketRe, titleRe;
  std::vector<std::pair<std::string, std::string>> keywords;  // in test order: word, topic
  std::map<std::string, asTopic, std::less<>> topics;
};

// Null until buildAsTables has run, and read without a lock afterwards. It must therefore be set
// before requests are served and not change while they run.
const Tables* gTables = nullptr;

// Does not check for null: a call before buildAsTables dereferences a null pointer.
const Tables& tab() {
  return *gTables;
}

// The 51 stop words, never taken as keywords.
constexpr std::string_view kStopWords =
    "der die das und oder ist ein eine einen mit von für auf nicht ich wir sie es zu im in den "
    "dem des wie was kann gibt dazu zum bei diesem dieses ticket wissensartikel helfen artikel "
    "gibt's fasse kurz zusammen lösung schlägt wissensdatenbank vor bitte hallo mehr frage "
    "welche hilft";

// This one carries its scheme, while the Teams host stands bare because one of its two uses shows
// the host alone.
constexpr std::string_view kOutlookWeb = "https://outlook.office.com";
constexpr std::string_view kTeamsHost = "teams.microsoft.com";

// Wraps the bytes without copying, so the text must outlive the piece and whatever is still to be
// searched in it.
re2::StringPiece re2Piece(std::string_view s) {
  return re2::StringPiece(s.data(), s.size());
}
std::string_view pieceView(re2::StringPiece s) {
  return std::string_view(s.data(), s.size());
}

// A value of a tool result as text: Go's default form of a decoded value, so every number is
// a float ("1e+06", "1.234567890123456e+15") and a missing one "<nil>".
std::string printed(const Json* v) {
  if (!v) return "<nil>";
  return goPrint(*v);
}

// Gives null for a value that is no object as well, so a list element of the wrong kind prints as
// "<nil>" instead of throwing. Names must match in case here.
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// Builds everything in a local object and publishes it last. A second call would free the tables
// that running requests may still be reading.
void buildAsTables() {
  auto tb = std::make_unique<Tables>();
  // The words must be in lower case and parted by single spaces, since asKeywords looks up the
  // lower-case form.
  for (std::string& w : split(kStopWords, " ")) tb->asStop.insert(std::move(w));
  // Matches from three characters on, starting with a letter or digit; the minimum of four is
  // applied in asKeywords. Hyphens stay inside a word, so "Outlook-Profil" is one match.
  tb->asWordRe = mustCompile(R"(([\p{L}\p{N}][\p{L}\p{N}\-]{2,}))");
  // Takes the number and the rest of the line as the title, so a reference with no text after the
  // bracket is not found.
  tb->asFAQRe = mustCompile(R"(\[FAQ (\d+)\] ([^\n]+))");
  // \b and \d are ASCII here: a run of 16 digits glued to a letter is no ticket number.
  tb->ticketRe = mustCompile(R"(\b(\d{16})\b)");
  tb->titleRe = mustCompile(R"(Titel: ([^\n]+))");
  // The first entry found in the text wins: "Outlook fragt nach dem Kennwort" gives "outlook", not
  // "anmeldung". Short stems such as "anmeld" also catch "anmelden" and "Anmeldung". Each topic
  // named here needs an entry in `topics`, because asSuggestion does not check the lookup.
  tb->keywords = {{"outlook", "outlook"},
                  {"postfach", "outlook"},
                  {"drucker", "drucker"},
                  {"druck", "drucker"},
                  {"vpn", "vpn"},
                  {"teams", "teams"},
                  {"kennwort", "anmeldung"},
                  {"passwort", "anmeldung"},
                  {"anmeld", "anmeldung"}};

  tb->topics["outlook"] = {
      "Der Kunde meldet ein Problem mit Outlook bzw. dem Postfach. Das Problem tritt laut "
      "Nachricht aktuell auf.",
      "Vermutlich ein beschädigtes Outlook-Profil oder ein veralteter Offline-Cache (OST-Datei).",
      "Microsoft 365",
      {"Outlook im abgesicherten Modus starten (outlook.exe /safe).",
       "Postfach in Outlook im Web prüfen – geht es dort, liegt es am Client.",
       "Neues Outlook-Profil anlegen (Systemsteuerung › Mail › Profile).",
       "Bei Bedarf Office-Schnellreparatur ausführen."},
      "vielen Dank für Ihre Nachricht. Bitte prüfen Sie zunächst, ob Ihre E-Mails in Outlook im "
      "Web (" +
          std::string(kOutlookWeb) +
          ") angezeigt werden. Falls ja, liegt das Problem am Outlook-Programm auf Ihrem Gerät – "
          "wir richten dann gemeinsam ein neues Profil ein. Wann passt Ihnen ein kurzer "
          "Fernwartungstermin?",
      {"Seit wann tritt das Problem auf?", "Erscheint eine Fehlermeldung? Wenn ja, welche?"}};
  tb->topics["drucker"] = {
      "Der Kunde kann nicht drucken. Betroffen ist offenbar ein Netzwerkdrucker.",
      "Druckwarteschlange hängt oder der Drucker ist nicht erreichbar.",
      "Netzwerk",
      {"Druckwarteschlange leeren (Dienst „Druckwarteschlange“ neu starten).",
       "Erreichbarkeit des Druckers prüfen (Ping/Weboberfläche).",
       "Treiber und Anschluss am Client prüfen."},
      "vielen Dank für Ihre Meldung. Bitte schalten Sie den Drucker einmal aus und nach 30 "
      "Sekunden wieder ein und versuchen Sie es erneut. Falls es dann noch nicht klappt, melden "
      "Sie sich bitte kurz – wir sehen uns die Druckwarteschlange per Fernwartung an.",
      {"Betrifft es alle Mitarbeitenden oder nur einen Arbeitsplatz?"}};
  tb->topics["vpn"] = {
      "Der Kunde kann keine VPN-Verbindung herstellen.",
      "Abgelaufenes Zertifikat, falsche Zugangsdaten oder Störung beim Internetanschluss.",
      "Netzwerk",
      {"Internetverbindung ohne VPN prüfen.", "VPN-Client-Protokoll prüfen.",
       "Zertifikat bzw. Benutzerkonto auf der Firewall prüfen."},
      "vielen Dank für Ihre Nachricht. Bitte teilen Sie uns die genaue Fehlermeldung des "
      "VPN-Programms mit (gern als Bildschirmfoto). Funktioniert Ihre Internetverbindung ohne "
      "VPN normal?",
      {"Welche Fehlermeldung zeigt das VPN-Programm?"}};
  // The one topic without follow-up questions; asSuggestion writes an empty list for it.
  tb->topics["teams"] = {
      "Der Kunde meldet ein Problem mit Microsoft Teams.",
      "Zwischengespeicherte Daten von Teams oder eine Anmeldestörung.",
      "Microsoft 365",
      {"Teams vollständig beenden und neu starten.", "Teams-Cache leeren.",
       "Anmeldung im Browser (" + std::string(kTeamsHost) + ") testen."},
      "vielen Dank für Ihre Nachricht. Bitte beenden Sie Teams einmal vollständig (auch unten "
      "rechts im Infobereich) und starten Sie es neu. Falls das Problem bleibt, testen Sie bitte "
      "Teams im Browser unter https://" +
          std::string(kTeamsHost) + ".",
      {}};
  tb->topics["anmeldung"] = {
      "Der Kunde kann sich nicht anmelden bzw. sein Kennwort funktioniert nicht.",
      "Kennwort abgelaufen, Konto gesperrt oder Problem mit der Mehrstufigen Authentifizierung.",
      "Microsoft 365",
      {"Anmeldeprotokoll des Benutzers in Entra ID prüfen.",
       "Kontosperre und Kennwortablauf prüfen.",
       "Bei Bedarf Kennwort über einen sicheren Kanal zurücksetzen (nie per E-Mail)."},
      "vielen Dank für Ihre Nachricht. Aus Sicherheitsgründen senden wir Kennwörter nie per "
      "E-Mail. Wir rufen Sie kurz an, um Ihre Identität zu bestätigen und die Anmeldung "
      "gemeinsam wiederherzustellen.",
      {"Unter welcher Rufnummer erreichen wir Sie heute?"}};
  // The fallback when no keyword matches, so it must exist under exactly this name.
  tb->topics["allgemein"] = {
      "Der Kunde hat eine allgemeine Anfrage gestellt.",
      "Aus der Nachricht nicht eindeutig erkennbar.",
      "Sonstiges",
      {"Anliegen mit dem Kunden klären.", "Betroffenes Gerät bzw. betroffenen Dienst ermitteln."},
      "vielen Dank für Ihre Nachricht. Damit wir Ihnen schnell helfen können, beschreiben Sie "
      "bitte kurz, welches Gerät bzw. welches Programm betroffen ist und seit wann das Problem "
      "besteht.",
      {"Welches Gerät bzw. Programm ist betroffen?"}};
  // Static ownership keeps the tables alive until the process ends, so gTables can stay a plain
  // pointer.
  static std::unique_ptr<const Tables> keep;
  keep = std::move(tb);
  gTables = keep.get();
}

// For "Outlook-Profil outlook-profil VPN Drucker" and n = 2 this gives "Outlook-Profil" and
// "Drucker": the second word repeats the first in lower case and "VPN" is too short.
std::vector<std::string> asKeywords(std::string_view text, size_t n) {
  std::vector<std::string> out;
  // Needed because the limit is tested only after a word was added; with n = 0 it would never be
  // met and all words would be returned.
  if (n == 0) return out;
  std::set<std::string, std::less<>> seen;
  re2::StringPiece rest = re2Piece(text);
  re2::StringPiece word;
  while (RE2::FindAndConsume(&rest, *tab().asWordRe, &word)) {
    std::string lower = toLower(pieceView(word));
    // The length is counted in characters, so "Tür" with its 4 bytes is still too short.
    if (tab().asStop.contains(lower) || seen.contains(lower) || runeCount(lower) < 4) continue;
    out.emplace_back(pieceView(word));
    seen.insert(std::move(lower));
    if (out.size() == n) break;
  }
  return out;
}

asToolCall asPickTool(std::string_view user, const std::set<std::string>& tools) {
  std::string number;
  // The number counts only if the ticket tool is offered; otherwise the article search gets its
  // turn. It is passed on as text, which keeps all digits and leading zeros.
  if (RE2::PartialMatch(re2Piece(user), *tab().ticketRe, &number) &&
      tools.contains("ticket_lesen")) {
    return {"ticket_lesen", Json{{"ticketnummer", number}}};
  }
  if (!tools.contains("wissensartikel_suchen")) return {};
  std::string_view question = user;
  // Skips the 6 bytes of "Frage:", so that words standing before the question do not become the
  // search term.
  if (size_t at = user.find("Frage:"); at != std::string_view::npos) {
    question = user.substr(at + 6);
  }
  std::vector<std::string> words = asKeywords(question, 2);
  // With no usable word in the question, the title line of the whole text is tried, and after that
  // the fixed term "Outlook" is used.
  if (words.empty()) {
    std::string line;
    if (RE2::PartialMatch(re2Piece(user), *tab().titleRe, &line)) words = asKeywords(line, 2);
  }
  std::string term = words.empty() ? std::string("Outlook") : words.front();
  // Keeps the part before the first hyphen: "VPN-Client" becomes "VPN". The term cannot become
  // empty, since a matched word never starts with a hyphen.
  if (size_t dash = term.find('-'); dash != std::string::npos) term.resize(dash);
  return {"wissensartikel_suchen", Json{{"suchbegriff", term}}};
}

std::string asToolAnswer(std::string_view result) {
  // Stays null when the text cannot be read, which the object check below answers. Two results
  // joined by a line feed are no single JSON value and end there as well.
  Json doc;
  try {
    (void)parseJson(result);  // the whole text is one value, nothing after it
    doc = decodeJsonValue(result);
  } catch (const Error&) {
  }
  if (!doc.is_object()) return "Simulator: Das Werkzeug lieferte keine auswertbaren Daten.";
  // The members are tried in a fixed order: "fehler", "artikel", "ticket", "tickets". One of the
  // wrong kind is passed over, so an error that is no text does not hide the data beside it.
  if (const Json* err = member(doc, "fehler"); err && err->is_string()) {
    return "Simulator: Das Werkzeug meldet: " + err->get<std::string>();
  }
  if (const Json* list = member(doc, "artikel"); list && list->is_array()) {
    // Must be handled before the first element is read below.
    if (list->empty()) {
      return "Simulator: Ich habe keinen passenden Wissensartikel gefunden. Bitte prüfen Sie die "
             "Schritte im Ticket direkt mit dem Kunden.";
    }
    const Json& a = (*list)[0];
    std::string out = "Dazu passt der Wissensartikel **" + printed(member(a, "titel")) +
                      "** [FAQ " + printed(member(a, "id")) +
                      "].\n\nVorgehen laut Artikel:\n1. Schritte aus dem Artikel mit dem Kunden "
                      "durchgehen.\n2. Ergebnis im Ticket festhalten.\n";
    // At most two articles are named; further ones are left out without a note.
    if (list->size() >= 2) {
      const Json& b = (*list)[1];
      out += "\nWeiterer Artikel: " + printed(member(b, "titel")) + " [FAQ " +
             printed(member(b, "id")) + "]";
    }
    return out;
  }
  // A missing member shows as "<nil>" in the sentence. A ticket number appears digit for digit
  // only when the result holds it as text.
  if (const Json* ticket = member(doc, "ticket"); ticket && ticket->is_object()) {
    return "Ticket [Ticket " + printed(member(*ticket, "ticketnummer")) + "] „" +
           printed(member(*ticket, "titel")) + "“ hat den Status " +
           printed(member(*ticket, "status")) + ".";
  }
  if (const Json* list = member(doc, "tickets"); list && list->is_array()) {
    return "Simulator: " + std::to_string(list->size()) + " Tickets gefunden.";
  }
  return "Simulator: Daten erhalten.";
}

// Topic and priority come from the last user text alone, so earlier turns cannot change them.
Json asSuggestion(std::string_view user, std::string_view conversation) {
  const std::string lower = toLower(user);
  std::string_view topicName = "allgemein";
  for (const auto& [word, topic] : tab().keywords) {
    // A plain substring test, so a keyword also matches inside a longer word: "Eindruck" contains
    // "druck" and gives the printer topic.
    if (lower.find(word) != std::string::npos) {
      topicName = topic;
      break;
    }
  }
  const asTopic& topic = tab().topics.find(topicName)->second;

  Json refs = Json::array();
  re2::StringPiece rest = re2Piece(conversation);
  std::string id, title;
  // Stops after two references in the order they appear; an article named twice fills both places.
  while (refs.size() < 2 && RE2::FindAndConsume(&rest, *tab().asFAQRe, &id, &title)) {
    // The digits as a whole number; more than 64 bits hold stays at the largest one.
    int64_t n = 0;
    for (char c : id) {
      // Tests before multiplying, since signed overflow is undefined. With n = 922337203685477580
      // a next digit 7 gives exactly the largest value, while an 8 makes the limit
      // 922337203685477579 and the number stays at the largest value.
      if (n > (INT64_MAX - (c - '0')) / 10) {
        n = INT64_MAX;
        break;
      }
      n = n * 10 + (c - '0');
    }
    refs.push_back(Json{{"id", n}, {"titel", std::string(trimSpace(title))}});
  }

  // A copy of the topic's steps, so the extra step added below does not change the shared tables.
  Json steps = topic.Steps;
  if (!refs.empty()) {
    steps.push_back("Anleitung im Wissensartikel „" + refs[0]["titel"].get<std::string>() +
                    "“ nutzen.");
  }
  // Searched in the lower-case text; "alle mitarbeit" is cut short so that it matches both "alle
  // Mitarbeiter" and "alle Mitarbeitenden".
  const bool urgent = lower.find("dringend") != std::string::npos ||
                      lower.find("alle mitarbeit") != std::string::npos ||
                      lower.find("niemand") != std::string::npos;
  return Json{{"zusammenfassung", topic.Sum},
              {"ursache", topic.Cause},
              {"loesungsschritte", std::move(steps)},
              {"antwortentwurf", topic.Draft},
              {"vorschlag",
               {{"typ", "Vorfall"},
                {"prioritaet", urgent ? "4 hoch" : "3 normal"},
                {"kategorie", topic.Cat}}},
              {"rueckfragen", topic.Questions.empty() ? Json::array() : Json(topic.Questions)},
              {"wissensartikel", std::move(refs)}};
}

}  // namespace pelkar

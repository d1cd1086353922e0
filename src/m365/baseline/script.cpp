/*
 * Builds the PowerShell text with a customer's open points that Pelkar does not set itself, and
 * serves it as a download. hPolicyScript checks the organisation and lets blScriptText produce the
 * text in one read transaction, then sends it afterwards. blScriptText sorts the open variants
 * into Teams, SharePoint and manual work; the first two become commands that run, the third stays
 * entirely in comments. Text from the customer's tenant passes through commentSafe or
 * blShortTenant before it enters the script.
 */
#include "m365/baseline/script.h"

#include <vector>

#include "base/local_time.h"
#include "base/safe_file.h"
#include "m365/baseline/baseline.h"
#include "m365/baseline/state.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "store/store.h"

namespace pelkar {

namespace {

// Older Windows PowerShell reads a script without this mark in the system's code page, which would
// garble the umlauts.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Every control character the name may hold (C0, DEL, C1 and the Unicode line and paragraph
// separators) as a blank: a comment ends at the line's end, and what followed would run.
std::string commentSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for < 0x20,
    // turning every umlaut into blanks.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += ' ';
      // Skips the second byte of the pair, so the character becomes one blank and no stray
      // continuation byte is left. U+0085, bytes C2 85, is such a case; "ü", bytes C3 BC, is
      // copied unchanged.
      ++i;
    } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += ' ';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// The result stands in a command that runs, so one character outside the set rejects the whole
// name instead of being dropped. "Muster-Nord.example" gives "muster-nord"; "müller.example" gives
// an empty string. A domain without a dot is taken whole.
std::string blShortTenant(const Obj& org) {
  std::string name = org.S("tenantDomain");
  if (const size_t dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  if (name.empty() || name.size() > 63) return {};
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return {};
  }
  return name;
}

std::string blScriptText(const Tx& tx, const Obj& org) {
  std::vector<const BaselineVariant*> teams, spo, manual;
  for (const BaselineReq& r : baselineCatalog()) {
    for (const BaselineVariant& v : r.Variants) {
      if (v.Auto) continue;
      // Includes manual confirmations, so a point confirmed as in place disappears from the next
      // script, and returns once the confirmation has expired.
      const blState s = blGet(tx, org, v.ID);
      if (blDone(s) || s.NA) continue;
      // Only these two platforms get a section that connects and runs commands. A command of
      // another platform, or a variant without one, goes to the manual list.
      if (v.Platform == "Teams" && !v.Cmd.empty()) {
        teams.push_back(&v);
      } else if (v.Platform == "SharePoint/OneDrive" && !v.Cmd.empty()) {
        spo.push_back(&v);
      } else {
        manual.push_back(&v);
      }
    }
  }

  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += "\r\n";
  };
  line("# Sicherheits-Baseline – Einstellungen ohne Graph-Schnittstelle");
  line("# Kunde: " + commentSafe(org.S("displayName")) + " · erstellt " + localMinuteDE(tx.now()) +
       " mit Pelkar");
  line("#");
  line(
      "# Ausführen in Windows PowerShell 7 als Administrator des Mandanten. Danach in Pelkar "
      "unter");
  line("# Sicherheit › Richtlinienaktivierung „Restpunkte bestätigen“ wählen.");
  line("");
  if (!teams.empty()) {
    line("# ---------- Microsoft Teams ----------");
    line("Install-Module MicrosoftTeams -Scope CurrentUser -Force -ErrorAction SilentlyContinue");
    line("Connect-MicrosoftTeams");
    for (const BaselineVariant* v : teams) {
      line("# " + v->Title);
      line(v->Cmd);
    }
    line("");
  }
  if (!spo.empty()) {
    line("# ---------- SharePoint Online ----------");
    line(
        "Install-Module Microsoft.Online.SharePoint.PowerShell -Scope CurrentUser -Force "
        "-ErrorAction SilentlyContinue");
    line("Connect-SPOService -Url https://" + blShortTenant(org) + "-admin." +
         std::string(kSharePointDomain) + "   # ggf. Mandantennamen anpassen");
    for (const BaselineVariant* v : spo) {
      line("# " + v->Title);
      line(v->Cmd);
    }
    line("");
  }
  if (!manual.empty()) {
    line("# ---------- Manuell im Portal (keine Schnittstelle) ----------");
    for (const BaselineVariant* v : manual) {
      line("# [" + v->Platform + "] " + v->Title);
      line("#   Klickpfad: " + v->Path);
      if (!v->Cmd.empty()) {
        // Puts the comment sign before every line of the command, since an unmarked second line
        // would run. For "A\nB" the first pass writes "A" and sets start to 2; the second finds no
        // line feed, writes "B" and ends.
        size_t start = 0;
        for (;;) {
          const size_t lf = v->Cmd.find('\n', start);
          line("#   " + v->Cmd.substr(start, lf == std::string::npos ? lf : lf - start));
          if (lf == std::string::npos) break;
          start = lf + 1;
        }
      }
      if (!v->Note.empty()) line("#   Hinweis: " + v->Note);
    }
  }
  if (teams.empty() && spo.empty() && manual.empty()) {
    line("# Alle Einstellungen ohne Schnittstelle sind bereits umgesetzt bzw. bestätigt.");
  }
  return out;
}

void hPolicyScript(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string id = q.query("org");
  std::string text, name;
  // The lambda can only leave the transaction, so the result is carried out in `found`; the 404
  // and the download are written after it, and a slow client does not hold it open.
  bool found = false;
  app.store().Read([&](const Tx& tx) {
    const Obj* org = tx.Get(id);
    if (!org || org->Deleted || org->Class != "Organisation" || !p.SeesOrg(org->ID)) return;
    found = true;
    name = org->S("displayName");
    text = blScriptText(tx, *org);
  });
  if (!found) {
    jsonErr(w, 404, "Kunde nicht gefunden");
    return;
  }
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("Content-Disposition",
                 "attachment; filename=\"Baseline-Restpunkte-" + safeFile(name) + ".ps1\"");
  w.writeHeader(200);
  w.write(kBom);
  w.write(text);
}

}  // namespace pelkar

/*
 * Works out how much of an organisation's baseline and compliance checks is fulfilled and what to
 * do next about the rest. A GET request enters through the route, the handler finds the
 * organisation and checks access inside a store read, and the report is computed in that same
 * read. Two passes feed one pair of counters, first over the baseline variants, then over the
 * compliance results. Whatever is open lands in one of five groups together with a German action
 * text. The report is computed afresh for each request and nothing is stored.
 */
#include "m365/baseline/readiness.h"

#include <array>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "m365/baseline/baseline.h"
#include "m365/baseline/compliance_link.h"
#include "m365/baseline/state.h"
#include "server/app.h"
#include "server/json_io.h"
#include "server/perm.h"
#include "server/routes.h"
#include "store/store.h"

namespace pelkar {

namespace {

// The order matters twice: the values index kGroupNames and the groups array, and the report lists
// the groups in this order. kGroups is the count and must stay last.
enum Group { kClick, kManual, kOps, kDocs, kOrg, kGroups };

// Entries are matched to Group by position, not by key, so reorder both together. A Group value
// added without a row here still compiles and yields an empty key and title in the report.
constexpr std::array<std::pair<std::string_view, std::string_view>, kGroups> kGroupNames = {{
    {"click", "Per Klick aktivierbar"},
    {"manual", "Ohne Schnittstelle – Skript bzw. Portal, danach bestätigen"},
    {"ops", "Betrieb: Geräte, Benutzer, Vorfälle"},
    {"docs", "Dokumente – Freigabe durch die Geschäftsführung"},
    {"org", "Organisatorisch – im Compliance-Modul dokumentieren"},
}};

// Gives the next step for an open technical check. An unknown ID yields an empty view, and the
// item then appears with an empty action. The views point to string literals, so they stay valid
// after the call.
std::string_view technicalAction(std::string_view id) {
  // The size is written out: a seventeenth entry does not compile until the 16 is raised, while a
  // size too large leaves empty pairs at the end.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kActions = {{
      {"mfa-all", "Benutzer richten die Authenticator-App ein (Hilfeartikel „MFA einrichten“)"},
      {"device-encryption",
       "Geräte synchronisieren und neu starten – BitLocker startet automatisch"},
      {"device-compliance", "Nicht konforme Geräte im Intune-Bericht prüfen"},
      {"patch-os", "Updates installieren lassen (Update-Ring ist aktiv)"},
      {"patch-apps", "Software-Updates verteilen (Infrastruktur › Updates)"},
      {"defender", "Echtzeitschutz auf den betroffenen Geräten prüfen"},
      {"firewall", "Geräte synchronisieren – die Firewall wird per Richtlinie eingeschaltet"},
      {"mobile-mdm", "Nicht konforme Mobilgeräte prüfen"},
      {"asset-inventory", "Geräte in Intune registrieren"},
      {"sec-incidents", "Offene Sicherheitsvorfälle bearbeiten und schließen"},
      {"backup", "Datensicherung verbinden (Hornetsecurity)"},
      {"backup-test", "Rücksicherungstest durchführen und protokollieren"},
      {"external-sharing", "Vorhandene anonyme Links und Gastfreigaben prüfen und entfernen"},
      {"stale-accounts", "Verwaiste Konten deaktivieren"},
      {"orphaned-licenses", "Lizenzen gesperrter Konten freigeben"},
      {"secure-score", "Secure Score steigt nach der Aktivierung innerhalb von 24–48 Stunden"},
  }};
  for (const auto& [k, a] : kActions) {
    if (k == id) return a;
  }
  return {};
}

// Gives the baseline and compliance items the same four string fields. The arguments are taken by
// value and moved into the object, so a caller can hand over strings it no longer needs.
nlohmann::json item(std::string id, std::string title, std::string detail, std::string action) {
  return {{"id", std::move(id)},
          {"title", std::move(title)},
          {"detail", std::move(detail)},
          {"action", std::move(action)}};
}

}  // namespace

// Expects an organisation the caller has already checked for class, deletion and access, because
// none of that is tested here. It returns an object in every case, even with nothing to count, and
// the handler relies on this to tell a report from "not found".
nlohmann::json readiness(App&, const Tx& tx, const Obj& org) {
  std::array<nlohmann::json, kGroups> groups;
  for (auto& g : groups) g = nlohmann::json::array();
  int64_t total = 0, green = 0;

  // The unit counted is the variant, not the requirement: a requirement with two variants, one of
  // them done, adds 2 to total and 1 to green.
  for (const BaselineReq& r : baselineCatalog()) {
    for (const BaselineVariant& v : r.Variants) {
      const blState s = blGet(tx, org, v.ID);
      // Must come before the count. With ten variants, two of them skipped here and four done, the
      // result is 4 of 8, or 50 percent, instead of 40.
      if (s.NA) continue;
      ++total;
      if (blDone(s)) {
        ++green;
        continue;
      }
      Group g;
      std::string action;
      // Tested first because a missing licence outranks the rest: even a variant with Auto then
      // goes to the manual group, where its action names the licence.
      if (!s.Lic.empty()) {
        g = kManual;
        action =
            "Lizenz " + s.Lic + " fehlt – Lizenz ergänzen oder als nicht zutreffend bestätigen";
      } else if (v.Auto && s.Partial && !v.CA) {
        // The policy already exists and the devices have yet to take it over, so another click
        // would not help; the item belongs to operations.
        g = kOps;
        action =
            "Richtlinie ist angelegt – Geräte übernehmen sie beim nächsten Abgleich "
            "(Neustart/Synchronisierung)";
      } else if (v.Auto && s.Partial) {
        // Reached only with v.CA set, since the branch above takes the other partial cases. Here a
        // further activation in mode "aktiv" is what completes the item, so it stays in the click
        // group.
        g = kClick;
        action = "„Alles aktivieren“ mit Modus „aktiv“ schaltet die Richtlinie scharf";
      } else if (v.Auto) {
        g = kClick;
        action = "„Alles aktivieren“";
      } else {
        // Everything without Auto ends here, whether or not its state is partial, for example
        // teams-report and the DNS records.
        g = kManual;
        action = "Restskript ausführen bzw. Klickpfad, dann bestätigen";
      }
      // The title joins requirement and platform, as in "DKIM-Signatur aktiv (Exchange Online)".
      // The id is that of the variant, so the two variants of one requirement remain distinct.
      groups[g].push_back(item(v.ID, r.Title + " (" + v.Platform + ")", s.Detail, action));
    }
  }

  const ComplianceTables& tables = complianceTables();
  // The reference is not const because the strings of each open result are moved into its item at
  // the end of the loop.
  for (ComplianceOutcome& c : complianceResults(tx, org)) {
    // The "bl-" checks mirror the baseline requirements counted above.
    if (c.ID.starts_with("bl-") || c.Status == "na") continue;
    // Continues the counters of the first pass, so one compliance check weighs as much as one
    // baseline variant.
    ++total;
    // Only "pass" is green. Any other status except "na", which was skipped above, leaves the
    // check open.
    if (c.Status == "pass") {
      ++green;
      continue;
    }
    // The first match decides. A check that has both documents and baseline links is shown under
    // documents, and one whose document list is empty falls through to the later branches.
    Group g;
    std::string action;
    if (c.Kind == "technical") {
      g = kOps;
      action = technicalAction(c.ID);
    } else if (auto d = tables.checkDocs.find(c.ID);
               d != tables.checkDocs.end() && !d->second.empty()) {
      g = kDocs;
      // Collects the titles of the documents still to be released, in the order of the check's
      // keys and separated by "; ". A key with no matching document adds nothing.
      std::string open;
      for (const std::string& key : d->second) {
        for (const ComplianceDoc& doc : tables.auditDocs) {
          if (doc.Key != key) continue;
          // Without a docStatus function no document can be ruled out, so all those linked to the
          // check are listed.
          if (tables.docStatus && tables.docStatus(tx, org.ID, doc) == "ok") continue;
          if (!open.empty()) open += "; ";
          open += doc.Title;
        }
      }
      action = "Freigeben im Kundenportal (Dokumente): " + open;
    } else if (tables.checkBaseline.contains(c.ID)) {
      // Nothing has to be done for the check itself: its action refers to the baseline settings,
      // whose open variants are listed by the first pass.
      g = kOps;
      action =
          "Wird automatisch grün, sobald die offenen Einstellungen der Sicherheits-Baseline "
          "umgesetzt sind";
    } else {
      g = kOrg;
      action = "Im Compliance-Modul als erfüllt dokumentieren";
    }
    // The moves must stay last, since the branches above still look up c.ID.
    groups[g].push_back(item(std::move(c.ID), std::move(c.Title), std::move(c.Value), action));
  }

  // The division rounds down, so 2 of 3 gives 66 and 199 of 200 gives 99; 100 appears only when
  // everything counted is green. With nothing to count the percentage is 0, which also avoids
  // dividing by zero.
  nlohmann::json out = {{"total", total},
                        {"green", green},
                        {"percent", total == 0 ? 0 : green * 100 / total},
                        {"groups", nullptr}};
  nlohmann::json list = nlohmann::json::array();
  for (int g = 0; g < kGroups; ++g) {
    // Empty groups are left out, so a client must find a group by its key and not by its position.
    if (groups[g].empty()) continue;
    list.push_back({{"key", kGroupNames[g].first},
                    {"title", kGroupNames[g].second},
                    {"items", std::move(groups[g])}});
  }
  // With nothing open, "groups" stays null instead of becoming an empty array, and clients have to
  // accept both null and a list.
  if (!list.empty()) out["groups"] = std::move(list);
  return out;
}

// Answers with the report or with one and the same 404 for an unknown ID, a deleted object,
// another class or an organisation the user may not see. The reply therefore does not reveal which
// of these applied.
void hPolicyReadiness(App& app, ResponseWriter& w, Request& q, const Perm& p) {
  const std::string id = q.query("org");
  nlohmann::json report;
  // The object pointer is used only inside the read, and the report is completed there too, so
  // both passes work on the same transaction. The response is written after the read has ended.
  app.store().Read([&](const Tx& tx) {
    const Obj* o = tx.Get(id);
    if (o && !o->Deleted && o->Class == "Organisation" && p.SeesOrg(o->ID))
      report = readiness(app, tx, *o);
  });
  // A report that is still null means the conditions above did not hold.
  if (report.is_null()) return jsonErr(w, 404, "Kunde nicht gefunden");
  writeJSON(w, report);
}

// The handler captures a reference to the App itself, not to r, so the App has to outlive the
// registered routes. The Perm it passes on comes from the console route and decides which
// organisations are visible.
void readinessRoutes(Routes& r) {
  App& app = r.app();
  r.console("GET /api/policies/readiness", [&app](ResponseWriter& w, Request& q, const Perm& p) {
    hPolicyReadiness(app, w, q, p);
  });
}

}  // namespace pelkar

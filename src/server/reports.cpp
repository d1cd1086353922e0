#include "server/reports.h"

namespace pelkar {
namespace {

std::vector<ReportEntry> gReportList;

}  // namespace

const std::vector<ReportEntry>& reportList() {
  return gReportList;
}

void buildReportList() {
  struct Row {
    const char* id;
    const char* title;
    const char* desc;
  };
  static const Row kRows[] = {
      {"timeByOrg", "Arbeitszeit je Kunde (Abrechnung)",
       "Erfasste Arbeitszeit aus den Aktionsprotokollen, mit Stundensatz des Kunden"},
      {"timeDetail", "Arbeitszeit – Einzelnachweis",
       "Jeder Zeiteintrag mit Arbeitsaufgabe, Analyst und Kommentar"},
      {"analyst", "Vorfall-Analystenbericht", "Zugewiesene und gelöste Vorfälle je Analyst"},
      {"resolution", "Vorfallauflösung und SLA-Einhaltung",
       "Lösungszeiten und SLO-Einhaltung je Priorität"},
      {"openByOrg", "Offene Arbeitsaufgaben je Kunde", "Aktueller Bestand nach Klasse"},
      {"availability", "Verfügbarkeit der Computer",
       "Zeit ohne Heartbeat-Fehler im Zeitraum (max. Datenbestand)"},
      {"alerts", "Warnungen je Computer", "Anzahl Warnungen nach Schweregrad"},
      {"changes", "Änderungskalender", "Geplante Änderungen im Zeitraum"},
  };
  std::vector<ReportEntry> list;
  list.reserve(std::size(kRows));
  for (const Row& r : kRows) list.push_back({{"id", r.id}, {"title", r.title}, {"desc", r.desc}});
  gReportList = std::move(list);
}

}  // namespace pelkar

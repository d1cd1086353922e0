#include "msp/policy_notes.h"

#include "compliance/evaluate.h"

namespace pelkar {

const std::vector<policyNote>& policyNotes() {
  static const std::vector<policyNote> kNotes{
      {"kennwort", "Kennwörter und Anmeldung", {"password-policy", "mfa-all"}},
      {"admin",
       "Administrative Konten und privilegierte Zugriffe",
       {"least-privilege", "pam", "access-restriction"}},
      {"aenderung", "Änderungsmanagement", {"change-mgmt"}},
      {"patch", "Patch- und Schwachstellenmanagement", {"patch-os", "patch-apps"}},
      {"backup", "Datensicherung und Wiederherstellung", {"backup", "backup-test"}},
      {"protokoll", "Protokollierung und Überwachung", {"audit-log", "monitoring"}},
      {"vorfall",
       "Sicherheitsvorfälle und Meldewege",
       {"ir-plan", "breach-process", "event-reporting"}},
      {"fernwartung", "Fernwartung und Zugriffe des Dienstleisters", {"supplier-mgmt", "prov-dpa"}},
      {"geraete",
       "Endgeräte, Verschlüsselung und Virenschutz",
       {"device-encryption", "device-compliance", "defender"}},
      {"lebenszyklus",
       "Ein- und Austritt von Beschäftigten",
       {"offboarding", "stale-accounts", "orphaned-licenses"}},
      {"email", "E-Mail-Sicherheit", {"email-auth", "mail-forward"}},
      {"mobil", "Mobile Geräte und private Nutzung", {"mobile-mdm"}},
  };
  return kNotes;
}

void fillPolicyNoteSlot() {
  std::vector<PolicyNoteRef> refs;
  for (const policyNote& n : policyNotes()) refs.push_back({n.Key, n.Title, n.Checks});
  setPolicyNotes(refs);
}

}  // namespace pelkar

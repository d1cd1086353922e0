// The provider tenant's demo mail: three customer requests in the support mailbox, which the
// support-mailbox poll turns into tickets, and a small inbox, an archived report and a sent
// reply in the mailboxes of the managing director and the technician.

#include "base/msgraph.h"
#include "m365sim/core/builder.h"
#include "m365sim/core/demo_world.h"
#include "m365sim/mail/extras.h"
#include "m365sim/mail/mail.h"

namespace pelkar {

namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Builds the demo messages as plain lists and files them in the tenant's received lists, with
// their attachments in the separate mail state. seedDemoMail is the entry: it sets the support
// list, then one staff list for each of two provider people, then runs the extras and last hangs a
// file on the front support message. Messages and attachments are joined by message id alone, so
// ids must be unique within the tenant. Setting a received list also makes that mailbox a target
// of simDeliver, which skips addresses without one.
std::string at(const demo::Person& p, std::string_view domain) {
  return std::string(p.key) + "@" + std::string(domain);
}

// Used for address parts and conversation ids. The cast matters because std::tolower is undefined
// for negative char values, which UTF-8 bytes can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

simList supportRequests(const simSeed& s) {
  // The second entry of the customer's people table writes the mail, so that table needs at least
  // two entries.
  const demo::Person& secretary = demo::kLawFirmPeople[1];
  const demo::Person& branch = demo::kBakeryPeople[1];
  const demo::Person& reception = demo::kPracticePeople[1];
  const std::string support(demo::kSupportMailbox);
  // The order counts: seedDemoMail puts the printer PDF on the front message of this mailbox, and
  // the printer request is placed there. The conversation ids carry the customer's key, which
  // keeps the three requests in separate threads.
  return {
      simMail("AAMkAG1", "cv-" + lower(demo::kLawFirm.key) + "-01",
              std::string(secretary.first) + " (Sekretariat)", at(secretary, demo::kLawFirm.domain),
              support, "Drucker im Sekretariat druckt nicht",
              "Guten Morgen,\n\nder Kyocera-Drucker im Sekretariat reagiert seit heute früh nicht "
              "mehr. Die Anwälte warten auf wichtige Schriftsätze. Könnten Sie sich das bitte "
              "dringend ansehen?\n\nViele Grüße\n" +
                  std::string(secretary.first) + " " + std::string(secretary.last) + "\n" +
                  std::string(demo::kLawFirm.displayName),
              s.ts(minutes(35)), false),
      simMail("AAMkAG2", "cv-" + lower(demo::kBakery.key) + "-01",
              std::string(branch.first) + " (Verkauf)", at(branch, demo::kBakery.domain), support,
              "Kasse 1 lässt sich nicht anmelden",
              "Hallo,\n\nKasse 1 meldet bei jeder Anmeldung \"Kennwort falsch\", obwohl das "
              "Kennwort stimmt. Gleich beginnt der Ansturm.\n\nDanke!\n" +
                  std::string(branch.first),
              s.ts(hours(2)), false),
      simMail("AAMkAG3", "cv-" + lower(demo::kPractice.key) + "-01",
              std::string(reception.first) + " (Empfang)", at(reception, demo::kPractice.domain),
              support, "Neue Mitarbeiterin braucht Zugang",
              "Liebes " + std::string(demo::kProviderWord) +
                  "-Team,\n\nam Ersten des Monats beginnt unsere neue medizinische "
                  "Fachangestellte Frau Jana Peters. Sie braucht ein Microsoft-365-Konto, Zugriff "
                  "auf das Praxispostfach und auf medatixx.\n\nViele Grüße\n" +
                  std::string(reception.first) + " " + std::string(reception.last) + "\n" +
                  std::string(demo::kPractice.displayName),
              s.ts(hours(5)), true),
  };
}

// `K` is the person's key and `A` the mailbox address. The same six messages are made for both
// staff mailboxes, and `K` keeps their ids apart: with the key "abc" the first is "AAMkabc1" in
// conversation "cv-abc-1". Without it both mailboxes would share one entry in the tenant-wide
// attachment table.
simList staffMail(const simSeed& s, const std::string& K, const std::string& A) {
  const demo::Person& md = demo::kProviderPeople[0];
  const demo::Person& branch = demo::kBakeryPeople[1];
  // Used twice: as sender of the third message and as recipient of the sent reply.
  const std::string branchAddr = at(branch, demo::kBakery.domain);
  const std::string practiceFamily(demo::kPractice.family), firmFamily(demo::kLawFirm.family);
  // Positions have meaning. The first message receives the scanner PDF in seedDemoMail, and the
  // last two are given folders by index below.
  simList out{
      simMail("AAMk" + K + "1", "cv-" + K + "-1", "Petra " + practiceFamily,
              "petra." + lower(practiceFamily) + "@" + std::string(demo::kPractice.domain), A,
              "Scanner im Behandlungsraum 2 meldet Fehler",
              "Hallo Herr " + std::string(md.last) +
                  ",\n\nder Scanner im Behandlungsraum 2 zeigt seit heute früh den Fehler "
                  "\"E-204\". Können Sie heute noch einen Blick darauf werfen?\n\nViele Grüße\n"
                  "Petra " +
                  practiceFamily,
              s.ts(minutes(50)), false),
      simMail("AAMk" + K + "2", "cv-" + K + "-2", "Jan " + firmFamily,
              "jan." + lower(firmFamily) + "@" + std::string(demo::kLawFirm.domain), A,
              "Neues Notebook für Frau Albers",
              "Guten Tag,\n\nfür unsere neue Kollegin Frau Albers brauchen wir bis Monatsende ein "
              "Notebook mit Office und Zugriff auf das Mandantenlaufwerk.\n\nBeste Grüße\nJan " +
                  firmFamily,
              s.ts(hours(3)), false),
      simMail("AAMk" + K + "3", "cv-" + K + "-3", "Verkauf " + std::string(demo::kBakery.family),
              branchAddr, A, "Rechnung Oktober",
              "Hallo,\n\nkönnten Sie uns die Rechnung für Oktober bitte noch einmal als PDF "
              "schicken?\n\nDanke\n" +
                  std::string(branch.first),
              s.ts(hours(9)), true),
      simMail("AAMk" + K + "4", "cv-" + K + "-4", "Unbekannter Absender",
              "info@mueller-logistik.example", A, "Anfrage IT-Betreuung für 12 Arbeitsplätze",
              "Sehr geehrte Damen und Herren,\n\nwir suchen für unser Büro mit 12 Arbeitsplätzen "
              "unter Microsoft 365 einen IT-Dienstleister und bitten um ein Angebot.\n\nMit "
              "freundlichen Grüßen\nMüller Logistik GmbH",
              s.ts(hours(20)), false),
      simMail("AAMk" + K + "A1", "cv-" + K + "-a1", "Hornetsecurity",
              "no-reply@hornetsecurity.example", A, "Monatsbericht Backup",
              "Der Monatsbericht für alle Kunden liegt bereit.", s.ts(hours(72)), true),
      simMail("AAMk" + K + "S1", "cv-" + K + "-s1",
              std::string(md.first) + " " + std::string(md.last), A, branchAddr,
              "AW: Kasse 1 – Rückmeldung",
              "Hallo " + std::string(branch.first) +
                  ",\n\ndie Kasse ist wieder erreichbar.\n\nViele Grüße",
              s.ts(hours(26)), true),
  };
  // Index 4 is the backup report and index 5 the sent reply. A message inserted before them shifts
  // both, so these numbers must move along. The four untagged ones count as inbox mail.
  out[4]["_folder"] = "archive";
  // The reply sits in the received list with a folder tag and not in the mailbox's sent list; the
  // sent items listing reads both places.
  out[5]["_folder"] = "sentitems";
  return out;
}

}  // namespace

void seedDemoMail(const simSeed& s) {
  // at() throws when the provider tenant has not been built, so this step must come after the
  // tenants are in place.
  simTenant& t = s.sim.tenants.at(std::string(demo::kProviderTenantId));
  const std::string D(demo::kProviderDomain);
  t.Messages[std::string(demo::kSupportMailbox)] = supportRequests(s);
  simMailbox& box = simMailboxOf(t);
  for (const demo::Person* p : {&demo::kProviderPeople[0], &demo::kProviderPeople[1]}) {
    const std::string K(p->key);
    const std::string A = at(*p, D);
    // The assignment returns the stored list, so `list` changes the tenant's messages and not a
    // copy.
    simList& list = t.Messages[A] = staffMail(s, K, A);
    // The key must repeat the id that staffMail gives its first message, or the file would belong
    // to no message. The ".pdf" ending makes simFileAttachment record the type "application/pdf".
    box.att["AAMk" + K + "1"] = simList{simFileAttachment(
        s.sim, "Fehlerbild-Scanner.pdf", "%PDF-1.4\n% Foto der Fehlermeldung am Scanner\n")};
    // The flag on the message and the attachment table are separate, so both have to be set by
    // hand.
    list.front()["hasAttachments"] = true;
  }
  simSeedMailExtras(s.sim, &t);
  // Looked up again after the extras, so the file goes to whichever message is in front by then.
  // find() is used because indexing would create a missing list. front() needs that list to be
  // non-empty.
  if (const auto it = t.Messages.find(std::string(demo::kSupportMailbox)); it != t.Messages.end()) {
    Json& first = it->second.front();
    first["hasAttachments"] = true;
    // The id is read from the message instead of being written out, so the entry matches whatever
    // stands in front.
    box.att[js(first, "id")] = simList{simFileAttachment(
        s.sim, "Fehlermeldung-Drucker.pdf", "%PDF-1.4\n% Foto der Fehlermeldung am Kyocera\n")};
  }
}

}  // namespace pelkar

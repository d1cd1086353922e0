#pragma once
// The fictional demo world in one place: the three customers and the service provider, their
// tenant ids, names, keys and ".example" domains, the persons of each tenant by row, the
// provider's support mailbox and the customers' organisation ids with their printers. The
// simulated tenants are built from these, and the demo data and the default settings of the
// server name the same tenants, persons and addresses, so that the tenant sync in simulator
// mode fills the demo customers. Everything here is constant.

#include <array>
#include <span>
#include <string_view>
#include <vector>

namespace pelkar::demo {

// The service provider.
inline constexpr std::string_view kProviderCompany = "TOLVI IT-Systemhaus";
inline constexpr std::string_view kProviderWord = "TOLVI";
inline constexpr std::string_view kProviderDomain = "tolvi.example";
inline constexpr std::string_view kProviderTenantId = "b0a0f0e0-1111-4222-8333-444455556666";
// The provider's support mailbox: the default of "supportMailbox", in the tenant above (the
// default of "mailHomeTenant").
inline constexpr std::string_view kSupportMailbox = "support@tolvi.example";
// The provider's fictional postal address.
inline constexpr std::string_view kProviderStreet = "Am Serverpark 4";
inline constexpr std::string_view kProviderPostcode = "80339";
inline constexpr std::string_view kProviderCity = "München";

// One demo customer: its organisation id in the demo data, its tenant, its family name (which
// forms the display name and the domain) and its short key (upper case in device names, lower
// case in host names and conversation ids).
struct Customer {
  std::string_view orgId;
  std::string_view tenantId;
  std::string_view family;
  std::string_view displayName;
  std::string_view domain;
  std::string_view key;
  // The fictional postal address.
  std::string_view street, postcode, city;
};

inline constexpr Customer kBakery{"org.baeckerei",    "3f1c2a8e-5b7d-4e19-9a61-0c2d4b8e7f10",
                                  "Brandt",           "Bäckerei Brandt GmbH",
                                  "brandt.example",   "BRANDT",
                                  "Backstubenweg 12", "81669",
                                  "München"};
inline constexpr Customer kLawFirm{"org.kanzlei",
                                   "7a4e9c21-1d3f-4b8a-8e52-6f9d0a1b2c34",
                                   "Hartmann",
                                   "Kanzlei Hartmann & Partner",
                                   "kanzlei-hartmann.example",
                                   "HARTMANN",
                                   "Am Aktenhof 7",
                                   "80538",
                                   "München"};
inline constexpr Customer kPractice{"org.praxis",
                                    "c2b8d4f6-9e1a-4c3b-a7d5-2e8f0b6a4d91",
                                    "Lorenz",
                                    "Praxis Dr. Lorenz",
                                    "praxis-lorenz.example",
                                    "LORENZ",
                                    "Lindenhainstraße 3",
                                    "80804",
                                    "München"};

// One person or shared mailbox of a tenant: its row (from 1) in the tenant's user table, its
// key (the local part of its address), its names (family names are ASCII) and the id of the
// same person among the demo data's users, where the demo data has them.
struct Person {
  int row;
  std::string_view key;
  std::string_view first;
  std::string_view last;
  std::string_view demoUser = {};
};

inline constexpr std::array<Person, 7> kBakeryPeople{{
    {1, "sabine", "Sabine", "Brandt", "u.leitung"},  // managing director
    {2, "thomas", "Thomas", "Keller", "u.kasse"},    // branch manager
    {3, "lena", "Lena", "Fischer", "u.verkauf"},     // saleswoman
    {4, "jonas.weber", "Jonas", "Weber"},            // baker
    {5, "markus.huber", "Markus", "Huber"},          // head baker
    {6, "info", "Info", "Brandt"},                   // shared mailbox
    {7, "bestellung", "Bestellungen", ""},           // shared mailbox
}};
inline constexpr std::array<Person, 6> kLawFirmPeople{{
    {1, "hartmann", "Claudia", "Hartmann", "u.partnerin"},  // partner
    {2, "melanie", "Melanie", "Schulz", "u.sekretariat"},   // secretary
    {3, "stefan.vogel", "Stefan", "Vogel"},                 // lawyer
    {4, "julia.schmitt", "Julia", "Schmitt"},               // lawyer
    {5, "kanzlei", "Kanzlei", "Hartmann"},                  // shared mailbox
    {6, "bea", "beA", "Postfach"},                          // shared mailbox
}};
inline constexpr std::array<Person, 4> kPracticePeople{{
    {1, "praxis", "Martin", "Lorenz", "u.inhaber"},  // practice owner
    {2, "empfang", "Anna", "Becker", "u.empfang"},   // receptionist
    {3, "katrin.wolf", "Katrin", "Wolf"},            // doctor
    {4, "termine", "Termine", "Praxis"},             // shared mailbox
}};
inline constexpr std::array<Person, 4> kProviderPeople{{
    {1, "alex", "Alex", "Roth", "u.admin"},          // managing director and administrator
    {2, "daniel", "Daniel", "Krause", "u.technik"},  // technician
    {3, "sarah", "Sarah", "Neumann", "u.support"},   // service-desk supporter
    {4, "support", "Support", kProviderWord},        // shared support mailbox
}};
// The provider's project and change planner: a login of the demo data without a mailbox in
// the provider's tenant (row 0).
inline constexpr Person kProviderPlanner{0, "planung", "Miriam", "Lange", "u.planung"};

// A printer that the computers of a demo customer report. `serverOnly` entries are reported
// by the customer's servers only and always shared; the others are shared by servers.
struct Printer {
  std::string_view orgId;
  std::string_view name;  // also the model
  std::string_view driver;
  std::string_view driverVersion;
  std::string_view port;
  std::string_view ip;
  std::string_view shareName;
  bool isDefault;
  bool serverOnly;
};

inline constexpr std::array<Printer, 4> kPrinters{{
    {"org.baeckerei", "HP LaserJet Pro M428fdw", "HP LaserJet Pro M428-M429 PCL-6",
     "61.235.1.25002", "IP_192.168.12.50", "192.168.12.50", "Backoffice", true, false},
    {"org.kanzlei", "Kyocera ECOSYS M5526cdw", "Kyocera Classic Universal PCL6", "7.4.1304",
     "IP_192.168.10.50", "192.168.10.50", "Kanzlei-MFP", true, false},
    {"org.kanzlei", "Kyocera ECOSYS P2040dn", "Kyocera Classic Universal PCL6", "7.4.1304",
     "IP_192.168.10.51", "192.168.10.51", "Sekretariat", false, true},
    {"org.praxis", "Brother MFC-L8690CDW", "Brother MFC-L8690CDW series", "1.17.0.0",
     "IP_192.168.11.50", "192.168.11.50", "Empfang", true, false},
}};

// One printer as a computer of the customer reports it.
struct ReportedPrinter {
  const Printer* row;
  bool shared;
};

// The printers a computer of the customer `orgId` reports, in table order; a server also
// reports the server-only entries and shares each one. Any other id yields none.
inline std::vector<ReportedPrinter> demoPrintersForOrg(std::string_view orgId, bool isServer) {
  std::vector<ReportedPrinter> out;
  for (const Printer& p : kPrinters) {
    if (p.orgId != orgId || (p.serverOnly && !isServer)) continue;
    out.push_back({&p, p.serverOnly || isServer});
  }
  return out;
}

}  // namespace pelkar::demo

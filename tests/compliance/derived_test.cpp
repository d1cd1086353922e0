// Organisational and provider checks decided from the baseline's requirements and from the
// customer's approved documents.

#include "compliance/derived.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "eval_fixture.h"

namespace pelkar {
namespace {

// Gives customers hand-made baseline requirements and document approvals, lets deriveCheck decide
// a check from them, and compares whether it took the check, which status it set and which text it
// wrote. The fixture copies a catalogue entry into a result, runs the derivation inside a read and
// packs the outcome into one comparable value. The tests take the documents alone, the
// requirements alone, both for one check, and last a check that draws on a large part of the
// baseline.
const Json kMet = {{"ok", true}, {"known", true}, {"detail", "an"}};
const Json kFailed = {{"ok", false}, {"known", true}, {"detail", "aus"}};
// Although ok is true, partial keeps it from counting as met: two of these give 0 of 2 and fail.
const Json kPartly = {{"ok", true}, {"known", true}, {"partial", true}, {"detail", "teils"}};
// Leaves the total as well as the met count: beside one failed requirement the text reads 0 of 1,
// not 0 of 2.
const Json kNotUsed = {{"na", true}, {"detail", "–"}};

const char* const kSmartScreen = "Web- und Downloadschutz (SmartScreen)";
const char* const kRansomware = "Netzwerkschutz und überwachter Ordnerzugriff";
// The cases append the document half to this text; the number 5 is the count of requirements
// behind "dlp".
const char* const kDlpMet =
    "Technik: 5 von 5 Anforderungen der Sicherheits-Baseline umgesetzt · Dokumente: ";

// When handled is false the status stays empty, but the value may still be filled: a customer
// without the approved document gets the text about the missing approval.
struct Derivation {
  bool handled;
  std::string status;
  std::string value;
  bool operator==(const Derivation&) const = default;
};
// GoogleTest finds this through the namespace of the type and prints the fields when a comparison
// fails.
void PrintTo(const Derivation& d, std::ostream* os) {
  *os << (d.handled ? "handled " : "not handled ") << '"' << d.status << "\" \"" << d.value << '"';
}

class Derived : public ComplianceStore {
 protected:
  Derivation derive(const Obj& org, std::string_view id) {
    // The id must be in the catalogue, since the entry found is dereferenced at once.
    CheckResult r{*catalogByID().find(id)->second};
    const bool handled = read([&](const Tx& tx) { return deriveCheck(tx, org, r); });
    return {handled, r.Status, r.Value};
  }
};

TEST_F(Derived, DocumentPart) {
  const std::string missingRisk =
      "Dokumente: Freigabe fehlt – Risikoanalyse und Behandlungsplan (Entwurf liegt im "
      "Kundenportal bereit)";
  addDocument("risiko", "approved");
  // This validity and the next lie one second on either side of kNow, so together they bracket the
  // moment of expiry.
  addDocument("risiko", "valid", kNow.add(std::chrono::seconds(1)));
  addDocument("risiko", "expired", kNow.add(-std::chrono::seconds(1)));
  // Another customer's approval must not help: "nothing" has no document of its own and stays
  // unhandled.
  addDocument("risiko", "someone-else");
  // "isms-scope" asks for two documents and this customer has one of them, hence partial.
  addDocument("kontext", "half");
  const struct {
    const char* org;
    const char* check;
    Derivation want;
  } cases[] = {
      {"nothing", "risk-assessment", {false, "", missingRisk}},
      {"approved",
       "risk-assessment",
       {true, "pass", "Dokumente: freigegeben – Risikoanalyse und Behandlungsplan"}},
      {"valid",
       "risk-assessment",
       {true, "pass", "Dokumente: freigegeben – Risikoanalyse und Behandlungsplan"}},
      {"expired", "risk-assessment", {false, "", missingRisk}},
      {"half",
       "isms-scope",
       {true, "partial",
        "Dokumente: freigegeben – Kontext, interessierte Parteien und Geltungsbereich; Freigabe "
        "fehlt – Leitlinie zur Informationssicherheit (Entwurf liegt im Kundenportal bereit)"}},
      // Neither table names it.
      {"approved", "mfa-all", {false, "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive(customer(c.org), c.check), c.want) << c.org << " " << c.check;
  }
}

TEST_F(Derived, TechnicalPart) {
  const struct {
    const char* name;
    Json smartScreen, ransomware;  // null: never synced
    Derivation want;
  } cases[] = {
      {"both met",
       kMet,
       kMet,
       {true, "pass", "Technik: 2 von 2 Anforderungen der Sicherheits-Baseline umgesetzt"}},
      {"one met, one open",
       kMet,
       nullptr,
       {true, "partial",
        fmt::format("Technik: 1 von 2 Anforderungen der Sicherheits-Baseline umgesetzt (offen: "
                    "{})",
                    kRansomware)}},
      {"never synced",
       nullptr,
       nullptr,
       {true, "manual_open",
        fmt::format("Technik: 0 von 2 Anforderungen der Sicherheits-Baseline umgesetzt (offen: "
                    "{}, {})",
                    kSmartScreen, kRansomware)}},
      {"only partly",
       kPartly,
       kPartly,
       {true, "fail",
        fmt::format("Technik: 0 von 2 Anforderungen der Sicherheits-Baseline umgesetzt (offen: "
                    "{}, {})",
                    kSmartScreen, kRansomware)}},
      {"one failed, one not used",
       kFailed,
       kNotUsed,
       {true, "fail",
        fmt::format("Technik: 0 von 1 Anforderungen der Sicherheits-Baseline umgesetzt (offen: "
                    "{})",
                    kSmartScreen)}},
      {"none used", kNotUsed, kNotUsed, {false, "", ""}},
  };
  for (const auto& c : cases) {
    Obj org = customer("o1");
    // A null is not stored at all. That matters for the status: two requirements without data give
    // manual_open, two failed or partly met ones give fail, though both texts say 0 of 2.
    if (!c.smartScreen.is_null()) setRequirement(org, "bl-smartscreen", c.smartScreen);
    if (!c.ransomware.is_null()) setRequirement(org, "bl-ransomware", c.ransomware);
    EXPECT_EQ(derive(org, "web-filter"), c.want) << c.name;
  }

  // With its requirement not in use nothing is left to count, so the check is left alone instead
  // of passing with 0 of 0.
  Obj unused = customer("o1");
  setRequirement(unused, "bl-mbxaudit", kNotUsed);
  EXPECT_EQ(derive(unused, "audit-log"), (Derivation{false, "", ""}));
}

TEST_F(Derived, BothParts) {
  // Only the customer "approved" gets the document; "missing" goes without.
  addDocument("dlp", "approved");
  const std::string missing =
      "Freigabe fehlt – Schutz vor Datenabfluss (DLP) und Datenmaskierung (Entwurf liegt im "
      "Kundenportal bereit)";
  const struct {
    const char* org;
    Json reqs;  // every requirement of "dlp"; null: never synced
    const char* status;
    // Where this is empty, only the status is compared.
    std::string value;
  } cases[] = {
      {"approved", kMet, "pass",
       std::string(kDlpMet) + "freigegeben – Schutz vor Datenabfluss (DLP) und Datenmaskierung"},
      {"approved", kFailed, "partial", ""},
      {"missing", kMet, "partial", std::string(kDlpMet) + missing},
      {"missing", nullptr, "manual_open", ""},
      {"missing", kFailed, "fail", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.org) + " " + c.reqs.dump());
    Obj org = customer(c.org);
    if (!c.reqs.is_null()) {
      // Must name the same requirements as the baseline table does for "dlp"; one left out would
      // stay open and lower the 5 of 5.
      for (const char* req : {"bl-fwd", "bl-sharing", "bl-removable", "bl-mam", "bl-owa"})
        setRequirement(org, req, c.reqs);
    }
    const Derivation d = derive(org, "dlp");
    EXPECT_TRUE(d.handled);
    EXPECT_EQ(d.status, c.status);
    if (!c.value.empty()) {
      EXPECT_EQ(d.value, c.value);
    }
  }
}

TEST_F(Derived, CloudHardeningLeavesOutDevicesAndLevelTwo) {
  std::vector<std::string> titles;
  Obj synced = customer("o1");
  for (const BaselineReq& r : baselineCatalog()) {
    const bool counts = r.Area != "Endgeräte" && !blLevel2().contains(r.ID);
    if (counts) titles.push_back(r.Title);
    // The requirements that must not count are stored as failed, so a single one slipping into the
    // selection would spoil the pass expected at the end.
    setRequirement(synced, r.ID, counts ? kMet : kFailed);
  }
  // With no titles both expectations below would compare texts about 0 requirements and prove
  // nothing.
  ASSERT_FALSE(titles.empty());
  // This customer has no data, so every counted title is listed as open, in catalogue order.
  EXPECT_EQ(derive(customer("o1"), "cloud-hardening"),
            (Derivation{true, "manual_open",
                        fmt::format("Technik: 0 von {0} Anforderungen der Sicherheits-Baseline "
                                    "umgesetzt (offen: {1})",
                                    titles.size(), fmt::join(titles, ", "))}));
  EXPECT_EQ(derive(synced, "cloud-hardening"),
            (Derivation{true, "pass",
                        fmt::format("Technik: {0} von {0} Anforderungen der Sicherheits-Baseline "
                                    "umgesetzt",
                                    titles.size())}));
}

}  // namespace
}  // namespace pelkar

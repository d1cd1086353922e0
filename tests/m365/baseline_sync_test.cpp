// The baseline's reads and judgement as part of whole syncs against the App's simulator, with
// faults put in by the scripted transport.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "m365/baseline/baseline.h"
#include "m365sim/core/demo_world.h"
#include "sync_fixture.h"

namespace pelkar {
namespace {

using ::testing::HasSubstr;
using testing::kLawTenant;
using ::testing::StartsWith;

const std::string kPracticeTenant(demo::kPractice.tenantId);

// Tests put faults or fixed answers on the transport, run a whole sync and then look at what it
// stored in the organisation. The rules have to be in place before sync(), since the verdicts are
// formed during that run and only read back afterwards.
class BaselineSync : public testing::SyncFixture {
 protected:
  // Loads the object anew on each call and returns a copy, so a value fetched before a sync does
  // not follow later changes.
  Json baselineOf(const std::string& id) {
    Obj o = get(id);
    return o.P["baseline"];
  }
};

// Syncs three tenants with different seeds. The loop checks what must hold for each of them; the
// blocks after it check verdicts that depend on the seed.
TEST_F(BaselineSync, TheDemoTenantsAsSeeded) {
  const std::string law = addOrg("Kanzlei", kLawTenant);
  const std::string practice = addOrg("Praxis", kPracticeTenant);
  for (const std::string& id : {org, law, practice}) {
    sync(id);
    const Obj o = get(id);
    const Json& b = o.P.at("baseline");
    EXPECT_EQ(b.size(), 95u) << id;
    for (const auto& [vid, s] : b.items()) {
      // Stored entries carry all six fields, even empty ones. This is an ASSERT because the lines
      // below index into the entry.
      ASSERT_EQ(s.size(), 6u) << vid;
      if (baselineByVariant().at(vid)->Manual) {
        // Only the end is compared, so a manual variant may put findings of its own before this
        // sentence.
        EXPECT_TRUE(s["detail"].get<std::string>().ends_with(
            "Nicht per Schnittstelle prüfbar – bitte prüfen und bestätigen"))
            << vid;
      }
    }
    const Json& p = o.P.at("platforms");
    ASSERT_EQ(p.size(), 4u);
    for (const char* k : {"Windows", "macOS", "iOS/iPadOS", "Android"})
      EXPECT_TRUE(p[k].is_number_integer()) << k;
  }

  const Json l = baselineOf(law);
  // Two emergency accounts pass here, while the fixture's own tenant has just one and gets partial
  // further down.
  EXPECT_TRUE(l["breakglass"]["ok"]);
  EXPECT_THAT(l["breakglass"]["detail"].get<std::string>(), StartsWith("notfall1@"));
  EXPECT_THAT(l["breakglass"]["detail"].get<std::string>(), HasSubstr(", notfall2@"));

  const Json b = baselineOf(org);
  EXPECT_TRUE(b["devreg-admins"]["partial"]);
  EXPECT_THAT(b["devreg-admins"]["detail"].get<std::string>(),
              HasSubstr("Registrierende Benutzer werden lokale Administratoren"));
  EXPECT_TRUE(b["breakglass"]["partial"]);
  EXPECT_THAT(b["breakglass"]["detail"].get<std::string>(),
              StartsWith("Nur ein Notfallkonto: notfall1@"));
  // Known but not ok means the setting was read and judged bad, as opposed to a read that failed.
  EXPECT_TRUE(b["exo-connfilter"]["known"]);
  EXPECT_FALSE(b["exo-connfilter"]["ok"]);
  EXPECT_EQ(b["exo-connfilter"]["detail"], "Sichere Liste aktiv oder IP-Zulassungsliste befüllt");
  EXPECT_EQ(b["guest-invite"]["detail"], "Einladungen von: jedem (auch Gästen)");
  const std::string pw = b["pw-noexpire"]["detail"];
  EXPECT_EQ(split(pw, ", ").size(), 2u) << pw;
  for (const std::string& dom : split(pw, ", ")) EXPECT_TRUE(dom.ends_with(" (90 Tage)")) << pw;

  EXPECT_TRUE(baselineOf(practice)["consent-off"]["ok"]);
}

TEST_F(BaselineSync, RefusedAuthorizationPolicyLeavesItsVariantsOpenAndTheRestRuns) {
  // Cut right inside the "ä", which begins at byte 119 of the error text.
  const std::string prefix = "Microsoft 403 TestFault: ";
  // The prefix takes 25 bytes of the error text, leaving 94 for the x. The two-byte "ä" then fills
  // bytes 119 and 120, and the y push the text past the limit.
  const std::string msg = std::string(119 - prefix.size(), 'x') + "ä" + std::string(20, 'y');
  MsRule r;
  r.urlHas = "/v1.0/policies/authorizationPolicy";
  r.status = 403;
  // The body holds only the message; status and error code are put in front of it when the error
  // text is built.
  r.body = msg;
  transport->add(r);
  sync();
  const Json b = baselineOf(org);
  // These three variants quote the error itself, while the four further down carry only the short
  // sentence.
  for (const char* id : {"consent-off", "appreg-off", "guest-invite"}) {
    const std::string d = b[id]["detail"];
    EXPECT_FALSE(b[id]["known"]) << id;
    // An ASSERT, because substr below relies on the detail being at least as long as this opening.
    ASSERT_THAT(d, StartsWith("Autorisierungsrichtlinie nicht lesbar: Microsoft 403 ")) << id;
    const std::string cut = d.substr(std::string("Autorisierungsrichtlinie nicht lesbar: ").size());
    EXPECT_TRUE(validUtf8(cut));
    // The cut has to step back to the start of the "ä" and drop it whole, leaving 119 bytes and
    // the ellipsis. Half a character would make the text invalid UTF-8.
    EXPECT_EQ(cut, prefix + std::string(119 - prefix.size(), 'x') + "…");
  }
  for (const char* id :
       {"devreg-bitlocker", "tenant-create-off", "secgroup-off", "guest-restricted"})
    EXPECT_EQ(b[id]["detail"], "Autorisierungsrichtlinie nicht lesbar") << id;
  // Every later read still ran, and its variants were judged.
  const std::vector<std::string> calls = transport->calls();
  // The search for later reads starts at the refused request, so a call made before it cannot
  // satisfy the check.
  auto after = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
    return c.starts_with("/v1.0/policies/authorizationPolicy");
  });
  ASSERT_NE(after, calls.end());
  for (const char* later :
       {"/beta/policies/authenticationMethodsPolicy", "/v1.0/domains",
        "EXO Get-ATPProtectionPolicyRule", "/beta/policies/deviceRegistrationPolicy",
        "EXO Get-ReportSubmissionPolicy"}) {
    EXPECT_TRUE(std::any_of(after, calls.end(), [&](const std::string& c) {
      return c.starts_with(later);
    })) << later;
  }
  EXPECT_TRUE(b["mfa-sysprefer"]["known"]);
}

// An empty list is an answer: the variant is known and judged as switched off. A refused cmdlet
// leaves its variant unknown, with the error in the detail.
TEST_F(BaselineSync, EmptyCmdletAnswerIsReadAndAFailedOneIsNot) {
  MsRule empty;
  // Cmdlets are told apart by their name in the request body, whereas the policy rule above
  // matches on the URL.
  empty.bodyHas = "Get-MalwareFilterPolicy";
  empty.rewrite = [](Json& a) { a["value"] = Json::array(); };
  transport->add(empty);
  MsRule refused;
  refused.bodyHas = "Get-TransportConfig";
  refused.status = 403;
  refused.body = "nein";
  transport->add(refused);
  sync();
  const Json b = baselineOf(org);
  EXPECT_TRUE(b["exo-attfilter"]["known"]);
  EXPECT_EQ(b["exo-attfilter"]["detail"], "Anlagenfilter aus");
  EXPECT_FALSE(b["exo-smtpauth"]["known"]);
  EXPECT_THAT(b["exo-smtpauth"]["detail"].get<std::string>(),
              StartsWith("nicht lesbar: Microsoft 403"));
}

TEST_F(BaselineSync, GlobalAdministratorsAndAFailedDomainPage) {
  const Json member = {{"userPrincipalName", "a@b.test"}, {"displayName", "A"}};
  // The first role matches by template id despite its German name, the second by a name that
  // contains the English one. The third has no usable member list and the fourth is another role.
  // That gives 2 + 1 = 3, as the plain string among the members is skipped.
  transport->answer(
      "/v1.0/directoryRoles",
      Json{{"value",
            {{{"roleTemplateId", "62e90394-69f5-4237-9190-012177145e10"},
              {"displayName", "Globaler Administrator"},
              {"members", {member, "kein Objekt", {{"userPrincipalName", "notfall1@b.test"}}}}},
             {{"roleTemplateId", "x"},
              {"displayName", "Company Global Administrator (alt)"},
              {"members", {member}}},
             {{"displayName", "Global Administrator"}, {"members", "keine Liste"}},
             {{"displayName", "Helpdesk Administrator"}, {"members", {member}}}}}});
  // The first page links to this one, so the sync meets the failure after it already holds a
  // domain.
  transport->fail("/v1.0/domains?page=2");
  transport->answer(
      "/v1.0/domains",
      Json{{"value",
            {{{"id", "b.test"}, {"isVerified", true}, {"passwordValidityPeriodInDays", 90}}}},
           {"@odata.nextLink", "https://graph.microsoft.com/v1.0/domains?page=2"}});
  sync();
  const Json b = baselineOf(org);
  // Duplicates stay: the same account in two matching roles counts twice.
  EXPECT_EQ(b["ga-count"]["detail"], "3 globale Administratoren");
  EXPECT_TRUE(b["ga-count"]["ok"]);
  // The emergency account is recognised from its sign-in name alone; this member has no display
  // name.
  EXPECT_EQ(b["breakglass"]["detail"], "Nur ein Notfallkonto: notfall1@b.test");
  // The domain from page one is still judged although the second page failed.
  EXPECT_EQ(b["pw-noexpire"]["detail"], "b.test (90 Tage)");
}

}  // namespace
}  // namespace pelkar

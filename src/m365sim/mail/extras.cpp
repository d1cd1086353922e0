/*
 * Adds aliases, a group mailbox and a set of demo mails to an already seeded provider tenant.
 * Addresses come first: users get their proxy lists, mailboxes copy them, and the group gets its
 * recipient entry and send-as grant. The mails for the first two provider people follow, with
 * times counted back from the simulator's clock and attachments filed by message id in the
 * tenant's shared mail state. A last pass fills in message ids for the support mailbox.
 * Recipients, grants and mails are appended without looking for earlier ones, so the seed is meant
 * to run once per tenant.
 */
#include "m365sim/mail/extras.h"

#include <string>

#include "base/msgraph.h"
#include "base/png.h"
#include "base/text.h"
#include "m365sim/core/demo_world.h"
#include "m365sim/mail/mail.h"

namespace pelkar {

namespace {

constexpr std::string_view kGroupName = "office_7b670553-ee9d-4dcc-a58b-48a3261a8a68";
constexpr std::string_view kSupplierDomain = "it-lieferant.example";
constexpr std::string_view kCustomerDomain = "kunden.example";

// First initial, dot and last name in lower case: Eva Klein becomes e.klein@ followed by the
// provider domain. The first name must not be empty, as front() on an empty text is undefined.
std::string alias(const demo::Person& p) {
  return toLower(std::string(1, p.first.front()) + "." + std::string(p.last)) + "@" +
         std::string(demo::kProviderDomain);
}

// The person's key is used exactly as written. The result serves as a mailbox key and is compared
// with user principal names case by case, so its spelling must match the seeded users.
std::string addr(const demo::Person& p, std::string_view domain) {
  return std::string(p.key) + "@" + std::string(domain);
}

// The offer page: ordinary formatting beside the active and outside content that the
// consumers' sanitisers must refuse (script, onload, javascript: link, form, iframe,
// tracking image). Every outside host is a reserved name.
std::string offerPage(std::string_view family, std::string_view sender) {
  // The raw strings need their own delimiter, because the page contains a closing bracket followed
  // by a quote, as in the onload attribute, which would end a plain raw string. Both parameters go
  // into the markup unescaped, so they must be plain names.
  return R"html(<html><head><meta charset="utf-8"><style>.sig{color:#777;font-size:12px}td{border:1px solid #ddd;padding:4px 8px}</style><script>alert('Skript im Kopf')</script></head><body onload="alert('onload')">)html"
         "<p>Sehr geehrter Herr " +
         std::string(family) +
         R"html(,</p><p>vielen Dank für Ihr Interesse. Anbei erhalten Sie unser Angebot für den <b>Wartungsvertrag 2027</b>.</p>)html"
         R"html(<table><tr><th>Position</th><th>Menge</th><th style="text-align:right">Preis</th></tr>)html"
         R"html(<tr><td>Arbeitsplatz-Pauschale</td><td>12</td><td style="text-align:right">540,00 €</td></tr>)html"
         R"html(<tr><td>Server-Betreuung</td><td>1</td><td style="text-align:right">180,00 €</td></tr></table>)html"
         R"html(<p><a href="https://www.tolvi.example/angebote/wartung-2027" onclick="alert('klick')">Angebot online ansehen</a> | <a href="javascript:alert('XSS')">Gefährlicher Link</a></p>)html"
         R"html(<form action="https://login.phishing.invalid/anmelden" method="post"><input type="text" name="pw"><button type="submit">Anmelden</button></form>)html"
         R"html(<iframe src="https://boese.invalid/seite.html"></iframe>)html"
         R"html(<p><img src="https://tracker.invalid/pixel.gif?id=angebot" width="300" height="40" alt="Werbebanner"></p>)html"
         R"html(<p>Mit freundlichen Grüßen</p><table class="sig"><tr><td><img src="cid:logo123@lieferant" width="48" height="48" alt="Logo"></td>)html"
         "<td><b>" +
         std::string(sender) +
         R"html(</b><br>Nordlicht IT-Handel GmbH<br>Tel. 040 555 01 27</td></tr></table></body></html>)html";
}

}  // namespace

std::string simLogoPNG() {
  constexpr int kSize = 48;
  std::string px;
  // Four bytes per pixel, 48 * 48 * 4 = 9,216 in all.
  px.reserve(kSize * kSize * 4);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // Both ends are included, so the band is 31 pixels wide and 7 high: column 9 in row 21 is
      // white, column 8 is still blue.
      const bool band = y >= 21 && y <= 27 && x >= 9 && x <= 39;
      // The four pushes must stay in the order red, green, blue, alpha, and the loops row by row,
      // to match the layout the encoder is given.
      px.push_back(char(band ? 255 : 16));
      px.push_back(char(band ? 255 : 110));
      px.push_back(char(band ? 255 : 190));
      px.push_back(char(255));
    }
  }
  return pngEncodeRGBA(kSize, kSize, px);
}

std::string simAgo(const msSim& sim, std::chrono::seconds d) {
  // With the clock at 12:00:30.9 and `d` at 30 minutes, the text stands for 11:30:30.
  return formatRFC3339(sim.now().utc().truncateToSeconds().add(-d));
}

void simSeedMailExtras(const msSim& sim, simTenant* tp) {
  if (!tp) return;
  simTenant& t = *tp;
  const std::string D(demo::kProviderDomain);
  const demo::Person& md = demo::kProviderPeople[0];
  const demo::Person& tech = demo::kProviderPeople[1];
  const std::string k1 = addr(md, D), k2 = addr(tech, D);
  const std::pair<std::string, std::string> aliases[] = {{k1, alias(md)}, {k2, alias(tech)}};

  for (Json& u : t.Users) {
    const std::string upn = js(u, "userPrincipalName");
    // Exchange marks the primary address with "SMTP:" in capitals and further addresses with
    // "smtp:", so the case of the prefix carries meaning.
    Json list = Json::array({"SMTP:" + upn});
    for (const auto& [owner, a] : aliases) {
      if (owner == upn) list.push_back("smtp:" + a);
    }
    u["proxyAddresses"] = std::move(list);
  }
  // Must follow the loop over the users, since it copies the lists made there. A mailbox without a
  // matching user keeps its addresses.
  for (Json& m : t.Mailboxes) {
    if (const Json* u = t.userByAddr(js(m, "PrimarySmtpAddress"))) {
      m["EmailAddresses"] = (*u)["proxyAddresses"];
    }
  }
  const std::string group = "office@" + D;
  t.Recips.push_back(Json{{"Name", kGroupName},
                          {"DisplayName", "Office | " + std::string(demo::kProviderCompany)},
                          {"PrimarySmtpAddress", group},
                          {"RecipientType", "MailUniversalDistributionGroup"},
                          {"RecipientTypeDetails", "GroupMailbox"},
                          {"EmailAddresses", Json::array({"SMTP:" + group})}});
  // Only the first person may send as the group, and only that person's mailbox gets the group
  // mail below.
  t.RcpPerms.push_back(Json{{"Identity", group},
                            {"Trustee", k1},
                            {"AccessRights", Json::array({"SendAs"})},
                            {"IsInherited", false}});

  const std::string logo = simLogoPNG();
  simMailbox& box = simMailboxOf(t);
  const demo::Person& secretary = demo::kLawFirmPeople[1];
  const demo::Person& branch = demo::kBakeryPeople[1];
  const std::string secretaryAddr = addr(secretary, demo::kLawFirm.domain);
  const std::string branchAddr = addr(branch, demo::kBakery.domain);
  using std::chrono::minutes;

  for (const auto& [a, l] : aliases) {
    // The part before the "@" goes into every message id. Both people's attachments share one map
    // keyed by message id, so without it the second offer would overwrite the attachments of the
    // first.
    const std::string K = a.substr(0, a.find('@'));
    simList& list = t.Messages[a];

    Json offer = simMail("AAMk" + K + "H1", "cv-" + K + "-h1", "Julia (Vertrieb)",
                         "julia.berger@" + std::string(kSupplierDomain), a,
                         "Angebot Wartungsvertrag 2027", "", simAgo(sim, minutes(30)), false);
    // simMail was given an empty text; the HTML page takes its place here.
    offer["body"] = Json{{"contentType", "html"}, {"content", offerPage(md.last, "Julia Berger")}};
    offer["bodyPreview"] =
        "Sehr geehrter Herr " + std::string(md.last) + ", vielen Dank für Ihr Interesse.";
    offer["hasAttachments"] = true;
    offer["internetMessageId"] = "<angebot-2027-" + K + "@" + std::string(kSupplierDomain) + ">";
    Json logoAtt = simFileAttachment(sim, "logo.png", logo);
    logoAtt["isInline"] = true;
    // Must equal the "cid:" reference in offerPage, or the logo in the signature finds no picture.
    // Being inline, it also goes along into a reply made by mailCreateReply, while the PDF goes
    // only into a forward.
    logoAtt["contentId"] = "logo123@lieferant";
    logoAtt["contentType"] = "image/png";
    // Reads the offer's id, so it has to come before the offer is moved into the list.
    box.att[js(offer, "id")] = simList{
        std::move(logoAtt),
        simFileAttachment(sim, "Angebot-2027.pdf", "%PDF-1.4\n% Angebot Wartungsvertrag 2027\n")};

    // Addressed to the alias `l` but stored under the primary address `a`, as aliases have no
    // message list of their own here.
    Json toAlias = simMail("AAMk" + K + "L1", "cv-" + K + "-l1",
                           std::string(secretary.first) + " (Sekretariat)", secretaryAddr, l,
                           "Rückfrage zur Rechnung (an Alias)",
                           "Hallo,\n\ndiese Mail ging an Ihre zweite Adresse " + l +
                               ". Bitte kurz zurückrufen.\n\nGruß " + std::string(secretary.first),
                           simAgo(sim, minutes(70)), false);
    toAlias["internetMessageId"] =
        "<rueckfrage-" + K + "@" + std::string(demo::kLawFirm.domain) + ">";
    list.push_back(std::move(offer));
    list.push_back(std::move(toAlias));

    if (a == k1) {
      Json toGroup =
          simMail("AAMk" + K + "G1", "cv-" + K + "-g1", std::string(branch.first) + " (Verkauf)",
                  branchAddr, group, "Termin für Netzwerkumbau (an Office)",
                  "Guten Tag,\n\nwann passt Ihnen ein Termin für den "
                  "Netzwerkumbau?\n\nGruß " +
                      std::string(branch.first),
                  simAgo(sim, minutes(100)), true);
      toGroup["internetMessageId"] = "<termin-office@" + std::string(demo::kBakery.domain) + ">";
      list.push_back(std::move(toGroup));
    }
  }

  if (const auto s = t.Messages.find(std::string(demo::kSupportMailbox)); s != t.Messages.end()) {
    for (Json& m : s->second) {
      if (!m.contains("internetMessageId") || m["internetMessageId"].is_null()) {
        m["internetMessageId"] =
            "<" + toLower(js(m, "id")) + "@" + std::string(kCustomerDomain) + ">";
      }
    }
  }
}

}  // namespace pelkar

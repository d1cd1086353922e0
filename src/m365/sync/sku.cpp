#include "m365/sync/sku.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

namespace pelkar {

namespace {

constexpr std::pair<std::string_view, std::string_view> kSkuRows[] = {
    {"SPB", "Microsoft 365 Business Premium"},
    {"O365_BUSINESS_PREMIUM", "Microsoft 365 Business Standard"},
    {"O365_BUSINESS_ESSENTIALS", "Microsoft 365 Business Basic"},
    {"O365_BUSINESS", "Microsoft 365 Apps for business"},
    {"OFFICESUBSCRIPTION", "Microsoft 365 Apps for enterprise"},
    {"EXCHANGESTANDARD", "Exchange Online (Plan 1)"},
    {"EXCHANGEENTERPRISE", "Exchange Online (Plan 2)"},
    {"EXCHANGEDESKLESS", "Exchange Online Kiosk"},
    {"SPE_E3", "Microsoft 365 E3"},
    {"SPE_E5", "Microsoft 365 E5"},
    {"ENTERPRISEPACK", "Office 365 E3"},
    {"STANDARDPACK", "Office 365 E1"},
    {"SPE_F1", "Microsoft 365 F3"},
    {"M365_F1", "Microsoft 365 F1"},
    {"AAD_PREMIUM", "Microsoft Entra ID P1"},
    {"AAD_PREMIUM_P2", "Microsoft Entra ID P2"},
    {"INTUNE_A", "Microsoft Intune Plan 1"},
    {"EMS", "Enterprise Mobility + Security E3"},
    {"POWER_BI_PRO", "Power BI Pro"},
    {"VISIOCLIENT", "Visio Plan 2"},
    {"PROJECTPROFESSIONAL", "Project Plan 3"},
    {"FLOW_FREE", "Power Automate Free"},
    {"TEAMS_EXPLORATORY", "Teams Exploratory"},
    {"Microsoft_Teams_Premium", "Teams Premium"},
    {"MCOEV", "Teams Phone Standard"},
    {"MCOPSTN1", "Teams Domestic Calling Plan"},
    {"ATP_ENTERPRISE", "Defender for Office 365 (Plan 1)"},
    {"DEFENDER_ENDPOINT_P1", "Defender for Endpoint P1"},
    {"MDATP_XPLAT", "Defender for Endpoint P2"},
    {"WIN_DEF_ATP", "Defender for Endpoint P2"},
    {"Microsoft_365_Copilot", "Microsoft 365 Copilot"},
    {"O365_BUSINESS_PREMIUM_NOTEAMS", "Microsoft 365 Business Standard (ohne Teams)"},
    {"Microsoft_365_Business_Premium_(no_Teams)", "Microsoft 365 Business Premium (ohne Teams)"},
    {"Microsoft_Teams_Enterprise_New", "Microsoft Teams Enterprise"},
};
static_assert(std::size(kSkuRows) == 34);

std::map<std::string_view, std::string_view, std::less<>>& skuNames() {
  static std::map<std::string_view, std::string_view, std::less<>> table;
  return table;
}

}  // namespace

void buildSkuNames() {
  auto& table = skuNames();
  for (const auto& [part, name] : kSkuRows) table.emplace(part, name);
}

std::string skuName(std::string_view partNumber) {
  const auto& table = skuNames();
  if (auto it = table.find(partNumber); it != table.end()) return std::string(it->second);
  std::string out(partNumber);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

bool freeSKU(std::string_view partNumber) {
  static constexpr std::array<std::string_view, 13> kFree = {"FLOW_FREE",
                                                             "POWER_BI_STANDARD",
                                                             "TEAMS_EXPLORATORY",
                                                             "WINDOWS_STORE",
                                                             "MICROSOFT_BUSINESS_CENTER",
                                                             "CCIBOTS_PRIVPREV_VIRAL",
                                                             "RIGHTSMANAGEMENT_ADHOC",
                                                             "STREAM",
                                                             "POWERAPPS_DEV",
                                                             "POWERAPPS_VIRAL",
                                                             "MCOPSTNC",
                                                             "FORMS_PRO",
                                                             "Microsoft_Teams_Exploratory_Dept"};
  for (std::string_view f : kFree) {
    if (f == partNumber) return true;
  }
  return false;
}

}  // namespace pelkar

// A tenant's user list through the Microsoft 365 client: List over scripted answers of
// 100,000 users in pages of 999, each user with the fields the tenant fetch selects. The
// reference is nlohmann's parse of the same page bodies, timed in the same run and holding
// the values to the end as List does; what List adds on top (the copy the transport hands
// over, the Go-compatible decode, the host check, moving the items into one list) should stay
// small beside reading the JSON. The bare parse that drops each page is printed beside it.

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "bench_support.h"
#include "m365/client/client.h"

namespace {

using namespace pelkar;

constexpr size_t kUsers = 100000;
constexpr size_t kPage = 999;
constexpr char kFirst[] =
    "https://graph.microsoft.com/v1.0/users?$select=id,displayName,givenName,surname,"
    "userPrincipalName,mail,jobTitle,department,officeLocation,mobilePhone,businessPhones,"
    "accountEnabled,assignedLicenses,usageLocation,createdDateTime,userType&$expand=manager("
    "$select=id)&$top=999";

std::string userJson(size_t i) {
  return fmt::format(
      R"({{"id":"{0:08x}-5b7d-4e19-9a61-0c2d4b8e{0:04x}","displayName":"Nutzer {0}",)"
      R"("givenName":"Vorname{0}","surname":"Nachname{0}",)"
      R"("userPrincipalName":"nutzer{0}@brandt.onmicrosoft.com","mail":"nutzer{0}@brandt.example",)"
      R"("jobTitle":"Sachbearbeitung","department":"Backstube","officeLocation":"Filiale {1}",)"
      R"("mobilePhone":"+49 151 {2:07}","businessPhones":["+49 30 {2:07}"],)"
      R"("accountEnabled":{3},"assignedLicenses":[{{"disabledPlans":[],)"
      R"("skuId":"cbdc14ab-d96c-4c30-b9f4-6ada7cdc1d46"}}],"usageLocation":"DE",)"
      R"("createdDateTime":"2023-0{4}-1{5}T08:1{5}:00Z","userType":"Member",)"
      R"("manager":{{"@odata.type":"#microsoft.graph.user","id":"mgr-{6}"}}}})",
      i, i % 17, i * 7919 % 10000000, i % 23 ? "true" : "false", 1 + i % 9, i % 10, i / 50);
}

// The page bodies as Graph sends them, with absolute next links carrying "$skiptoken".
std::vector<std::string> makePages() {
  std::vector<std::string> pages;
  for (size_t start = 0; start < kUsers; start += kPage) {
    std::string body = R"({"@odata.context":"https://graph.microsoft.com/v1.0/$metadata#users",)";
    const size_t end = std::min(kUsers, start + kPage);
    if (end < kUsers) {
      body += fmt::format(R"("@odata.nextLink":"{}&$skiptoken={}",)", kFirst, pages.size() + 1);
    }
    body += R"("value":[)";
    for (size_t i = start; i < end; ++i) {
      if (i > start) body += ',';
      body += userJson(i);
    }
    body += "]}";
    pages.push_back(std::move(body));
  }
  return pages;
}

class Pages : public MsTransport {
 public:
  explicit Pages(const std::vector<std::string>& pages) : pages_(pages) {}
  MsResponse roundTrip(const CancelCtx&, const MsRequest& req) override {
    if (req.url.find("/oauth2/v2.0/token") != std::string::npos) {
      return {200, {}, R"({"access_token":"bench","expires_in":3600})"};
    }
    size_t page = 0;
    if (size_t at = req.url.find("$skiptoken="); at != std::string::npos) {
      page = std::stoul(req.url.substr(at + 11));
    }
    Headers h;
    h.set("Content-Type", "application/json");
    return {200, std::move(h), pages_.at(page)};
  }

 private:
  const std::vector<std::string>& pages_;
};

}  // namespace

int main() {
  const std::vector<std::string> pages = makePages();
  size_t bytes = 0;
  for (const std::string& p : pages) bytes += p.size();
  auto transport = std::make_shared<Pages>(pages);
  MSClient client([transport](const msConfig&) { return transport; });
  client.configure({"live", "bench-app", "bench-secret"}, {});
  const CancelCtx ctx;

  size_t listed = 0, kept = 0, parsed = 0;
  client.List(ctx, "t1", kFirst);  // the token comes once, before the timed runs
  const double list = bench::bestSeconds(
      [&] {
        MsList l = client.List(ctx, "t1", kFirst);
        l.rethrow();
        listed = l.items.size();
      },
      5);
  // The reference holds every page's values until the end, as List holds its items.
  const double keep = bench::bestSeconds(
      [&] {
        std::vector<Json> docs;
        kept = 0;
        for (const std::string& p : pages) {
          docs.push_back(Json::parse(p));
          kept += docs.back()["value"].size();
        }
      },
      5);
  // And the bare parse, each page dropped at once: the floor no list of this size reaches.
  const double parse = bench::bestSeconds(
      [&] {
        parsed = 0;
        for (const std::string& p : pages) parsed += Json::parse(p)["value"].size();
      },
      5);
  std::printf("List: %zu Benutzer in %zu Seiten (%.1f MB) in %.1f ms\n", listed, pages.size(),
              double(bytes) / 1e6, list * 1e3);
  std::printf(
      "nlohmann-Parse derselben Seiten, Werte behalten: %.1f ms (%zu), Faktor %.2f "
      "(Ziel höchstens 1,5)\n",
      keep * 1e3, kept, list / keep);
  std::printf("nlohmann-Parse derselben Seiten, jede Seite verworfen: %.1f ms (%zu), Faktor %.2f\n",
              parse * 1e3, parsed, list / parse);
  return listed == kUsers && kept == kUsers && parsed == kUsers ? 0 : 1;
}

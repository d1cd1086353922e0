// The Graph client's collection walk: ListAll of N and 10N users in pages of 999 over an
// in-process transport that hands out prepared page bodies, beside nlohmann parsing the
// same page bodies into the same list, in the same run. What the client adds on top of the
// parse (budget, token cache, address check, headers, paging) should stay small.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/http_exchange.h"
#include "bench_support.h"
#include "graph_stub.h"

namespace pelkar::bench {

namespace {

// Time stands still except in sleep, which moves t forward by the requested span and returns true
// at once. A wait the client takes on this clock therefore costs no wall time in the measurement.
class StillClock : public mbClock {
 public:
  TimePoint now() override { return t; }
  bool sleep(const CancelCtx&, std::chrono::milliseconds d) override {
    t += d;
    return true;
  }
  TimePoint t = std::chrono::system_clock::now();
};

std::vector<std::string> userPages(size_t users) {
  std::vector<std::string> pages;
  // 10,000 users give 11 pages: ten of 999 and a last one, from 9990, with 10. 100,000 give 101,
  // the last with 100.
  for (size_t from = 0; from < users; from += 999) {
    nlohmann::json page = {{"@odata.context", "https://graph.microsoft.com/v1.0/$metadata#users"}};
    nlohmann::json value = nlohmann::json::array();
    for (size_t i = from; i < std::min(users, from + 999); ++i) {
      const std::string n = std::to_string(i);
      // Zero padding keeps the last group of the id at 12 digits, so user 42 ends in 000000000042.
      value.push_back({{"id", "7f3c1a2e-0000-4000-8000-" + std::string(12 - n.size(), '0') + n},
                       {"displayName", "Benutzer " + n},
                       {"userPrincipalName", "benutzer" + n + "@contoso.onmicrosoft.com"},
                       {"mail", "benutzer" + n + "@contoso.example"},
                       {"accountEnabled", i % 7 != 0},
                       {"userType", "Member"},
                       {"jobTitle", "Sachbearbeitung"},
                       {"businessPhones", {"+49 89 " + n}},
                       {"assignedLicenses", {{{"skuId", "c7df2760-2c81-4ef7-b578-5b5392b571df"}}}},
                       {"createdDateTime", "2024-03-01T08:00:00Z"}});
    }
    page["value"] = std::move(value);
    // The token is the index of the following page: while page 0 is built, pages is still empty
    // and the link says 1. The last page gets no link, which ends the walk.
    if (from + 999 < users) {
      page["@odata.nextLink"] = "https://graph.microsoft.com/v1.0/users?$top=999&$skiptoken=" +
                                std::to_string(pages.size() + 1);
    }
    pages.push_back(page.dump());
  }
  return pages;
}

}  // namespace

void graphListFigures() {
  std::printf("Graph-Client: ListAll über Seiten zu 999 Benutzern\n");
  for (size_t users : {size_t(10000), size_t(100000)}) {
    const std::vector<std::string> pages = userPages(users);
    StillClock clock;
    auto g = stubGraph(clock, [&pages](const HttpExchange& req) {
      HttpReply r;
      r.status = 200;
      const size_t at = req.url.find("$skiptoken=");
      // The first request carries no token and gets page 0; 11 is the length of "$skiptoken=".
      const size_t k = at == std::string::npos ? 0 : std::stoul(req.url.substr(at + 11));
      // Copied, not moved, because each of the repeated runs asks for the same pages again.
      r.body = pages[k];
      return r;
    });
    size_t got = 0;
    const double client = bestSeconds(
        [&] { got = g->ListAll(CancelCtx(), "/users?$top=999", 2, nullptr).size(); }, 3);
    size_t parsed = 0;
    const double reference = bestSeconds(
        [&] {
          std::vector<nlohmann::json> all;
          for (const std::string& body : pages) {
            nlohmann::json page = nlohmann::json::parse(body);
            // Moving the elements out spares the reference a deep copy; the page is discarded
            // after each round anyway.
            for (nlohmann::json& el : page["value"]) all.push_back(std::move(el));
          }
          parsed = all.size();
        },
        3);
    // got and parsed are printed side by side to show that both ways built lists of the same
    // length, which should equal users.
    std::printf(
        "  %zu Benutzer (%zu/%zu): ListAll %.3f s, nlohmann allein %.3f s, Verhältnis %.2f "
        "(Ziel ≤ 1,5)\n",
        users, got, parsed, client, reference, client / reference);
  }
}

}  // namespace pelkar::bench

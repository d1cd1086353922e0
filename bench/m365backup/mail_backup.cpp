// A mailbox backup of 10,000 messages carrying 20 repeated attachments over an in-process
// transport (delta pages of 100, the mail state saved after every page), beside PutMail of
// the same messages alone into another repository in the same run. What the backup adds on
// top of storing (delta walk, records, state rewrites, snapshot) should stay small.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/http_exchange.h"
#include "bench_support.h"
#include "m365backup/mail/model.h"
#include "m365backup/repository/mime_split.h"
#include "m365backup/repository/repo.h"
#include "m365backup/service/graph.h"
#include "m365backup/service/jobs.h"
#include "m365backup/service/process.h"
#include "m365backup/service/registry.h"
#include "m365backup/service/state.h"

namespace pelkar::bench {

namespace {

// Has to stay a multiple of kBenchPage, since the page loop fills every page completely without
// clamping at the end. The folder reply in the transport repeats this number as totalItemCount.
constexpr int kBenchMails = 10000;
constexpr int kBenchPage = 100;

// Attachments are dealt out in turn: with 20 of them, messages 3, 23 and 43 carry the same bytes,
// and the file name, also taken from i % 20, repeats with them. Sender, subject and text vary, so
// the messages themselves differ.
std::string benchMessage(int i, const std::vector<std::string>& attachments) {
  const std::string& att = attachments[size_t(i) % attachments.size()];
  std::string m =
      "From: lieferant" + std::to_string(i % 37) + "@partner.example\r\nTo: anna@k.de\r\n";
  m += "Subject: Rechnung " + std::to_string(i) + "\r\nMIME-Version: 1.0\r\n";
  m += "Content-Type: multipart/mixed; boundary=\"g\"\r\n\r\n--g\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n\r\nGuten Tag,\r\nanbei die Rechnung Nr. " +
       std::to_string(4711 + i) + ".\r\n\r\n--g\r\n";
  m += "Content-Type: application/pdf; name=\"Rechnung-" + std::to_string(i % 20) +
       ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  m += mbB64Wrap(att, 76, false) + "\r\n--g--\r\n";
  return m;
}

// Stores the customer record, creates the key and initialises the repository before the tenant
// appears in svc.tenants. The move into the map comes last because the earlier steps still read t.
// Customers share one storage path and are kept apart by the prefix made from their id.
void addBenchCustomer(mbService& svc, const std::string& id, const std::string& dir) {
  mbTenant t;
  t.CustomerID = id;
  t.TenantID = "t-1";
  t.Read = mbCreds{"app", "geheim", "", ""};
  t.Storage.Kind = "local";
  t.Storage.Path = dir + "/speicher";
  mbMailPolicy mail;
  // Leaves mail as the only content to fetch; the transport below has no prepared calendar or
  // contact replies.
  mail.Calendar = mail.Contacts = false;
  t.Mail = mail;
  svc.writeEnc(id, "kunde.enc", mbTenantJSON(t));
  const std::string kek = svc.tenantKEK(id, true);
  mbStorageCfg cfg = t.Storage;
  cfg.area = "sicherung";
  mbRepoInit(CancelCtx(), mbOpenStore(dir, cfg), mbSafeName(id) + "/", id, kek);
  std::lock_guard lock(svc.mu);
  svc.tenants[id] = std::make_shared<const mbTenant>(std::move(t));
}

}  // namespace

void mailBackupFigures() {
  const std::string dir = scratchDir("m365b-postfach");
  std::vector<std::string> attachments;
  for (int a = 0; a < 20; ++a) {
    std::string pdf = "%PDF-1.4\n";
    // A fixed generator instead of random bytes, so every run stores the same data. The seed
    // differs for each attachment, unsigned arithmetic wraps by definition, and the byte comes
    // from bits 16 to 23 because the low bits of such a generator repeat quickly.
    for (uint32_t x = uint32_t(a) * 7919u + 1; pdf.size() < 24000; x = x * 1103515245u + 12345u) {
      pdf += char(x >> 16);
    }
    attachments.push_back(std::move(pdf));
  }
  std::vector<std::string> mails;
  size_t raw = 0;
  for (int i = 0; i < kBenchMails; ++i) {
    mails.push_back(benchMessage(i, attachments));
    raw += mails.back().size();
  }
  std::vector<std::string> pages;
  for (int from = 0; from < kBenchMails; from += kBenchPage) {
    nlohmann::json value = nlohmann::json::array();
    for (int i = from; i < from + kBenchPage; ++i) {
      value.push_back({{"id", "m" + std::to_string(i)},
                       {"subject", "Rechnung " + std::to_string(i)},
                       {"from", {{"emailAddress", {{"address", "lieferant@partner.example"}}}}},
                       {"toRecipients", {{{"emailAddress", {{"address", "anna@k.de"}}}}}},
                       {"receivedDateTime", "2026-03-01T08:00:00Z"},
                       {"hasAttachments", true}});
    }
    nlohmann::json page = {{"value", std::move(value)}};
    const std::string base = "https://graph.microsoft.com/v1.0/users/u1/mailFolders/in/messages/";
    // Page 0 links to seite=1, the index of the page built next. At from = 9900 the sum reaches
    // 10,000, so the last page carries the delta link instead, which marks the walk as complete.
    if (from + kBenchPage < kBenchMails) {
      page["@odata.nextLink"] = base + "delta?seite=" + std::to_string(pages.size() + 1);
    } else {
      page["@odata.deltaLink"] = base + "delta?token=fertig";
    }
    pages.push_back(page.dump());
  }

  std::unique_ptr<mbService> svc = mbNewService(dir, "", {mbRegisterCore});
  addBenchCustomer(*svc, "4711", dir);
  addBenchCustomer(*svc, "ref", dir);

  mbJob job;
  // A plain pointer: svc must outlive the job. The tenant lookup below likewise relies on
  // addBenchCustomer having run.
  job.svc = svc.get();
  job.Customer = "4711";
  job.t = svc->tenant("4711");
  job.repo = svc->openRepo(CancelCtx(), *job.t);
  job.g = mbNewGraph("t-1", 1e9, job.t->Read);
  // Captures mails and pages by reference; both are declared before job and so outlive it. The
  // branches go by parts of the URL, and what matches none of them gets a 404.
  job.g->transport = [&](const HttpExchange& x) -> HttpReply {
    HttpReply r;
    r.status = 200;
    if (x.url.find("oauth2") != std::string::npos) {
      r.body = R"({"access_token":"t","expires_in":3600,"token_type":"Bearer"})";
    } else if (const size_t v = x.url.find("/$value"); v != std::string::npos) {
      // "/messages/m" is 11 characters long, so for /messages/m42/$value the part between at and v
      // is "42", the index into mails.
      const size_t at = x.url.find("/messages/m") + 11;
      const std::string& m = mails[std::stoul(x.url.substr(at, v - at))];
      r.headers.set("Content-Length", std::to_string(m.size()));
      // The message goes to the request's sink rather than into r.body. The sink is handed r as
      // well, so status and length are set before the call.
      x.sink(r, m);
    } else if (x.url.find("/messages/delta") != std::string::npos) {
      // A request without seite= gets page 0. That includes the final delta link, so these replies
      // suit one first backup, not a follow-up run.
      const size_t s = x.url.find("seite=");
      r.body = pages[s == std::string::npos ? 0 : std::stoul(x.url.substr(s + 6))];
    } else if (x.url.find("/mailFolders?") != std::string::npos) {
      r.body = R"({"value":[{"id":"in","displayName":"Posteingang","totalItemCount":10000}]})";
    } else {
      r.status = 404;
      r.body = R"({"error":{"code":"ErrorItemNotFound","message":"nicht da"}})";
    }
    return r;
  };
  mbItemBudget budget;
  const mbMailbox mb{"u1", "anna@k.de", "anna@k.de", "Anna", "user", ""};
  // Timed once: a repeat would meet the repository and mail state the first run had already
  // filled.
  const double tBackup = bestSeconds([&] { backupMailbox(job, CancelCtx(), budget, mb); }, 1);

  // A repository of its own, so that nothing stored by the backup above spares PutMail any work.
  std::unique_ptr<mbRepo> ref = svc->openRepo(CancelCtx(), *svc->tenant("ref"));
  const double tPut = bestSeconds(
      [&] {
        for (const std::string& m : mails) {
          mbMailItem it;
          ref->PutMail(CancelCtx(), m, it.Chunks, it.Parts);
        }
        // Inside the timed part, so that anything PutMail has left pending counts too.
        ref->Flush(CancelCtx());
      },
      1);
  std::printf(
      "\nPostfachsicherung: %d Nachrichten (%.1f MB), 20 wiederholte Anhänge, Seiten zu %d\n",
      kBenchMails, double(raw) / 1e6, kBenchPage);
  std::printf("  backupMailbox %8.0f Nachrichten/s (Zustand nach jeder Seite gespeichert)\n",
              kBenchMails / tBackup);
  std::printf("  PutMail       %8.0f Nachrichten/s\n", kBenchMails / tPut);
  // Times, not rates, are divided: 5 s against 4 s prints 1.25x, while the lines above show 2000
  // and 2500 messages per second.
  std::printf("  time ratio backupMailbox/PutMail %.2fx (goal <= 2)\n", tBackup / tPut);
  std::filesystem::remove_all(dir);
}

}  // namespace pelkar::bench

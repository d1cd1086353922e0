#pragma once
// How the mail add-on joins the backup service: as the workload "mailbox" of the service's
// table and through its hooks (mbRegisterMail, hooks.cpp). The service knows nothing of
// mailboxes; each place where it meets mail data is one of these functions: the blobs
// maintenance must keep and verification checks, the files of the emergency export, the mail
// schedule, the mail part of a customer's status and that of the deep storage report.
//
// The hooks keep no state. They run on the thread of their caller: maintenance and
// verification inside the customer's job, the export inside the emergency export, the
// schedule on the scheduler's thread, the status inside a status request.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "m365backup/service/registry.h"

namespace pelkar {

// Every blob a "mailbox" snapshot needs: its content list, each message's and part's chunks,
// the calendar and contact lists. A content list that cannot be read is thrown, so that
// maintenance deletes nothing.
void mbMailLive(const CancelCtx& ctx, mbRepo& repo, const mbSnapshot& snap, mbBlobSet& live);
// Every blob the customer's mail state files name; files that cannot be read are passed over.
void mbMailStateLive(mbService& svc, const std::string& customer, mbBlobSet& live);
// The message and part chunks of the snapshot that the repository lacks. Verification needs
// no call of its own: mbMailLive names these chunks, and verify checks every blob it names.
int64_t mbMailVerify(const CancelCtx& ctx, mbRepo& repo, const mbSnapshot& snap);
// Each stored message as a file below `folder` (".eml", ".fts" for exported items) in its
// folder path, then "Kalender.ics" and "Kontakte.vcf"; the count of message files. The first
// message that cannot be rebuilt or written ends the export with its error.
int64_t mbMailExport(const CancelCtx& ctx, mbRepo& repo, const mbSnapshot& snap,
                     const std::string& folder);
// The mail schedule of one customer at `now` (local clock): backups at the policy's times,
// archive runs, the weekly archive check and the daily seal.
void mbMailSched(mbService& svc, const mbTenant& t, const Time& now, const mbSlotCheck& slot);
// The mailboxes' part of the deep report: the newest snapshot of each mailbox read message by
// message, what splitting and attachment deduplication would store against what is stored.
void mbDeepMail(const CancelCtx& ctx, mbRepo& repo,
                const std::map<std::string, const mbSnapshot*>& newestMail,
                const std::unordered_map<std::string, int64_t>& lens);
// The mail part of the customer's status and its traffic light.
void mbMailStatus(mbService& svc, const mbTenant& t, Json& status,
                  const std::map<std::string, Json>& lastRun,
                  const std::function<double(const std::string&)>& hoursSince, std::string& light,
                  std::vector<std::string>& reasons);

}  // namespace pelkar

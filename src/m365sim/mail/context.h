#pragma once
// What one mail request carries from the route table into the composing routes: the
// tenant's mail state, the mailbox key, the decoded path segments and the draft store bound
// to the request's mailbox. Internal to the mail routes.

#include <string>

#include "m365sim/core/routing.h"
#include "m365sim/mail/mail.h"

namespace pelkar {

struct simMailCtx {
  msSim& sim;
  ResponseWriter& w;
  Request& r;
  simTenant& t;
  simMailbox& box;
  std::string key;   // the mailbox segment, decoded and lower-cased ("" when it did not decode)
  simSegments segs;  // the path from "users" on, each segment decoded
  const Json& body;

  // {"emailAddress": {"address": key, "name": ...}}, the name of the key's user or "Support".
  Json defaultSender() const;
  // Completes `msg` as a draft of this mailbox (id, flags, sender, conversation, message id),
  // stores it and returns the stored object.
  Json& saveDraft(Json msg);
};

// The composing routes, each answering completely; `msg` is the message the path names.
void mailSendMail(simMailCtx& c);
void mailCreateReply(simMailCtx& c, const Json& msg, const std::string& kind);
void mailRemoveAttachment(simMailCtx& c, Json& msg);
void mailOpenUpload(simMailCtx& c, const Json& msg);
void mailAddAttachment(simMailCtx& c, Json& msg);
void mailSend(simMailCtx& c, Json& msg);

// The domain of the simulator's own message ids.
inline constexpr std::string_view kSimMessageDomain = "sim.outlook.invalid";

}  // namespace pelkar

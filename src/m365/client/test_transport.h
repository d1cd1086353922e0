#pragma once
// A transport for tests of everything that talks to a tenant: it hands each request to an
// inner transport (usually the App's in-process simulator), records what was asked, and for
// chosen requests answers an error of its own or changes the inner answer. Without an inner
// transport it answers a token to the identity platform and an empty collection to the rest,
// so that a test scripts a small tenant by rules alone.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "m365/client/transport.h"

namespace pelkar {

struct MsRecorded {
  std::string method;
  std::string url;  // as the client sent it, "https://" + host + path and query
  std::string body;
  // The path and query after the host ("/v1.0/users?$top=999").
  std::string path() const;
};

// Which requests a rule takes and what it does with them. Every condition given must hold.
struct MsRule {
  std::string method;   // exactly this method; empty: any
  std::string urlHas;   // the URL contains this text; empty: any
  std::string urlEnds;  // the URL ends with this text; empty: any
  std::string bodyHas;  // the request body contains this text (an Exchange cmdlet's name)
  int skip = 0;         // the first `skip` requests the rule takes pass unchanged
  int times = -1;       // after those, how many it acts on; -1: every one
  // An answer of its own (status 300 or more: a Microsoft error with `body` as message, else
  // `body` as it stands), or, with status 0, the inner answer passed through `rewrite`.
  int status = 0;
  std::string body;
  std::function<void(Json& answer)> rewrite;
  // No answer at all: the exchange throws Error with this text, as the network does when the
  // time runs out or the connection drops. Takes precedence over the fields above.
  std::string noAnswer;
};

class ScriptedTransport : public MsTransport {
 public:
  explicit ScriptedTransport(std::shared_ptr<MsTransport> inner = nullptr);

  // Rules are tried in the order added; the first whose conditions hold and whose window
  // (skip, times) includes the request acts. Each rule counts every request whose conditions
  // hold, inside its window or not.
  void add(MsRule rule);
  // A status with Microsoft's error body for requests whose URL contains `urlHas`.
  void fail(std::string urlHas, int status = 403, int skip = 0, int times = -1);
  // No answer (MsRule::noAnswer) for requests whose URL contains `urlHas`.
  void drop(std::string urlHas, std::string error);
  // A fixed JSON answer (status 200) for requests whose URL contains `urlHas`.
  void answer(std::string urlHas, const Json& body);

  MsResponse roundTrip(const CancelCtx& ctx, const MsRequest& req) override;

  // Every request so far, identity platform included, in order.
  std::vector<MsRecorded> requests() const;
  // The path and query of every request to a Microsoft service other than the identity
  // platform, with Exchange cmdlets as "EXO " + the cmdlet's name.
  std::vector<std::string> calls() const;
  // Forgets the requests and the rules.
  void clear();

 private:
  struct Slot {
    MsRule rule;
    int seen = 0;
  };
  const std::shared_ptr<MsTransport> inner_;
  mutable std::mutex mu_;  // guards the two fields below, never held during an exchange
  std::vector<Slot> rules_;
  std::vector<MsRecorded> log_;
};

}  // namespace pelkar

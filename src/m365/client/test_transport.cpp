#include "m365/client/test_transport.h"

#include "base/error.h"
#include "base/msgraph.h"

namespace pelkar {

namespace {

MsResponse jsonAnswer(int status, const Json& body) {
  MsResponse r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

}  // namespace

std::string MsRecorded::path() const {
  std::string_view u = url;
  if (size_t scheme = u.find("://"); scheme != std::string_view::npos) u.remove_prefix(scheme + 3);
  const size_t end = u.find_first_of("/?");
  return end == std::string_view::npos ? std::string() : std::string(u.substr(end));
}

ScriptedTransport::ScriptedTransport(std::shared_ptr<MsTransport> inner)
    : inner_(std::move(inner)) {}

void ScriptedTransport::add(MsRule rule) {
  std::lock_guard lock(mu_);
  rules_.push_back({std::move(rule)});
}

void ScriptedTransport::fail(std::string urlHas, int status, int skip, int times) {
  MsRule r;
  r.urlHas = std::move(urlHas);
  r.status = status;
  r.body = "Vom Test verweigert";
  r.skip = skip;
  r.times = times;
  add(std::move(r));
}

void ScriptedTransport::drop(std::string urlHas, std::string error) {
  MsRule r;
  r.urlHas = std::move(urlHas);
  r.noAnswer = std::move(error);
  add(std::move(r));
}

void ScriptedTransport::answer(std::string urlHas, const Json& body) {
  MsRule r;
  r.urlHas = std::move(urlHas);
  r.status = 200;
  r.body = body.dump();
  add(std::move(r));
}

MsResponse ScriptedTransport::roundTrip(const CancelCtx& ctx, const MsRequest& req) {
  std::optional<MsRule> act;
  {
    std::lock_guard lock(mu_);
    log_.push_back({req.method, req.url, req.body});
    for (Slot& s : rules_) {
      const MsRule& r = s.rule;
      if (!r.method.empty() && r.method != req.method) continue;
      if (!r.urlHas.empty() && req.url.find(r.urlHas) == std::string::npos) continue;
      if (!r.urlEnds.empty() && !req.url.ends_with(r.urlEnds)) continue;
      if (!r.bodyHas.empty() && req.body.find(r.bodyHas) == std::string::npos) continue;
      const int n = s.seen++;
      if (n < r.skip || (r.times >= 0 && n >= r.skip + r.times)) continue;
      act = r;
      break;
    }
  }
  if (act && !act->noAnswer.empty()) throw Error(act->noAnswer);
  if (act && act->status >= 300) {
    return jsonAnswer(act->status,
                      Json{{"error", {{"code", "TestFault"}, {"message", act->body}}}});
  }
  if (act && act->status > 0) {
    MsResponse r;
    r.status = act->status;
    r.headers.set("Content-Type", "application/json");
    r.body = act->body;
    return r;
  }
  MsResponse out;
  if (inner_) {
    out = inner_->roundTrip(ctx, req);
  } else if (req.url.find(kLoginHost) != std::string::npos) {
    out = jsonAnswer(200, Json{{"access_token", "scripted"}, {"expires_in", 3600}});
  } else {
    out = jsonAnswer(200, Json{{"value", Json::array()}});
  }
  if (act && act->rewrite && out.status < 300) {
    Json body = Json::parse(out.body, nullptr, false);
    if (!body.is_discarded()) {
      act->rewrite(body);
      out.body = body.dump();
    }
  }
  return out;
}

std::vector<MsRecorded> ScriptedTransport::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<std::string> ScriptedTransport::calls() const {
  std::vector<std::string> out;
  for (const MsRecorded& r : requests()) {
    if (r.url.find(kLoginHost) != std::string::npos) continue;
    if (r.url.find("/InvokeCommand") != std::string::npos) {
      Json b = Json::parse(r.body, nullptr, false);
      std::string name;
      if (b.is_object()) name = js(memberValue(b, "CmdletInput"), "CmdletName");
      out.push_back("EXO " + name);
      continue;
    }
    out.push_back(r.path());
  }
  return out;
}

void ScriptedTransport::clear() {
  std::lock_guard lock(mu_);
  log_.clear();
  rules_.clear();
}

}  // namespace pelkar

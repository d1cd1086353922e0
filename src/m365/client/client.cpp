#include "m365/client/client.h"

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "base/http/url.h"
#include "base/msgraph.h"
#include "base/text.h"

namespace pelkar {

namespace {

constexpr std::string_view kOff =
    "Microsoft-365-Anbindung ist ausgeschaltet (Verwaltung › Microsoft 365)";
constexpr std::string_view kNoRegistration =
    "Für diesen Kunden ist keine App-Registrierung hinterlegt (Kunde › Mit Microsoft 365 "
    "verbinden)";
constexpr size_t kListLimit = 100000;
constexpr int kMaxRetries = 4;
constexpr auto kTokenMargin = std::chrono::seconds(120);

std::string hintFor(int status) {
  switch (status) {
    case 401:
      return " – Anmeldung der App fehlgeschlagen (App-ID/Geheimnis prüfen)";
    case 403:
      return " – fehlende Berechtigung: Administratorzustimmung bzw. Rolle der App im Mandanten "
             "prüfen";
    case 404:
      return " – Objekt nicht gefunden";
    default:
      return "";
  }
}

std::string msErrorText(int status, const std::string& code, const std::string& msg) {
  return fmt::format("Microsoft {} {}: {}{}", status, code, msg.empty() ? statusText(status) : msg,
                     hintFor(status));
}

// Keeps a secret out of a text that came back from outside (an answer may echo the request).
std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

// A "Retry-After" of 1 to 60 whole seconds, else 2 × 2^attempt.
std::chrono::seconds retryWait(const std::string& header, int attempt) {
  std::string_view v = trimSpace(header);
  int secs = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (!v.empty() && res.ec == std::errc() && res.ptr == v.data() + v.size() && secs >= 1 &&
      secs <= 60) {
    return std::chrono::seconds(secs);
  }
  return std::chrono::seconds(2 << attempt);
}

std::string memberText(const Json& obj, std::string_view key) {
  const Json* v = memberValue(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The scope for a URL, "" for the Store catalogue, which takes no token.
std::string scopeFor(const MsServiceUrl& u) {
  if (u.host == kStoreHost && u.rest.starts_with("/v9.0")) return {};
  if (u.host == kExchangeHost && u.rest.starts_with("/adminapi/beta")) return msScope(u.host);
  if (u.host == kDefenderHost && u.rest.starts_with("/api")) return msScope(u.host);
  return msScope(kGraphHost);
}

[[noreturn]] void unknownAddress(std::string_view url) {
  throw Error(fmt::format("Unbekannte Microsoft-Adresse: {}", urlHostForError(url)));
}

class SystemClock : public MsClock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  bool sleep(const CancelCtx& ctx, std::chrono::seconds d) override { return ctx.sleepFor(d); }
};

}  // namespace

MSError::MSError(int status, std::string code, std::string msg)
    : Error(msErrorText(status, code, msg)),
      Status(status),
      Code(std::move(code)),
      Msg(std::move(msg)) {}

std::shared_ptr<MsClock> systemMsClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

MSClient::MSClient(TransportFactory factory, std::shared_ptr<MsClock> clock)
    : factory_(std::move(factory)), clock_(std::move(clock)) {}

void MSClient::configure(const msConfig& cfg, msCreds tenants) {
  std::lock_guard lock(mu_);
  if (!http_ || !(cfg == cfg_)) {
    cfg_ = cfg;
    tokens_.clear();
    http_ = factory_(cfg_);
  }
  for (const auto& [tenant, cred] : tenants) {
    auto old = tenants_.find(tenant);
    if (old != tenants_.end() && old->second == cred) continue;
    const std::string prefix = tenant + "|";
    for (auto it = tokens_.lower_bound(prefix);
         it != tokens_.end() && it->first.starts_with(prefix);) {
      it = tokens_.erase(it);
    }
  }
  tenants_ = std::move(tenants);
}

msConfig MSClient::config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

std::shared_ptr<MsTransport> MSClient::transport() const {
  std::lock_guard lock(mu_);
  if (!http_) throw Error(std::string(kOff));
  return http_;
}

MsResponse MSClient::exchange(const CancelCtx& ctx, MsTransport& t, const MsRequest& req,
                              std::string_view failure) {
  ctx.check();
  try {
    return t.roundTrip(ctx, req);
  } catch (const Error& e) {
    // An exchange cut short by the context reports the context's own reason.
    ctx.check();
    throw Error(fmt::format("{}: {}", failure, e.what()));
  }
}

bool MSClient::awaitPause(const CancelCtx& ctx, std::string_view tenant) {
  std::chrono::system_clock::time_point until;
  {
    std::lock_guard lock(mu_);
    auto it = pausedUntil_.find(tenant);
    if (it == pausedUntil_.end()) return true;
    until = it->second;
  }
  const auto left = until - clock_->now();
  if (left <= std::chrono::system_clock::duration::zero()) return true;
  return clock_->sleep(ctx, std::chrono::ceil<std::chrono::seconds>(left));
}

std::string MSClient::token(const CancelCtx& ctx, std::string_view tenant, std::string_view scope) {
  std::string clientId, secret, mode;
  std::shared_ptr<MsTransport> http;
  {
    std::lock_guard lock(mu_);
    mode = cfg_.Mode;
    if (mode != "sim" && mode != "live") throw Error(std::string(kOff));
    if (tenant.empty()) throw Error("Für diesen Kunden ist keine Mandanten-ID hinterlegt");
    clientId = cfg_.ClientID;
    secret = cfg_.Secret;
    if (auto it = tenants_.find(tenant); it != tenants_.end() && !it->second.id.empty()) {
      clientId = it->second.id;
      secret = it->second.secret;
    }
    if (mode == "live" && (clientId.empty() || secret.empty())) {
      throw Error(std::string(kNoRegistration));
    }
    const std::string key = std::string(tenant) + "|" + std::string(scope);
    if (auto it = tokens_.find(key);
        it != tokens_.end() && it->second.exp - clock_->now() > kTokenMargin) {
      return it->second.tok;
    }
    http = http_;
  }
  if (mode == "sim") clientId = "simulator";

  MsRequest req;
  req.method = "POST";
  req.url = "https://" + std::string(kLoginHost) + "/" + pathEscape(tenant) + "/oauth2/v2.0/token";
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.body = "client_id=" + queryEscape(clientId) + "&client_secret=" + queryEscape(secret) +
             "&grant_type=client_credentials&scope=" + queryEscape(scope);
  req.answerCap = kMsTokenAnswerCap;
  const MsResponse resp = exchange(ctx, *http, req, "Anmeldung bei Microsoft nicht möglich");

  std::string accessToken, error, description;
  int64_t expiresIn = 0;
  try {
    const Json answer = decodeJsonValue(resp.body);
    accessToken = memberText(answer, "access_token");
    error = memberText(answer, "error");
    description = memberText(answer, "error_description");
    if (const Json* v = memberValue(answer, "expires_in"); v && v->is_number()) {
      expiresIn = int64_t(v->get<double>());
    }
  } catch (const std::exception&) {
    accessToken.clear();
    error.clear();
    description.clear();
  }
  if (resp.status == 200 && !accessToken.empty()) {
    std::lock_guard lock(mu_);
    tokens_[std::string(tenant) + "|" + std::string(scope)] =
        Cached{accessToken, clock_->now() + std::chrono::seconds(expiresIn)};
    return accessToken;
  }
  if (size_t br = description.find("\r\n"); br != std::string::npos && br > 0) {
    description.resize(br);
  }
  if (description.find("AADSTS65001") != std::string::npos ||
      description.find("AADSTS700016") != std::string::npos) {
    description += " – die Administratorzustimmung für diesen Mandanten fehlt";
  }
  throw Error(redact(
      fmt::format("Anmeldung bei Microsoft fehlgeschlagen ({}): {}", error, description), secret));
}

void MSClient::Do(const CancelCtx& ctx, std::string_view tenant, std::string_view method,
                  std::string_view url, const Json* body, Json* out) {
  std::string encoded;
  if (body) {
    try {
      encoded = toJson(*body);
    } catch (const std::exception& e) {
      throw Error(fmt::format("Anfrage an Microsoft nicht kodierbar: {}", e.what()));
    }
  }
  const std::optional<MsServiceUrl> target = msServiceUrl(url);
  if (!target) unknownAddress(url);
  const std::string scope = scopeFor(*target);
  const std::string tok = scope.empty() ? std::string() : token(ctx, tenant, scope);
  const std::shared_ptr<MsTransport> http = transport();

  const bool eventual = url.find("$count=true") != std::string_view::npos ||
                        url.find("$search=") != std::string_view::npos;
  for (int attempt = 0;; ++attempt) {
    MsRequest req;
    req.method = std::string(method);
    req.url = std::string(url);
    if (!tok.empty()) req.headers.set("Authorization", "Bearer " + tok);
    if (body) req.headers.set("Content-Type", "application/json");
    req.headers.set("Accept", "application/json");
    if (eventual) req.headers.set("ConsistencyLevel", "eventual");
    req.body = encoded;
    if (!awaitPause(ctx, tenant)) {
      ctx.check();
      throw Error("Vorgang abgebrochen");
    }
    const MsResponse resp = exchange(ctx, *http, req, "Microsoft nicht erreichbar");

    if ((resp.status == 429 || resp.status == 503) && attempt < kMaxRetries) {
      const auto until = clock_->now() + retryWait(resp.headers.get("Retry-After"), attempt);
      {
        std::lock_guard lock(mu_);
        auto [it, fresh] = pausedUntil_.try_emplace(std::string(tenant), until);
        if (!fresh && it->second < until) it->second = until;
      }
      continue;
    }
    if (resp.status < 300) {
      if (out && !resp.body.empty()) {
        try {
          *out = decodeJsonValue(resp.body);
        } catch (const std::exception& e) {
          throw Error(fmt::format("Antwort von Microsoft nicht lesbar: {}", e.what()));
        }
      }
      return;
    }
    std::string code, msg;
    try {
      const Json answer = decodeJsonValue(resp.body);
      if (const Json* err = memberValue(answer, "error"); err && err->is_object()) {
        code = memberText(*err, "code");
        msg = memberText(*err, "message");
      }
    } catch (const std::exception&) {
      code.clear();
      msg.clear();
    }
    if (code.empty() && msg.empty()) {
      msg = std::string(trimSpace(resp.body).substr(0, 300));
    }
    throw MSError(resp.status, redact(std::move(code), tok), redact(std::move(msg), tok));
  }
}

MsList MSClient::List(const CancelCtx& ctx, std::string_view tenant, std::string_view url) {
  MsList out;
  std::string next(url);
  const std::optional<MsServiceUrl> first = msServiceUrl(url);
  const std::string firstHost(first ? first->host : std::string_view());
  size_t count = 0;
  try {
    while (!next.empty() && count < kListLimit) {
      if (const std::optional<MsServiceUrl> u = msServiceUrl(next); !u || u->host != firstHost) {
        unknownAddress(next);
      }
      Json page;
      Do(ctx, tenant, "GET", next, nullptr, &page);
      next.clear();
      if (const Json* v = findKeyFold(page, "value"); v && v->is_array()) {
        for (Json& item : const_cast<Json&>(*v)) {
          if (out.items.is_null()) out.items = Json::array();
          out.items.push_back(std::move(item));
          ++count;
        }
      }
      if (const Json* v = findKeyFold(page, "@odata.nextLink"); v && v->is_string()) {
        next = v->get<std::string>();
      }
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

Json MSClient::EXO(const CancelCtx& ctx, std::string_view tenant, std::string_view cmdlet,
                   const Json* params) {
  const Json body = {
      {"CmdletInput",
       {{"CmdletName", std::string(cmdlet)}, {"Parameters", params ? *params : Json()}}}};
  const std::string url = "https://" + std::string(kExchangeHost) + "/adminapi/beta/" +
                          pathEscape(tenant) + "/InvokeCommand";
  Json answer;
  try {
    Do(ctx, tenant, "POST", url, &body, &answer);
  } catch (const MSError& e) {
    if (e.Status != 403) throw;
    throw MSError(e.Status, e.Code,
                  e.Msg +
                      " (die App braucht „Exchange.ManageAsApp“ und die Rolle "
                      "„Exchange-Administrator“ im Kundenmandanten)");
  }
  if (const Json* v = findKeyFold(answer, "value"); v && v->is_array()) return *v;
  return Json();
}

}  // namespace pelkar

#include "base/http_client.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "base/error.h"
#include "base/http_exchange.h"

namespace pelkar {

std::optional<UrlParts> parseUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&u](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &text, 0) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  };
  UrlParts p{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT)};
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
  }
  if (p.scheme.empty() || p.host.empty()) return std::nullopt;
  return p;
}

std::string urlOrigin(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    std::string out;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = fmt::format("{}://{}", scheme, host);
      if (curl_url_get(u.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK)
        out += fmt::format(":{}", port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    if (!out.empty()) return out;
  }
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string origin = url.substr(0, end);
  // No user information before the host.
  if (const size_t at = origin.rfind('@'); at != std::string::npos && at >= start) {
    origin.erase(start, at + 1 - start);
  }
  return origin;
}

HttpAnswer httpCall(const HttpCall& call) {
  HttpExchange x;
  x.method = call.method;
  x.url = call.url;
  for (const auto& [name, value] : call.headers) x.headers.add(name, value);
  x.body = call.body;
  x.timeout = call.timeout;
  x.answerCap = call.maxAnswer;
  const std::string where = urlOrigin(call.url);
  HttpReply reply;
  try {
    HttpSession session;
    reply = session.exchange(x);
  } catch (const Error& e) {
    throw Error(fmt::format("HTTP-Aufruf an {} fehlgeschlagen: {}", where, e.what()));
  }
  if (reply.truncated) throw Error(fmt::format("Antwort von {} zu groß", where));
  return HttpAnswer{reply.status, std::move(reply.body)};
}

}  // namespace pelkar

#include "base/tls_probe.h"

#include <openssl/asn1.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "base/error.h"
#include "base/net.h"
#include "base/text.h"

namespace pelkar {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

std::string asn1Utf8(const ASN1_STRING* s) {
  if (!s) return "";
  unsigned char* out = nullptr;
  const int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return "";
  std::string text(reinterpret_cast<const char*>(out), size_t(n));
  OPENSSL_free(out);
  return toValidUtf8(text);
}

// Every value of the attribute in the name, in order.
std::vector<std::string> nameValues(const X509_NAME* name, int nid) {
  std::vector<std::string> out;
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    out.push_back(asn1Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i))));
  }
  return out;
}

std::string commonName(const X509_NAME* name) {
  auto cn = nameValues(name, NID_commonName);
  return cn.empty() ? "" : cn.front();
}

struct Probe {
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  tcp::resolver resolver{io};
  asio::ssl::stream<tcp::socket> s{io, ctx};
  bool stopped = false;

  void abort() {
    ErrorCode ignored;
    resolver.cancel();
    s.lowest_layer().cancel(ignored);
    s.lowest_layer().close(ignored);
  }

  // Starts one operation and runs the loop until it completes, the deadline passes or the stop
  // is requested; the latter two close the socket and throw.
  template <typename Start>
  ErrorCode run(std::chrono::steady_clock::time_point deadline, std::string_view what,
                std::string_view addr, Start start) {
    bool done = false;
    ErrorCode ec;
    start([&done, &ec](const ErrorCode& e) {
      ec = e;
      done = true;
    });
    io.restart();
    io.run_until(deadline);
    if (!done) {
      abort();
      io.restart();
      io.run();
      if (stopped) throw Error("Vorgang abgebrochen");
      throw Error(fmt::format("Zeitüberschreitung beim {} ({})", what, addr));
    }
    if (stopped) throw Error("Vorgang abgebrochen");
    return ec;
  }
};

}  // namespace

PeerCert probeTlsCert(std::stop_token stop, std::string_view address, TlsProbeLimits limits) {
  // Plain names rather than a structured binding: the lambdas below capture them.
  const auto hostPort = splitHostPort(address);
  const std::string& host = hostPort.first;
  const std::string& port = hostPort.second;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::min(limits.handshake, limits.total);
  const std::string addr(address);
  auto p = std::make_unique<Probe>();
  if (stop.stop_requested()) throw Error("Vorgang abgebrochen");
  // Runs on the stopping thread: the loop's own thread closes the socket.
  std::stop_callback onStop(stop, [&p] {
    asio::post(p->io, [&p] {
      p->stopped = true;
      p->abort();
    });
  });

  tcp::resolver::results_type results;
  ErrorCode ec = p->run(deadline, "Auflösen des Namens", addr, [&](auto handler) {
    p->resolver.async_resolve(
        host, port, [&results, handler](const ErrorCode& e, tcp::resolver::results_type r) {
          results = std::move(r);
          handler(e);
        });
  });
  if (ec) throw Error(toValidUtf8(fmt::format("{} nicht gefunden: {}", addr, ec.message())));
  ec = p->run(deadline, "Verbindungsaufbau", addr, [&](auto handler) {
    asio::async_connect(p->s.lowest_layer(), results,
                        [handler](const ErrorCode& e, const tcp::endpoint&) { handler(e); });
  });
  if (ec) {
    throw Error(
        toValidUtf8(fmt::format("Verbindung zu {} fehlgeschlagen: {}", addr, ec.message())));
  }

  SSL* ssl = p->s.native_handle();
  SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  // RFC 6066 allows only host names as server name, not addresses.
  ErrorCode notIP;
  asio::ip::make_address(host, notIP);
  if (notIP) SSL_set_tlsext_host_name(ssl, host.c_str());
  ec = p->run(deadline, "TLS-Handshake", addr, [&](auto handler) {
    p->s.async_handshake(asio::ssl::stream_base::client,
                         [handler](const ErrorCode& e) { handler(e); });
  });
  if (ec) {
    throw Error(
        toValidUtf8(fmt::format("TLS-Handshake mit {} fehlgeschlagen: {}", addr, ec.message())));
  }
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), X509_free);
  {
    ErrorCode ignored;
    p->s.lowest_layer().close(ignored);
  }
  if (!cert) throw Error("kein Zertifikat");
  PeerCert out;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
    throw Error("Zertifikat: Ablaufdatum nicht lesbar");
  }
  out.notAfter = Time::fromUnix(timegm(&tm));
  const X509_NAME* issuer = X509_get_issuer_name(cert.get());
  out.issuer = commonName(issuer);
  if (out.issuer.empty()) out.issuer = join(nameValues(issuer, NID_organizationName), ", ");
  out.subject = commonName(X509_get_subject_name(cert.get()));
  return out;
}

}  // namespace pelkar

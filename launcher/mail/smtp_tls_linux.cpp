// TLS for the SMTP client through OpenSSL (Boost.Asio's ssl stream): the system's
// certificate store (SSL_CERT_FILE and SSL_CERT_DIR are honoured as OpenSSL defines them)
// and the host name or address checked against the certificate. There is deliberately no
// way to turn the checks off.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "mail/mail_conn.hpp"

namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace {
class OpenSslStream : public ByteStream {
 public:
  explicit OpenSslStream(DeadlineSocket& c) : c_(c), ctx_(ssl::context::tls_client), s_(c.sock, ctx_) {}

  Status setUp(const std::string& host) {
    boost::system::error_code ec;
    ctx_.set_default_verify_paths(ec);
    if (ec) return fail("TLS: the system's certificate store could not be loaded (" + ec.message() + ").");
    addSystemBundle();
    SSL* h = s_.native_handle();
    // On the connection itself: it took the context's protocol range when it was made, and
    // a system configuration may have widened that range.
    if (SSL_set_min_proto_version(h, TLS1_2_VERSION) != 1) return fail("TLS: TLS 1.2 cannot be required.");
    s_.set_verify_mode(ssl::verify_peer);
    X509_VERIFY_PARAM* param = SSL_get0_param(h);
    asio::ip::make_address(host, ec);
    bool ok;
    if (!ec) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
           SSL_set_tlsext_host_name(h, host.c_str()) == 1;
    }
    if (!ok) return fail("TLS: the server name " + host + " cannot be checked against a certificate.");
    return {};
  }

  // OpenSSL is linked in statically, so its default paths are those of the distribution it
  // was built on; where the user has not named a store, the bundle of this system's
  // distribution is trusted as well (the first that exists, as distributions place it).
  void addSystemBundle() {
    if (std::getenv("SSL_CERT_FILE") || std::getenv("SSL_CERT_DIR")) return;
    for (const char* bundle : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                               "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/cacert.pem",
                               "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"}) {
      if (access(bundle, R_OK) != 0) continue;
      boost::system::error_code ignored;
      ctx_.load_verify_file(bundle, ignored);
      return;
    }
  }

  Status handshake() {
    auto ec = c_.run([&](auto h) { s_.async_handshake(ssl::stream_base::client, h); });
    if (!ec) return {};
    long verify = SSL_get_verify_result(s_.native_handle());
    if (ec.category() == asio::error::get_ssl_category() && verify != X509_V_OK)
      return fail(std::string("TLS handshake failed: the server's certificate was not accepted (") +
                  X509_verify_cert_error_string(verify) + ").");
    return fail("TLS handshake failed: " + ec.message() + ".");
  }

  Result<size_t> readSome(char* buf, size_t n) override {
    size_t got = 0;
    auto ec = c_.run([&](auto h) { s_.async_read_some(asio::buffer(buf, n), h); }, &got);
    if (ec) return fail(ec.message());
    return got;
  }

  Status writeAll(std::string_view bytes) override {
    auto ec = c_.run([&](auto h) { asio::async_write(s_, asio::buffer(bytes.data(), bytes.size()), h); });
    if (ec) return fail(ec.message());
    return {};
  }

 private:
  DeadlineSocket& c_;
  ssl::context ctx_;
  ssl::stream<asio::ip::tcp::socket&> s_;
};
}  // namespace

Result<std::unique_ptr<ByteStream>> tlsClient(DeadlineSocket& conn, const std::string& host) {
  auto s = std::make_unique<OpenSslStream>(conn);
  if (auto r = s->setUp(host); !r) return std::unexpected(r.error());
  if (auto r = s->handshake(); !r) return std::unexpected(r.error());
  return std::unique_ptr<ByteStream>(std::move(s));
}

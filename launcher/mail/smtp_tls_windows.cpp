// TLS for the SMTP client on Windows through Schannel (SSPI), over the deadline socket.
// TLS 1.2 at least; the server's certificate chain is checked by the system (its trusted
// roots, the SSL policy with the host name). Schannel is asked to leave the check to us
// (manual validation) so that the same check and the same error texts hold everywhere,
// whatever the Windows version does by default; there is deliberately no way to turn it off.
#include "mail/mail_conn.hpp"
// (the Asio header above brings in winsock2.h before windows.h)
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS  // SCH_CREDENTIALS and TLS_PARAMETERS
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "mail/smtp_tls_windows.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/win_error.hpp"

InitializeSecurityContextCall schannelInitializeContext = InitializeSecurityContextW;

namespace {
const DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                            ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                            ISC_REQ_MANUAL_CRED_VALIDATION;

// An output token that Schannel allocated.
struct OutToken {
  SecBuffer buf[1] = {{0, SECBUFFER_TOKEN, nullptr}};
  SecBufferDesc desc = {SECBUFFER_VERSION, 1, buf};
  ~OutToken() {
    if (buf[0].pvBuffer) FreeContextBuffer(buf[0].pvBuffer);
  }
  std::string_view bytes() const {
    return {static_cast<const char*>(buf[0].pvBuffer), buf[0].pvBuffer ? buf[0].cbBuffer : 0};
  }
};

// Why the chain or the SSL policy refused the certificate, in the words the Linux side uses
// where they mean the same thing.
std::string chainProblem(DWORD status) {
  if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return "unable to get local issuer certificate";
  if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) return "certificate signed by an authority this computer does not trust";
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return "certificate is not valid at this time";
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "certificate not meant for a server";
  if (status & CERT_TRUST_IS_REVOKED) return "certificate revoked";
  char hex[64];
  std::snprintf(hex, sizeof hex, "certificate chain not valid, status 0x%08lX", static_cast<unsigned long>(status));
  return hex;
}

std::string policyProblem(DWORD code) {
  switch (code) {
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return "hostname mismatch";
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT): return chainProblem(CERT_TRUST_IS_UNTRUSTED_ROOT);
    case static_cast<DWORD>(CERT_E_CHAINING): return chainProblem(CERT_TRUST_IS_PARTIAL_CHAIN);
    case static_cast<DWORD>(CERT_E_EXPIRED): return chainProblem(CERT_TRUST_IS_NOT_TIME_VALID);
    case static_cast<DWORD>(CERT_E_WRONG_USAGE): return chainProblem(CERT_TRUST_IS_NOT_VALID_FOR_USAGE);
    default: return winErrorText(code);
  }
}

// The host as an IPv4 or IPv6 address in network order, or nothing for a name.
std::optional<std::string> addressBytes(const std::string& host) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  auto b = a.to_v6().to_bytes();
  return std::string(b.begin(), b.end());
}

// Whether the certificate names the address among its IP entries (subject alternative names).
bool certificateHasAddress(PCCERT_CONTEXT cert, const std::string& address) {
  PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                          cert->pCertInfo->rgExtension);
  if (!ext) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
    return false;
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == address.size() &&
            std::memcmp(e.IPAddress.pbData, address.data(), address.size()) == 0;
  }
  LocalFree(names);
  return found;
}

class SchannelStream : public ByteStream {
 public:
  SchannelStream(DeadlineSocket& c, const std::string& host)
      : c_(c), raw_(plainStream(c)), host_(widen(host)), address_(addressBytes(host)) {}

  ~SchannelStream() override {
    if (haveContext_) {
      sayGoodbye();
      DeleteSecurityContext(&ctx_);
    }
    if (haveCred_) FreeCredentialsHandle(&cred_);
  }

  Status acquire() {
    // Windows 10 1809 and later take SCH_CREDENTIALS (TLS 1.3 included); earlier systems
    // only know SCHANNEL_CRED, which then is limited to TLS 1.2.
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TLS_PARAMETERS tls{};
    tls.grbitDisabledProtocols =
        static_cast<DWORD>(~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT));  // what is not allowed
    SCH_CREDENTIALS modern{};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.dwFlags = flags;
    modern.cTlsParameters = 1;
    modern.pTlsParameters = &tls;
    TimeStamp expiry;
    SECURITY_STATUS st = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                   nullptr, &modern, nullptr, nullptr, &cred_, &expiry);
    if (st != SEC_E_OK) {
      SCHANNEL_CRED legacy{};
      legacy.dwVersion = SCHANNEL_CRED_VERSION;
      legacy.dwFlags = flags;
      legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
      st = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                     &legacy, nullptr, nullptr, &cred_, &expiry);
    }
    if (st != SEC_E_OK) return fail("TLS is not available on this computer (" + winErrorText(st) + ").");
    haveCred_ = true;
    return {};
  }

  // The handshake from the first message; `in_` holds what the server sent after it.
  Status handshake() {
    if (auto r = negotiate(); !r) return fail("TLS handshake failed: " + r.error().text + ".");
    if (auto r = checkCertificate(); !r)
      return fail("TLS handshake failed: the server's certificate was not accepted (" + r.error().text + ").");
    if (auto r = checkProtocol(); !r) return fail("TLS handshake failed: " + r.error().text + ".");
    if (QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK)
      return fail("TLS handshake failed: the connection's record sizes are unknown.");
    return {};
  }

  Result<size_t> readSome(char* buf, size_t n) override {
    while (plain_.empty()) {
      auto more = decryptSome();
      if (!more) return std::unexpected(more.error());
    }
    size_t k = std::min(n, plain_.size());
    std::memcpy(buf, plain_.data(), k);
    plain_.erase(0, k);
    return k;
  }

  Status writeAll(std::string_view bytes) override {
    std::string record;
    while (!bytes.empty()) {
      size_t k = std::min<size_t>(bytes.size(), sizes_.cbMaximumMessage);
      record.assign(sizes_.cbHeader + k + sizes_.cbTrailer, '\0');
      std::memcpy(record.data() + sizes_.cbHeader, bytes.data(), k);
      SecBuffer b[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                        {static_cast<unsigned long>(k), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
                        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + k},
                        {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc = {SECBUFFER_VERSION, 4, b};
      SECURITY_STATUS st = EncryptMessage(&ctx_, 0, &desc, 0);
      if (st != SEC_E_OK) return fail("TLS: " + winErrorText(st) + ".");
      record.resize(b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
      if (auto w = raw_->writeAll(record); !w) return w;
      bytes.remove_prefix(k);
    }
    return {};
  }

 private:
  // Reads more of the server's bytes into `in_`.
  Status receive() {
    char buf[16384];
    auto n = raw_->readSome(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail("the server closed the connection");
    in_.append(buf, *n);
    return {};
  }

  // The first message of the handshake, then the rest of it.
  Status negotiate() {
    OutToken out;
    DWORD attrs = 0;
    SECURITY_STATUS st = schannelInitializeContext(&cred_, nullptr, target(), flags_, 0, 0, nullptr, 0,
                                                   &ctx_, &out.desc, &attrs, nullptr);
    if (st != SEC_I_CONTINUE_NEEDED && st != SEC_E_OK) return fail(winErrorText(st));
    haveContext_ = true;
    if (auto w = raw_->writeAll(out.bytes()); !w) return w;
    return st == SEC_E_OK ? Status{} : continueHandshake(true);
  }

  // The InitializeSecurityContext loop over the server's handshake messages, also for those
  // that arrive later (TLS 1.3 tickets and key updates, renegotiation). `readFirst`: `in_`
  // cannot hold the next message yet.
  Status continueHandshake(bool readFirst) {
    for (bool read = readFirst;;) {
      if (read)
        if (auto r = receive(); !r) return r;
      read = false;
      // A TLS record starts with a content type (20 to 24) and major version 3; anything else
      // is no TLS server, however long it is waited for.
      if ((!in_.empty() && (in_[0] < 20 || in_[0] > 24)) || (in_.size() > 1 && in_[1] != 3))
        return fail("the server did not answer in TLS");
      SecBuffer inBuf[2] = {{static_cast<unsigned long>(in_.size()), SECBUFFER_TOKEN, in_.data()},
                            {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, inBuf};
      OutToken out;
      DWORD attrs = 0;
      SECURITY_STATUS st = schannelInitializeContext(&cred_, &ctx_, target(), flags_, 0, 0, &inDesc, 0,
                                                     nullptr, &out.desc, &attrs, nullptr);
      if (st == SEC_E_INCOMPLETE_MESSAGE) {
        read = true;
        continue;
      }
      // Also a failure may come with a token (the alert for the server).
      if (!out.bytes().empty())
        if (auto w = raw_->writeAll(out.bytes()); !w && !FAILED(st)) return w;
      if (st == SEC_I_INCOMPLETE_CREDENTIALS) {
        // A client certificate asked for: once more, on the same input, without one.
        if (flags_ & ISC_REQ_USE_SUPPLIED_CREDS) return fail(winErrorText(st));
        flags_ |= ISC_REQ_USE_SUPPLIED_CREDS;
        continue;
      }
      if (FAILED(st)) return fail(winErrorText(st));
      keepExtra(inBuf[1]);
      if (st == SEC_E_OK) return {};
      if (st != SEC_I_CONTINUE_NEEDED) return fail(winErrorText(st));
      read = in_.empty();
    }
  }

  // Keeps the bytes that followed the message just processed, or nothing.
  void keepExtra(const SecBuffer& b) {
    if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0 && b.cbBuffer <= in_.size())
      in_.erase(0, in_.size() - b.cbBuffer);
    else
      in_.clear();
  }

  // The chain up to a trusted root, then the SSL policy with the host name. An address is
  // matched against the certificate's IP entries here, because the policy matches names only.
  Status checkCertificate() {
    PCCERT_CONTEXT cert = nullptr;
    if (QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || !cert)
      return fail("the server sent no certificate");
    std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> owned(cert, CertFreeCertificateContext);
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH), const_cast<LPSTR>(szOID_SERVER_GATED_CRYPTO),
                      const_cast<LPSTR>(szOID_SGC_NETSCAPE)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    para.RequestedUsage.Usage.cUsageIdentifier = 3;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain))
      return fail(winErrorText(GetLastError()));
    std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> ownedChain(chain,
                                                                                             CertFreeCertificateChain);
    // Revocation is not asked for (as on the other platforms), so its "unknown" marks do not count.
    DWORD status = chain->TrustStatus.dwErrorStatus &
                   ~DWORD(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (status != CERT_TRUST_NO_ERROR) return fail(chainProblem(status));

    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = target();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict))
      return fail(winErrorText(GetLastError()));
    if (verdict.dwError != 0) return fail(policyProblem(verdict.dwError));
    if (address_ && !certificateHasAddress(cert, *address_)) return fail("IP address mismatch");
    return {};
  }

  // The protocol the handshake settled on: TLS 1.2 at least, also where the system ignores
  // the protocols the credentials allow (Wine's offers TLS 1.0 and SSL 3.0 too).
  Status checkProtocol() {
    SecPkgContext_ConnectionInfo info{};
    if (QueryContextAttributesW(&ctx_, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK)
      return fail("the connection's protocol is unknown");
    if (info.dwProtocol & (SP_PROT_TLS1_2 | SP_PROT_TLS1_3)) return {};
    const char* name = (info.dwProtocol & SP_PROT_TLS1_1)   ? "TLS 1.1"
                       : (info.dwProtocol & SP_PROT_TLS1_0) ? "TLS 1.0"
                       : (info.dwProtocol & SP_PROT_SSL3)   ? "SSL 3.0"
                                                            : "an unknown protocol";
    return fail(std::string("the server offered only ") + name + ", and TLS 1.2 or later is needed");
  }

  // Server name indication carries host names only: none for an address.
  wchar_t* target() { return address_ ? nullptr : host_.data(); }

  // Decrypts the next record into `plain_` (possibly nothing, for a record without data).
  Status decryptSome() {
    if (in_.empty())
      if (auto r = receive(); !r) return r;
    for (;;) {
      SecBuffer b[4] = {{static_cast<unsigned long>(in_.size()), SECBUFFER_DATA, in_.data()},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc = {SECBUFFER_VERSION, 4, b};
      SECURITY_STATUS st = DecryptMessage(&ctx_, &desc, 0, nullptr);
      if (st == SEC_E_INCOMPLETE_MESSAGE) {
        if (auto r = receive(); !r) return r;
        continue;
      }
      if (st == SEC_I_CONTEXT_EXPIRED) return fail("the server closed the TLS connection");
      if (st != SEC_E_OK && st != SEC_I_RENEGOTIATE) return fail("TLS: " + winErrorText(st) + ".");
      // Decrypted in place: take the data before the buffer is reused.
      const SecBuffer* extra = nullptr;
      for (const SecBuffer& x : b) {
        if (x.BufferType == SECBUFFER_DATA && x.cbBuffer) plain_.append(static_cast<const char*>(x.pvBuffer), x.cbBuffer);
        if (x.BufferType == SECBUFFER_EXTRA) extra = &x;
      }
      if (extra) keepExtra(*extra);
      else in_.clear();
      if (st == SEC_I_RENEGOTIATE) {
        // A handshake message after the handshake: Schannel takes it through the context.
        if (auto r = continueHandshake(false); !r) return fail("TLS: " + r.error().text + ".");
      }
      return {};
    }
  }

  // The close_notify alert, sent when the stream ends while the connection is still open.
  void sayGoodbye() {
    if (!c_.sock.is_open() || sizes_.cbMaximumMessage == 0) return;
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer b[1] = {{sizeof type, SECBUFFER_TOKEN, &type}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 1, b};
    if (ApplyControlToken(&ctx_, &desc) != SEC_E_OK) return;
    OutToken out;
    DWORD attrs = 0;
    if (FAILED(schannelInitializeContext(&cred_, &ctx_, target(), flags_, 0, 0, nullptr, 0, nullptr,
                                         &out.desc, &attrs, nullptr)))
      return;
    c_.deadline = std::min(c_.deadline, DeadlineSocket::Clock::now() + std::chrono::seconds(2));
    (void)raw_->writeAll(out.bytes());
  }

  DeadlineSocket& c_;
  std::unique_ptr<ByteStream> raw_;
  std::wstring host_;
  std::optional<std::string> address_;  // the host as an address, when it is one
  DWORD flags_ = kContextFlags;
  CredHandle cred_{};
  CtxtHandle ctx_{};
  bool haveCred_ = false;
  bool haveContext_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::string in_;     // received and not yet decrypted
  std::string plain_;  // decrypted and not yet read
};
}  // namespace

Result<std::unique_ptr<ByteStream>> tlsClient(DeadlineSocket& conn, const std::string& host) {
  auto s = std::make_unique<SchannelStream>(conn, host);
  if (auto r = s->acquire(); !r) return std::unexpected(r.error());
  if (auto r = s->handshake(); !r) return std::unexpected(r.error());
  return std::unique_ptr<ByteStream>(std::move(s));
}

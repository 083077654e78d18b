// TLS for the SMTP client on Windows. The Schannel layer is not written yet: this build
// sends mail only over plain connections and says so instead of pretending.
#include "mail/mail_conn.hpp"

Result<std::unique_ptr<ByteStream>> tlsClient(DeadlineSocket&, const std::string&) {
  return fail("Encrypted connections (SSL/TLS and STARTTLS) are not available in this Windows build yet.");
}

// The /__mail/ endpoints: a message the page composed, an alert the server composes, the
// protected alert settings and whether alerts are set up.
#include "mail/alert_mime.hpp"
#include "mail/mail_request.hpp"
#include "mail/smtp_client.hpp"
#include "platform/platform.hpp"
#include "server/server.hpp"
#include "util/codec.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

#ifdef _WIN32
#include <filesystem>
#endif

namespace {
constexpr size_t kMailMessageLimit = 26214400;  // the decoded message: 25 MiB
// Serves two refusals: a request body over its limit, and a decoded message over
// kMailMessageLimit.
const char* const kTooLarge = "The email is too large (25 MB max).";

// Also builds the ok:false answers that are not errors, such as a rate-limited alert. A failed
// Result gets its JSON in handleMail instead.
std::string reply(json::object o) { return jsonWrite(sortedObject(o)); }
}  // namespace

std::string Server::alertFile() const { return joinPath(state, "alert-config.dat"); }

// Stores the bytes as base64 text, which loadAlertConfig decodes again; the two must change
// together.
Status Server::saveAlertConfig(const std::string& bytes) {
  ProtectSaved saved = protectSave(alertFile(), cfg.State, base64Encode(bytes));
  if (saved.error) return std::unexpected(*saved.error);
  if (!saved.where.empty()) log.Printf("alert config saved (%s)", saved.where);
  return {};
}

// Has three outcomes: an error when the stored text cannot be loaded or decoded, nullopt when
// nothing is stored, and otherwise the settings object.
Result<std::optional<json::object>> Server::loadAlertConfig() const {
  auto text = protectLoad(alertFile(), cfg.State);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::nullopt;
  auto raw = base64Decode(trimSpace(*text));
  if (!raw) return fail("The stored alert settings are not valid base64.");
  auto v = jsonParse(*raw);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return fail("The stored alert settings are not a JSON object.");
  return std::optional<json::object>(v->as_object());
}

// Parses the body once for whichever path follows. An empty body counts as an object without
// members, so a status request needs none; any other body must be a JSON object.
Result<std::string> Server::mailHandle(const std::string& path, const std::string& body) {
  json::object req;
  if (!body.empty()) {
    auto v = jsonParse(body);
    if (!v || !v->is_object()) return fail("Bad request");
    req = std::move(v->as_object());
  }

  if (path == "/__mail/send") {
    const json::value* raw = jfind(req, "raw");
    // A missing `raw` becomes the text "<nil>", which is not base64, so it needs no check of its
    // own.
    auto message = raw && raw->is_string() ? base64Decode(raw->as_string()) : base64Decode(textForm(raw));
    if (!message) return fail("Bad email data.");
    if (message->size() > kMailMessageLimit) return fail(kTooLarge);
    std::vector<std::string> to;
    // The lists merge into one set of envelope recipients for smtpSend. The message goes out as
    // decoded; no header line is written from them.
    for (const char* key : {"to", "cc", "bcc"}) addRecipients(jfind(req, key), to);
    if (to.empty()) return fail("Add at least one recipient.");
    if (Status s = smtpSend(toSmtp(jfind(req, "smtp")), textForm(jfind(req, "from")), to, *message); !s)
      return std::unexpected(s.error());
    log.Printf("email sent to %d recipient(s), %d bytes", int(to.size()), (long long)message->size());
    return reply({{"ok", true}});
  }

  if (path == "/__mail/alert") {
    auto loaded = loadAlertConfig();
    // A load error is treated like absent settings here, so the page is told that alerts are not
    // set up.
    std::optional<json::object> settings = loaded ? *loaded : std::nullopt;
    std::vector<std::string> to;
    const json::object* alerts = nullptr;
    const json::value* smtp = nullptr;
    if (settings) {
      // `alerts` and `smtp` point into `settings`, which must stay alive and unchanged until the
      // alert is sent.
      if (const json::value* a = jfind(*settings, "alerts"); a && a->is_object()) alerts = &a->as_object();
      if (alerts) addRecipients(jfind(*alerts, "to"), to);
      smtp = jfind(*settings, "smtp");
    }
    if (!settings || !smtp || smtp->is_null() || to.empty())
      return reply({{"ok", false}, {"configured", false}, {"error", "Alerts are not set up on this PC."}});
    std::string kind = textForm(jfind(req, "kind"));
    bool on = false;
    // `alerts` cannot be null here: `to` is filled only through it, and an empty `to` has already
    // returned. Only a JSON true switches a kind on; 1 or "true" does not.
    if (const json::value* kinds = jfind(*alerts, "kinds"); kinds && kinds->is_object())
      if (auto it = kinds->as_object().find(kind); it != kinds->as_object().end()) on = it->value() == true;
    // A kind that is off ends here, before the rate limit, and uses up none of the hour's alerts.
    // "test" passes whatever the settings say.
    if (!on && kind != "test") return reply({{"ok", true}, {"skipped", true}});
    {
      // The lock covers the count alone, not the slow SMTP send. An alert is counted before it is
      // sent, so one that then fails still counts.
      std::lock_guard lock(alertMu);
      if (!alertAllowed(alertTimes, AlertClock::now())) {
        log.Printf("alert not sent: more than 30 in the last hour");
        return reply({{"ok", false}, {"error", "rate limited"}});
      }
    }
    smtpCfg c = toSmtp(smtp);
    // The request supplies just the kind, subject and text; sender, server and recipients come
    // from the stored settings.
    auto message = alertMime(c, to, textForm(jfind(req, "subject")), textForm(jfind(req, "text")));
    if (!message) return std::unexpected(message.error());
    if (Status s = smtpSend(c, c.FromAddress, to, *message); !s) return std::unexpected(s.error());
    log.Printf("alert sent: %s", kind);
    return reply({{"ok", true}, {"sent", true}});
  }

  if (path == "/__mail/config") {
    if (auto clear = jbool(req, "clear"); clear && *clear) {
#ifdef _WIN32
      std::string f = alertFile();
      std::error_code ignored;
      // The name is UTF-8. A path built from a plain std::string would be read in the system's
      // code page on Windows.
      std::filesystem::remove(std::filesystem::path(std::u8string(f.begin(), f.end())), ignored);
#else
      protectClear(alertFile(), cfg.State);
#endif
      log.Printf("alert config cleared");
      return reply({{"ok", true}});
    }
    // The body is saved as it arrived, not rewritten from the parsed object.
    if (Status s = saveAlertConfig(body); !s) return std::unexpected(s.error());
    log.Printf("alert config saved");
    return reply({{"ok", true}});
  }

  if (path == "/__mail/status") {
    auto loaded = loadAlertConfig();
#ifdef _WIN32
    bool protectedStore = true;
#else
    bool protectedStore = protectHeldByStore(alertFile());  // the keyring holds them, not the file
#endif
    // `configured` tells that a settings object could be loaded; its recipients and `smtp` are
    // looked at when an alert is sent. The member is called "dpapi" on every platform.
    return reply({{"ok", true}, {"configured", loaded && loaded->has_value()}, {"dpapi", protectedStore}});
  }
  return fail("Unknown mail request");
}

Reply Server::handleMail(Request& req, const std::string& escapedPath) {
  auto body = req.readBody(bodyLimits::mail);
  if (!body) return json(req, 413, sortedObject(json::object{{"ok", false}, {"error", kTooLarge}}));
  auto out = mailHandle(escapedPath, *body);
  if (!out) {
    log.Printf("mail: %v", out.error());
    // Failures inside mailHandle are answered with status 200 and ok:false, so a caller must look
    // at `ok`. A body that is too large is the one case with 413.
    return json(req, 200, sortedObject(json::object{{"ok", false}, {"error", out.error().text}}));
  }
  return send(req, 200, "application/json", std::move(*out));
}

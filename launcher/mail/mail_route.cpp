/*
 * Serves the mail requests of one server: sending a message the page composed, sending an alert,
 * and saving, clearing or reporting the alert settings. handleMail reads the body, reserves memory
 * for a large one, and passes it to mailHandle, which picks the action by path and returns JSON
 * text or an error. Requests may run at once, so the alert times and the reserved memory each have
 * their own mutex. The alert settings are not kept in memory but loaded again for each alert or
 * status request.
 */
#include "mail/mail_route.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "mail/alert_mime.hpp"
#include "mail/mail_request.hpp"
#include "mail/smtp_client.hpp"
#include "platform/platform.hpp"
#include "util/codec.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

#ifdef _WIN32
#include <filesystem>
#endif

namespace {
constexpr size_t kMailMessageLimit = 26214400;  // the decoded message: 25 MiB
// Given with 413 when the request body is over its limit, and with 200 when the decoded message
// is.
const char* const kTooLarge = "The email is too large (25 MB max).";
// A request's parsed and decoded copies take about twice its body. Those of large bodies
// share this much memory; one alone always goes ahead, the others wait their turn.
constexpr size_t kWorkFrom = size_t(1) << 20;
// A body of the largest size reserves exactly this much, so it runs alone among the large ones;
// two of half that size fit together.
constexpr size_t kWorkLimit = 2 * bodyLimits::mail;
constexpr auto kWorkWait = std::chrono::minutes(2);
// Sent with status 200 and ok:false, like the errors of mailHandle.
const char* const kWorkBusy = "The app is busy sending other large emails. Wait a moment, then try again.";

std::string reply(json::object o) { return jsonWrite(sortedObject(o)); }

// The routes of one server, with the times of the alerts they let through.
class mailRoutes {
 public:
  Reply handleMail(const routeContext& srv, Request& req, const std::string& escapedPath);

 private:
  // Returns the JSON to send, or an error that handleMail logs and turns into an ok:false answer.
  Result<std::string> mailHandle(const routeContext& srv, const std::string& escapedPath, const std::string& body);

  // The memory of large requests' copies: false when none came free within the wait.
  bool takeWork(size_t bytes);
  // Takes the same number that a successful takeWork was given; any other would leave workHeld
  // wrong for good.
  void giveWork(size_t bytes);

  std::mutex alertMu;  // guards alertTimes
  std::vector<AlertClock::time_point> alertTimes;

  std::mutex workMu;  // guards workHeld
  // Signalled by giveWork and waited on in takeWork, together with workMu.
  std::condition_variable workFreed;
  // Bytes reserved by the large requests now running; smaller requests add nothing.
  size_t workHeld = 0;
};

bool mailRoutes::takeWork(size_t bytes) {
  std::unique_lock lk(workMu);
  // The mutex is released while waiting, and the condition is tested again at each wake-up.
  // workHeld == 0 lets a lone request through whatever its size, so none can wait for room that
  // could never come.
  if (!workFreed.wait_for(lk, kWorkWait, [&] { return workHeld == 0 || workHeld + bytes <= kWorkLimit; })) return false;
  workHeld += bytes;
  return true;
}

void mailRoutes::giveWork(size_t bytes) {
  std::lock_guard lk(workMu);
  workHeld -= bytes;
  // Wakes every waiter, since the freed memory may suit several, or a smaller one when the next in
  // line is still too big.
  workFreed.notify_all();
}

std::string alertFile(const routeContext& srv) { return joinPath(srv.state, "alert-config.dat"); }

// The log line here names the place when protectSave reports one; the caller logs the save itself
// in any case.
Status saveAlertConfig(const routeContext& srv, const std::string& bytes) {
  ProtectSaved saved = protectSave(alertFile(srv), srv.cfg.State, base64Encode(bytes));
  if (saved.error) return std::unexpected(*saved.error);
  if (!saved.where.empty()) srv.log.Printf("alert config saved (%s)", saved.where);
  return {};
}

// nullopt means that nothing is stored, which is no error. Text that is stored but is not base64
// of a JSON object is one.
Result<std::optional<json::object>> loadAlertConfig(const routeContext& srv) {
  auto text = protectLoad(alertFile(srv), srv.cfg.State);
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::nullopt;
  auto raw = base64Decode(trimSpace(*text));
  if (!raw) return fail("The stored alert settings are not valid base64.");
  auto v = jsonParse(*raw);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return fail("The stored alert settings are not a JSON object.");
  return std::optional<json::object>(v->as_object());
}

Result<std::string> mailRoutes::mailHandle(const routeContext& srv, const std::string& path, const std::string& body) {
  json::object req;
  if (!body.empty()) {
    auto v = jsonParse(body);
    if (!v || !v->is_object()) return fail("Bad request");
    req = std::move(v->as_object());
  }

  if (path == "/__mail/send") {
    const json::value* raw = jfind(req, "raw");
    // A value that is not a string is decoded from its text form: the number 1234 is read as
    // "1234", and a missing member as "<nil>", which is not base64.
    auto message = raw && raw->is_string() ? base64Decode(raw->as_string()) : base64Decode(textForm(raw));
    if (!message) return fail("Bad email data.");
    if (message->size() > kMailMessageLimit) return fail(kTooLarge);
    std::vector<std::string> to;
    for (const char* key : {"to", "cc", "bcc"}) addRecipients(jfind(req, key), to);
    // Entries that are empty or not text were dropped by addRecipients, so a list made up of those
    // ends here too.
    if (to.empty()) return fail("Add at least one recipient.");
    if (Status s = smtpSend(toSmtp(jfind(req, "smtp")), textForm(jfind(req, "from")), to, *message); !s)
      return std::unexpected(s.error());
    srv.log.Printf("email sent to %d recipient(s), %d bytes", int(to.size()), (long long)message->size());
    return reply({{"ok", true}});
  }

  if (path == "/__mail/alert") {
    auto loaded = loadAlertConfig(srv);
    // Drops the load error on purpose of the next test: unreadable settings and absent ones get
    // the same "not set up" answer.
    std::optional<json::object> settings = loaded ? *loaded : std::nullopt;
    std::vector<std::string> to;
    const json::object* alerts = nullptr;
    const json::value* smtp = nullptr;
    if (settings) {
      if (const json::value* a = jfind(*settings, "alerts"); a && a->is_object()) alerts = &a->as_object();
      if (alerts) addRecipients(jfind(*alerts, "to"), to);
      smtp = jfind(*settings, "smtp");
    }
    // Both parts are needed: `smtp` to reach a mail server, and at least one recipient. Passing
    // this test also proves that `alerts` is set, because `to` is filled through it.
    if (!settings || !smtp || smtp->is_null() || to.empty())
      return reply({{"ok", false}, {"configured", false}, {"error", "Alerts are not set up on this PC."}});
    std::string kind = textForm(jfind(req, "kind"));
    bool on = false;
    if (const json::value* kinds = jfind(*alerts, "kinds"); kinds && kinds->is_object())
      if (auto it = kinds->as_object().find(kind); it != kinds->as_object().end()) on = it->value() == true;
    // Stands before the rate limit so that switched-off kinds do not use it up. A test alert skips
    // the switch but is counted like the others.
    if (!on && kind != "test") return reply({{"ok", true}, {"skipped", true}});
    {
      // Released before the message is built and sent, so a slow mail server does not hold up
      // other alerts at this point.
      std::lock_guard lock(alertMu);
      if (!alertAllowed(alertTimes, AlertClock::now())) {
        srv.log.Printf("alert not sent: more than 30 in the last hour");
        return reply({{"ok", false}, {"error", "rate limited"}});
      }
    }
    smtpCfg c = toSmtp(smtp);
    auto message = alertMime(c, to, textForm(jfind(req, "subject")), textForm(jfind(req, "text")));
    if (!message) return std::unexpected(message.error());
    // The sender address of the settings serves as both the envelope sender and the From line.
    if (Status s = smtpSend(c, c.FromAddress, to, *message); !s) return std::unexpected(s.error());
    srv.log.Printf("alert sent: %s", kind);
    return reply({{"ok", true}, {"sent", true}});
  }

  if (path == "/__mail/config") {
    // Only a true `clear` removes the settings; otherwise the whole body becomes the new settings.
    if (auto clear = jbool(req, "clear"); clear && *clear) {
#ifdef _WIN32
      std::string f = alertFile(srv);
      std::error_code ignored;
      std::filesystem::remove(std::filesystem::path(std::u8string(f.begin(), f.end())), ignored);
#else
      protectClear(alertFile(srv), srv.cfg.State);
#endif
      srv.log.Printf("alert config cleared");
      return reply({{"ok", true}});
    }
    if (Status saved = saveAlertConfig(srv, body); !saved) return std::unexpected(saved.error());
    srv.log.Printf("alert config saved");
    return reply({{"ok", true}});
  }

  if (path == "/__mail/status") {
    // A failed load is not reported as an error here; it shows as `configured` false.
    auto loaded = loadAlertConfig(srv);
#ifdef _WIN32
    bool protectedStore = true;
#else
    bool protectedStore = protectHeldByStore(alertFile(srv));  // the keyring holds them, not the file
#endif
    return reply({{"ok", true}, {"configured", loaded && loaded->has_value()}, {"dpapi", protectedStore}});
  }
  return fail("Unknown mail request");
}

Reply mailRoutes::handleMail(const routeContext& srv, Request& req, const std::string& escapedPath) {
  auto body = req.readBody(bodyLimits::mail);
  if (!body) return jsonReply(req, 413, sortedObject(json::object{{"ok", false}, {"error", kTooLarge}}));
  // A 3 MiB body reserves 6 MiB, a 500 KiB one nothing. Zero also tells `given` that there is
  // nothing to give back.
  size_t work = body->size() >= kWorkFrom ? 2 * body->size() : 0;
  if (work && !takeWork(work)) return jsonReply(req, 200, sortedObject(json::object{{"ok", false}, {"error", kWorkBusy}}));
  // Gives the memory back on every way out, exceptions included. It is created after takeWork has
  // succeeded, so a refused request returns nothing it never held. The reservation lasts through
  // the SMTP send, which runs inside mailHandle.
  struct Given {
    mailRoutes* routes;
    size_t bytes;
    ~Given() {
      if (bytes) routes->giveWork(bytes);
    }
  } given{this, work};
  auto out = mailHandle(srv, escapedPath, *body);
  if (!out) {
    srv.log.Printf("mail: %v", out.error());
    return jsonReply(req, 200, sortedObject(json::object{{"ok", false}, {"error", out.error().text}}));
  }
  return sendReply(req, 200, "application/json", std::move(*out));
}
}  // namespace

routeFamily mailRoute() {
  // Copies of the handler share this one object, and with it the alert count and the reserved
  // memory. Its mutexes make it uncopyable, hence the shared pointer. A second call of mailRoute
  // starts with counts of its own.
  auto routes = std::make_shared<mailRoutes>();
  return {[routes](const routeContext& srv, Request& req, const gateFacts& f) {
            return routes->handleMail(srv, req, f.path);
          },
          bodyLimits::mail};
}

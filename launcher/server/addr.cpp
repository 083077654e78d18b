// Address mode: which of the two loopback addresses the app uses, and moving the
// browser storage from the localhost address to the name address.
#include "core/app_url.hpp"
#include "platform/platform.hpp"
#include "product/product.hpp"
#include "server/server.hpp"
#include "util/format.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {
// A copy is handed out up to and including 600 seconds after it was stored; later the take page
// gets null. Age alone frees nothing: an old copy keeps its memory until a new stash replaces it
// or the mode becomes name.
constexpr auto kStashMaxAge = std::chrono::seconds(600);

// Both pages share the frame and the value coding; each adds its own steps.
constexpr const char* kPageHead = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>%s</title>
<style>html,body{height:100%%;margin:0}body{display:flex;align-items:center;justify-content:center;font:15px system-ui,sans-serif;color:#334}</style>
</head><body><p id="m">Opening %s…</p>
<script>
const NEW = "%s", START = "%s";
const H = {"X-App-Brand": "1"};
const SKIP = {};
function b64(buf) {
  const u = new Uint8Array(buf); let s = "";
  for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode.apply(null, u.subarray(i, i + 0x8000));
  return btoa(s);
}
function unb64(d) { const s = atob(d || ""); const u = new Uint8Array(s.length); for (let i = 0; i < s.length; i++) u[i] = s.charCodeAt(i); return u; }
async function enc(v) {
  if (v === null || typeof v !== "object") return v;
  if (v instanceof Blob) return {__t: "blob", type: v.type, d: b64(await v.arrayBuffer())};
  if (v instanceof ArrayBuffer) return {__t: "ab", d: b64(v)};
  if (ArrayBuffer.isView(v)) return {__t: "u8", d: b64(v.buffer.slice(v.byteOffset, v.byteOffset + v.byteLength))};
  if (v instanceof Date) return {__t: "date", d: v.getTime()};
  if (typeof FileSystemHandle !== "undefined" && v instanceof FileSystemHandle) return {__t: "skip"};
  if (Array.isArray(v)) { const out = []; for (const x of v) out.push(await enc(x)); return out; }
  const out = {}; for (const k of Object.keys(v)) out[k] = await enc(v[k]); return out;
}
function dec(v) {
  if (v === null || typeof v !== "object") return v;
  if (Array.isArray(v)) return v.map(dec).filter(x => x !== SKIP);
  switch (v.__t) {
    case "blob": return new Blob([unb64(v.d)], {type: v.type || ""});
    case "ab": return unb64(v.d).buffer;
    case "u8": return unb64(v.d);
    case "date": return new Date(v.d);
    case "skip": return SKIP;
  }
  const out = {};
  for (const k of Object.keys(v)) { const x = dec(v[k]); if (x !== SKIP) out[k] = x; }
  return out;
}
function req(r) { return new Promise((res, rej) => { r.onsuccess = () => res(r.result); r.onerror = () => rej(r.error); }); }
async function dbNames() { return indexedDB.databases ? (await indexedDB.databases()).map(d => d.name).filter(Boolean) : []; }
)";

// Reads localStorage and the listed IndexedDB databases of the current address, posts the copy to
// the stash and goes on to the take page only when the name address answers within 5 seconds. The
// upgrade is aborted because opening a database that has gone since it was listed would otherwise
// create an empty one. The probe is no-cors, so an HTTP answer of any status counts as reachable.
// When the stash is refused or the probe fails or times out, the page posts mode ip and returns to
// the root; the old storage is only read, so it stays as it was.
constexpr const char* kMoveSteps = R"(
(async () => {
  const m = document.getElementById("m");
  const copy = {v: 1, ls: {}, dbs: []};
  try {
    for (let i = 0; i < localStorage.length; i++) { const k = localStorage.key(i); copy.ls[k] = localStorage.getItem(k); }
  } catch (e) { console.error(e); }
  try {
    for (const name of await dbNames()) {
      const open = indexedDB.open(name);
      open.onupgradeneeded = () => open.transaction.abort();
      const db = await req(open);
      // Entries join the copy before they are filled, so that a failure part-way keeps
      // what was read before it.
      const entry = {name, version: db.version, stores: []};
      copy.dbs.push(entry);
      try {
        for (const sn of Array.from(db.objectStoreNames)) {
          const tx = db.transaction(sn, "readonly"), st = tx.objectStore(sn);
          const rows = [];
          entry.stores.push({name: sn, keyPath: st.keyPath, autoIncrement: st.autoIncrement, rows});
          const [keys, values] = await Promise.all([req(st.getAllKeys()), req(st.getAll())]);
          for (let i = 0; i < keys.length; i++) rows.push([await enc(keys[i]), await enc(values[i])]);
        }
      } finally { db.close(); }
    }
  } catch (e) { console.error(e); }
  m.textContent = "Moving to the new address…";
  let stashed = false;
  try {
    const r = await fetch("/__addr/stash", {method: "POST", headers: H, body: JSON.stringify(copy)});
    stashed = r.ok;
  } catch (e) { console.error(e); }
  let reachable = false;
  if (stashed) {
    const probe = fetch(NEW + "defaults/alive.txt?probe", {mode: "no-cors", cache: "no-store"}).then(() => true, () => false);
    const timer = new Promise(res => setTimeout(() => res(false), 5000));
    reachable = await Promise.race([probe, timer]);
  }
  if (reachable) { location.replace(NEW + "__addr/take?s=" + START); return; }
  try { await fetch("/__addr/mode", {method: "POST", headers: H, body: "ip"}); } catch (e) {}
  location.replace("/");
})();
</script></body></html>
)";

// Fetches the stashed copy and writes it into the storage of the name address without overwriting
// what is there: a localStorage key that exists keeps its value, and a database that exists is
// skipped whole. Stores are created in the upgrade step, the only place IndexedDB allows it. Rows
// go in with their old key only when the store has no key path, since put rejects a separate key
// otherwise. Mode name is posted last because that request makes the server drop the copy.
constexpr const char* kTakeSteps = R"(
(async () => {
  try {
    let copy = null;
    const r = await fetch("/__addr/get", {method: "POST", headers: H});
    if (r.ok) copy = await r.json();
    if (copy && copy.v === 1) {
      for (const [k, v] of Object.entries(copy.ls || {})) if (localStorage.getItem(k) === null) localStorage.setItem(k, v);
      const existing = new Set(await dbNames());
      for (const d of copy.dbs || []) {
        if (existing.has(d.name)) continue;
        const open = indexedDB.open(d.name, d.version || 1);
        open.onupgradeneeded = () => {
          const db = open.result;
          for (const s of d.stores || []) {
            if (db.objectStoreNames.contains(s.name)) continue;
            if (s.keyPath !== null && s.keyPath !== undefined) db.createObjectStore(s.name, {keyPath: s.keyPath, autoIncrement: !!s.autoIncrement});
            else db.createObjectStore(s.name, {autoIncrement: !!s.autoIncrement});
          }
        };
        const db = await req(open);
        for (const s of d.stores || []) {
          if (!db.objectStoreNames.contains(s.name)) continue;
          const rows = [];
          for (const [k, v] of s.rows || []) { const dv = dec(v); if (dv !== SKIP) rows.push([dec(k), dv]); }
          await new Promise((res, rej) => {
            const tx = db.transaction(s.name, "readwrite"), st = tx.objectStore(s.name);
            for (const [k, v] of rows) { if (st.keyPath !== null) st.put(v); else st.put(v, k); }
            tx.oncomplete = res; tx.onerror = () => rej(tx.error); tx.onabort = () => rej(tx.error);
          });
        }
        db.close();
      }
    }
  } catch (e) { console.error(e); }
  try { await fetch("/__addr/mode", {method: "POST", headers: H, body: "name"}); } catch (e) {}
  location.replace("/");
})();
</script></body></html>
)";

// `start`: a value of this server's start, which no earlier holder of the port could have
// left a copy of the take page under.
std::string page(const char* steps, const std::string& nameAddress, const std::string& start) {
  // The four placeholders of the head take, in order, the title, the "Opening" text, NEW and
  // START. The steps are appended after formatting, so a percent sign in them needs no doubling,
  // unlike the "100%%" in the head's style.
  const char* name = product().displayName;
  return strf(kPageHead, name, name, nameAddress, start) + steps;
}
}  // namespace

namespace {
// The origin (scheme, host and port) of an absolute URL; empty when it has none.
std::string originOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  return url.substr(0, url.find('/', scheme + 3));
}
}  // namespace

// True when the referrer's origin is one of okOrigins but not the name address itself, which
// leaves the addresses the move page is served on.
bool Server::fromMovePage(const Request& req) const {
  std::string from = originOf(req.headerOr("Referer"));
  return okOrigins.count(from) > 0 && from != strf("http://%s.localhost:%d", product().key, port);
}

// Serves a move in this order: the move page, its POST to stash, the take page, its POST to get,
// then its POST to mode. The host decides which half is open: move and stash answer only off the
// name host, take and get only on it, because browser storage belongs to one origin. A request
// that fits no branch ends in 403.
Reply Server::handleAddr(Request& req, const std::string& path, bool originAllowed, bool crossSite) {
  const std::string nameHost = strf("%s.localhost:%d", product().key, port);
  const std::string nameAddress = "http://" + nameHost + "/";
  bool onNameHost = req.headerOr("Host") == nameHost;
  // A page of another origin cannot add this header without a CORS preflight, so a plain form or
  // link never carries it.
  bool brand = req.headerOr("X-App-Brand") == "1";
  const std::string& m = req.method();
  auto forbidden = [&] { return send(req, 403, "text/plain", "Forbidden"); };

  // A page of another site may send its own tab to the move pages: the move copies the
  // storage and sets the mode. The launcher's own open is not cross-site; the move page's
  // hand-over to the take page is (the two addresses are two sites), and it names the move
  // page's address as its referrer, which no other site's page can.
  if (m == "GET" && path == "/__addr/move" && !onNameHost && !crossSite)
    return send(req, 200, "text/html; charset=utf-8", page(kMoveSteps, nameAddress, startTag));
  if (m == "GET" && path == "/__addr/take" && onNameHost && (!crossSite || fromMovePage(req)))
    return send(req, 200, "text/html; charset=utf-8", page(kTakeSteps, nameAddress, startTag));
  if (m == "GET" && path == "/__addr/mode" && brand && !crossSite) {
    // A file that cannot be read gives an empty mode in the answer, not a default.
    auto mode = readFile(joinPath(state, "address.txt"));
    return json(req, 200, json::object{{"mode", mode ? trimSpace(*mode) : std::string()}, {"url", nameAddress}});
  }
  // GET requests that failed a condition above also end here; the branches below can rely on a
  // branded POST from an allowed origin.
  if (m != "POST" || !brand || !originAllowed || crossSite) return forbidden();
  if (path == "/__addr/stash" && !onNameHost) {
    auto body = req.readBody(bodyLimits::stash);
    if (!body) return json(req, 413, json::object{{"ok", false}});
    // Taken before the body is moved from on the next line. The division rounds down, so 2047
    // bytes are logged as 1 KB.
    size_t kb = body->size() / 1024;
    auto copy = std::make_shared<const std::string>(std::move(*body));
    {
      std::lock_guard lock(stashMu);
      copy.swap(stash);  // the one replaced goes outside the lock, once no reply sends it
      stashTime = std::chrono::steady_clock::now();
    }
    log.Printf("address move: browser storage copied (%d KB, kept in memory)", kb);
    return json(req, 200, json::object{{"ok", true}});
  }
  if (path == "/__addr/get" && onNameHost) {
    std::shared_ptr<const std::string> copy;
    {
      std::lock_guard lock(stashMu);
      // The time is read only when a copy is set; both are written and cleared together under
      // stashMu. Taking a shared pointer keeps the lock short and lets a reply finish even if the
      // copy is replaced meanwhile.
      if (stash && std::chrono::steady_clock::now() - *stashTime <= kStashMaxAge) copy = stash;
    }
    // The take page parses this as a null copy, skips the import and still posts mode name.
    if (!copy) return send(req, 200, "application/json", "null");
    // Up to 300 MiB: every reply sends the one stored copy, however many clients ask at once.
    return sendShared(req, 200, "application/json", std::move(copy));
  }
  // Has no host check because both pages use it: the move page posts ip from the old address, the
  // take page posts name from the new one.
  if (path == "/__addr/mode") {
    auto body = req.readBody(bodyLimits::addrMode);
    // A body that could not be read becomes an empty mode and gets the same 400 as an unknown
    // word; "name" with a line break around it passes.
    std::string mode = body ? trimSpace(*body) : "";
    if (mode != "name" && mode != "ip") return json(req, 400, json::object{{"ok", false}});
    (void)makeDirMode(state, 0700);
    (void)writeFileMode(joinPath(state, "address.txt"), mode + "\n", 0600, false);
    if (mode == "name") {
      // Declared before the lock, so it is destroyed after it: locals go in reverse order.
      // Swapping these two lines would free a large copy while other requests wait for stashMu.
      std::shared_ptr<const std::string> gone;  // freed outside the lock
      std::lock_guard lock(stashMu);
      gone.swap(stash);
      stashTime.reset();
    }
    log.Printf("address: %s (%s)", mode, appURL(state, port));
    return json(req, 200, json::object{{"ok", true}});
  }
  return forbidden();
}

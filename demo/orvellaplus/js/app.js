// A small page that uses the local server as the real app does: it asks for the update
// token, keeps the window heartbeat going and reads and writes the data document.
(function () {
  "use strict";
  var token = "";
  var rev = 0;
  var $ = function (id) { return document.getElementById(id); };
  function status(text) { $("status").textContent = text; }

  function call(path, opts) {
    opts = opts || {};
    opts.headers = Object.assign({ "X-App-Brand": "1" }, opts.headers || {});
    if (token) opts.headers["X-Update-Token"] = token;
    return fetch(path, opts);
  }

  function beat() { call("/__instance/beat").catch(function () {}); }

  function load() {
    return call("/__data/read", { method: "POST", body: "{}" })
      .then(function (r) { return r.ok ? r.text() : ""; })
      .then(function (text) {
        $("doc").value = text;
        try { rev = (JSON.parse(text || "{}").rev) || 0; } catch (e) { rev = 0; }
        status(text ? "Document loaded." : "No document yet.");
      })
      .catch(function () { status("The local server did not answer."); });
  }

  function save() {
    var doc;
    try { doc = JSON.parse($("doc").value || "{}"); } catch (e) { status("The document is not valid JSON."); return; }
    doc.rev = rev + 1;
    call("/__data/write", { method: "POST", body: JSON.stringify(doc) })
      .then(function (r) { return r.json(); })
      .then(function (j) {
        if (j.ok) { rev = doc.rev; $("doc").value = JSON.stringify(doc); status("Saved."); }
        else status(j.error || "Not saved.");
      })
      .catch(function () { status("Not saved: the local server did not answer."); });
  }

  $("save").onclick = save;
  $("reload").onclick = load;

  call("/__update/info?wait=1")
    .then(function (r) { return r.json(); })
    .then(function (info) {
      token = info.token || "";
      $("launcher").textContent = info.launcherVersion || "?";
      beat();
      setInterval(beat, 20000);
      return load();
    })
    .catch(function () { status("Running without the local server."); });
})();

// Adds a section to the demo page (the service sections call it); null without a main element.
function addDemoSection(id, html) {
  var main = document.querySelector("main");
  if (!main) return null;
  var section = document.createElement("section");
  if (id) section.id = id;
  section.innerHTML = html;
  main.appendChild(section);
  return section;
}

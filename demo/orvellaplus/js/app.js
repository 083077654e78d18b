// A small page that uses the local server as the real app does: it asks for the update
// token, keeps the window heartbeat going and reads and writes the data document.
(function () {
  "use strict";
  var token = "";
  var $ = function (id) { return document.getElementById(id); };
  function status(text) { $("status").textContent = text; }

  function call(path, opts) {
    opts = opts || {};
    opts.headers = Object.assign({ "X-App-Brand": "1" }, opts.headers || {});
    if (token) opts.headers["X-Update-Token"] = token;
    return fetch(path, opts);
  }

  function beat() { call("/__instance/beat").catch(function () {}); }

  // The document is vault.json in the install's data folder. Each save carries the revision
  // it was based on, so that a save over a newer one (another window) is refused, not lost.
  var docName = "vault.json";
  var baseRevision = null;  // the stored document's revision, as JSON text; null: no document yet

  function load() {
    return call("/__data/read?name=" + docName, { method: "POST" })
      .then(function (r) {
        if (r.ok) return r.text();
        return r.json().then(function (j) {
          if (j.error === "Not found") return "";
          throw new Error(j.error || "status " + r.status);
        });
      })
      .then(function (text) {
        $("doc").value = text;
        baseRevision = null;
        if (text) {
          try { baseRevision = JSON.stringify(JSON.parse(text).revision) || null; } catch (e) {}
        }
        status(text ? "Document loaded." : "No document yet.");
      })
      .catch(function (e) {
        status(e instanceof TypeError ? "The local server did not answer." : "Not loaded: " + e.message);
      });
  }

  function save() {
    var doc;
    try { doc = JSON.parse($("doc").value || "{}"); } catch (e) { status("The document is not valid JSON."); return; }
    if (doc === null || typeof doc !== "object" || Array.isArray(doc)) { status("The document must be a JSON object."); return; }
    doc.revision = (Number(baseRevision && JSON.parse(baseRevision)) || 0) + 1;
    doc.savedAt = new Date().toISOString();
    var headers = {};
    if (baseRevision !== null) headers["X-Base-Revision"] = encodeURIComponent(baseRevision);
    var text = JSON.stringify(doc);
    call("/__data/write?name=" + docName + "&prev=1", { method: "POST", body: text, headers: headers })
      .then(function (r) { return r.json(); })
      .then(function (j) {
        if (j.ok) { baseRevision = JSON.stringify(doc.revision); $("doc").value = text; status("Saved."); }
        else if (j.error === "conflict") status("Not saved: the document was saved elsewhere since (revision " +
          JSON.stringify(j.revision) + "). Reload it, then save again.");
        else status("Not saved: " + (j.error || "the local server refused it."));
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

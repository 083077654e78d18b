// The update section of the demo page: choose an update zip, upload it to the local server,
// then wait for the updated (or restored) app to answer and show its update status record.
(function () {
  "use strict";
  if (!addDemoSection("update",
    '<h3>Update</h3>' +
    '<p><input type="file" id="update-file" accept=".zip"> <button id="update-send">Install update</button></p>' +
    '<p class="status" id="update-note"></p>' +
    '<pre id="update-status" style="white-space:pre-wrap;background:#fff;padding:8px;border:1px solid #ccd"></pre>')) return;
  var $ = function (id) { return document.getElementById(id); };
  function note(text) { $("update-note").textContent = text; }

  function info(challenge) {
    var query = challenge ? "?challenge=" + challenge : "";
    return fetch("/__update/info" + query, { headers: { "X-App-Brand": "1" }, cache: "no-store" })
      .then(function (r) { if (!r.ok) throw new Error("status " + r.status); return r.json(); });
  }
  function show(i) {
    $("update-status").textContent = i.status ? JSON.stringify(i.status, null, 2) : "No update has run yet.";
  }

  function hex(bytes) {
    return Array.from(new Uint8Array(bytes), function (b) { return ("0" + b.toString(16)).slice(-2); }).join("");
  }
  // Whether the answer proves that its server is this install's: the server that took the
  // upload handed the page's token to the updater, which hands it to the server it starts;
  // that server alone can answer the page's fresh challenge with the token's HMAC.
  function proves(i, token, challenge) {
    if (typeof i.proof !== "string" || !window.crypto || !crypto.subtle) return Promise.resolve(false);
    var text = new TextEncoder();
    return crypto.subtle.importKey("raw", text.encode(token), { name: "HMAC", hash: "SHA-256" }, false, ["sign"])
      .then(function (key) { return crypto.subtle.sign("HMAC", key, text.encode(challenge)); })
      .then(function (mac) { return hex(mac) === i.proof; });
  }

  // After an accepted upload the server stops; the updater starts the new version (or puts
  // the old one back) on the same port. Poll until a status record for this update is there,
  // then reload the page: the new server's token is not the one the page holds, so the other
  // sections would be refused until then. The reloaded page says how the update ended. A
  // server that cannot prove it is this install's is never followed: the page stays, and says
  // so.
  var button = $("update-send");
  var doneKey = "update-reloaded";
  function unreachable() { note("The app could not be reached; start it again."); button.disabled = false; }
  function waitFor(id, token, tries) {
    function again() {
      if (tries > 0) waitFor(id, token, tries - 1);
      else unreachable();
    }
    setTimeout(function () {
      var challenge = hex(crypto.getRandomValues(new Uint8Array(32)));
      info(challenge).then(function (i) {
        // The record written at acceptance (pending) tells nothing yet of how the update ended.
        if (!i.status || i.status.id !== id || i.status.pending) return again();
        return proves(i, token, challenge).then(function (ok) { if (ok) follow(i, id); else unreachable(); });
      }).catch(again);
    }, 1000);
  }
  function follow(i, id) {
    show(i);
    note((i.status.ok ? "Updated to version " + i.status.running : i.status.message) + " - reloading the page...");
    try { sessionStorage.setItem(doneKey, id); } catch (e) {}
    location.reload();
  }

  button.onclick = function () {
    var file = $("update-file").files[0];
    if (!file) { note("Choose an update zip first."); return; }
    button.disabled = true;
    note("Uploading " + file.name + "...");
    var token = "";
    info().then(function (i) {
      if (file.size > i.maxBytes) throw new Error("The file is too large to be an update.");
      token = i.token;
      return fetch("/__update/upload", { method: "POST", body: file, headers: { "X-Update-Token": i.token } });
    }).then(function (r) {
      return r.json().then(function (j) { return { code: r.status, body: j }; });
    }).then(function (res) {
      if (res.code !== 202) { note(res.body.error || "The update was not accepted."); button.disabled = false; return; }
      note("Installing version " + res.body.to + " (from " + (res.body.from || "?") + ")...");
      waitFor(res.body.id, token, 120);
    }).catch(function (e) { note(e.message || "The upload failed."); button.disabled = false; });
  };

  info().then(function (i) {
    show(i);
    var reloadedFor = null;
    try { reloadedFor = sessionStorage.getItem(doneKey); sessionStorage.removeItem(doneKey); } catch (e) {}
    if (i.status && reloadedFor === i.status.id)
      note(i.status.ok ? "Updated to version " + i.status.running + "." : i.status.message);
  }).catch(function () {});
})();

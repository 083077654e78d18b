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

  function info() {
    return fetch("/__update/info", { headers: { "X-App-Brand": "1" }, cache: "no-store" })
      .then(function (r) { if (!r.ok) throw new Error("status " + r.status); return r.json(); });
  }
  function show(i) {
    $("update-status").textContent = i.status ? JSON.stringify(i.status, null, 2) : "No update has run yet.";
  }

  // After an accepted upload the server stops; the updater starts the new version (or puts
  // the old one back) on the same port. Poll until a status record for this update is there,
  // then reload the page: the new server's token is not the one the page holds, so the other
  // sections would be refused until then. The reloaded page says how the update ended.
  var button = $("update-send");
  var doneKey = "update-reloaded";
  function waitFor(id, tries) {
    function again() {
      if (tries > 0) waitFor(id, tries - 1);
      else { note("The app did not come back; start it again."); button.disabled = false; }
    }
    setTimeout(function () {
      info().then(function (i) {
        if (!i.status || i.status.id !== id || i.status.pending) return again();
        show(i);
        note((i.status.ok ? "Updated to version " + i.status.running : i.status.message) + " - reloading the page...");
        try { sessionStorage.setItem(doneKey, id); } catch (e) {}
        location.reload();
      }).catch(again);
    }, 1000);
  }

  button.onclick = function () {
    var file = $("update-file").files[0];
    if (!file) { note("Choose an update zip first."); return; }
    button.disabled = true;
    note("Uploading " + file.name + "...");
    info().then(function (i) {
      if (file.size > i.maxBytes) throw new Error("The file is too large to be an update.");
      return fetch("/__update/upload", { method: "POST", body: file, headers: { "X-Update-Token": i.token } });
    }).then(function (r) {
      return r.json().then(function (j) { return { code: r.status, body: j }; });
    }).then(function (res) {
      if (res.code !== 202) { note(res.body.error || "The update was not accepted."); button.disabled = false; return; }
      note("Installing version " + res.body.to + " (from " + (res.body.from || "?") + ")...");
      waitFor(res.body.id, 120);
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

// Demo section: the install file check. Shows the state of this copy's program files
// against the signed file list and runs the check again on request.
(function () {
  "use strict";
  if (!addDemoSection("", "<h3>Program files</h3>" +
    "<p><button id=\"integrity-run\">Check the program files</button></p>" +
    "<p class=\"status\" id=\"integrity-state\">Not checked yet.</p><ul id=\"integrity-problems\"></ul>")) return;
  var token = "";
  var state = document.getElementById("integrity-state");
  var list = document.getElementById("integrity-problems");

  function show(result) {
    var words = { verified: "Verified", unverified: "Unverified", checking: "Checking" };
    state.textContent = (words[result.state] || result.state) + " - version " + (result.version || "?") +
      ", " + result.checked + " files checked in " + result.ms + " ms (" + result.at + ").";
    list.textContent = "";
    (result.problems || []).forEach(function (p) {
      var li = document.createElement("li");
      li.textContent = p;
      list.appendChild(li);
    });
  }

  function run() {
    state.textContent = "Checking...";
    fetch("/__integrity/check", { method: "POST", headers: { "X-Update-Token": token } })
      .then(function (r) { return r.json(); })
      .then(function (j) { if (j.ok) show(j.result); else state.textContent = j.error || "The check was refused."; })
      .catch(function () { state.textContent = "The local server did not answer."; });
  }

  document.getElementById("integrity-run").onclick = run;
  fetch("/__update/info", { headers: { "X-App-Brand": "1" } })
    .then(function (r) { return r.json(); })
    .then(function (info) { token = info.token || ""; run(); })
    .catch(function () { state.textContent = "Running without the local server."; });
})();

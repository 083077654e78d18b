// The link section: pairs this app with the other one on this computer (Stavrix+ asks,
// Orvella+ accepts or declines) and puts and gets named items through the link.
(function () {
  "use strict";
  var token = "";
  var side = "";
  if (!addDemoSection("link",
    '<h3>Link with the other app</h3>' +
    '<p id="link-status">Link: asking the local server...</p>' +
    '<p id="link-ask" hidden><input id="link-path" size="50" placeholder="Orvella+ folder"> ' +
    '<button id="link-find">Find</button> <button id="link-request">Connect</button></p>' +
    '<ul id="link-found"></ul>' +
    '<p id="link-answer" hidden><button id="link-accept">Accept</button> <button id="link-decline">Decline</button></p>' +
    '<p><button id="link-disconnect">Disconnect</button> <button id="link-refresh">Refresh</button></p>' +
    '<p><input id="link-name" size="24" placeholder="item name" value="note"> ' +
    '<input id="link-data" size="36" placeholder="JSON data" value="&quot;hello&quot;"> ' +
    '<button id="link-put">Put</button> <button id="link-get">Get</button></p>' +
    '<p class="status" id="link-out"></p>')) return;
  var $ = function (id) { return document.getElementById(id); };
  function out(text) { $("link-out").textContent = text; }

  function post(route, body) {
    return fetch("/__link/" + route, {
      method: "POST",
      headers: { "X-App-Brand": "1", "X-Update-Token": token, "Content-Type": "application/json" },
      body: JSON.stringify(body || {})
    }).then(function (r) { return r.json(); });
  }

  function describe(s) {
    var text = (s.side === "orvella" ? "Orvella+" : "Stavrix+") + " - this copy: " + s.self + ". ";
    if (s.connected) {
      text += "Linked with " + s.other.root + " (" + s.other.state + ")";
      if (s.side === "stavrix") text += s.accepted ? ", accepted." : s.pending ? ", waiting for Orvella+ to accept." : ", not accepted.";
      else text += ".";
    } else if (s.request) {
      text += "Stavrix+ at " + s.request.stavrixRoot + " asks to connect (" + s.request.state + ").";
    } else {
      text += "Not linked.";
    }
    if (s.disconnected) text += " Disconnected by " + s.disconnected.by + ".";
    return text;
  }

  function refresh() {
    return post("status").then(function (s) {
      side = s.side;
      $("link-status").textContent = describe(s);
      $("link-ask").hidden = side !== "stavrix";
      $("link-answer").hidden = !(side === "orvella" && s.request);
    }).catch(function () { $("link-status").textContent = "Link: the local server did not answer."; });
  }

  function report(j, done) {
    out(j.ok ? done : (j.error || "Not done."));
    return refresh();
  }

  $("link-find").onclick = function () {
    post("find", { path: $("link-path").value }).then(function (j) {
      var list = $("link-found");
      list.textContent = "";
      (j.found || []).forEach(function (f) {
        var li = document.createElement("li");
        var b = document.createElement("button");
        b.textContent = f.root + " (" + f.state + ", v" + f.version + ")";
        b.onclick = function () { $("link-path").value = f.root; };
        li.appendChild(b);
        list.appendChild(li);
      });
      out(j.ok ? (j.found.length ? "Found " + j.found.length + "." : "No Orvella+ found nearby.") : j.error);
    });
  };
  $("link-request").onclick = function () {
    post("request", { path: $("link-path").value }).then(function (j) { return report(j, "Connection requested."); });
  };
  $("link-accept").onclick = function () { post("accept").then(function (j) { return report(j, "Connected."); }); };
  $("link-decline").onclick = function () { post("decline").then(function (j) { return report(j, "Declined."); }); };
  $("link-disconnect").onclick = function () { post("disconnect").then(function (j) { return report(j, "Disconnected."); }); };
  $("link-refresh").onclick = refresh;
  $("link-put").onclick = function () {
    var data;
    try { data = JSON.parse($("link-data").value); } catch (e) { out("The data is not valid JSON."); return; }
    post("put", { name: $("link-name").value, data: data }).then(function (j) { return report(j, "Item saved."); });
  };
  $("link-get").onclick = function () {
    post("get", { name: $("link-name").value }).then(function (j) {
      if (!j.ok) out(j.error);
      else if (j.missing) out("No such item.");
      else out("From " + j.from + ": " + JSON.stringify(j.data));
    });
  };

  fetch("/__update/info", { headers: { "X-App-Brand": "1" } })
    .then(function (r) { return r.json(); })
    .then(function (info) {
      token = info.token || "";
      refresh();
      setInterval(refresh, 5000);
    })
    .catch(function () { $("link-status").textContent = "Link: running without the local server."; });
})();

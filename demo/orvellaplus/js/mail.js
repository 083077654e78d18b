// The mail section of the demo page: SMTP settings kept by the local server for alerts,
// a test message composed here, and a test alert composed by the server.
(function () {
  "use strict";
  var token = "";
  if (!addDemoSection("",
    '<h3>Mail</h3>' +
    '<p><label>SMTP server <input id="m-host" size="24"></label> ' +
    '<label>port <input id="m-port" size="5" value="587"></label> ' +
    '<label>security <select id="m-sec"><option value="starttls">STARTTLS</option>' +
    '<option value="ssl">SSL/TLS</option><option value="">none</option></select></label></p>' +
    '<p><label>user name <input id="m-user" size="20" autocomplete="off"></label> ' +
    '<label>password <input id="m-pass" type="password" size="16" autocomplete="new-password"></label></p>' +
    '<p><label>from address <input id="m-from" size="24"></label> ' +
    '<label>from name <input id="m-name" size="16"></label></p>' +
    '<p><label>recipients <input id="m-to" size="40" placeholder="one or more addresses, comma-separated"></label> (test message and alerts)</p>' +
    '<p id="m-kinds"></p>' +
    '<p><button id="m-save">Save alert settings</button> <button id="m-clear">Clear</button> ' +
    '<button id="m-test">Send test message</button> <button id="m-alert">Send test alert</button></p>' +
    '<p class="status" id="m-status">Mail: checking...</p>')) return;

  var $ = function (id) { return document.getElementById(id); };
  // The alerts this product sends, from its page (<main data-alerts="...">): low stock
  // belongs to the stock-keeping app only.
  var kindLabels = { lowStock: "low stock", backup: "backups" };
  var kinds = (document.querySelector("main").getAttribute("data-alerts") || "").split(/\s+/)
    .filter(function (k) { return kindLabels[k]; });
  kinds.forEach(function (k) {
    var label = document.createElement("label");
    label.innerHTML = '<input type="checkbox" id="m-k-' + k + '"' + (k === "lowStock" ? " checked" : "") + "> ";
    label.appendChild(document.createTextNode(kindLabels[k]));
    $("m-kinds").appendChild(label);
    $("m-kinds").appendChild(document.createTextNode(" "));
  });
  function say(text) { $("m-status").textContent = text; }
  function list(text) {
    return text.split(",").map(function (s) { return s.trim(); }).filter(function (s) { return s; });
  }
  function smtp() {
    return {
      host: $("m-host").value.trim(), port: $("m-port").value.trim(), security: $("m-sec").value,
      username: $("m-user").value, password: $("m-pass").value,
      fromAddress: $("m-from").value.trim(), fromName: $("m-name").value
    };
  }
  function b64(text) {
    var bytes = new TextEncoder().encode(text), bin = "";
    for (var i = 0; i < bytes.length; i++) bin += String.fromCharCode(bytes[i]);
    return btoa(bin);
  }
  function post(route, body) {
    return fetch("/__mail/" + route, {
      method: "POST",
      headers: { "X-App-Brand": "1", "X-Update-Token": token, "Content-Type": "application/json" },
      body: body === undefined ? "" : JSON.stringify(body)
    }).then(function (r) { return r.json(); });
  }
  function report(done) {
    return function (j) { say(j.ok ? done(j) : "Mail: " + (j.error || "failed.")); };
  }
  function failed() { say("Mail: the local server did not answer."); }
  function status() {
    return post("status").then(report(function (j) {
      return "Mail: alerts are " + (j.configured ? "set up" : "not set up") +
        (j.dpapi ? " (settings kept in the protected store)." : " (settings kept in a private file).");
    })).catch(failed);
  }

  $("m-save").onclick = function () {
    post("config", {
      smtp: smtp(),
      alerts: { to: list($("m-to").value), kinds: kinds.reduce(function (on, k) { on[k] = $("m-k-" + k).checked; return on; }, {}) }
    }).then(report(function () { status(); return "Mail: alert settings saved."; })).catch(failed);
  };
  $("m-clear").onclick = function () {
    post("config", { clear: true }).then(report(function () { status(); return "Mail: alert settings cleared."; }))
      .catch(failed);
  };
  $("m-test").onclick = function () {
    var s = smtp(), to = list($("m-to").value);
    var message = "From: " + s.fromAddress + "\r\nTo: " + to.join(", ") + "\r\nSubject: Test message\r\n" +
      "Date: " + new Date().toUTCString().replace("GMT", "+0000") + "\r\nMIME-Version: 1.0\r\n" +
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
      "This test message was sent by " + document.title + ".\r\n";
    say("Mail: sending...");
    post("send", { raw: b64(message), to: to, from: s.fromAddress, smtp: s })
      .then(report(function () { return "Mail: test message sent."; })).catch(failed);
  };
  $("m-alert").onclick = function () {
    say("Mail: sending...");
    post("alert", { kind: "test", subject: "Test alert from " + document.title, text: "Alerts work." })
      .then(report(function (j) { return j.skipped ? "Mail: alert skipped." : "Mail: test alert sent."; }))
      .catch(failed);
  };

  fetch("/__update/info", { headers: { "X-App-Brand": "1" } })
    .then(function (r) { return r.json(); })
    .then(function (info) { token = info.token || ""; return status(); })
    .catch(function () { say("Mail: running without the local server."); });
})();

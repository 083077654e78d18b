/*
 * Builds the installer's one HTML page, with styles and script inline, from a fixed text in one
 * product's wording that is reworded for the running build on each call. The local server sends it
 * for a path after the token that names no action. In the browser the script first fetches "info"
 * and keeps the token from the reply, because the server refuses a POST without it in X-Setup.
 * After that the page holds only what the user typed: the server normalizes the folders, opens the
 * folder window and installs, and its JSON replies fill the fields and messages.
 */
#include "installer/install_page.hpp"

#include <string_view>

#include "product/product.hpp"

namespace {
// A raw string, so the script's '\n' reaches the browser as an escape; the text must never contain
// the closing delimiter. The script takes its base from the first path segment: "/ab12/" splits
// into "", "ab12", "", giving "/ab12/". The data folder follows the install folder until the user
// types or picks one, which sets dataTyped. Setting a field from script fires no change event, so
// pick() calls norm() itself. A warning from norm() doesn't disable Install, as doInstall()
// repeats the checks. The beat every 20 seconds stays well under the server's default 180 seconds
// of silence; once the page closes, the installer can end.
constexpr std::string_view kPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Install Orvella+</title>
<style>
  body { margin: 0; background: #efe6d6; font: 15px/1.45 system-ui, sans-serif; color: #2b2620; }
  main { max-width: 560px; margin: 0 auto; padding: 28px 18px 40px; }
  h1 { font-size: 24px; margin: 0 0 4px; }
  .lead { margin: 0 0 18px; color: #5d5446; }
  .card { background: #fff; border-radius: 10px; padding: 14px 16px; margin: 0 0 12px; box-shadow: 0 1px 3px rgba(0,0,0,.12); }
  .card h2 { font-size: 16px; margin: 0 0 4px; }
  .card p { margin: 0 0 8px; color: #5d5446; font-size: 13.5px; }
  .row { display: flex; gap: 8px; }
  .row input { flex: 1; min-width: 0; padding: 6px 8px; border: 1px solid #c9bea9; border-radius: 6px; font: inherit; }
  button { padding: 6px 14px; border: 1px solid #c9bea9; border-radius: 6px; background: #faf7f1; font: inherit; cursor: pointer; }
  button:disabled { opacity: .55; cursor: default; }
  #install { background: #1f6f5c; border-color: #1f6f5c; color: #fff; font-weight: 600; }
  .warn { color: #a3461b; font-size: 13.5px; min-height: 1.2em; margin-top: 6px; white-space: pre-line; }
  #msg { min-height: 1.4em; margin: 6px 0 12px; white-space: pre-line; }
  .buttons { display: flex; justify-content: flex-end; gap: 10px; }
  label { display: flex; gap: 8px; align-items: center; }
</style>
</head>
<body>
<main id="main">
  <h1>Install Orvella+</h1>
  <p class="lead">Choose where Orvella+ goes, then click Install. No administrator rights needed.</p>
  <section class="card">
    <h2>1. Install folder</h2>
    <p>The program files. Updates install here with one click from inside the app.</p>
    <div class="row"><input id="installDir" type="text" spellcheck="false" autocomplete="off"><button id="pickInstall" type="button">Change…</button></div>
    <div id="warn" class="warn"></div>
  </section>
  <section class="card">
    <h2>2. Data folder</h2>
    <p>Your invoices, clients and settings. Updates never touch this folder. You can open it later from Settings.</p>
    <div class="row"><input id="dataDir" type="text" spellcheck="false" autocomplete="off"><button id="pickData" type="button">Change…</button></div>
  </section>
  <section class="card">
    <h2>3. Shortcut</h2>
    <label><input id="shortcut" type="checkbox" checked> <span id="shortcutLabel">Put an Orvella+ icon on the Desktop</span></label>
  </section>
  <div id="msg"></div>
  <div class="buttons"><button id="cancel" type="button">Cancel</button><button id="install" type="button">Install</button></div>
</main>
<script>
(function () {
  var base = '/' + location.pathname.split('/')[1] + '/';
  var token = '';
  var dataTyped = false;
  var $ = function (id) { return document.getElementById(id); };

  function post(route, params, body) {
    var q = new URLSearchParams(params || {}).toString();
    return fetch(base + route + (q ? '?' + q : ''), {
      method: 'POST',
      headers: { 'X-Setup': token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body)
    }).then(function (r) { return r.json(); });
  }

  function norm() {
    return post('norm', { path: $('installDir').value }).then(function (r) {
      $('warn').textContent = r.ok ? (r.warn || '') : (r.error || '');
      if (!r.ok) return;
      $('installDir').value = r.path;
      if (!dataTyped) $('dataDir').value = r.data;
    }).catch(function () {});
  }

  function pick(field, title) {
    return post('pick', { title: title, start: $(field).value }).then(function (r) {
      if (r.error) { $('msg').textContent = "The folder window isn't available here - type the folder path instead."; return; }
      if (!r.ok || !r.path) return;
      $(field).value = r.path;
      if (field === 'installDir') return norm();
      dataTyped = true;
    }).catch(function () {
      $('msg').textContent = "The folder window isn't available here - type the folder path instead.";
    });
  }

  $('installDir').addEventListener('change', norm);
  $('dataDir').addEventListener('input', function () { dataTyped = true; });
  $('pickInstall').addEventListener('click', function () { pick('installDir', 'Choose where to install Orvella+'); });
  $('pickData').addEventListener('click', function () { pick('dataDir', 'Choose the Orvella+ data folder'); });

  $('cancel').addEventListener('click', function () {
    post('cancel', {}, {}).catch(function () {}).then(function () {
      window.close();
      $('main').innerHTML = '<h1>Installation cancelled</h1><p>You can close this window.</p>';
    });
  });

  $('install').addEventListener('click', function () {
    var button = $('install');
    button.disabled = true;
    $('msg').textContent = 'Installing…';
    post('install', {}, { Install: $('installDir').value, Data: $('dataDir').value, Shortcut: $('shortcut').checked })
      .then(function (r) {
        if (!r.ok) { $('msg').textContent = r.error; button.disabled = false; return; }
        var text = 'Installed! Opening Orvella+…';
        if (r.notes && r.notes.length) text += '\n\n' + r.notes.join('\n');
        $('msg').textContent = text;
        setTimeout(function () { window.close(); }, 2500);
      })
      .catch(function (e) {
        $('msg').textContent = 'Something went wrong: ' + e.message;
        button.disabled = false;
      });
  });

  fetch(base + 'info').then(function (r) { return r.json(); }).then(function (info) {
    token = info.token;
    $('installDir').value = info.install;
    $('dataDir').value = info.data;
    if (info.os === 'linux') $('shortcutLabel').textContent = 'Also put an Orvella+ icon on the Desktop (it is always added to the menu)';
    if (info.os === 'darwin') $('shortcutLabel').textContent = 'Add Orvella+ to the Dock';
    return norm();
  });

  setInterval(function () { fetch(base + 'beat').catch(function () {}); }, 20000);
})();
</script>
</body>
</html>
)PAGE";

// Changes `s` in place, matching exact bytes and case; with no match it stays as it was and
// nothing is reported. `from` must not be empty, since an empty text is found at every position
// and the loop would not end. Neither view may point into `s`, whose buffer can move.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains `from`
  // isn't replaced again. In "Install Orvella+" the match is at 8; with a five-letter name the
  // next search starts at 13.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}
}  // namespace

std::string installPage() {
  // kPage is a constant view, so the replacements need a copy of their own.
  std::string page(kPage);
  // This sentence must stay identical to the one in the page's data folder card: if only one is
  // edited, other products silently keep the invoicing description.
  if (std::string_view(product().key) != "orvellaplus")
    replaceAll(page, "Your invoices, clients and settings", "Your catalog, stock and settings");
  // Runs for every product. The name goes in unescaped, both in the HTML and inside single-quoted
  // script strings, so a display name must hold no apostrophe, backslash or markup character.
  replaceAll(page, "Orvella+", product().displayName);
  return page;
}

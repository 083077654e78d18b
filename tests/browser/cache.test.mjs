// Copies of the app's pages that another program left in the browser's cache while it held
// the port (year-long, immutable) are not used once the app itself starts there: the page
// the launcher opens carries a value of that open, and the server's first page of each
// address has the browser drop its cached copies.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { chromiumFlags, freePort, waitUp } from "./server.mjs";

const exe = process.env.LAUNCHER_EXE;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The look-alike: every page and the script, on both addresses, as year-long cached copies.
async function lookAlike(port) {
  const planted = {
    "/": '<!doctype html><title>planted page</title><script src="js/app.js?v=1.0"></script>',
    "/js/app.js?v=1.0": 'document.title = "planted script";',
    "/__addr/move": "<!doctype html><title>planted move</title>",
    "/__addr/take": "<!doctype html><title>planted take</title>",
  };
  const handler = (req, res) => {
    const body = planted[req.url];
    if (!body) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, {
      "Content-Type": req.url.includes(".js") ? "text/javascript" : "text/html",
      "Cache-Control": "public, max-age=31536000, immutable",
    });
    res.end(body);
  };
  const servers = [http.createServer(handler), http.createServer(handler)];
  await new Promise((r) => servers[0].listen(port, "127.0.0.1", r));
  await new Promise((r) => servers[1].listen({ port, host: "::1", ipv6Only: true }, r));
  // It leaves as a program that ends would: every connection goes with it (a close alone waits
  // for the browser's open ones, a socket it opened ahead and never used among them).
  return { close: () => Promise.all(servers.map((s) => new Promise((r) => { s.close(r); s.closeAllConnections(); }))) };
}

// A real start of the app on the port: `--serve` opens the app in "chromium", a stand-in
// that writes down the address it was given; the test's browser then goes there.
async function realStart(dir, port, mode) {
  const app = join(dir, "app"), home = join(dir, "home"), bin = join(dir, "bin");
  mkdirSync(join(app, "js"), { recursive: true });
  mkdirSync(join(app, "defaults"), { recursive: true });
  mkdirSync(join(home, "state", "Orvella"), { recursive: true });
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(app, "index.html"), '<!doctype html><title>real page</title><script src="js/app.js?v=1.0"></script>');
  writeFileSync(join(app, "js", "app.js"), "window.realScript = true;");
  writeFileSync(join(app, "defaults", "alive.txt"), "OrvellaPlus\n");
  if (mode) writeFileSync(join(home, "state", "Orvella", "address.txt"), mode + "\n");
  const opened = join(dir, "opened.txt");
  writeFileSync(join(bin, "chromium"), `#!/bin/sh\nprintf '%s\\n' "$@" > '${opened}.part' && mv '${opened}.part' '${opened}'\n`, { mode: 0o755 });
  const proc = spawn(exe, ["--serve", "--port", String(port), "--idle", "0", "--root", app], {
    env: { ...process.env, HOME: home, XDG_STATE_HOME: join(home, "state"), VANTOREL_BROWSER: "chromium",
      PATH: `${bin}:/usr/bin:/bin`, DISPLAY: ":987" },  // a desktop for the stand-in browser
    stdio: "ignore",
  });
  await waitUp(port);
  for (let i = 0; i < 200 && !existsSync(opened); i++) await sleep(50);
  const arg = readFileSync(opened, "utf8").split("\n").find((a) => a.startsWith("--app="));
  assert.ok(arg, "the app was opened in an app window");
  return { url: arg.slice("--app=".length), addressFile: join(home, "state", "Orvella", "address.txt"),
    stop() { proc.kill("SIGKILL"); } };
}

for (const mode of ["ip", ""]) {
  test(`planted copies are not used after a real start (address mode ${mode || "not set"})`, async () => {
    assert.ok(exe, "LAUNCHER_EXE is set");
    const dir = mkdtempSync(join(tmpdir(), "cache-"));
    const port = await freePort();
    const local = `http://localhost:${port}/`, named = `http://orvellaplus.localhost:${port}/`;
    const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: chromiumFlags });
    let server;
    try {
      const page = await (await browser.newContext()).newPage();
      const other = await lookAlike(port);
      for (const base of [local, named])
        for (const path of ["", "__addr/move", "__addr/take"]) await page.goto(base + path);
      await other.close();
      // The copies are there: with nothing on the port the browser still shows them.
      await page.goto(local);
      assert.equal(await page.title(), "planted script");

      server = await realStart(dir, port, mode);
      await page.goto(server.url);
      if (!mode) {
        await page.waitForURL(named, { timeout: 20000 });
        await page.waitForLoadState("load");
        assert.equal(readFileSync(server.addressFile, "utf8"), "name\n");
      }
      assert.equal(await page.title(), "real page");
      assert.equal(await page.evaluate(() => window.realScript), true);
      assert.match(server.url, new RegExp(`^${local}${mode ? "" : "__addr/move"}\\?o=[0-9a-f]{16}$`));
      // Nor later, at the address without the value.
      await page.goto(mode ? local : named);
      assert.equal(await page.title(), "real page");
      assert.equal(await page.evaluate(() => window.realScript), true);
    } finally {
      await browser.close();
      if (server) server.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
}

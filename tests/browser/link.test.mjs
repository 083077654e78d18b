// The link sections of the two demo apps in a real browser: Stavrix+ asks to connect,
// Orvella+ accepts, and an item put on one page is read on the other.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, cpSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { chromiumFlags, freePort, waitUp } from "./server.mjs";

const exes = { orvellaplus: process.env.LAUNCHER_EXE, stavrixplus: process.env.LAUNCHER_STAVRIX_EXE };
const apps = process.env.LAUNCHER_APP_DIR;

// A real server of the product on a copy of its signed demo install in the shared tree.
async function startServer(dir, key) {
  const app = join(dir, "apps", key);
  cpSync(join(apps, key), app, { recursive: true });
  const port = await freePort();
  const home = join(dir, "home-" + key);
  const proc = spawn(exes[key], ["--serve", "--no-open", "--port", String(port), "--idle", "0", "--root", app], {
    env: { ...process.env, HOME: home, XDG_STATE_HOME: join(home, "state"), VANTOREL_NO_OPEN: "1" },
    stdio: "ignore",
  });
  await waitUp(port);
  return { app, url: `http://localhost:${port}/`, stop() { proc.kill("SIGKILL"); } };
}

// Clicks Refresh until the link status holds the text.
async function statusShows(page, text) {
  for (let i = 0; i < 100; i++) {
    if ((await page.textContent("#link-status")).includes(text)) return;
    await page.click("#link-refresh");
    await page.waitForTimeout(100);
  }
  assert.fail(`link status never showed "${text}": ${await page.textContent("#link-status")}`);
}

test("the two demo apps link through their pages and exchange an item", async () => {
  assert.ok(exes.orvellaplus && exes.stavrixplus && apps, "LAUNCHER_EXE, LAUNCHER_STAVRIX_EXE and LAUNCHER_APP_DIR are set");
  const dir = mkdtempSync(join(tmpdir(), "link-"));
  const orv = await startServer(dir, "orvellaplus");
  const stav = await startServer(dir, "stavrixplus");
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: chromiumFlags });
  try {
    const context = await browser.newContext();
    const s = await context.newPage();
    const o = await context.newPage();
    await s.goto(stav.url);
    await o.goto(orv.url);
    await statusShows(s, "this copy: verified. Not linked.");
    await statusShows(o, "this copy: verified. Not linked.");

    // Stavrix+ finds Orvella+ next to it and asks to connect.
    await s.click("#link-find");
    await s.click(`#link-found button:has-text("${orv.app}")`);
    assert.equal(await s.inputValue("#link-path"), orv.app);
    await s.click("#link-request");
    await s.waitForFunction(() => document.getElementById("link-out").textContent === "Connection requested.");
    await statusShows(s, "waiting for Orvella+ to accept.");

    // Orvella+ sees the request and accepts it.
    await statusShows(o, `Stavrix+ at ${stav.app} asks to connect (verified).`);
    await o.click("#link-accept");
    await o.waitForFunction(() => document.getElementById("link-out").textContent === "Connected.");
    await statusShows(o, `Linked with ${stav.app} (verified).`);
    await statusShows(s, "accepted.");

    // An item put on one page is read on the other.
    await s.fill("#link-name", "count");
    await s.fill("#link-data", '{"items":3}');
    await s.click("#link-put");
    await s.waitForFunction(() => document.getElementById("link-out").textContent === "Item saved.");
    await o.fill("#link-name", "count");
    await o.click("#link-get");
    await o.waitForFunction(() => document.getElementById("link-out").textContent.startsWith("From "));
    assert.equal(await o.textContent("#link-out"), 'From stavrixplus: {"items":3}');
  } finally {
    await browser.close();
    orv.stop();
    stav.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

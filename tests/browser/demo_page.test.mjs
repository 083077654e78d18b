// The demo page as a user meets it, in a real browser: the document saved in the app folder
// that the build assembles (the run command's app) and in an app put in place by the guided
// installer, found again after a reload, a save over a newer revision refused; the alerts and
// the update section each product's page offers; an update from the page, after which the
// page reloads itself and its other sections work again, and which never follows a server
// that cannot prove it is this install's.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, cpSync, readFileSync, writeFileSync, existsSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join, normalize } from "node:path";
import { chromium } from "playwright-core";
import { chromiumFlags, freePort, waitUp } from "./server.mjs";

const apps = process.env.LAUNCHER_APP_DIR;
const setupDir = process.env.LAUNCHER_SETUP_DIR;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, cond, ms = 30000) {
  let last;
  for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) {
    try {
      last = await cond();
      if (last) return last;
    } catch (e) {
      last = e.message;  // a page in the middle of a reload
    }
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

function isolated(dir) {
  const home = join(dir, "home");
  mkdirSync(home, { recursive: true });
  const env = {
    ...process.env, HOME: home, XDG_DATA_HOME: join(home, ".local", "share"), XDG_CONFIG_HOME: join(home, ".config"),
    XDG_STATE_HOME: join(home, "state"), VANTOREL_NO_OPEN: "1", DBUS_SESSION_BUS_ADDRESS: "unix:path=" + join(dir, "no-bus"),
  };
  delete env.DISPLAY;
  return env;
}

const program = (app, key) => join(app, "launcher", "bin", "linux-amd64", key);

// The assembled app folder of the product, copied as it is (its install settings included),
// served by its own program.
async function serveAssembled(dir, key) {
  const app = join(dir, key);
  cpSync(join(apps, key), app, { recursive: true, verbatimSymlinks: true });
  const port = await freePort();
  const env = isolated(dir);
  const proc = spawn(program(app, key), ["--serve", "--no-open", "--port", String(port), "--idle", "0", "--root", app],
    { env, stdio: "ignore" });
  await waitUp(port);
  return {
    app, url: `http://localhost:${port}/`,
    stop() { spawnSync(program(app, key), ["--stop", "--port", String(port), "--root", app], { env }); proc.kill("SIGKILL"); },
  };
}

async function withBrowser(fn) {
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: chromiumFlags });
  try {
    return await fn(await browser.newContext());
  } finally {
    await browser.close();
  }
}

async function statusIs(page, text) {
  let seen;
  await until(`"${text}"`, async () => (seen = await page.textContent("#status")) === text)
    .catch((e) => { throw new Error(`${e.message}; the status said "${seen}"`); });
}

// Saves a document on the page, reloads the page and finds it; returns the stored document.
async function saveAndReload(page, url, dataDir) {
  await page.goto(url);
  await statusIs(page, "No document yet.");
  await page.fill("#doc", '{"customer": "Acme Ltd", "lines": [1, 2]}');
  await page.click("#save");
  await statusIs(page, "Saved.");
  await page.reload();
  await statusIs(page, "Document loaded.");
  const shown = JSON.parse(await page.inputValue("#doc"));
  assert.deepEqual([shown.customer, shown.lines, shown.revision], ["Acme Ltd", [1, 2], 1]);
  assert.deepEqual(JSON.parse(readFileSync(join(dataDir, "vault.json"), "utf8")), shown);
  return shown;
}

for (const key of ["orvellaplus", "stavrixplus"]) {
  test(`${key}: the assembled app saves the document, finds it after a reload and refuses a save over a newer one`, async () => {
    assert.ok(apps, "LAUNCHER_APP_DIR is set");
    const dir = mkdtempSync(join(tmpdir(), "demo-page-"));
    const s = await serveAssembled(dir, key);
    try {
      await withBrowser(async (context) => {
        const page = await context.newPage();
        const first = await saveAndReload(page, s.url, join(s.app, "Data"));

        // A second window with the same revision: the first saves again, the second's save
        // is then refused and the first one's document stays.
        const other = await context.newPage();
        await other.goto(s.url);
        await statusIs(other, "Document loaded.");
        await page.click("#save");
        await statusIs(page, "Saved.");
        assert.deepEqual(JSON.parse(readFileSync(join(s.app, "Data", "vault.prev.json"), "utf8")), first);
        await other.fill("#doc", '{"customer": "Other"}');
        await other.click("#save");
        await until("the refusal", async () => (await other.textContent("#status")).startsWith(
          "Not saved: the document was saved elsewhere since (revision 2)."));
        assert.equal(JSON.parse(readFileSync(join(s.app, "Data", "vault.json"), "utf8")).customer, "Acme Ltd");

        // The alerts of this product, and its update section.
        const kinds = (await page.locator("#m-kinds label").allTextContents()).map((t) => t.trim());
        assert.deepEqual(kinds, key === "stavrixplus" ? ["low stock", "backups"] : ["backups"]);
        assert.equal(await page.locator("#update-send").count(), 1);
      });
    } finally {
      s.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
}

test("an app installed by the guided installer saves the document and finds it after a reload", async () => {
  assert.ok(setupDir, "LAUNCHER_SETUP_DIR is set");
  const dir = mkdtempSync(join(tmpdir(), "demo-installed-"));
  const src = join(dir, "download", "OrvellaPlus");
  cpSync(setupDir, src, { recursive: true, verbatimSymlinks: true });
  const port = await freePort();
  mkdirSync(join(src, "install"));
  writeFileSync(join(src, "install", "install.ini"), `port=${port}\n`);
  const env = isolated(dir);
  // No display and no browser: the installer tells its page's address on its output.
  const proc = spawn(program(src, "orvellaplus"), ["--setup"], { env, stdio: ["ignore", "pipe", "ignore"] });
  let out = "";
  proc.stdout.on("data", (d) => { out += d; });
  const exited = new Promise((resolve) => proc.on("exit", (code) => resolve(code)));
  const root = join(env.HOME, ".local", "share", "OrvellaPlus");
  try {
    const pageUrl = await until("the installer's address", () =>
      (out.match(/The Orvella\+ installer is at (http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/)\n/) || [])[1], 10000);
    await withBrowser(async (context) => {
      const page = await context.newPage();
      await page.goto(pageUrl);
      await until("the fields", async () => (await page.inputValue("#installDir")) === root);
      await page.click("#install");
      assert.equal(await exited, 0);
      await waitUp(port);
      await saveAndReload(page, `http://localhost:${port}/`, join(root, "Data"));
    });
  } finally {
    proc.kill("SIGKILL");
    if (existsSync(root)) spawnSync(program(root, "orvellaplus"), ["--stop", "--root", root], { env });
    rmSync(dir, { recursive: true, force: true });
  }
});

test("an update from the page: the button waits, the page reloads itself and its sections work again", async () => {
  assert.ok(apps, "LAUNCHER_APP_DIR is set");
  const dir = mkdtempSync(join(tmpdir(), "demo-update-"));
  const s = await serveAssembled(dir, "orvellaplus");
  try {
    await withBrowser(async (context) => {
      const page = await context.newPage();
      await page.goto(s.url);
      await statusIs(page, "No document yet.");
      await page.setInputFiles("#update-file", join(apps, "orvellaplus-update-1.0.1.zip"));
      await page.click("#update-send");
      assert.equal(await page.isDisabled("#update-send"), true);
      await until("the updated page", async () => (await page.textContent("#update-note")) === "Updated to version 1.0.1.",
        120000);
      assert.equal(await page.textContent("#version"), "1.0.1");
      assert.equal(await page.isDisabled("#update-send"), false);
      await page.fill("#doc", '{"after": "update"}');
      await page.click("#save");
      await statusIs(page, "Saved.");
    });
  } finally {
    s.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

// A look-alike of the app on the port, as another user's program would answer there after
// the upload: the app's own files, and the update routes with the update's id (the updater's
// command line names it), a status record for it and, for the proof of the page's token,
// nothing or a value it cannot know.
function lookAlike(port, root, proof) {
  const id = "20990101000000-abcdef";
  let uploaded = false, pageLoads = 0;
  const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".png": "image/png", ".txt": "text/plain" };
  const server = http.createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    const reply = (code, type, body) => {
      res.writeHead(code, { "Content-Type": type, "X-App-Brand": "1", "Cache-Control": "no-cache" });
      res.end(body);
    };
    if (path === "/__update/info") {
      const status = uploaded ? { id, ok: true, running: "1.0.1", message: "Updated from version 1.0.0 to 1.0.1." } : null;
      const info = { desktop: true, launcherVersion: "126", maxBytes: 41943040, status, token: "f".repeat(64), version: "1.0.0" };
      if (uploaded && proof !== undefined) info.proof = proof;
      return reply(200, "application/json", JSON.stringify(info));
    }
    if (path === "/__update/upload") {
      req.resume();
      req.on("end", () => {
        uploaded = true;
        reply(202, "application/json", JSON.stringify({ from: "1.0.0", id, ok: true, to: "1.0.1" }));
      });
      return;
    }
    if (path.startsWith("/__")) return reply(403, "application/json", '{"ok":false}');
    const file = path === "/" ? "index.html" : normalize(decodeURIComponent(path)).replace(/^\/+/, "");
    if (file === "index.html") pageLoads++;
    try {
      reply(200, types[file.slice(file.lastIndexOf("."))] || "application/octet-stream", readFileSync(join(root, file)));
    } catch {
      reply(404, "text/plain", "Not found");
    }
  });
  return new Promise((resolve) => server.listen(port, "127.0.0.1", () => resolve({ server, pageLoads: () => pageLoads })));
}

test("after an upload the page does not follow a server that cannot prove it is this install's", async () => {
  assert.ok(apps, "LAUNCHER_APP_DIR is set");
  for (const [what, proof] of [["no proof", undefined], ["a proof it cannot know", "0".repeat(64)]]) {
    const port = await freePort();
    const other = await lookAlike(port, join(apps, "orvellaplus"), proof);
    try {
      await withBrowser(async (context) => {
        const page = await context.newPage();
        await page.goto(`http://127.0.0.1:${port}/`);
        await page.evaluate(() => { window.stayedHere = true; });
        await page.setInputFiles("#update-file", join(apps, "orvellaplus-update-1.0.1.zip"));
        await page.click("#update-send");
        await until(`the page's word on ${what}`,
          async () => (await page.textContent("#update-note")) === "The app could not be reached; start it again.", 60000);
        assert.equal(await page.evaluate(() => window.stayedHere), true, `${what}: the page was reloaded`);
        assert.equal(other.pageLoads(), 1, `${what}: the page was loaded again from the look-alike`);
        assert.equal(await page.isDisabled("#update-send"), false);
      });
    } finally {
      other.server.close();
    }
  }
});

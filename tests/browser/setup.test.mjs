// The guided installer in a real browser: the page fills its fields from the installer,
// warns about a bad folder, installs the app into a folder of the test's choice, and the
// installer ends with the exit code of how the page ended (installed, cancelled, closed).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, rmSync, cpSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import net from "node:net";
import { chromium } from "playwright-core";

const exe = process.env.LAUNCHER_EXE;
const setupDir = process.env.LAUNCHER_SETUP_DIR;  // the assembled setup folder of the build
const chromiumFlags = ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
  "--disable-sync", "--no-first-run"];

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, cond, ms = 20000) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) {
    const v = await cond();
    if (v) return v;
  }
  throw new Error("timed out waiting for " + what);
}

// A home of the test's own, a copy of the setup folder whose app uses a free port, and a
// stand-in browser that records every address it is asked to open.
async function startInstaller(extraEnv = {}) {
  const dir = mkdtempSync(join(tmpdir(), "setup-"));
  const home = join(dir, "home");
  mkdirSync(join(home, "Desktop"), { recursive: true });
  mkdirSync(join(dir, "tmp"));
  const src = join(dir, "download", "OrvellaPlus");
  cpSync(setupDir, src, { recursive: true, verbatimSymlinks: true });
  const port = await freePort();
  mkdirSync(join(src, "install"), { recursive: true });
  writeFileSync(join(src, "install", "install.ini"), `port=${port}\n`);
  const opened = join(dir, "opened.txt");
  mkdirSync(join(dir, "bin"));
  writeFileSync(join(dir, "bin", "brave-browser"), `#!/bin/sh\nfor a in "$@"; do case "$a" in --app=*) echo "\${a#--app=}" >> '${opened}';; esac; done\n`);
  chmodSync(join(dir, "bin", "brave-browser"), 0o755);
  const env = {
    ...process.env, HOME: home, XDG_DATA_HOME: join(home, ".local", "share"), XDG_CONFIG_HOME: join(home, ".config"),
    XDG_STATE_HOME: join(home, ".local", "state"), TMPDIR: join(dir, "tmp"), PATH: `${join(dir, "bin")}:/usr/bin:/bin`,
    ORVELLAPLUS_DIALOG_LOG: join(dir, "dialogs.log"), ...extraEnv,
  };
  delete env.VANTOREL_NO_OPEN;
  // A display name with nothing behind it: the stand-in browser needs no screen, but without a
  // display no browser is started.
  env.DISPLAY = ":987";
  const proc = spawn(join(src, "launcher", "bin", "linux-amd64", "orvellaplus"), ["--setup"], { env, stdio: "ignore" });
  const exited = new Promise((resolve) => proc.on("exit", (code) => resolve(code)));
  const url = await until("the install page to be opened", () => existsSync(opened) && readFileSync(opened, "utf8").split("\n")[0]);
  return {
    dir, home, src, port, env, url, exited, opened,
    stop() { try { proc.kill("SIGKILL"); } catch {} rmSync(dir, { recursive: true, force: true }); },
  };
}

async function withPage(fn) {
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: chromiumFlags });
  try {
    return await fn(await (await browser.newContext()).newPage(), browser);
  } finally {
    await browser.close();
  }
}

test("the page installs the app into the chosen folder, which then starts", async () => {
  assert.ok(exe && setupDir, "LAUNCHER_EXE and LAUNCHER_SETUP_DIR are set");
  const s = await startInstaller();
  try {
    assert.match(s.url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/$/);
    await withPage(async (page) => {
      await page.goto(s.url);
      const defaultRoot = join(s.home, ".local", "share", "OrvellaPlus");
      await until("the fields", async () => (await page.inputValue("#installDir")) === defaultRoot);
      assert.equal(await page.inputValue("#dataDir"), join(defaultRoot, "Data"));
      assert.equal(await page.textContent("#shortcutLabel"), "Also put an Orvella+ icon on the Desktop (it is always added to the menu)");
      assert.equal(await page.title(), "Install Orvella+");

      await page.fill("#installDir", "not/a/full/path");
      await page.dispatchEvent("#installDir", "change");
      await until("the warning", async () => (await page.textContent("#warn")) === "Please choose a folder (a full path)");

      const chosen = join(s.home, "My Apps");
      await page.fill("#installDir", chosen);
      await page.dispatchEvent("#installDir", "change");
      const root = join(chosen, "OrvellaPlus");
      await until("the normalised folder", async () => (await page.inputValue("#installDir")) === root);
      assert.equal(await page.inputValue("#dataDir"), join(root, "Data"));
      assert.equal(await page.textContent("#warn"), "");

      await page.click("#install");
      await until("the success line", async () => (await page.textContent("#msg")).startsWith("Installed! Opening Orvella+…"));
      assert.equal(await s.exited, 0);

      assert.equal(readFileSync(join(root, "index.html"), "utf8"), readFileSync(join(s.src, "index.html"), "utf8"));
      const ini = readFileSync(join(root, "install", "install.ini"), "utf8");
      assert.match(ini, new RegExp(`^port=${s.port}\n`));
      assert.match(ini, /\ndata=Data\n$/);
      const menu = readFileSync(join(s.home, ".local", "share", "applications", "orvellaplus-orvella.desktop"), "utf8");
      assert.match(menu, new RegExp(`\nX-OrvellaPlus-Root=${root}\n`));
      assert.ok(existsSync(join(s.home, "Desktop", "orvellaplus-orvella.desktop")));
      assert.ok(existsSync(join(root, "Data")));

      // The installed app came up: its own server for its own folder, and its window asked for.
      const info = await until("the installed app's server", async () => {
        try {
          const r = await fetch(`http://127.0.0.1:${s.port}/__instance/info`, { headers: { "X-App-Brand": "1" } });
          return r.ok && (await r.json());
        } catch { return false; }
      }, 30000);
      assert.equal(info.root, root);
      await until("the app window", () => readFileSync(s.opened, "utf8").includes(`localhost:${s.port}/`));
      spawnSync(join(root, "launcher", "bin", "linux-amd64", "orvellaplus"), ["--stop"], { env: s.env });
    });
  } finally {
    s.stop();
  }
});

test("Cancel ends the installer with exit code 2", async () => {
  const s = await startInstaller();
  try {
    await withPage(async (page) => {
      await page.goto(s.url);
      await until("the fields", async () => (await page.inputValue("#installDir")) !== "");
      await page.click("#cancel");
      assert.equal(await s.exited, 2);
    });
    assert.ok(!existsSync(join(s.home, ".local", "share", "OrvellaPlus")));
  } finally {
    s.stop();
  }
});

test("a closed page ends the installer with exit code 3", async () => {
  const s = await startInstaller({ ORVELLAPLUS_SETUP_SILENCE: "10" });
  try {
    await withPage(async (page) => {
      await page.goto(s.url);
      await until("the fields", async () => (await page.inputValue("#installDir")) !== "");
      await page.close();
      assert.equal(await s.exited, 3);
    });
  } finally {
    s.stop();
  }
});

// The demo page's program-files section in a real browser: the assembled, signed demo app
// shows "Verified"; after a program file is changed, a new check lists it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, cpSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import net from "node:net";
import { chromium } from "playwright-core";

const exe = process.env.LAUNCHER_EXE;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

async function waitUp(port) {
  for (let i = 0; i < 200; i++) {
    try {
      if ((await fetch(`http://localhost:${port}/defaults/alive.txt`)).ok) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("server did not start");
}

const chromiumFlags = ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
  "--disable-sync", "--no-first-run"];

test("the demo page shows the file check and runs it again", async () => {
  assert.ok(exe, "LAUNCHER_EXE is set");
  const dir = mkdtempSync(join(tmpdir(), "integrity-"));
  const app = join(dir, "app");
  cpSync(join(dirname(exe), "..", "app", "orvellaplus"), app, { recursive: true, verbatimSymlinks: true });
  const port = await freePort();
  const home = join(dir, "home");
  const proc = spawn(join(app, "launcher/bin/linux-amd64/orvellaplus"),
    ["--serve", "--no-open", "--port", String(port), "--idle", "0", "--root", app],
    { env: { ...process.env, HOME: home, XDG_STATE_HOME: join(home, "state"), VANTOREL_NO_OPEN: "1" }, stdio: "ignore" });
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: chromiumFlags });
  try {
    await waitUp(port);
    const page = await (await browser.newContext()).newPage();
    await page.goto(`http://localhost:${port}/`);
    const state = page.locator("#integrity-state");
    await page.waitForFunction(() => /^Verified/.test(document.getElementById("integrity-state").textContent));
    assert.match(await state.textContent(), /^Verified - version 1\.0\.0, \d+ files checked/);
    assert.equal(await page.locator("#integrity-problems li").count(), 0);

    writeFileSync(join(app, "js", "brand.js"), "// changed by hand\n");
    await page.click("#integrity-run");
    await page.waitForFunction(() => /^Unverified/.test(document.getElementById("integrity-state").textContent));
    assert.deepEqual(await page.locator("#integrity-problems li").allTextContents(), ["Changed: js/brand.js"]);
  } finally {
    await browser.close();
    proc.kill("SIGKILL");
    rmSync(dir, { recursive: true, force: true });
  }
});

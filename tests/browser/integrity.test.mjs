// The demo page's program-files section in a real browser: the assembled, signed demo app
// shows "Verified"; after a program file is changed, a new check lists it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, cpSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { chromium } from "playwright-core";
import { chromiumFlags, freePort, waitUp } from "./server.mjs";

const exe = process.env.LAUNCHER_EXE;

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

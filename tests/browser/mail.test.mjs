// The demo page's mail section in a real browser: SMTP settings typed into the page, a
// test message and a test alert delivered to a real SMTP server (aiosmtpd).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { cpSync, mkdtempSync, mkdirSync, readFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import net from "node:net";
import { chromium } from "playwright-core";

const exe = process.env.LAUNCHER_EXE;
const here = dirname(fileURLToPath(import.meta.url));

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer().listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

async function waitFor(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(what + " did not happen");
}

function startSmtp(dir) {
  return new Promise(async (resolve, reject) => {
    const out = join(dir, "smtp");
    mkdirSync(out);
    const port = await freePort();
    const proc = spawn("/usr/bin/python3", [join(here, "..", "support", "smtp_server.py"), "--port", String(port),
      "--out", out], { stdio: ["pipe", "pipe", "ignore"] });
    proc.stdout.on("data", (d) => { if (String(d).includes("ready")) resolve({ port, out, proc }); });
    proc.on("exit", () => reject(new Error("the SMTP server ended")));
  });
}

const chromiumFlags = ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
  "--disable-sync", "--no-first-run"];

test("the demo page sends a test message and a test alert", async () => {
  assert.ok(exe, "LAUNCHER_EXE is set");
  const dir = mkdtempSync(join(tmpdir(), "mail-"));
  const app = join(dir, "app");
  cpSync(join(here, "..", "..", "demo", "orvellaplus"), app, { recursive: true });
  const smtp = await startSmtp(dir);
  const port = await freePort();
  const home = join(dir, "home");
  // No session bus: the settings go to the private file.
  const env = { ...process.env, HOME: home, XDG_STATE_HOME: join(home, "state"), VANTOREL_NO_OPEN: "1",
    DBUS_SESSION_BUS_ADDRESS: "unix:path=" + join(dir, "no-bus") };
  delete env.DISPLAY;
  const server = spawn(exe, ["--serve", "--no-open", "--port", String(port), "--idle", "0", "--root", app],
    { env, stdio: "ignore" });
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: chromiumFlags });
  try {
    await waitFor(async () => { try { return (await fetch(`http://localhost:${port}/defaults/alive.txt`)).ok; } catch { return false; } },
      "the server start");
    const page = await (await browser.newContext()).newPage();
    await page.goto(`http://localhost:${port}/`);
    const status = page.locator("#m-status");
    await waitFor(async () => (await status.textContent()).includes("not set up"), "the mail status");

    await page.fill("#m-host", "127.0.0.1");
    await page.fill("#m-port", String(smtp.port));
    await page.selectOption("#m-sec", "");
    await page.fill("#m-from", "shop@orvella.example");
    await page.fill("#m-name", "Orvella Shop");
    await page.fill("#m-to", "owner@orvella.example, books@orvella.example");
    await page.click("#m-test");
    await waitFor(async () => (await status.textContent()) === "Mail: test message sent.", "the test message");
    const first = JSON.parse(readFileSync(join(smtp.out, "1.json"), "utf8"));
    assert.deepEqual(first.rcpt, ["owner@orvella.example", "books@orvella.example"]);
    assert.match(Buffer.from(first.data, "base64").toString(), /^From: shop@orvella\.example\r\n[^]*This test message was sent by Orvella\+\.\r\n$/);

    await page.click("#m-save");
    await waitFor(async () => (await status.textContent()).includes("alerts are set up"), "saving the settings");
    assert.ok(existsSync(join(home, "state", "Orvella", "alert-config.dat")));
    await page.click("#m-alert");
    await waitFor(async () => (await status.textContent()) === "Mail: test alert sent.", "the test alert");
    const alert = Buffer.from(JSON.parse(readFileSync(join(smtp.out, "2.json"), "utf8")).data, "base64").toString();
    assert.match(alert, /^From: =\?UTF-8\?B\?T3J2ZWxsYSBTaG9w\?= <shop@orvella\.example>\r\n/);
    assert.match(alert, /\r\nTo: owner@orvella\.example, books@orvella\.example\r\n/);

    await page.click("#m-clear");
    await waitFor(async () => (await status.textContent()).includes("not set up"), "clearing the settings");
  } finally {
    await browser.close();
    server.kill("SIGKILL");
    smtp.proc.stdin.end();
    rmSync(dir, { recursive: true, force: true });
  }
});

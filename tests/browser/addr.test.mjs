// The address move in a real browser: the move page on localhost copies local storage and
// IndexedDB to the name address, where the take page writes what is missing there.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { chromiumFlags, freePort, waitUp } from "./server.mjs";

const exe = process.env.LAUNCHER_EXE;

// A real server on an app folder and state folder of the test's own.
async function startServer() {
  const dir = mkdtempSync(join(tmpdir(), "addr-"));
  const app = join(dir, "app");
  mkdirSync(join(app, "defaults"), { recursive: true });
  writeFileSync(join(app, "index.html"), '<!doctype html><title>app</title><script src="js/app.js?v=1.0"></script>');
  writeFileSync(join(app, "defaults", "alive.txt"), "OrvellaPlus\n");
  const port = await freePort();
  const home = join(dir, "home");
  const proc = spawn(exe, ["--serve", "--no-open", "--port", String(port), "--idle", "0", "--root", app], {
    env: { ...process.env, HOME: home, XDG_STATE_HOME: join(home, "state"), VANTOREL_NO_OPEN: "1" },
    stdio: "ignore",
  });
  await waitUp(port);
  return {
    port,
    addressFile: join(home, "state", "Orvella", "address.txt"),
    stop() { proc.kill("SIGKILL"); rmSync(dir, { recursive: true, force: true }); },
  };
}

test("move and take pages copy the browser storage to the name address", async () => {
  assert.ok(exe, "LAUNCHER_EXE is set");
  const server = await startServer();
  const port = server.port;
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: chromiumFlags });
  try {
    const page = await (await browser.newContext()).newPage();
    const local = `http://localhost:${port}/`, named = `http://orvellaplus.localhost:${port}/`;

    // Something already on the name address that the move must leave alone.
    await page.goto(named + "index.html");
    await page.evaluate(async () => {
      localStorage.setItem("shared", "name-side");
      await new Promise((res, rej) => {
        const r = indexedDB.open("existing", 1);
        r.onupgradeneeded = () => r.result.createObjectStore("s").put("name-side", "k");
        r.onsuccess = () => { r.result.close(); res(); };
        r.onerror = () => rej(r.error);
      });
    });

    // The app's storage on the localhost address.
    await page.goto(local + "index.html");
    await page.evaluate(async () => {
      localStorage.setItem("shared", "local-side");
      localStorage.setItem("only-local", "moved");
      const put = (name, version, setup) => new Promise((res, rej) => {
        const r = indexedDB.open(name, version);
        r.onupgradeneeded = () => setup(r.result);
        r.onsuccess = () => { r.result.close(); res(); };
        r.onerror = () => rej(r.error);
      });
      await put("vault", 3, (db) => {
        const docs = db.createObjectStore("docs", { keyPath: "id" });
        docs.put({ id: 1, when: new Date(86400000), bytes: new Uint8Array([1, 2, 250]),
          file: new Blob(["hello blob"], { type: "text/plain" }), nested: { a: [1, "x"] } });
        const raw = db.createObjectStore("raw", { autoIncrement: true });
        raw.put("first");
        raw.put(new Uint8Array([9, 8]).buffer, 7);
      });
      await put("existing", 1, (db) => db.createObjectStore("s").put("local-side", "k"));
    });

    await page.goto(local + "__addr/move");
    await page.waitForURL(named, { timeout: 20000 });
    await page.waitForLoadState("load");

    assert.equal(readFileSync(server.addressFile, "utf8"), "name\n");
    const seen = await page.evaluate(async () => {
      const get = (name, store, key) => new Promise((res, rej) => {
        const r = indexedDB.open(name);
        r.onsuccess = () => {
          const db = r.result;
          const q = db.transaction(store).objectStore(store).get(key);
          q.onsuccess = () => { db.close(); res(q.result); };
          q.onerror = () => rej(q.error);
        };
        r.onerror = () => rej(r.error);
      });
      const version = await new Promise((res) => { const r = indexedDB.open("vault"); r.onsuccess = () => { const v = r.result.version; r.result.close(); res(v); }; });
      const doc = await get("vault", "docs", 1);
      return {
        shared: localStorage.getItem("shared"),
        onlyLocal: localStorage.getItem("only-local"),
        version,
        when: doc.when instanceof Date ? doc.when.getTime() : "not a date",
        bytes: doc.bytes instanceof Uint8Array ? Array.from(doc.bytes) : "not bytes",
        blobType: doc.file instanceof Blob ? doc.file.type : "not a blob",
        blobText: doc.file instanceof Blob ? await doc.file.text() : "",
        nested: doc.nested,
        first: await get("vault", "raw", 1),
        buffer: Array.from(new Uint8Array(await get("vault", "raw", 7))),
        existing: await get("existing", "s", "k"),
      };
    });
    assert.deepEqual(seen, {
      shared: "name-side", onlyLocal: "moved", version: 3, when: 86400000, bytes: [1, 2, 250],
      blobType: "text/plain", blobText: "hello blob", nested: { a: [1, "x"] }, first: "first", buffer: [9, 8],
      existing: "name-side",
    });
  } finally {
    await browser.close();
    server.stop();
  }
});

test("without the name address the app stays on localhost", async () => {
  const server = await startServer();
  const port = server.port;
  // Name lookups for *.localhost are sent to an address where nothing listens.
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [...chromiumFlags, "--host-resolver-rules=MAP *.localhost 127.0.0.1:1"],
  });
  try {
    const page = await browser.newPage();
    await page.goto(`http://localhost:${port}/__addr/move`);
    await page.waitForURL(`http://localhost:${port}/`, { timeout: 20000 });
    assert.equal(readFileSync(server.addressFile, "utf8"), "ip\n");
  } finally {
    await browser.close();
    server.stop();
  }
});

test("a database that fails part-way keeps what was read before the failure", async () => {
  const server = await startServer();
  const port = server.port;
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: chromiumFlags });
  try {
    const context = await browser.newContext();
    // On the move page, reading the store "broken" fails.
    await context.addInitScript(() => {
      if (location.pathname !== "/__addr/move") return;
      const getAll = IDBObjectStore.prototype.getAll;
      IDBObjectStore.prototype.getAll = function (...args) {
        if (this.name === "broken") throw new DOMException("read failed", "UnknownError");
        return getAll.apply(this, args);
      };
    });
    const page = await context.newPage();
    const local = `http://localhost:${port}/`, named = `http://orvellaplus.localhost:${port}/`;
    await page.goto(local + "index.html");
    await page.evaluate(() => new Promise((res, rej) => {
      localStorage.setItem("k", "v");
      const r = indexedDB.open("vault", 2);
      r.onupgradeneeded = () => {
        r.result.createObjectStore("a").put("row of a", 1);
        r.result.createObjectStore("broken").put("row of broken", 1);
      };
      r.onsuccess = () => { r.result.close(); res(); };
      r.onerror = () => rej(r.error);
    }));
    await page.goto(local + "__addr/move");
    await page.waitForURL(named, { timeout: 20000 });
    await page.waitForLoadState("load");
    const seen = await page.evaluate(() => new Promise((res, rej) => {
      const r = indexedDB.open("vault");
      r.onsuccess = () => {
        const db = r.result;
        const stores = Array.from(db.objectStoreNames);
        const k = localStorage.getItem("k"), version = db.version;
        if (!stores.includes("a")) { db.close(); res({ k, version, stores }); return; }
        const q = db.transaction("a").objectStore("a").get(1);
        q.onsuccess = () => { db.close(); res({ k, version, stores, a: q.result }); };
        q.onerror = () => rej(q.error);
      };
      r.onerror = () => rej(r.error);
    }));
    assert.deepEqual(seen, { k: "v", version: 2, stores: ["a", "broken"], a: "row of a" });
  } finally {
    await browser.close();
    server.stop();
  }
});

// Another site (elsewhere.test) that serves this page, and a browser that resolves its name.
async function foreignSite(html) {
  const site = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(html);
  });
  await new Promise((res) => site.listen(0, "127.0.0.1", res));
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [...chromiumFlags, "--host-resolver-rules=MAP elsewhere.test 127.0.0.1"],
  });
  return { site, browser, url: `http://elsewhere.test:${site.address().port}/` };
}

test("a page of another site loads neither the move page nor the app in its frames", async () => {
  const server = await startServer();
  const port = server.port;
  // The other site: a page with hidden frames of the move page and of the app, and nothing else.
  const { site, browser, url } = await foreignSite(`<!doctype html><title>elsewhere</title>
      <iframe id="move" style="display:none" src="http://localhost:${port}/__addr/move"></iframe>
      <iframe id="app" style="display:none" src="http://localhost:${port}/"></iframe>`);
  try {
    const page = await browser.newPage();
    // Returns after the load event, which waits for the frames' own.
    await page.goto(url);
    for (const id of ["move", "app"]) {
      const frame = await (await page.$(`#${id}`)).contentFrame();
      const html = await frame.content().catch(() => "");
      assert.ok(!frame.url().includes(`localhost:${port}/`), `${id} frame at ${frame.url()}`);
      assert.doesNotMatch(html, /Opening|<title>app<\/title>/, `${id} frame shows the app`);
    }
    assert.equal(existsSync(server.addressFile), false, "the address mode was set");
  } finally {
    await browser.close();
    site.close();
    server.stop();
  }
});

test("a page of another site that sends its own tab to the move page does not run it", async () => {
  const server = await startServer();
  const port = server.port;
  const { site, browser, url } = await foreignSite(
    `<!doctype html><title>elsewhere</title><script>location.href = "http://localhost:${port}/__addr/move";</script>`);
  try {
    const page = await browser.newPage();
    await page.goto(url);
    await page.waitForURL(`http://localhost:${port}/__addr/move`);
    await page.waitForLoadState("load");
    assert.equal(await page.evaluate(() => document.body.innerText), "Forbidden");
    assert.equal(existsSync(server.addressFile), false, "the address mode was set");
  } finally {
    await browser.close();
    site.close();
    server.stop();
  }
});

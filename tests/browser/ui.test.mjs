// The UI in a real Chromium: korvane runs from a copy of the staged tree, Playwright drives the
// page. Screenshots of every view go to KORVANE_SCREENSHOT_DIR for review.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, rmSync, accessSync, constants } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  throw new Error("playwright-core is not installed in tests/browser: run scripts/install-deps");
}

const DIST = process.env.KORVANE_DIST_DIR;
const SHOTS = process.env.KORVANE_SCREENSHOT_DIR ?? path.resolve("screenshots");
assert.ok(DIST, "KORVANE_DIST_DIR names the staged tree");

function find_on_path(name) {
  for (const dir of (process.env.PATH ?? "").split(":")) {
    const file = path.join(dir || ".", name);
    try {
      accessSync(file, constants.X_OK);
      return file;
    } catch {}
  }
  return null;
}

const CHROMIUM = find_on_path("chromium");
assert.ok(CHROMIUM, "chromium is on PATH (scripts/install-deps installs it)");

// korvane from a private copy of the staged tree, so its main.js patch touches nothing shared.
function start_korvane() {
  const dir = mkdtempSync(path.join(tmpdir(), "korvane-ui-"));
  for (const name of ["korvane", "korvane_wsp"]) cpSync(path.join(DIST, name), path.join(dir, name));
  cpSync(path.join(DIST, "ui"), path.join(dir, "ui"), { recursive: true });
  const port = 30000 + (process.pid % 300) * 8;
  const child = spawn(path.join(dir, "korvane"), ["--skip_browser", "--port", String(port)], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`korvane did not start:\n${output}`)), 20000);
    const seen = (chunk) => {
      output += chunk;
      const url = /Korvane UI: (http:\/\/127\.0\.0\.1:\d+)/.exec(output);
      const proxy = /Proxy program started on port (\d+) as process (\d+)/.exec(output);
      if (url && proxy) {
        clearTimeout(timer);
        resolve({ url: url[1], proxy_port: Number(proxy[1]), proxy_pid: Number(proxy[2]) });
      }
    };
    child.stdout.on("data", seen);
    child.stderr.on("data", seen);
    child.on("exit", (code) => reject(new Error(`korvane ended with ${code}:\n${output}`)));
  });
  const stop = async () => {
    if (child.exitCode === null) {
      const ended = new Promise((resolve) => child.on("exit", resolve));
      child.kill("SIGTERM");
      await ended;
    }
    rmSync(dir, { recursive: true, force: true });
  };
  return { ready, stop, output: () => output };
}

describe("Korvane UI", () => {
  let korvane;
  let info;
  let browser;

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    korvane = start_korvane();
    info = await korvane.ready;
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [
        "--headless",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
  });

  after(async () => {
    await browser?.close();
    await korvane?.stop();
  });

  // A page that records every console error and uncaught exception.
  async function open_page(color_scheme = "light") {
    const context = await browser.newContext({ colorScheme: color_scheme, viewport: { width: 1200, height: 720 } });
    const page = await context.newPage();
    const errors = [];
    page.on("console", (message) => {
      if (message.type() === "error") errors.push(message.text());
    });
    page.on("pageerror", (error) => errors.push(String(error)));
    return { page, errors, close: () => context.close() };
  }

  async function wait_connected(page) {
    await page.locator("#status-backend[data-state=up]").waitFor();
    await page.locator("#status-proxy[data-state=up]").waitFor();
  }

  test("loads without console errors and shows version and both connections", async () => {
    for (const scheme of ["light", "dark"]) {
      const { page, errors, close } = await open_page(scheme);
      await page.goto(info.url + "/");
      await wait_connected(page);
      assert.equal(await page.locator("#app-version").textContent(), "v0.1.19");
      assert.equal(await page.locator("#status-backend .status-text").textContent(), "connected");
      assert.equal(await page.locator("#status-proxy .status-text").textContent(), "connected");
      assert.equal(await page.locator("h1").textContent(), "Devices");
      assert.match(await page.title(), /^Devices · Korvane$/);
      await page.screenshot({ path: path.join(SHOTS, `devices-${scheme}.png`), fullPage: true });
      assert.deepEqual(errors, []);
      await close();
    }
  });

  test("the two themes follow the system setting", async () => {
    const backgrounds = {};
    for (const scheme of ["light", "dark"]) {
      const { page, close } = await open_page(scheme);
      await page.goto(info.url + "/devices");
      backgrounds[scheme] = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      await close();
    }
    assert.notEqual(backgrounds.light, backgrounds.dark);
  });

  test("deep links reload to their view", async () => {
    const cases = [
      { path: "/devices", heading: "Devices", shot: null },
      { path: "/about", heading: "About", shot: "about" },
      { path: "/no/such/view", heading: "Nothing here", shot: "not-found" },
    ];
    for (const scheme of ["light", "dark"]) {
      const { page, errors, close } = await open_page(scheme);
      for (const c of cases) {
        await page.goto(info.url + c.path);
        await page.reload();
        assert.equal(new URL(page.url()).pathname, c.path);
        assert.equal(await page.locator("h1").textContent(), c.heading, c.path);
        if (c.shot) {
          await wait_connected(page);
          await page.screenshot({ path: path.join(SHOTS, `${c.shot}-${scheme}.png`), fullPage: true });
        }
      }
      assert.deepEqual(errors, []);
      await close();
    }
  });

  test("the About view shows the version and the addresses the UI talks to", async () => {
    const { page, errors, close } = await open_page();
    await page.goto(info.url + "/about");
    await wait_connected(page);
    await page.locator("#about-version", { hasText: "0.1.19" }).waitFor();
    assert.equal(await page.locator("#about-backend").textContent(), info.url);
    assert.equal(await page.locator("#about-proxy").textContent(), `http://127.0.0.1:${info.proxy_port}`);
    assert.deepEqual(errors, []);
    await close();
  });

  test("navigation by link and by keyboard keeps the address in step", async () => {
    const { page, errors, close } = await open_page();
    await page.goto(info.url + "/");
    await page.locator("h1", { hasText: "Devices" }).waitFor();
    await page.getByRole("link", { name: /About/ }).click();
    await page.waitForURL(`${info.url}/about`);
    await page.locator("h1", { hasText: "About" }).waitFor();
    await page.keyboard.press("d");
    await page.waitForURL(`${info.url}/devices`);
    await page.locator("h1", { hasText: "Devices" }).waitFor();
    await page.goBack();
    await page.waitForURL(`${info.url}/about`);
    await page.locator("h1", { hasText: "About" }).waitFor();
    await page.keyboard.press("?");
    await page.locator("#shortcuts[open]").waitFor();
    await page.screenshot({ path: path.join(SHOTS, "shortcuts-light.png") });
    await page.keyboard.press("Escape");
    assert.deepEqual(errors, []);
    await close();
  });

  // Last, since it ends the proxy.
  test("a proxy that has gone shows as unreachable", async () => {
    const { page, close } = await open_page();
    await page.goto(info.url + "/devices");
    await wait_connected(page);
    process.kill(info.proxy_pid, "SIGTERM");
    await page.keyboard.press("r");
    await page.locator("#status-proxy[data-state=down]").waitFor();
    assert.equal(await page.locator("#status-proxy .status-text").textContent(), "unreachable");
    assert.equal(await page.locator("#status-backend .status-text").textContent(), "connected");
    await page.screenshot({ path: path.join(SHOTS, "proxy-down-light.png") });
    await close();
  });
});

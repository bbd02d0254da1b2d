// The UI as a colleague on the lab network sees it: korvane runs with --ip 0.0.0.0 on simulated
// boards, and Chromium runs in a network namespace joined to this machine by a veth pair, so its
// own 127.0.0.1 is not korvane's. The page must reach backend and proxy on the address it was
// loaded from. Skipped, with the reason, where no namespace can be made (not root, no iproute2).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { accessSync, chmodSync, constants, mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";

import { CHROMIUM, DIST, SHOTS, launch_browser, open_page, run, stage_copy } from "./support.mjs";

const IP = ["/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"].find((file) => {
  try {
    accessSync(file, constants.X_OK);
    return true;
  } catch {
    return false;
  }
});

function ip(...args) {
  return spawnSync(IP, args, { stdio: "ignore" }).status === 0;
}

// A namespace with one end of a veth pair; this machine's end has `host`, the namespace's `peer`.
function make_lab() {
  if (!IP) return { why: "iproute2's ip is not installed" };
  if (process.getuid?.() !== 0) return { why: "creating a network namespace needs root" };
  const tag = `${process.pid % 100000}b`;
  const index = (process.pid * 4 + 2) % 16384;
  const offset = index * 4;
  const net = `198.${18 + Math.floor(offset / 65536)}.${Math.floor(offset / 256) % 256}.`;
  const lab = { name: `kvlan${tag}`, ours: `kvh${tag}`, theirs: `kvp${tag}`, host: net + (offset % 256 + 1), peer: net + (offset % 256 + 2) };
  ip("netns", "del", lab.name);
  const made = ip("netns", "add", lab.name) &&
    ip("link", "add", lab.ours, "type", "veth", "peer", "name", lab.theirs, "netns", lab.name) &&
    ip("addr", "add", `${lab.host}/30`, "dev", lab.ours) &&
    ip("link", "set", lab.ours, "up") &&
    ip("-n", lab.name, "addr", "add", `${lab.peer}/30`, "dev", lab.theirs) &&
    ip("-n", lab.name, "link", "set", lab.theirs, "up") &&
    ip("-n", lab.name, "link", "set", "lo", "up");
  lab.remove = () => {
    ip("netns", "del", lab.name);
    ip("link", "del", lab.ours);
  };
  if (!made) {
    lab.remove();
    return { why: "ip could not create the namespace and its veth pair" };
  }
  return lab;
}

const lab = make_lab();

describe("The UI from the lab network", { skip: lab.why ? `no second network here: ${lab.why}` : false }, () => {
  let dir;
  let sim;
  let korvane;
  let url;
  let browser;
  let ptys = {};

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    dir = stage_copy("korvane-lan-", ["korvane", "korvane_wsp"], ["ui", "halden_util"]);
    const ports_file = path.join(dir, "ports.json");
    sim = run(path.join(DIST, "korvane_boardsim"), ["--boards", "key,car", "--ports-file", ports_file], {},
      (out) => /ports file: .*\n/.exec(out), "korvane_boardsim");
    await sim.ready;
    for (const m of sim.output().matchAll(/^board (\S+): (\S+)$/gm)) ptys[m[1]] = m[2];
    const base = 42000 + (process.pid % 300) * 8;
    korvane = run(path.join(dir, "korvane"), ["--skip_browser", "--ip", "0.0.0.0", "--port", String(base)],
      { cwd: dir, env: { ...process.env, KORVANE_PORTS_FILE: ports_file } },
      (out) => /Korvane UI: http:\/\/127\.0\.0\.1:(\d+)/.exec(out), "korvane");
    const port = (await korvane.ready)[1];
    url = `http://${lab.host}:${port}`;
    // Chromium started inside the namespace; Playwright speaks to it over a pipe, not the network.
    const wrapper = path.join(dir, "chromium-in-lab");
    writeFileSync(wrapper, `#!/bin/sh\nexec ${IP} netns exec ${lab.name} ${CHROMIUM} "$@"\n`);
    chmodSync(wrapper, 0o755);
    browser = await launch_browser(wrapper);
  });

  after(async () => {
    await browser?.close();
    await korvane?.stop();
    await sim?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
    lab.remove();
  });

  test("start-up warns where the API is reachable", () => {
    assert.match(korvane.output(), /reachable without authentication on every address of this machine/);
    assert.ok(korvane.output().includes(`${url}`), korvane.output());
  });

  test("the page loaded through the lab address finds the boards and reaches the proxy", async () => {
    for (const [scheme, width] of [["light", 1200], ["dark", 1200], ["light", 420]]) {
      const { page, errors, close } = await open_page(browser, scheme);
      await page.setViewportSize({ width, height: 720 });
      const hosts = new Set();
      page.on("request", (request) => hosts.add(new URL(request.url()).hostname));
      await page.goto(url + "/devices");
      await page.locator("#status-backend[data-state=up]").waitFor();
      await page.locator("#status-proxy[data-state=up]").waitFor();
      // The layouts the views decode with come through the lab address too.
      assert.equal(await page.evaluate(async () => (await fetch("/korvane/api/layouts")).status), 200);
      await page.getByRole("button", { name: /Find boards/ }).click();
      const rows = page.locator("#device-table tbody tr");
      await rows.nth(1).waitFor({ timeout: 60000 });
      assert.equal(await rows.count(), 2);
      assert.equal(await rows.nth(0).locator("td").nth(0).textContent(), ptys.key);
      assert.equal(await rows.nth(1).locator("td").nth(0).textContent(), ptys.car);
      assert.deepEqual([...hosts], [lab.host]);
      await page.screenshot({ path: path.join(SHOTS, `lan-devices-${scheme}-${width}.png`), fullPage: true });
      assert.deepEqual(errors, []);
      await close();
    }
  });

  test("the namespace's browser cannot reach korvane through its own loopback", async () => {
    const { page, close } = await open_page(browser);
    const port = new URL(url).port;
    await assert.rejects(page.goto(`http://127.0.0.1:${port}/`, { timeout: 10000 }));
    await close();
  });
});

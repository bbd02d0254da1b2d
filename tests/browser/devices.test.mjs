// The Devices view in a real Chromium against the staged korvane: once on simulated boards found
// through the simulator's ports file, once with no board at all. Screenshots go to
// KORVANE_SCREENSHOT_DIR for review.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";

import { DIST, SHOTS, launch_browser, open_page as open_context_page, run, stage_copy } from "./support.mjs";

// Simulated boards and korvane from a private copy of the staged tree, reset tool included.
async function start_setup(boards, port, listed_ports = []) {
  const dir = stage_copy("korvane-devices-", ["korvane", "korvane_wsp"], ["ui", "halden_util"]);
  const ports_file = path.join(dir, "ports.json");
  if (listed_ports.length) writeFileSync(ports_file, JSON.stringify(listed_ports));
  let sim = null;
  const ptys = {};
  if (boards.length) {
    sim = run(path.join(DIST, "korvane_boardsim"), ["--boards", boards.join(","), "--ports-file", ports_file], {},
      (out) => /ports file: .*\n/.exec(out), "korvane_boardsim");
    await sim.ready;
    for (const m of sim.output().matchAll(/^board (\S+): (\S+)$/gm)) ptys[m[1]] = m[2];
  }
  const korvane = run(path.join(dir, "korvane"), ["--skip_browser", "--port", String(port)],
    { cwd: dir, env: { ...process.env, KORVANE_PORTS_FILE: ports_file } },
    (out) => /Korvane UI: (http:\/\/127\.0\.0\.1:\d+)/.exec(out), "korvane");
  const url = (await korvane.ready)[1];
  const stop = async () => {
    await korvane.stop();
    await sim?.stop();
    rmSync(dir, { recursive: true, force: true });
  };
  return { url, ptys, stop };
}

describe("Devices view", () => {
  let browser;
  let boards;
  let none;
  let failing;

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    const base = 34000 + (process.pid % 300) * 8;
    // Ports that cannot be opened: a device that is not there and a remote port nobody serves.
    const listed = [
      { device: "/dev/korvane-no-such-port", description: "Halden Class Application/User UART", serial_number: "SIM00000077" },
      { device: "socket://127.0.0.1:1", description: "ser2net on a lab machine", serial_number: "LAB1" },
    ];
    [boards, none, failing] = await Promise.all([
      start_setup(["key", "car"], base), start_setup([], base + 2400), start_setup([], base + 4800, listed)]);
    browser = await launch_browser();
  });

  after(async () => {
    await browser?.close();
    await boards?.stop();
    await none?.stop();
    await failing?.stop();
  });

  const open_page = (color_scheme = "light") => open_context_page(browser, color_scheme);

  test("Find boards shows progress and the elapsed time, then the simulated boards", async () => {
    for (const scheme of ["light", "dark"]) {
      const { page, errors, close } = await open_page(scheme);
      await page.goto(boards.url + "/devices");
      await page.locator("#devices-empty", { hasText: "No search yet" }).waitFor();
      assert.equal(await page.locator("#devices-events").count(), 0, "no internal notes on the page");

      await page.getByRole("button", { name: /Find boards/ }).click();
      await page.locator("#devices-progress progress").waitFor();
      assert.equal(await page.locator("#find-boards").isDisabled(), true);
      // The elapsed time moves on while the backend works.
      await page.waitForFunction(() => parseFloat(document.querySelector("#devices-elapsed")?.textContent) >= 1.0);
      assert.match(await page.locator("#devices-elapsed").textContent(), /^\d+\.\d s$/);
      await page.screenshot({ path: path.join(SHOTS, `devices-finding-${scheme}.png`), fullPage: true });

      const rows = page.locator("#device-table tbody tr");
      await rows.nth(1).waitFor({ timeout: 30000 });
      assert.equal(await rows.count(), 2);
      assert.equal(await page.locator("#devices-progress").isHidden(), true);
      assert.equal(await page.locator("#find-boards").isEnabled(), true);
      const expected = [
        [boards.ptys.key, "66:55:44:33:22:11", ["Peripheral", "Connection", "Pairing", "L2capcoc", "CS", "GATT", "Ca_server"],
          ["Peripheral", "Connection", "Pairing", "L2CAP CoC", "Channel Sounding", "GATT", "Car-access server"], "SIM00000001"],
        [boards.ptys.car, "66:55:44:33:22:12", ["CM", "Central", "Handover", "Connection", "L2capcoc", "CS", "GATT", "Rreq"],
          ["Connection monitor", "Central", "Handover", "Connection", "L2CAP CoC", "Channel Sounding", "GATT", "Ranging requester"],
          "SIM00000002"],
      ];
      for (const [i, [port, identifier, roles, labels, serial]] of expected.entries()) {
        const cells = rows.nth(i).locator("td");
        assert.equal(await cells.nth(0).textContent(), port);
        assert.equal(await cells.nth(1).textContent(), identifier);
        // Readable labels; the role names of the answer stay on each badge.
        assert.deepEqual(await cells.nth(2).locator(".badge").allTextContents(), labels);
        assert.deepEqual(await cells.nth(2).locator(".badge").evaluateAll((els) => els.map((e) => e.dataset.role)), roles);
        assert.equal(await cells.nth(3).textContent(), serial);
      }
      assert.match(await page.locator("#device-table caption").textContent(), /^2 boards found in \d+\.\d s$/);
      assert.deepEqual(await page.locator("#device-table th").allTextContents(), ["Port", "Identifier", "Capabilities", "Probe serial number", "Capture"]);
      await page.screenshot({ path: path.join(SHOTS, `devices-found-${scheme}.png`), fullPage: true });
      assert.deepEqual(errors, []);
      await close();
    }
  });

  test("the list stays across views and the f key searches again", async () => {
    const { page, errors, close } = await open_page();
    await page.goto(boards.url + "/devices");
    await page.locator("#status-backend[data-state=up]").waitFor();
    await page.keyboard.press("f");
    await page.locator("#devices-progress progress").waitFor();
    await page.locator("#device-table tbody tr").nth(1).waitFor({ timeout: 30000 });
    await page.keyboard.press("a");
    await page.locator("h1", { hasText: "About" }).waitFor();
    await page.keyboard.press("d");
    await page.locator("h1", { hasText: "Devices" }).waitFor();
    assert.equal(await page.locator("#device-table tbody tr").count(), 2);
    assert.deepEqual(errors, []);
    await close();
  });

  test("with no board the view says what to check", async () => {
    const { page, errors, close } = await open_page();
    await page.goto(none.url + "/devices");
    await page.getByRole("button", { name: /Find boards/ }).click();
    const empty = page.locator("#devices-empty", { hasText: "No board answered" });
    await empty.waitFor({ timeout: 30000 });
    const text = await empty.textContent();
    for (const hint of ["USB cable", "Halden probe", "dialout", "/dev/ttyACM*"]) assert.ok(text.includes(hint), hint);
    assert.equal(await page.locator("#device-table").count(), 0);
    await page.screenshot({ path: path.join(SHOTS, "devices-none-light.png"), fullPage: true });
    assert.deepEqual(errors, []);
    await close();
  });

  test("ports that gave no board are listed with the reason and the fix", async () => {
    for (const [scheme, width] of [["light", null], ["dark", null], ["light", 420]]) {
      const { page, errors, close } = await open_page(scheme);
      if (width) await page.setViewportSize({ width, height: 900 });
      await page.goto(failing.url + "/devices");
      await page.getByRole("button", { name: /Find boards/ }).click();
      await page.locator("#devices-empty", { hasText: "No board answered" }).waitFor({ timeout: 30000 });
      const entries = page.locator("#port-report .port-entry");
      assert.equal(await entries.count(), 2);
      const missing = page.locator('.port-entry[data-port="/dev/korvane-no-such-port"]');
      assert.equal(await missing.getAttribute("data-outcome"), "cannot_open");
      assert.match(await missing.textContent(), /Cannot open/);
      assert.match(await missing.textContent(), /The port is not there/);
      const remote = page.locator('.port-entry[data-port="socket://127.0.0.1:1"]');
      assert.equal(await remote.getAttribute("data-outcome"), "cannot_open");
      assert.match(await remote.textContent(), /Remote port: reset skipped/);
      assert.match(await remote.textContent(), /What to do: .*ser2net/);
      assert.equal(await page.locator(".checklist").count(), 0, "the report replaces the generic checklist");
      const name = width ? `devices-port-report-${width}px.png` : `devices-port-report-${scheme}.png`;
      await page.screenshot({ path: path.join(SHOTS, name), fullPage: true });
      assert.deepEqual(errors, []);
      await close();
    }
  });
});

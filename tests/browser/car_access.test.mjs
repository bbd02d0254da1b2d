// The Car access view in a real Chromium against the staged korvane on four simulated boards: roles
// assigned, saved and restored, boards opened, advertise, scan and connect, connection monitoring
// with packets arriving on the plot through the proxy, the message log and its export, handover,
// closing; then the Devices view at 420 px and with the backend gone. Screenshots go to
// KORVANE_SCREENSHOT_DIR for review.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";

import { SHOTS, launch_browser, open_page, start_on_simulated_boards } from "./support.mjs";

const LONG = { timeout: 90000 };

describe("Car access view", () => {
  let browser;
  let boards;
  let url;
  let ptys;

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    boards = await start_on_simulated_boards("korvane-car-access-", ["key", "car", "candidate", "monitor"], 36000);
    ({ url, ptys } = boards);
    browser = await launch_browser();
  });

  after(async () => {
    await browser?.close();
    await boards?.stop();
  });

  const step_done = (page, id) => page.waitForFunction((step) => {
    const state = document.querySelector(`#${step} .step-state`)?.dataset.state;
    if (state === "failed") throw new Error(document.querySelector(`#${step}-message`)?.textContent ?? "failed");
    return state === "done";
  }, id, { timeout: 90000, polling: 100 });

  test("a new user runs every demonstration from the view", LONG, async () => {
    const { page, errors, close } = await open_page(browser);
    await page.goto(url + "/car-access");
    await page.locator("h1", { hasText: "Car access" }).waitFor();
    await page.locator("#ca-find").click();
    // Only boards whose capabilities fit are offered: the key role lists the key and the candidate.
    await page.waitForFunction(() => document.querySelectorAll("#role-key option").length > 1, null, LONG);
    const offered = async (role) => page.locator(`#role-${role} option`).evaluateAll((os) => os.map((o) => o.value).filter(Boolean));
    assert.deepEqual((await offered("key")).sort(), [ptys.key, ptys.candidate].sort());
    assert.deepEqual(await offered("monitor"), [ptys.car, ptys.monitor]);
    for (const role of ["key", "car", "candidate", "monitor"]) await page.selectOption(`#role-${role}`, ptys[role]);
    await page.locator("#ca-save").click();
    await page.locator("#ca-config-note", { hasText: "Saved 4 roles." }).waitFor();

    // A reload restores the roles from the backend.
    await page.reload();
    await page.locator("#ca-config-note", { hasText: "restored" }).waitFor();
    for (const role of ["key", "car", "candidate", "monitor"]) assert.equal(await page.locator(`#role-${role}`).inputValue(), ptys[role]);

    await page.locator("#ca-open").click();
    await page.locator("#ca-opening progress").waitFor();
    await page.screenshot({ path: path.join(SHOTS, "car-access-opening-light.png"), fullPage: true });
    await page.waitForFunction(() => document.querySelectorAll('#ca-board-table .stream[data-state="live"]').length === 4, null, LONG);
    const ws_ports = await page.locator("#ca-board-table tbody td:nth-child(3)").allTextContents();
    assert.equal(ws_ports.length, 4);
    for (const p of ws_ports) assert.match(p, /^\d+$/);

    await page.locator("#run-advertise").click();
    await step_done(page, "step-advertise");
    await page.locator("#run-scan").click();
    await step_done(page, "step-scan");
    assert.match(await page.locator("#step-scan dl").textContent(), /connection_handle/);

    await page.locator("#run-monitor-start").click();
    await step_done(page, "step-monitor");
    // Reports come through the proxy, one in ten; a few rows and plot points are enough.
    await page.waitForFunction(() => document.querySelectorAll("#ca-packet-table tbody tr").length >= 3, null, LONG);
    assert.ok(await page.locator("#ca-plot canvas").count() >= 1, "the plot draws");
    await page.screenshot({ path: path.join(SHOTS, "car-access-monitoring-light.png"), fullPage: true });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: path.join(SHOTS, "car-access-monitoring-dark.png"), fullPage: true });
    await page.setViewportSize({ width: 420, height: 800 });
    await page.screenshot({ path: path.join(SHOTS, "car-access-monitoring-420.png"), fullPage: true });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 420), "no sideways scrolling at 420 px");
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize({ width: 1200, height: 720 });

    await page.locator("#run-monitor-stop").click();
    await step_done(page, "step-monitor");
    assert.match(await page.locator("#step-monitor-message").textContent(), /stopped/);

    // The log filtered to the monitor's reports, paused, and exported.
    await page.selectOption("#log-board", ptys.monitor);
    await page.selectOption("#log-event", "18");
    const lines = await page.locator("#log-list .log-line").count();
    assert.ok(lines >= 3, `${lines} monitor reports listed`);
    assert.equal(await page.locator("#log-list .log-name").first().textContent(), "NWP_CM_REPORT (18)");
    await page.locator("#log-pause").click();
    assert.equal(await page.locator("#log-pause").getAttribute("aria-pressed"), "true");
    const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#log-export").click()]);
    const exported = readFileSync(await download.path(), "utf8").trim().split("\n").map((l) => JSON.parse(l));
    assert.ok(exported.length >= 3);
    for (const record of exported) {
      assert.equal(record.board, ptys.monitor);
      assert.equal(record.node_comport, ptys.monitor);
      assert.equal(record.message.payload.event_type, 18);
    }
    await page.locator("#log-pause").click();
    await page.selectOption("#log-board", "");
    await page.selectOption("#log-event", "");

    await page.locator("#run-handover").click();
    await step_done(page, "step-handover");
    assert.equal(await page.locator('#handover-progress li[data-done="true"]').count(), 4);
    await page.screenshot({ path: path.join(SHOTS, "car-access-done-light.png"), fullPage: true });

    await page.locator("#ca-close").click();
    await page.waitForFunction(() => !document.querySelector("#ca-open").disabled, null, LONG);
    assert.equal(await page.locator("#step-scan .step-state").getAttribute("data-state"), "idle");

    // The Devices view fits a 420 px window: its board table scrolls inside itself.
    await page.setViewportSize({ width: 420, height: 800 });
    await page.keyboard.press("d");
    await page.locator("h1", { hasText: "Devices" }).waitFor();
    await page.keyboard.press("f");
    await page.locator("#device-table").waitFor(LONG);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 420), "the board table scrolls in itself");
    await page.screenshot({ path: path.join(SHOTS, "devices-420.png"), fullPage: true });
    await page.keyboard.press("?");
    assert.match(await page.locator("#shortcut-list").textContent(), /Find boards/);
    await page.keyboard.press("Escape");

    // With the backend gone, Find boards is disabled and says why in plain words.
    await boards.korvane.stop();
    await page.keyboard.press("r");
    await page.waitForFunction(() => document.querySelector("#find-boards")?.disabled === true, null, LONG);
    assert.match(await page.locator("#devices-offline").textContent(), /backend does not answer/);
    await page.screenshot({ path: path.join(SHOTS, "devices-offline-420.png"), fullPage: true });
    const unexpected = errors.filter((e) => !/Failed to load resource|ERR_CONNECTION_REFUSED|WebSocket/.test(e));
    assert.deepEqual(unexpected, []);
    await close();
  });
});

// The Car access view in a real Chromium against the staged korvane on four simulated boards: roles
// suggested, saved with each board's identity and matched by it after a board "moved", the boards
// opened and the whole demonstration run with one button, the analyser on the live streams, a
// reload that resumes, a step cancelled by closing, boards closed behind the page, a board
// unplugged while monitoring, and korvane gone. The page must never show what korvane does not
// have. Screenshots go to KORVANE_SCREENSHOT_DIR for review.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";

import { SHOTS, launch_browser, open_page, sim_control, start_on_simulated_boards } from "./support.mjs";

const LONG = { timeout: 90000 };
const ROLES = ["key", "car", "candidate", "monitor"];

describe("Car access view", () => {
  let browser;
  let boards;
  let url;
  let ptys;
  let page;
  let errors;
  let close_page;

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    boards = await start_on_simulated_boards("korvane-car-access-", ROLES, 36000);
    ({ url, ptys } = boards);
    browser = await launch_browser();
    ({ page, errors, close: close_page } = await open_page(browser));
  });

  after(async () => {
    await close_page?.();
    await browser?.close();
    await boards?.stop();
  });

  const step_state = (id) => page.locator(`#${id} .step-state`).getAttribute("data-state");
  const wait_state = (id, wanted, timeout = 90000) => page.waitForFunction(([step, want]) => {
    const state = document.querySelector(`#${step} .step-state`)?.dataset.state;
    if (state === "failed" && want !== "failed") throw new Error(document.querySelector(`#${step}-message`)?.textContent ?? "failed");
    return state === want;
  }, [id, wanted], { timeout, polling: 100 });
  // After a reload the page knows no search: the boards are found and given their suggested roles.
  const open_all = async () => {
    if (!discovered) {
      await page.locator("#ca-find").click();
      await page.waitForFunction(() => document.querySelectorAll("#role-key option").length > 1, null, LONG);
      discovered = true;
    }
    await page.locator("#ca-suggest").click();
    await page.locator("#ca-open").click();
    await live_streams(4);
  };
  let discovered = false;
  const live_streams = (n) => page.waitForFunction((count) =>
    document.querySelectorAll('#ca-board-table .stream[data-state="live"]').length === count, n, LONG);
  const post = (route, body) => fetch(url + route, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  const shots = async (name) => {
    await page.screenshot({ path: path.join(SHOTS, `${name}-light.png`), fullPage: true });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: path.join(SHOTS, `${name}-dark.png`), fullPage: true });
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize({ width: 420, height: 900 });
    await page.screenshot({ path: path.join(SHOTS, `${name}-420.png`), fullPage: true });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 420), `${name}: no sideways scrolling at 420 px`);
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize({ width: 1200, height: 720 });
  };

  test("suggested roles are saved with each board's identity and follow a board that moved", LONG, async () => {
    await page.goto(url + "/car-access");
    await page.locator("#ca-find").click();
    await page.waitForFunction(() => document.querySelectorAll("#role-key option").length > 1, null, LONG);
    // Each board is offered with its identifier and probe serial number.
    assert.match(await page.locator("#role-key").textContent(), /66:55:44:33:22:11 · probe SIM00000001/);
    await page.locator("#ca-suggest").click();
    for (const role of ROLES) assert.equal(await page.locator(`#role-${role}`).inputValue(), ptys[role], role);
    await page.locator("#ca-save").click();
    await page.locator("#ca-config-note", { hasText: "Saved 4 roles" }).waitFor();
    const saved = (await (await fetch(url + "/car_access/api/configuration")).json()).deviceList;
    assert.deepEqual(saved.map((e) => e.identifier), ["66:55:44:33:22:11", "66:55:44:33:22:12", "66:55:44:33:22:13", "66:55:44:33:22:14"]);

    // The saved file now says the key was on the candidate's port, and names a board that is not here.
    const moved = saved.map((e) => (e.role === "key" ? { ...e, port: ptys.candidate } : e));
    moved.push({ role: "monitor", port: ptys.monitor, identifier: "AA:AA:AA:AA:AA:AA", serial_number: "ELSEWHERE" });
    assert.equal((await post("/car_access/api/configuration", { deviceList: moved })).status, 200);
    await page.reload();
    await page.locator("#ca-open[disabled]").waitFor();
    assert.match(await page.locator("#ca-open").getAttribute("title"), /Find the boards first/);
    await page.locator("#ca-find").click();
    await page.locator("#ca-role-notes").waitFor(LONG);
    const notes = await page.locator("#ca-role-notes").textContent();
    assert.match(notes, new RegExp(`Key: the saved board 66:55:44:33:22:11 is now on ${ptys.key.replaceAll("/", "\\/")}`));
    assert.match(notes, /Monitor: the saved board AA:AA:AA:AA:AA:AA \(probe ELSEWHERE\) was not found/);
    assert.equal(await page.locator("#role-key").inputValue(), ptys.key, "the key's role follows its identity, not the port");
    assert.equal(await page.locator("#role-candidate").inputValue(), ptys.candidate);
    await page.screenshot({ path: path.join(SHOTS, "car-access-roles-light.png"), fullPage: true });
    await page.locator("#ca-suggest").click();
  });

  test("the whole demonstration runs from one button, each step confirmed by its board", { timeout: 180000 }, async () => {
    await page.locator("#ca-open").click();
    await page.locator("#ca-opening progress").waitFor();
    await live_streams(4);
    assert.equal(await page.locator("#run-scan").isDisabled(), true);
    assert.match(await page.locator("#run-scan").getAttribute("title"), /Start advertising on the key first/);
    await page.keyboard.press("g");
    await page.locator("#ca-demo-progress").waitFor();
    await page.screenshot({ path: path.join(SHOTS, "car-access-demo-running-light.png"), fullPage: true });
    await wait_state("step-handover", "done", 150000);
    for (const id of ["step-advertise", "step-scan", "step-monitor"]) assert.equal(await step_state(id), "done", id);
    assert.equal(await page.locator('#handover-progress li[data-done="true"]').count(), 4);
    assert.match(await page.locator("#step-monitor-message").textContent(), /monitoring stopped/);
    // The link's record reads in units, the address most significant byte first.
    const link = await page.locator("#ca-link").textContent();
    assert.match(link, /connection interval\d+(\.\d+)? ms/);
    assert.match(link, /dev address66:55:44:33:22:11/);
    await page.locator("#handover-again").waitFor();
    assert.match(await page.locator("#run-handover").textContent(), /Hand back to the car/);
    await shots("car-access-done");
  });

  test("the analyser decodes the live streams as the device API does, and exports what it shows", LONG, async () => {
    await page.keyboard.press("p");
    assert.equal(await page.evaluate(() => document.activeElement?.id), "an-title", "focus on the new view's heading");
    await page.selectOption("#an-board", ptys.car);
    await page.fill("#an-search", "NWP_LINK_ESTABLISHED_EVENT");
    await page.waitForFunction(() => /^[1-4] of /.test(document.querySelector("#an-count")?.textContent ?? ""), null, LONG);
    // By keyboard: the first row opens.
    await page.locator("#an-rows").focus();
    await page.keyboard.press("Home");
    await page.keyboard.press("Enter");
    const detail = await page.locator("#an-rows .vt-detail").first().textContent();
    assert.match(detail, /dev_address66:55:44:33:22:11/);
    assert.match(detail, /connection_interval\d+(\.\d+)? ms \(\d+ on the wire\)/);
    assert.match(detail, /connection_roleCENTRAL_ROLE \(8\)/);
    await page.fill("#an-search", "");
    await page.selectOption("#an-board", ptys.monitor);
    await page.selectOption("#an-event", "nwp:18");
    await page.locator("#an-plot canvas").first().waitFor();
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#an-export")]);
    assert.match(download.suggestedFilename(), /^korvane-monitor-NWP_CM_REPORT-/);
    const exported = readFileSync(await download.path(), "utf8").trim().split("\n").map((l) => JSON.parse(l));
    assert.ok(exported.length >= 3, `${exported.length} reports exported`);
    for (const record of exported) {
      assert.equal(record.board, ptys.monitor);
      assert.equal(record.node_comport, ptys.monitor);
      assert.equal(record.message.payload.event_type, 18);
      assert.equal(typeof record.decoded.rssi, "number");
    }
    await shots("analyser-live");
    await page.selectOption("#an-board", "");
    await page.selectOption("#an-event", "");
    await page.keyboard.press("c");
  });

  test("a reload resumes the open boards, and closing mid-step marks the step cancelled", LONG, async () => {
    await page.reload();
    await live_streams(4);
    assert.equal(await page.locator("#ca-open").isDisabled(), true);
    assert.equal(await page.locator("#ca-close").isDisabled(), false);
    assert.equal(await page.locator("#role-car-open").textContent(), `${ptys.car} · 66:55:44:33:22:12 · probe SIM00000002`);
    // A key that takes its command but never answers keeps Advertise running until the close.
    assert.equal(await sim_control(boards.ports_file, "key", "fault mute on"), "ok");
    await page.locator("#run-advertise").click();
    await wait_state("step-advertise", "running");
    await page.locator("#ca-close").click();
    await wait_state("step-advertise", "cancelled");
    assert.match(await page.locator("#step-advertise-message").textContent(), /Cancelled/);
    await page.screenshot({ path: path.join(SHOTS, "car-access-cancelled-light.png"), fullPage: true });
    assert.equal(await sim_control(boards.ports_file, "key", "fault mute off"), "ok");
    // korvane closes the boards once the key's start has given up waiting for the muted board.
    await page.waitForFunction(() => !document.querySelector("#ca-board-table"), null, LONG);
  });

  test("boards closed behind the page show as closed, and no step claims success", LONG, async () => {
    discovered = false;
    await open_all();
    assert.equal((await fetch(url + "/car_access/api/initialize-devices", { method: "DELETE" })).status, 200);
    await page.locator("#app-banner", { hasText: "closed outside this page" }).waitFor(LONG);
    await page.waitForFunction(() => !document.querySelector("#ca-board-table"), null, LONG);
    assert.equal(await page.locator("#run-advertise").isDisabled(), true);
    for (const id of ["step-advertise", "step-scan", "step-monitor", "step-handover"]) assert.notEqual(await step_state(id), "done", id);
    await page.screenshot({ path: path.join(SHOTS, "car-access-closed-elsewhere-light.png"), fullPage: true });
  });

  test("a board unplugged while monitoring turns red with the cause, and Stop and Close still work", LONG, async () => {
    await open_all();
    await page.locator("#run-advertise").click();
    await wait_state("step-advertise", "done");
    await page.locator("#run-scan").click();
    await wait_state("step-scan", "done");
    await page.locator("#run-monitor-start").click();
    await wait_state("step-monitor", "done");
    assert.equal(await sim_control(boards.ports_file, "monitor", "unplug"), "ok");
    await page.locator('#ca-board-table tr[data-state="gone"]').waitFor(LONG);
    assert.match(await page.locator('#ca-board-table tr[data-state="gone"] .gone-cause').textContent(), /is gone/);
    await page.locator("#app-banner", { hasText: "The monitor board is gone" }).waitFor();
    await wait_state("step-monitor", "ended");
    assert.equal(await step_state("step-scan"), "done", "the link does not need the monitor");
    assert.equal(await page.locator("#ca-close").isDisabled(), false);
    assert.equal(await page.locator("#run-monitor-stop").isDisabled(), false, "Stop stays usable");
    await shots("car-access-gone");
  });

  test("with korvane gone the page says so and shows nothing as open", LONG, async () => {
    await boards.korvane.stop();
    await page.keyboard.press("r");
    await page.locator("#app-banner", { hasText: "korvane does not answer" }).waitFor(LONG);
    await page.waitForFunction(() => document.querySelectorAll('#ca-board-table .stream[data-state="live"]').length === 0, null, LONG);
    for (const id of ["step-advertise", "step-scan", "step-monitor", "step-handover"]) assert.notEqual(await step_state(id), "done", id);
    assert.equal(await page.locator("#ca-open").isDisabled(), true);
    await page.screenshot({ path: path.join(SHOTS, "car-access-korvane-gone-light.png"), fullPage: true });
    // The Devices view at 420 px says it too.
    await page.setViewportSize({ width: 420, height: 900 });
    await page.keyboard.press("d");
    await page.locator("#devices-offline", { hasText: "backend does not answer" }).waitFor(LONG);
    await page.screenshot({ path: path.join(SHOTS, "devices-offline-420.png"), fullPage: true });
    const unexpected = errors.filter((e) => !/Failed to load resource|ERR_CONNECTION_REFUSED|WebSocket/.test(e));
    assert.deepEqual(unexpected, []);
  });
});

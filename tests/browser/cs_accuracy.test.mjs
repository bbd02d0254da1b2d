// Channel Sounding accuracy in the view: the simulated key stands at a fixed distance, the user
// enters that distance as the reference, and the view shows each result's error, the run's
// statistics and histogram, and exports the results with their errors.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";

import { SHOTS, launch_browser, open_page, start_on_simulated_boards } from "./support.mjs";
import { accuracy, histogram, percentile } from "../../ui/browser/js/cs_statistics.js";

const LONG = { timeout: 120000 };
const REFERENCE = 3;

// One command to a simulated board's control socket; its answer line.
function control(socket_path, command) {
  return new Promise((resolve, reject) => {
    const socket = net.createConnection(socket_path, () => socket.write(command + "\n"));
    let text = "";
    socket.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) {
        socket.end();
        resolve(text.trim());
      }
    });
    socket.on("error", reject);
  });
}

describe("Channel Sounding accuracy", () => {
  let browser;
  let boards;

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    boards = await start_on_simulated_boards("korvane-cs-accuracy-", ["key", "car"], 39000);
    browser = await launch_browser();
  });

  after(async () => {
    await browser?.close();
    await boards?.stop();
  });

  test("the statistics are the nearest-rank ones of the errors", () => {
    const s = accuracy([2.9, 3.1, 3.3, 3.0], 3);
    assert.equal(s.count, 4);
    assert.ok(Math.abs(s.bias - 0.075) < 1e-9);
    assert.ok(Math.abs(s.sd - Math.sqrt(((-0.175) ** 2 + 0.025 ** 2 + 0.225 ** 2 + (-0.075) ** 2) / 3)) < 1e-9);
    assert.ok(Math.abs(s.p50 - 0.1) < 1e-9);
    assert.ok(Math.abs(s.p95 - 0.3) < 1e-9);
    assert.equal(percentile([], 0.5), null);
    assert.equal(accuracy([1, 2], null), null);
    assert.equal(histogram(s.errors).reduce((a, b) => a + b.count, 0), 4);
  });

  async function post(route, body) {
    const answer = await fetch(boards.url + route, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    assert.equal(answer.status, 200, route);
    return answer.json();
  }

  test("a reference distance shows every result's error, the statistics and the histogram, and they export", LONG, async () => {
    const entries = JSON.parse(readFileSync(boards.ports_file, "utf8"));
    const board = (name) => entries.find((e) => e.board === name);
    assert.equal(await control(board("car").control, `ranging fixed ${REFERENCE}`), "ok");
    assert.equal(await control(board("car").control, "ranging noise 0.05"), "ok");
    const device_list = ["key", "car"].map((role) => ({ port: board(role).device, serial_number: board(role).serial_number, role }));
    await post("/car_access/api/initialize-devices", { deviceList: device_list, startPort: 42000 + (process.pid % 300) * 4 });
    await post("/car_access/api/advertise", { comPort: board("key").device });
    const link = await post("/car_access/api/scan", { comPort: board("car").device });

    const { page, errors, close } = await open_page(browser);
    await page.goto(boards.url + "/channel-sounding");
    await page.locator("#cs-title").waitFor();
    await page.locator("#cs-acc-none").waitFor();
    await page.waitForFunction((car) => document.querySelector("#cs-car")?.value === car, board("car").device, LONG);
    await page.selectOption("#cs-role", "8");
    await page.fill("#cs-handle", String(link.connection_handle));
    await page.click("#cs-setup");
    await page.locator("#cs-message.ok", { hasText: "Channel sounding setup complete" }).waitFor(LONG);
    await page.click("#cs-start");
    await page.locator("#cs-message.ok", { hasText: "Channel sounding enabled" }).waitFor(LONG);
    await page.fill("#cs-reference", String(REFERENCE));
    await page.waitForFunction(() => Number(document.querySelector("#cs-acc-count")?.textContent ?? 0) >= 10, null, LONG);
    await page.click("#cs-stop");
    await page.locator("#cs-message.ok", { hasText: "Channel sounding disabled" }).waitFor(LONG);

    const metres = async (id) => Number((await page.textContent(id)).replace("−", "-").replace(" m", ""));
    const count = Number(await page.textContent("#cs-acc-count"));
    assert.ok(Math.abs(await metres("#cs-acc-bias")) < 0.05, "no bias at a fixed distance");
    const sd = await metres("#cs-acc-sd");
    assert.ok(sd > 0.01 && sd < 0.12, `sd ${sd} near the simulator's 0.05 m`);
    assert.ok((await metres("#cs-acc-p50")) <= (await metres("#cs-acc-p95")));
    const bars = await page.locator("#cs-histogram rect").evaluateAll((els) => els.map((e) => Number(e.dataset.count)));
    assert.equal(bars.length, 21);
    assert.ok(bars.reduce((a, b) => a + b, 0) >= count);
    await page.screenshot({ path: path.join(SHOTS, "channel-sounding-accuracy-light.png"), fullPage: true });

    const [download] = await Promise.all([page.waitForEvent("download", LONG), page.click("#cs-export")]);
    const exported = JSON.parse(readFileSync(await download.path(), "utf8"));
    assert.equal(exported.reference_m, REFERENCE);
    assert.ok(exported.results.length >= count);
    assert.equal(exported.statistics.count, exported.results.length);
    for (const r of exported.results) assert.ok(Math.abs(r.error_m - (r.distance - REFERENCE)) < 1e-9);
    const unexpected = errors.filter((e) => !/Failed to load resource|ERR_CONNECTION_REFUSED|WebSocket/.test(e));
    assert.deepEqual(unexpected, []);
    await close();
  });
});

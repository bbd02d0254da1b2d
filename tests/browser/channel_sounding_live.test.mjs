// The Channel Sounding view against the staged korvane on a simulated key and car: the boards are
// opened, the key advertises and the car connects through the REST API, then a user sets up and
// starts sounding from the view and watches the car's distances arrive through the proxy.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";

import { SHOTS, launch_browser, open_page, start_on_simulated_boards } from "./support.mjs";

const LONG = { timeout: 120000 };

describe("Channel Sounding view on simulated boards", () => {
  let browser;
  let boards;
  let url;
  let ports_file;

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    boards = await start_on_simulated_boards("korvane-cs-live-", ["key", "car"], 37000);
    ({ url, ports_file } = boards);
    browser = await launch_browser();
  });

  after(async () => {
    await browser?.close();
    await boards?.stop();
  });

  async function post(route, body) {
    const answer = await fetch(url + route, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
    });
    assert.equal(answer.status, 200, route);
    return answer.json();
  }

  test("a user sets up sounding between the car and the key and watches the distance", LONG, async () => {
    const entries = JSON.parse(readFileSync(ports_file, "utf8"));
    const board = (name) => entries.find((e) => e.board === name);
    const device_list = ["key", "car"].map((role) => ({ port: board(role).device, serial_number: board(role).serial_number, role }));
    // korvane chooses the stream ports; the page learns them from its list of open boards.
    const stream_ports = await post("/car_access/api/initialize-devices", { deviceList: device_list });
    assert.equal(stream_ports.length, 2);
    await post("/car_access/api/advertise", { comPort: board("key").device });
    const link = await post("/car_access/api/scan", { comPort: board("car").device });
    assert.ok(link && link.connection_handle !== undefined, `connected: ${JSON.stringify(link)}`);

    const { page, errors, close } = await open_page(browser);
    await page.goto(url + "/channel-sounding");
    await page.locator("#cs-title").waitFor();
    await page.waitForFunction(() => document.querySelector("#cs-stream")?.textContent.startsWith("open"), null, LONG);
    assert.equal(await page.inputValue("#cs-car"), board("car").device, "the open car, from korvane's list");
    await page.selectOption("#cs-role", "8");
    await page.fill("#cs-handle", String(link.connection_handle));
    await page.click("#cs-setup");
    await page.locator("#cs-message.ok", { hasText: "Channel sounding setup complete" }).waitFor(LONG);
    await page.click("#cs-start");
    await page.locator("#cs-message.ok", { hasText: "Channel sounding enabled" }).waitFor(LONG);
    await page.waitForFunction(() => Number(document.querySelector("#cs-plot")?.dataset.points ?? 0) >= 5, null, LONG);
    assert.match(await page.textContent("#cs-distance"), /^\d+\.\d\d m$/);
    await page.screenshot({ path: path.join(SHOTS, "channel-sounding-live-light.png"), fullPage: true });
    await page.click("#cs-stop");
    await page.locator("#cs-message.ok", { hasText: "Channel sounding disabled" }).waitFor(LONG);

    const answer = await fetch(url + "/car_access/api/initialize-devices", { method: "DELETE" });
    assert.equal(answer.status, 200);
    const unexpected = errors.filter((e) => !/Failed to load resource|ERR_CONNECTION_REFUSED|WebSocket/.test(e));
    assert.deepEqual(unexpected, []);
    await close();
  });
});

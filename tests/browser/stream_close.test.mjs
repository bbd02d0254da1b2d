// How a browser sees a board's stream end: Chromium's own WebSocket on the stream of a simulated
// board that the car-access API opened. DELETE of the boards closes the stream with a close frame
// (1001, going away, a clean close), not a bare end of the connection (1006).
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import { launch_browser, open_page, start_on_simulated_boards } from "./support.mjs";

const LONG = { timeout: 120000 };

describe("Board streams in a browser", () => {
  let browser;
  let boards;

  before(async () => {
    boards = await start_on_simulated_boards("korvane-stream-close-", ["key", "monitor"], 38000);
    browser = await launch_browser();
  });

  after(async () => {
    await browser?.close();
    await boards?.stop();
  });

  test("closing the boards ends each stream with 1001, cleanly", LONG, async () => {
    const { url, ports_file } = boards;
    const entries = JSON.parse(readFileSync(ports_file, "utf8"));
    const deviceList = entries.map((e) => ({ port: e.device, serial_number: e.serial_number }));
    const opened = await fetch(url + "/car_access/api/initialize-devices", {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ deviceList, startPort: 42000 + (process.pid % 300) * 4 }),
    });
    assert.equal(opened.status, 200);
    const stream_ports = await opened.json();
    assert.equal(stream_ports.length, 2);

    const { page, close } = await open_page(browser);
    await page.goto(url + "/");
    // Each stream is opened by the page itself; its close event is kept for the test.
    await page.evaluate((ports) => {
      window.stream_ends = [];
      window.streams_open = Promise.all(ports.map((port) => new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
        ws.onopen = () => resolve();
        ws.onerror = () => reject(new Error(`stream ${port} did not open`));
        ws.onclose = (event) => window.stream_ends.push({ port, code: event.code, clean: event.wasClean });
      })));
    }, stream_ports);
    await page.evaluate(() => window.streams_open);

    const deleted = await fetch(url + "/car_access/api/initialize-devices", { method: "DELETE" });
    assert.equal(deleted.status, 200);
    await page.waitForFunction(() => window.stream_ends.length === 2, null, LONG);
    const ends = await page.evaluate(() => window.stream_ends);
    for (const end of ends) assert.deepEqual({ code: end.code, clean: end.clean }, { code: 1001, clean: true }, `stream ${end.port}`);
    await close();
  });
});

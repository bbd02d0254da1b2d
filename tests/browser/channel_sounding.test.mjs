// The Channel Sounding view in a real Chromium on the staged korvane. The car node's stream is
// played by the test at the proxy's WebSocket address, as a simulated car streams it: distance
// events in the board stream's JSON form; the two sounding resources answer as on a simulated car.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync } from "node:fs";
import path from "node:path";

import { SHOTS, launch_browser, open_page, run, stage_copy } from "./support.mjs";

function start_korvane() {
  const dir = stage_copy("korvane-cs-", ["korvane", "korvane_wsp"], ["ui"]);
  const port = 31000 + (process.pid % 300) * 8;
  const child = run(path.join(dir, "korvane"), ["--skip_browser", "--port", String(port)], {}, (out) => {
    const url = /Korvane UI: (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
    const proxy = /Proxy program started on port (\d+) as process (\d+)/.exec(out);
    return url && proxy ? { url: url[1] } : null;
  }, "korvane");
  return { ready: child.ready, stop: async () => { await child.stop(); rmSync(dir, { recursive: true, force: true }); } };
}

const hex = (bytes) => bytes.map((b) => b.toString(16).toUpperCase().padStart(2, "0")).join(":");
const u32 = (v) => [v & 255, (v >> 8) & 255, (v >> 16) & 255, (v >>> 24) & 255];

// One distance event of the car node's stream; every fifth one in the extended form.
function distance_message(i) {
  const cm = Math.round(250 + 180 * Math.sin(i / 6));
  const extended = i % 5 === 4;
  const data = extended ? [0, ...u32(cm), ...u32(80), ...u32(60), ...new Array(3392).fill(0)] : [...u32(cm), ...u32(80), ...u32(60)];
  return JSON.stringify({
    identifier: "66:55:44:33:22:12",
    message: { originator: "Nwp", type: "AsyncReq", subsystem: "RTLS", command: "NWP",
      payload: { event_type: extended ? 97 : 96, data: hex(data) } },
    node_comport: "/dev/pts/9",
  });
}

describe("Channel Sounding view", () => {
  let korvane, info, browser;
  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    korvane = start_korvane();
    info = await korvane.ready;
    browser = await launch_browser();
  });
  after(async () => {
    await browser?.close();
    await korvane?.stop();
  });

  async function prepared_page(scheme, viewport) {
    const ctx = await open_page(browser, scheme);
    const { page } = ctx;
    if (viewport) await page.setViewportSize(viewport);
    const requests = [];
    await page.route("**/channel-sounding/api/channel-sounding/setup", async (route) => {
      requests.push(["setup", route.request().postDataJSON()]);
      await new Promise((r) => setTimeout(r, 700));
      await route.fulfill({ json: { success: true, message: "Channel sounding setup complete" } });
    });
    await page.route("**/channel-sounding/api/channel-sounding", async (route) => {
      const body = route.request().postDataJSON();
      requests.push(["sounding", body]);
      await route.fulfill({ json: { success: true, message: body.enable ? "Channel sounding enabled" : "Channel sounding disabled" } });
    });
    await page.route("**/wsp/api/open-websocket", async (route) => {
      if (route.request().method() !== "POST") return route.continue();
      requests.push(["proxy", route.request().postDataJSON()]);
      await route.fulfill({ json: { success: true, data: [9100] } });
    });
    let sent = 0;
    const timers = [];
    await page.routeWebSocket("ws://127.0.0.1:9100/", (ws) => {
      const timer = setInterval(() => ws.send(distance_message(sent++)), 120);
      timers.push(timer);
      ws.onClose(() => clearInterval(timer));
    });
    await page.goto(`${info.url}/channel-sounding`);
    await page.locator("#cs-title").waitFor();
    // The stream player stops with its page, also when the page closes before the socket does.
    const close = async () => {
      for (const t of timers) clearInterval(t);
      await ctx.close();
    };
    return { ...ctx, close, requests };
  }

  test("set up, start, and the plot receives the car's distances", async () => {
    const { page, errors, close, requests } = await prepared_page("light");
    await page.fill("#cs-car", "/dev/pts/9");
    await page.selectOption("#cs-role", "8");
    await page.fill("#cs-handle", "0");
    await page.fill("#cs-stream-port", "8001");
    await page.click("#cs-setup");
    await page.locator("#cs-progress progress").waitFor();
    await page.locator("#cs-message.ok", { hasText: "Channel sounding setup complete" }).waitFor();
    await page.click("#cs-start");
    await page.locator("#cs-message.ok", { hasText: "Channel sounding enabled" }).waitFor();
    await page.waitForFunction(() => Number(document.querySelector("#cs-plot")?.dataset.points ?? 0) >= 20, null, { timeout: 30000 });
    assert.match(await page.textContent("#cs-distance"), /^\d+\.\d\d m$/);
    assert.match(await page.textContent("#cs-rate"), /\/s$/);
    assert.equal(await page.textContent("#cs-stream"), "receiving");
    assert.deepEqual(requests[0], ["setup", { carNodeComport: "/dev/pts/9", connectionRole: 8, connectionHandle: 0 }]);
    assert.deepEqual(requests.find((r) => r[0] === "proxy")[1], { ui_port: 9100, bkn_ports: [8001] });
    await page.screenshot({ path: path.join(SHOTS, "channel-sounding-light.png"), fullPage: true });
    await page.click("#cs-stop");
    await page.locator("#cs-message.ok", { hasText: "Channel sounding disabled" }).waitFor();
    assert.deepEqual(errors, []);
    await close();
  });

  for (const [scheme, viewport, shot] of [["dark", null, "channel-sounding-dark"], ["light", { width: 420, height: 900 }, "channel-sounding-420"]]) {
    test(`plots in the ${shot} layout`, async () => {
      const { page, errors, close } = await prepared_page(scheme, viewport);
      await page.fill("#cs-car", "/dev/pts/9");
      await page.fill("#cs-stream-port", "8001");
      await page.click("#cs-start");
      await page.waitForFunction(() => Number(document.querySelector("#cs-plot")?.dataset.points ?? 0) >= 30, null, { timeout: 30000 });
      await page.screenshot({ path: path.join(SHOTS, `${shot}.png`), fullPage: true });
      assert.deepEqual(errors, []);
      await close();
    });
  }
});

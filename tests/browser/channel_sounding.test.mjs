// The Channel Sounding view in a real Chromium on the staged korvane. korvane's list of open boards
// names a car, the proxy's answer and the car's stream are played by the test as a simulated car
// streams them: the CS configuration event before the setup answers, the procedure-enable event
// and then distance events once sounding starts. The buttons go in order, and a step counts only
// when the car's event confirmed it.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";

import { SHOTS, launch_browser, nwp_message, open_page, start_korvane_alone } from "./support.mjs";

const CAR = "/dev/pts/9";
const STREAM = 9100;
const u32 = (v) => [v & 255, (v >> 8) & 255, (v >> 16) & 255, (v >>> 24) & 255];

// One distance event of the car's stream; every fifth one in the extended form.
function distance_message(i) {
  const cm = Math.round(250 + 180 * Math.sin(i / 6));
  const extended = i % 5 === 4;
  const data = extended ? [0, ...u32(cm), ...u32(80), ...u32(60), ...new Array(3392).fill(0)] : [...u32(cm), ...u32(80), ...u32(60)];
  return nwp_message(extended ? 97 : 96, data, CAR, "66:55:44:33:22:12");
}

describe("Channel Sounding view", () => {
  let korvane, info, browser;
  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    korvane = start_korvane_alone("korvane-cs-", 31000);
    info = await korvane.ready;
    browser = await launch_browser();
  });
  after(async () => {
    await browser?.close();
    await korvane?.stop();
  });

  async function prepared(scheme, viewport, { confirm = true } = {}) {
    const ctx = await open_page(browser, scheme);
    const { page } = ctx;
    if (viewport) await page.setViewportSize(viewport);
    const requests = [];
    let socket = null;
    let sent = 0;
    const timers = [];
    await page.route("**/car_access/api/devices", (route) => route.fulfill({ json: { devices: [{
      port: CAR, identifier: "66:55:44:33:22:12", serial_number: "SIM00000002", role: "car", capabilities: ["CM", "Central", "CS"],
      websocket_port: 45556, state: "open", message: null }] } }));
    await page.route("**/wsp/api/open-websocket", (route) => (route.request().method() === "POST"
      ? route.fulfill({ json: { success: true, data: [STREAM] } }) : route.fulfill({ json: { success: true } })));
    await page.route("**/channel-sounding/api/channel-sounding/setup", async (route) => {
      requests.push(["setup", route.request().postDataJSON()]);
      await new Promise((r) => setTimeout(r, 700));
      if (confirm) socket?.send(nwp_message(65, new Array(34).fill(0), CAR));
      await route.fulfill({ json: { success: true, message: "Channel sounding setup complete" } });
    });
    await page.route("**/channel-sounding/api/channel-sounding", async (route) => {
      const body = route.request().postDataJSON();
      requests.push(["sounding", body]);
      if (body.enable) {
        socket?.send(nwp_message(68, new Array(20).fill(0), CAR));
        timers.push(setInterval(() => socket?.send(distance_message(sent++)), 120));
      } else {
        for (const t of timers) clearInterval(t);
      }
      await route.fulfill({ json: { success: true, message: body.enable ? "Channel sounding enabled" : "Channel sounding disabled" } });
    });
    await page.routeWebSocket(`ws://127.0.0.1:${STREAM}/`, (ws) => {
      socket = ws;
      ws.onClose(() => {
        socket = null;
      });
    });
    await page.goto(`${info.url}/channel-sounding`);
    await page.locator("#cs-title").waitFor();
    await page.waitForFunction(() => document.querySelector("#cs-stream")?.textContent.startsWith("open"));
    const close = async () => {
      for (const t of timers) clearInterval(t);
      await ctx.close();
    };
    return { ...ctx, close, requests };
  }

  test("set up, start and stop go in order, each confirmed by the car, and the plot receives the distances", async () => {
    const { page, errors, close, requests } = await prepared("light");
    assert.equal(await page.inputValue("#cs-car"), CAR, "the open car is chosen");
    assert.equal(await page.isDisabled("#cs-setup"), true, "no handle yet");
    assert.match(await page.textContent("#cs-why"), /connection handle/);
    assert.equal(await page.isDisabled("#cs-start"), true);
    assert.equal(await page.isDisabled("#cs-stop"), true);
    await page.selectOption("#cs-role", "8");
    await page.fill("#cs-handle", "0");
    await page.click("#cs-setup");
    await page.locator("#cs-progress progress").waitFor();
    await page.locator("#cs-message.ok", { hasText: "the car reported its CS configuration" }).waitFor();
    assert.equal(await page.isDisabled("#cs-stop"), true, "nothing runs yet");
    await page.click("#cs-start");
    await page.locator("#cs-message.ok", { hasText: "the car runs CS procedures" }).waitFor();
    assert.equal(await page.isDisabled("#cs-start"), true, "it runs already");
    await page.waitForFunction(() => Number(document.querySelector("#cs-plot")?.dataset.points ?? 0) >= 20, null, { timeout: 30000 });
    assert.match(await page.textContent("#cs-distance"), /^\d+\.\d\d m$/);
    assert.match(await page.textContent("#cs-rate"), /\/s$/);
    assert.match(await page.textContent("#cs-stream"), /^receiving/);
    assert.deepEqual(requests[0], ["setup", { carNodeComport: CAR, connectionRole: 8, connectionHandle: 0 }]);
    await page.screenshot({ path: path.join(SHOTS, "channel-sounding-light.png"), fullPage: true });
    await page.click("#cs-stop");
    await page.locator("#cs-message.ok", { hasText: "Channel sounding disabled" }).waitFor();
    await page.locator("#cs-stream", { hasText: "sounding stopped" }).waitFor();
    assert.equal(await page.isDisabled("#cs-stop"), true);
    assert.equal(await page.isDisabled("#cs-start"), false);
    assert.deepEqual(errors, []);
    await close();
  });

  test("a setup that korvane answers but the car never confirms is not taken for done", async () => {
    const { page, errors, close } = await prepared("light", null, { confirm: false });
    await page.fill("#cs-handle", "0");
    await page.click("#cs-setup");
    await page.locator("#cs-message.bad", { hasText: "did not report NWP_CS_CONFIG_COMPLETE" }).waitFor({ timeout: 30000 });
    assert.equal(await page.isDisabled("#cs-start"), true);
    assert.match(await page.getAttribute("#cs-start", "title"), /Set up Channel Sounding/);
    assert.deepEqual(errors, []);
    await close();
  });

  for (const [scheme, viewport, shot] of [["dark", null, "channel-sounding-dark"], ["light", { width: 420, height: 900 }, "channel-sounding-420"]]) {
    test(`plots in the ${shot} layout`, async () => {
      const { page, errors, close } = await prepared(scheme, viewport);
      await page.fill("#cs-handle", "0");
      await page.click("#cs-setup");
      await page.locator("#cs-message.ok").waitFor();
      await page.click("#cs-start");
      await page.waitForFunction(() => Number(document.querySelector("#cs-plot")?.dataset.points ?? 0) >= 30, null, { timeout: 30000 });
      await page.screenshot({ path: path.join(SHOTS, `${shot}.png`), fullPage: true });
      if (viewport) assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 420), "no sideways scrolling at 420 px");
      assert.deepEqual(errors, []);
      await close();
    });
  }
});

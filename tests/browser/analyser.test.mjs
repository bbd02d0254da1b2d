// The packet analyser in a real Chromium with 100,000 messages of a monitor board: korvane serves
// the UI and the layouts, the list of open boards and the proxy's answer are played, and a local
// WebSocket plays the monitor's stream. Scrolling is timed frame by frame (the figure is printed),
// then search, filters, an opened row and the filtered export are checked.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";

import { SHOTS, launch_browser, nwp_message, open_page, play_server, start_korvane_alone } from "./support.mjs";

const COUNT = 100000;
const PORT = "/dev/pts/90";
const u16 = (v) => [v & 255, (v >> 8) & 255];
const u32 = (v) => [v & 255, (v >> 8) & 255, (v >> 16) & 255, (v >>> 24) & 255];

// Connection-monitor reports, and every 1000th message a connection update (its type in turn).
function message(i) {
  if (i % 1000 === 999) {
    const type = Math.floor(i / 1000) % 3;
    return nwp_message(21, [...u16(0), ...u32(0x8e89bed6), ...u16(i & 0xffff), type, 2, 1, 2], PORT);
  }
  const rssi = -50 - (i % 20);
  return nwp_message(18, [...u16(0), ...u16(i % 4 ? 0 : 27), 0, 2, rssi & 255, i % 37, i & 1, (i >> 1) & 1], PORT);
}
const PARAM_UPDATES = Array.from({ length: COUNT }, (_, i) => i).filter((i) => i % 1000 === 999 && Math.floor(i / 1000) % 3 === 2).length;

describe("Packet analyser", () => {
  let korvane, info, browser, stream;
  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    korvane = start_korvane_alone("korvane-analyser-", 32000);
    info = await korvane.ready;
    stream = await play_server(async (send) => {
      for (let i = 0; i < COUNT; i += 2000) await send(Array.from({ length: Math.min(2000, COUNT - i) }, (_, j) => message(i + j)));
    });
    browser = await launch_browser();
  });
  after(async () => {
    await browser?.close();
    await stream?.close();
    await korvane?.stop();
  });

  async function prepared(scheme = "light", viewport = null) {
    const ctx = await open_page(browser, scheme);
    if (viewport) await ctx.page.setViewportSize(viewport);
    await ctx.page.route("**/car_access/api/devices", (route) => route.fulfill({ json: { devices: [{
      port: PORT, identifier: "66:55:44:33:22:14", serial_number: "SIM00000004", role: "monitor", capabilities: ["CM"],
      websocket_port: 45555, state: "open", message: null }] } }));
    await ctx.page.route("**/wsp/api/open-websocket", (route) => (route.request().method() === "POST"
      ? route.fulfill({ json: { success: true, data: [stream.port] } }) : route.fulfill({ json: { success: true } })));
    const started = Date.now();
    await ctx.page.goto(`${info.url}/analyser`);
    await ctx.page.locator("#an-count", { hasText: `${COUNT} of ${COUNT} shown` }).waitFor({ timeout: 120000 });
    return { ...ctx, took_ms: Date.now() - started };
  }

  test("100,000 rows scroll smoothly, and search, filters, opened rows and export work on them", { timeout: 240000 }, async () => {
    const { page, errors, close, took_ms } = await prepared();
    console.log(`analyser: ${COUNT} messages received and listed in ${took_ms} ms`);

    // Frame times while the table is scrolled through all its rows, 2000 px a frame, then back.
    const frames = await page.evaluate(async () => {
      const v = document.querySelector("#an-rows");
      const times = [];
      let last = performance.now();
      await new Promise((resolve) => {
        let n = 0;
        const step = (t) => {
          times.push(t - last);
          last = t;
          v.scrollTop = n < 150 ? v.scrollTop + 2000 * (n + 1) : v.scrollHeight * ((n - 150) / 150);
          if (++n < 300) requestAnimationFrame(step);
          else resolve();
        };
        requestAnimationFrame(step);
      });
      times.shift();
      const sorted = [...times].sort((a, b) => a - b);
      const rows = document.querySelectorAll("#an-rows .vt-row:not([hidden])").length;
      return { mean: times.reduce((a, b) => a + b, 0) / times.length, p95: sorted[Math.floor(times.length * 0.95)],
        max: sorted[sorted.length - 1], rows };
    });
    console.log(`analyser: scrolling ${COUNT} rows, frame time mean ${frames.mean.toFixed(1)} ms, p95 ${frames.p95.toFixed(1)} ms, `
      + `max ${frames.max.toFixed(1)} ms, ${frames.rows} row elements in the page`);
    assert.ok(frames.rows < 120, `only the rows in view exist (${frames.rows})`);
    assert.ok(frames.p95 < 50, `p95 frame time ${frames.p95} ms`);

    // Names and units come from korvane's layouts.
    await page.locator("#an-rows").press("End");
    await page.locator("#an-rows").press("Enter");
    const detail = page.locator("#an-rows .vt-detail");
    await detail.waitFor();
    assert.match(await detail.textContent(), /rssi-?\d+ dBm/);
    assert.match(await detail.textContent(), /conn_roleCM_CONNECTION_ROLE_CENTRAL \(2\)/);
    await page.screenshot({ path: path.join(SHOTS, "analyser-100k-light.png"), fullPage: true });

    // Search and an event filter over every row, then the export of exactly those rows.
    const searched = Date.now();
    await page.fill("#an-search", "CM_PARAM_UPDATE_EVT");
    await page.locator("#an-count", { hasText: `${PARAM_UPDATES} of ${COUNT} shown` }).waitFor({ timeout: 30000 });
    console.log(`analyser: search through ${COUNT} rows answered in ${Date.now() - searched} ms (first search decodes every row)`);
    await page.selectOption("#an-event", "nwp:21");
    await page.locator("#an-count", { hasText: `${PARAM_UPDATES} of ${COUNT} shown` }).waitFor();
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#an-export")]);
    assert.match(download.suggestedFilename(), /^korvane-NWP_CM_CONN_UPDATE_EVENT-search-CM_PARAM_UPDATE_EVT-.*\.jsonl$/);
    const lines = readFileSync(await download.path(), "utf8").trim().split("\n").map((l) => JSON.parse(l));
    assert.equal(lines.length, PARAM_UPDATES);
    for (const l of lines) {
      assert.equal(l.message.payload.event_type, 21);
      assert.equal(l.decoded.update_type, "CM_PARAM_UPDATE_EVT");
      assert.equal(l.board, PORT);
    }

    // One pause holds the table and the plot.
    await page.fill("#an-search", "");
    await page.selectOption("#an-event", "");
    await page.click("#an-pause");
    await page.locator("#an-count", { hasText: "paused" }).waitFor();
    assert.equal(await page.locator("#an-pause").getAttribute("aria-pressed"), "true");
    await page.click("#an-pause");
    assert.deepEqual(errors, []);
    await close();
  });

  for (const [scheme, viewport, shot] of [["dark", null, "analyser-100k-dark"], ["light", { width: 420, height: 900 }, "analyser-100k-420"]]) {
    test(`the ${shot} layout`, { timeout: 180000 }, async () => {
      const { page, errors, close } = await prepared(scheme, viewport);
      await page.locator("#an-rows .vt-row").first().click();
      await page.screenshot({ path: path.join(SHOTS, `${shot}.png`), fullPage: true });
      if (viewport) assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 420), "no sideways scrolling at 420 px");
      assert.deepEqual(errors, []);
      await close();
    });
  }
});

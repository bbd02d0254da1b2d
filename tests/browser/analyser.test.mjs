// The packet analyser in a real Chromium with 100,000 rows of a monitor board: korvane serves the UI
// and the layouts, the list of open boards and the proxy's answer are played, a local WebSocket
// plays the monitor's live stream, and a capture of 100,000 messages is opened (the browser takes a
// live stream at a few thousand messages a second under the test driver, too slow to stream them
// all in a lean test). Scrolling is timed frame by frame (the figures are printed), then search,
// filters, an opened row and the filtered export are checked.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { SHOTS, launch_browser, nwp_message, open_page, play_server, start_korvane_alone } from "./support.mjs";

const COUNT = 100000;
const LIVE = 2000;
const TOTAL = COUNT + LIVE;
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
// A line of the analyser's export: when and where it was received, then the message.
const capture_line = (i) => JSON.stringify({ received: new Date(Date.UTC(2026, 11, 19, 8, 0, 0) + i * 25).toISOString(),
  board: PORT, role: "monitor", direction: "in", ...JSON.parse(message(i)) });
const param_update = (i) => i % 1000 === 999 && Math.floor(i / 1000) % 3 === 2;
const PARAM_UPDATES = Array.from({ length: COUNT }, (_, i) => i).filter(param_update).length;
const LIVE_PARAM_UPDATES = Array.from({ length: LIVE }, (_, i) => COUNT + i).filter(param_update).length;

describe("Packet analyser", () => {
  let korvane, info, browser, stream, dir, capture;
  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    korvane = start_korvane_alone("korvane-analyser-", 32000);
    info = await korvane.ready;
    stream = await play_server((send) => send(Array.from({ length: LIVE }, (_, j) => message(COUNT + j))));
    dir = mkdtempSync(path.join(tmpdir(), "korvane-capture-"));
    capture = path.join(dir, "monitor-capture.jsonl");
    writeFileSync(capture, Array.from({ length: COUNT }, (_, i) => capture_line(i)).join("\n") + "\n");
    browser = await launch_browser();
  });
  after(async () => {
    await browser?.close();
    await stream?.close();
    await korvane?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  async function prepared(scheme = "light", viewport = null) {
    const ctx = await open_page(browser, scheme);
    if (viewport) await ctx.page.setViewportSize(viewport);
    await ctx.page.route("**/car_access/api/devices", (route) => route.fulfill({ json: { devices: [{
      port: PORT, identifier: "66:55:44:33:22:14", serial_number: "SIM00000004", role: "monitor", capabilities: ["CM"],
      websocket_port: 45555, state: "open", message: null }] } }));
    await ctx.page.route("**/wsp/api/open-websocket", (route) => (route.request().method() === "POST"
      ? route.fulfill({ json: { success: true, data: [stream.port] } }) : route.fulfill({ json: { success: true } })));
    let started = Date.now();
    await ctx.page.goto(`${info.url}/analyser`);
    await ctx.page.locator("#an-count", { hasText: `${LIVE} of ${LIVE} shown` }).waitFor({ timeout: 60000 });
    const live_ms = Date.now() - started;
    started = Date.now();
    await ctx.page.setInputFiles("#an-file", capture);
    await ctx.page.locator("#an-count", { hasText: `${TOTAL} of ${TOTAL} shown` }).waitFor({ timeout: 60000 });
    return { ...ctx, live_ms, took_ms: Date.now() - started };
  }

  test("100,000 rows scroll smoothly, and search, filters, opened rows and export work on them", { timeout: 240000 }, async () => {
    const { page, errors, close, took_ms, live_ms } = await prepared();
    console.log(`analyser: ${LIVE} live messages listed in ${live_ms} ms; a capture of ${COUNT} opened and listed in ${took_ms} ms`);
    assert.match(await page.textContent("#an-opened"), new RegExp(`Opened monitor-capture.jsonl: ${COUNT} rows`));
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const metric = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));

    // Frame times and main-thread work per frame while the table scrolls: as a mouse wheel does
    // (120 px a frame, from the middle of the rows), and in jumps across all of them.
    const scroll = async (kind) => {
      const before = await metric();
      const frames = await page.evaluate(async (how) => {
        const v = document.querySelector("#an-rows");
        const n_frames = 240;
        v.scrollTop = how === "wheel" ? v.scrollHeight / 2 : 0;
        const times = [];
        let last = null;
        await new Promise((resolve) => {
          let n = 0;
          const step = (t) => {
            if (last !== null) times.push(t - last);
            last = t;
            v.scrollTop = how === "wheel" ? v.scrollTop + 120 : (v.scrollHeight * ((n * 37) % n_frames)) / n_frames;
            if (++n < n_frames) requestAnimationFrame(step);
            else resolve();
          };
          requestAnimationFrame(step);
        });
        const sorted = [...times].sort((a, b) => a - b);
        return { n: n_frames, mean: times.reduce((a, b) => a + b, 0) / times.length, p95: sorted[Math.floor(times.length * 0.95)],
          max: sorted[sorted.length - 1], rows: document.querySelectorAll("#an-rows .vt-row:not([hidden])").length };
      }, kind);
      const after = await metric();
      frames.work = ((after.TaskDuration - before.TaskDuration) * 1000) / frames.n;
      console.log(`analyser: ${kind} scrolling over ${TOTAL} rows: frame interval mean ${frames.mean.toFixed(1)} ms, p95 ${frames.p95.toFixed(1)} ms, `
        + `max ${frames.max.toFixed(1)} ms; main-thread work ${frames.work.toFixed(1)} ms a frame; ${frames.rows} row elements in the page`);
      return frames;
    };
    const wheel = await scroll("wheel");
    const jumps = await scroll("jumps");
    assert.ok(wheel.rows < 60 && jumps.rows < 60, `only the rows in view exist (${wheel.rows}, ${jumps.rows})`);
    // A table that built all its rows would take seconds of main-thread work per frame, which is what
    // this bound holds off; the figure itself is a measurement (logged above), and on a loaded
    // machine's software rendering a frame of the windowed table has taken from 10 to 70 ms.
    assert.ok(wheel.work < 400, `main-thread work per frame while wheel-scrolling: ${wheel.work} ms`);

    // Names and units come from korvane's layouts.
    // The last row is a connection update; the one before it a report.
    await page.locator("#an-rows").press("End");
    await page.locator("#an-rows").press("ArrowUp");
    await page.locator("#an-rows").press("Enter");
    const detail = page.locator("#an-rows .vt-detail");
    await detail.waitFor();
    assert.match(await detail.textContent(), /rssi-?\d+ dBm/);
    assert.match(await detail.textContent(), /conn_roleCM_CONNECTION_ROLE_CENTRAL \(2\)/);
    await page.screenshot({ path: path.join(SHOTS, "analyser-100k-light.png"), fullPage: true });

    // Search and an event filter over every row, then the export of exactly those rows.
    const searched = Date.now();
    await page.fill("#an-search", "CM_PARAM_UPDATE_EVT");
    await page.locator("#an-count", { hasText: `${PARAM_UPDATES + LIVE_PARAM_UPDATES} of ${TOTAL} shown` }).waitFor({ timeout: 30000 });
    console.log(`analyser: search through ${TOTAL} rows answered in ${Date.now() - searched} ms (first search decodes every row)`);
    await page.selectOption("#an-event", "nwp:21");
    await page.locator("#an-count", { hasText: `${PARAM_UPDATES + LIVE_PARAM_UPDATES} of ${TOTAL} shown` }).waitFor();
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#an-export")]);
    assert.match(download.suggestedFilename(), /^korvane-NWP_CM_CONN_UPDATE_EVENT-search-CM_PARAM_UPDATE_EVT-.*\.jsonl$/);
    const lines = readFileSync(await download.path(), "utf8").trim().split("\n").map((l) => JSON.parse(l));
    assert.equal(lines.length, PARAM_UPDATES + LIVE_PARAM_UPDATES);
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
      await page.locator("#an-rows").focus();
      await page.keyboard.press("Home");
      await page.keyboard.press("Enter");
      await page.locator("#an-rows .vt-detail").waitFor();
      await page.screenshot({ path: path.join(SHOTS, `${shot}.png`), fullPage: true });
      if (viewport) assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 420), "no sideways scrolling at 420 px");
      assert.deepEqual(errors, []);
      await close();
    });
  }
});

// "Save capture" in a real Chromium against the staged korvane on simulated boards: a board's and
// every board's flight recorder saved from the Devices view and from the Car access view, read
// back by korvane_tesk and, where tshark runs, by tshark with the staged dissector, which must
// decode every packet as korvane_tesk does.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { DIST, launch_browser, open_page, start_on_simulated_boards } from "./support.mjs";

const LONG = { timeout: 90000 };
const DISSECTOR = path.join(DIST, "wireshark", "korvane_tesk.lua");

function tool_lines(file) {
  const run = spawnSync(path.join(DIST, "korvane_tesk"), ["decode", file], { encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.trim().split("\n").map((l) => JSON.parse(l));
}

// One row per packet: status, command name and, for identify answers, the identifier.
function tshark_rows(file, home) {
  const run = spawnSync("tshark", ["-n", "-r", file, "-X", `lua_script:${DISSECTOR}`, "-T", "fields", "-E", "separator=|",
    "-e", "tesk.status", "-e", "tesk.command_name", "-e", "tesk.rtls.IdentifyRsp.identifier"],
  { encoding: "utf8", env: { ...process.env, HOME: home } });
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.trimEnd().split("\n").map((l) => l.split("|"));
}

describe("Save capture", () => {
  let browser;
  let boards;
  let downloads;
  const tshark = spawnSync("tshark", ["--version"]).status === 0;

  before(async () => {
    boards = await start_on_simulated_boards("korvane-capture-", ["key", "car"], 38000);
    browser = await launch_browser();
    downloads = mkdtempSync(path.join(tmpdir(), "korvane-capture-downloads-"));
  });

  after(async () => {
    await browser?.close();
    await boards?.stop();
    rmSync(downloads, { recursive: true, force: true });
  });

  async function save(page, button) {
    const [download] = await Promise.all([page.waitForEvent("download", LONG), button.click()]);
    const file = path.join(downloads, download.suggestedFilename());
    await download.saveAs(file);
    return { name: download.suggestedFilename(), file };
  }

  test("a board's capture saved from the Devices view opens in korvane_tesk and tshark alike", LONG, async (t) => {
    const { page, errors, close } = await open_page(browser);
    await page.goto(boards.url + "/devices");
    await page.click("#find-boards");
    const rows = page.locator("#device-table tbody tr");
    await rows.nth(1).waitFor(LONG);
    const port = boards.ptys.key;
    const row = rows.filter({ hasText: port });
    const saved = await save(page, row.getByRole("button", { name: "Save capture" }));
    assert.match(saved.name, /^korvane_\d{8}_\d{6}_pts_\d+\.pcapng$/);
    await row.locator(".capture-status", { hasText: `Saved ${saved.name}` }).waitFor();
    const bytes = readFileSync(saved.file);
    assert.deepEqual([...bytes.subarray(0, 4)], [0x0a, 0x0d, 0x0d, 0x0a], "a pcapng section header");

    const lines = tool_lines(saved.file);
    assert.ok(lines.every((l) => l.interface === port), "only that board");
    const identify = lines.find((l) => l.direction === "sent" && l.message?.command === "RTLS_CMD_IDENTIFY");
    assert.ok(identify, "the identify request");
    const answer = lines.find((l) => l.direction === "received" && l.message?.type === "SyncRsp" && l.message.command === "RTLS_CMD_IDENTIFY");
    assert.equal(answer?.message.payload.identifier, "66:55:44:33:22:11");

    if (!tshark) {
      t.diagnostic("tshark cannot run here; the dissector's reading is not compared");
    } else {
      const shark = tshark_rows(saved.file, downloads);
      assert.equal(shark.length, lines.length);
      lines.forEach((l, i) => {
        assert.equal(shark[i][0], l.status, `packet ${i + 1}`);
        if (l.message) assert.equal(shark[i][1], String(l.message.command), `packet ${i + 1}`);
        if (l.message?.type === "SyncRsp" && l.message.command === "RTLS_CMD_IDENTIFY") assert.equal(shark[i][2], l.message.payload.identifier);
      });
    }

    // Every board in one file.
    const all = await save(page, page.getByRole("button", { name: "Save capture of all boards" }));
    assert.match(all.name, /_all\.pcapng$/);
    assert.deepEqual(new Set(tool_lines(all.file).map((l) => l.interface)), new Set([boards.ptys.key, boards.ptys.car]));
    assert.deepEqual(errors, []);
    await close();
  });

  test("the Car access view saves every board's capture", LONG, async () => {
    const { page, errors, close } = await open_page(browser);
    await page.goto(boards.url + "/car-access");
    const button = page.locator("#ca-boards").getByRole("button", { name: "Save capture of all boards" });
    const saved = await save(page, button);
    assert.ok(tool_lines(saved.file).length > 0);
    assert.deepEqual(errors, []);
    await close();
  });
});

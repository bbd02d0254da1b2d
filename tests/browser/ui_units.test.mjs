// The UI's pure parts without a browser: the layout decoder against field lists of each kind, how
// values read, the suggested roles on the simulator's boards, and the plot's breaks at silences.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Layouts, value_text } from "../../ui/browser/js/wire.js";
import { suggest_roles } from "../../ui/browser/js/capabilities.js";
import { aligned } from "../../ui/browser/js/plot.js";

const u = (name, width) => ({ name, kind: "uint", width });
const layouts = new Layouts({ events: [
  { event_type: 18, name: "NWP_CM_REPORT", secret: false, fields: [u("event", 2), u("connection_handle", 2),
    { name: "rssi", kind: "sint", width: 1, unit: "dBm" }, { name: "kind", kind: "enum", width: 1, names: { 2: "TWO" } }] },
  { event_type: 6, name: "NWP_LINK_ESTABLISHED_EVENT", secret: false, fields: [u("event", 2),
    { name: "dev_address", kind: "bytes", count: 6, display: "address" },
    { name: "connection_interval", kind: "uint", width: 2, unit: "ms", scale: 1.25 }, u("data_len", 1),
    { name: "data", kind: "counted_hex", count_field: "data_len" },
    { name: "_pad", kind: "uint", width: 1 },
    { name: "id_address", kind: "address" },
    { name: "reports", kind: "rest_records", fields: [u("a", 1), u("b", 1)] }] },
  { event_type: 145, name: "NWP_PAIRING_READ_BOND", secret: true, fields: null },
  { event_type: 1, name: "NWP_ADV_START_AFTER_ENABLE", secret: false, fields: null },
] });

test("events decode by their field lists; too few bytes is an error that names the field", () => {
  const cases = [
    [18, "00:01:C4:02", { connection_handle: 256, rssi: -60, kind: "TWO" }, null],
    [6, "11:22:33:44:55:66:20:00:02:AB:CD:07:01:02:03:04:05:06:01:02:03", { dev_address: [17, 34, 51, 68, 85, 102],
      connection_interval: 32, data_len: 2, data: "AB:CD", id_address: "06:05:04:03:02:01", reports: [{ a: 1, b: 2 }] }, null],
    [18, "00:01", { connection_handle: 256 }, /rssi/],
    [1, "00", { data: "00" }, null],
  ];
  for (const [type, data, record, error] of cases) {
    const d = layouts.decode(type, data);
    for (const [k, v] of Object.entries(record)) assert.deepEqual(d.record[k], v, `${type} ${k}`);
    assert.equal("event" in d.record, type !== 1, "the event type is the first field");
    assert.ok(!("_pad" in d.record), "hidden fields are read but not kept");
    if (error) assert.match(d.error, error);
    else assert.equal(d.error, undefined, `${type}: ${d.error}`);
  }
  assert.deepEqual(layouts.decode(145, "01:02"), { name: "NWP_PAIRING_READ_BOND", secret: true, record: {}, fields: [] });
  assert.equal(layouts.code("NWP_CM_REPORT"), 18);
  assert.throws(() => layouts.code("NWP_NO_SUCH"), /NWP_NO_SUCH/);
});

test("values read in their units, with names, and addresses most significant byte first", () => {
  const cases = [
    [{ kind: "uint", unit: "ms", scale: 1.25 }, 40, "50 ms", "50 ms (40 on the wire)"],
    [{ kind: "sint", unit: "dBm" }, -60, "-60 dBm", "-60 dBm"],
    [{ kind: "bytes", display: "address" }, [0x11, 0x22, 0x33, 0x44, 0x55, 0x66], "66:55:44:33:22:11", "66:55:44:33:22:11"],
    [{ kind: "uint", display: "hex" }, 0x8e89bed6, "0x8E89BED6", "0x8E89BED6"],
    [{ kind: "uint", names: { 8: "CENTRAL_ROLE" } }, 8, "CENTRAL_ROLE (8)", "CENTRAL_ROLE (8)"],
    [{ kind: "bytes" }, [], "(none)", "(none)"],
  ];
  for (const [field, value, short, long] of cases) {
    assert.equal(value_text(field, value), short);
    assert.equal(value_text(field, value, { wire: true }), long);
  }
});

test("suggested roles give every role the board that does most in it", () => {
  const boards = [
    { port: "k", capabilities: ["Peripheral", "Connection", "Pairing", "L2capcoc", "CS", "GATT", "Ca_server"] },
    { port: "c", capabilities: ["CM", "Central", "Handover", "Connection", "L2capcoc", "CS", "GATT", "Rreq"] },
    { port: "n", capabilities: ["Central", "Peripheral", "Handover", "Connection"] },
    { port: "m", capabilities: ["CM", "Rtls_connection_monitor"] },
  ];
  assert.deepEqual(suggest_roles(boards), { key: "k", car: "c", candidate: "n", monitor: "m" });
  assert.deepEqual(suggest_roles(boards.slice(0, 2)), { key: "k", car: "c" });
  assert.deepEqual(suggest_roles([]), {});
});

test("a series' line breaks where its points stop for longer than the gap", () => {
  const series = [{ key: "a" }, { key: "b" }];
  const data = aligned([{ t: 1, series: "a", value: 1 }, { t: 2, series: "a", value: 2 }, { t: 10, series: "a", value: 3 },
    { t: 4, series: "b", value: 7 }], series, 2);
  assert.deepEqual(data[0], [1, 2, 3, 4, 10]);
  assert.deepEqual(data[1], [1, 2, null, undefined, 3]);
  assert.deepEqual(data[2], [undefined, undefined, undefined, 7, undefined]);
});

// The packet analyser: every message of the open boards' streams, and the UI's own requests to
// them, in one table that stays smooth at any length (only the rows in view exist), with
// millisecond times, direction, decoded fields in their units, text search, column filters, rows
// that open to every field, RSSI plotted per monitor and followed role, one pause for table and
// plots, and an export of exactly the rows shown, named for the filter that chose them.
import { h } from "/js/dom.js";
import { VirtualTable } from "/js/analyser/table.js";
import { DIRECTIONS, export_line, import_line, matches, row_of } from "/js/analyser/rows.js";
import { rssi_plot, rssi_points } from "/js/analyser/rssi.js";
import { session, on_session } from "/js/session.js";
import { load_layouts } from "/js/wire.js";

export const title = "Analyser";
export const shortcuts = [["/", "Search the analyser's rows (Analyser view)"], ["space", "Pause or resume the streams' views (Analyser view)"]];

const filter = { board: "", event: "", direction: "", text: "" };
let ui = null;

export function render(context) {
  const streams = session.streams;
  ui = { context, layouts: null, shown: [], keys: new Map(), ports: new Map(), pending: false, plot_due: 0, offs: [] };
  ui.search = h("input", { type: "search", id: "an-search", placeholder: "Search fields, names, boards…", value: filter.text,
    "aria-label": "Search the rows", oninput: (e) => set_filter("text", e.target.value.trim()) });
  ui.board = h("select", { id: "an-board", "aria-label": "Board", onchange: (e) => set_filter("board", e.target.value) });
  ui.event = h("select", { id: "an-event", "aria-label": "Event", onchange: (e) => set_filter("event", e.target.value) });
  ui.direction = h("select", { id: "an-direction", "aria-label": "Direction", onchange: (e) => set_filter("direction", e.target.value) },
    h("option", { value: "" }, "Both directions"),
    Object.entries(DIRECTIONS).map(([v, t]) => h("option", { value: v, selected: filter.direction === v }, t)));
  ui.pause = h("button", { class: "button secondary", type: "button", id: "an-pause", "aria-pressed": "false",
    onclick: () => streams.set_paused(!streams.paused) }, "Pause");
  ui.export = h("button", { class: "button secondary", type: "button", id: "an-export", onclick: export_shown }, "Export shown rows");
  ui.file = h("input", { type: "file", id: "an-file", accept: ".jsonl,.ndjson,application/x-ndjson", class: "visually-hidden",
    onchange: (e) => import_capture(e.target.files?.[0]) });
  ui.import = h("button", { class: "button secondary", type: "button", id: "an-import", onclick: () => ui.file.click(),
    title: "Opens a JSON Lines file exported here before; its rows join the table" }, "Open a capture");
  ui.count = h("span", { class: "note", id: "an-count", role: "status" });
  ui.plot_box = h("div", { class: "plot", id: "an-plot" });
  ui.table = new VirtualTable({
    id: "an-rows",
    label: "Messages of the open boards, oldest first",
    columns: [{ title: "Time", cls: "c-time" }, { title: "Board", cls: "c-board" }, { title: "Direction", cls: "c-dir" },
      { title: "Event", cls: "c-event" }, { title: "Fields", cls: "c-fields" }],
    cells: (entry) => {
      const r = row_of(entry, ui.layouts);
      return [r.time, r.board, r.direction, r.name, r.summary];
    },
    detail: (entry) => detail(entry),
  });
  ui.empty = h("p", { class: "note", id: "an-empty" });
  ui.opened = h("p", { class: "note", id: "an-opened", role: "status" });
  const view = h("section", { class: "panel analyser", "aria-labelledby": "an-title" },
    h("div", { class: "panel-head" },
      h("div", {},
        h("h1", { id: "an-title", tabindex: "-1" }, "Packet analyser"),
        h("p", { class: "lead" }, "Every message of the open boards, decoded by korvane's layouts. Click a row, or press Enter on it, to see every field."),
      ),
    ),
    h("div", { class: "an-tools" },
      h("label", { class: "an-search" }, h("span", { class: "visually-hidden" }, "Search"), ui.search),
      h("label", {}, "Board ", ui.board),
      h("label", {}, "Event ", ui.event),
      h("label", {}, "Direction ", ui.direction),
      ui.pause, ui.export, ui.import, ui.file, ui.count),
    ui.opened,
    ui.plot_box,
    ui.empty,
    ui.table.element,
  );
  ui.plot = rssi_plot(ui.plot_box, 180);
  ui.offs.push(streams.on((kind, entry) => on_stream(kind, entry)), on_session(() => refresh_boards()));
  document.addEventListener("keydown", on_key);
  load_layouts(context.api).then((layouts) => {
    if (!ui) return;
    ui.layouts = layouts;
    for (const e of streams.entries) e.row = null;
    recompute();
  }, () => {
    if (ui) ui.empty.textContent = "korvane's event layouts could not be loaded; events show without their fields.";
  });
  refresh_boards();
  recompute();
  return view;
}

export function unmount() {
  for (const off of ui?.offs ?? []) off();
  document.removeEventListener("keydown", on_key);
  ui?.table.destroy();
  ui?.plot.destroy();
  ui = null;
}

function on_key(event) {
  if (event.ctrlKey || event.metaKey || event.altKey || document.querySelector("dialog[open]")) return;
  if (event.target.closest?.("input, textarea, select, [contenteditable], button")) return;
  if (event.key === "/") ui.search.focus();
  else if (event.key === " " && event.target === document.body) session.streams.set_paused(!session.streams.paused);
  else return;
  event.preventDefault();
}

function set_filter(key, value) {
  filter[key] = value;
  recompute();
}

function visible(entry) {
  const upto = session.streams.paused_at;
  return (upto === null || entry.seq <= upto) && matches(entry, filter, ui.layouts);
}

function note_key(entry) {
  if (!ui.ports.has(entry.port)) {
    ui.ports.set(entry.port, entry.role);
    ui.ports_changed = true;
  }
  const r = entry.event !== null ? `nwp:${entry.event}` : null;
  const key = r ?? row_of(entry, ui.layouts).key;
  if (!ui.keys.has(key)) {
    ui.keys.set(key, entry.event !== null ? (ui.layouts?.label(entry.event) ?? `NWP event ${entry.event}`) : row_of(entry, ui.layouts).name);
    return true;
  }
  return false;
}

function recompute() {
  if (!ui) return;
  const entries = session.streams.entries;
  ui.keys = new Map();
  ui.ports = new Map();
  ui.shown = [];
  for (const e of entries) {
    note_key(e);
    if (visible(e)) ui.shown.push(e);
  }
  ui.dropped = session.streams.dropped;
  fill_events();
  refresh_boards();
  ui.table.set_items(ui.shown, { keep_position: false });
  show_counts();
  draw_plot(true);
}

function on_stream(kind, entry) {
  if (!ui) return;
  if (kind === "pause") {
    ui.pause.textContent = session.streams.paused ? "Resume" : "Pause";
    ui.pause.setAttribute("aria-pressed", String(session.streams.paused));
    if (!session.streams.paused) recompute();
    else show_counts();
    return;
  }
  if (kind !== "message") return;
  if (note_key(entry)) fill_events();
  if (ui.ports_changed) refresh_boards();
  if (session.streams.dropped !== ui.dropped) return schedule(true);
  if (visible(entry)) ui.shown.push(entry);
  schedule(false);
}

// Many messages a second arrive; the table takes them at most once per frame.
function schedule(full) {
  ui.full ||= full;
  if (ui.pending) return;
  ui.pending = true;
  requestAnimationFrame(() => {
    if (!ui) return;
    ui.pending = false;
    if (ui.full) {
      ui.full = false;
      return recompute();
    }
    ui.table.set_items(ui.shown);
    show_counts();
    draw_plot(false);
  });
}

function show_counts() {
  const total = session.streams.entries.length;
  const paused = session.streams.paused ? ` · paused: ${session.streams.seq - session.streams.paused_at} newer not shown` : "";
  ui.count.textContent = `${ui.shown.length} of ${total} shown${paused}`;
  ui.empty.textContent = total ? (ui.shown.length ? "" : "No row matches the filters.")
    : session.boards.length ? "Nothing received yet." : "Open the boards on the Car access view to see their messages here.";
  ui.empty.hidden = !ui.empty.textContent;
}

function draw_plot(now) {
  const t = performance.now();
  if (!now && t < ui.plot_due) return;
  ui.plot_due = t + 250;
  const { points, series } = rssi_points(session.streams.entries, ui.layouts, { board: filter.board, upto: session.streams.paused_at });
  ui.plot.set_points(points, series);
  ui.plot_box.hidden = !points.length;
}

function refresh_boards() {
  if (!ui) return;
  ui.ports_changed = false;
  const ports = new Map(ui.ports);
  for (const b of session.boards) ports.set(b.port, b.role);
  const options = [["", "All boards"], ...[...ports].map(([port, role]) => [port, role ? `${role} · ${port}` : port])];
  if (filter.board && !options.some(([v]) => v === filter.board)) options.push([filter.board, filter.board]);
  ui.board.replaceChildren(...options.map(([v, t]) => h("option", { value: v, selected: v === filter.board }, t)));
  show_counts();
}

function fill_events() {
  const options = [["", "All events"], ...[...ui.keys.entries()].sort((a, b) => a[1].localeCompare(b[1]))];
  if (filter.event && !ui.keys.has(filter.event)) options.push([filter.event, filter.event]);
  const same = ui.event.options.length === options.length && options.every(([v, t], i) => ui.event.options[i].value === v && ui.event.options[i].text === t);
  if (same) return;
  ui.event.replaceChildren(...options.map(([v, t]) => h("option", { value: v, selected: v === filter.event }, t)));
}

function detail(entry) {
  const r = row_of(entry, ui.layouts);
  return h("dl", { class: "record" },
    h("dt", {}, "received"), h("dd", {}, new Date(entry.time).toISOString()),
    h("dt", {}, "board"), h("dd", {}, r.board),
    r.texts.flatMap((t) => [h("dt", {}, t.name), h("dd", {}, t.long)]));
}

// The file is named for what chose its rows: korvane-<board>-<event>-<direction>-<search>-<time>.
function export_name() {
  const parts = [];
  const board = session.boards.find((b) => b.port === filter.board);
  if (filter.board) parts.push(board?.role ?? filter.board);
  if (filter.event) parts.push(ui.keys.get(filter.event)?.replace(/ \(\d+\)$/, "") ?? filter.event);
  if (filter.direction) parts.push(filter.direction === "in" ? "from-boards" : "to-boards");
  if (filter.text) parts.push(`search-${filter.text}`);
  if (!parts.length) parts.push("all");
  const safe = parts.join("-").replace(/[^A-Za-z0-9_.-]+/g, "_").slice(0, 120);
  const stamp = new Date().toISOString().replace(/[:.]/g, "-");
  return `korvane-${safe}-${stamp}.jsonl`;
}

// A capture's lines join the table as rows of their boards, at the times they were received.
async function import_capture(file) {
  if (!file || !ui) return;
  const lines = (await file.text()).split("\n");
  let taken = 0;
  let skipped = 0;
  for (const text of lines) {
    if (!text.trim()) continue;
    const row = import_line(text);
    if (row) {
      session.streams.add(row);
      taken += 1;
    } else {
      skipped += 1;
    }
  }
  ui.file.value = "";
  ui.opened.textContent = `Opened ${file.name}: ${taken} rows${skipped ? `, ${skipped} lines that are not rows of an export skipped` : ""}.`;
}

function export_shown() {
  const lines = ui.shown.map((e) => export_line(e, ui.layouts));
  const blob = new Blob([lines.join("\n") + (lines.length ? "\n" : "")], { type: "application/x-ndjson" });
  const url = URL.createObjectURL(blob);
  const link = h("a", { href: url, download: export_name() });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

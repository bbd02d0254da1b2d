// The live message log of the open boards: newest first, filtered by board and event, paused at
// will, and exported as JSON Lines (everything received, or what the filters let through).
import { h } from "/js/dom.js";
import { event_label } from "/js/events.js";

const SHOWN = 200;

export function render_log(streams, names) {
  const log = { streams, names, paused: false, board: "", event: "", held: 0 };
  log.board_select = h("select", { id: "log-board", "aria-label": "Board", onchange: (e) => {
    log.board = e.target.value;
    redraw(log);
  } });
  log.event_select = h("select", { id: "log-event", "aria-label": "Event", onchange: (e) => {
    log.event = e.target.value;
    redraw(log);
  } });
  log.pause = h("button", { class: "button secondary", type: "button", id: "log-pause", "aria-pressed": "false",
    onclick: () => {
      log.paused = !log.paused;
      if (!log.paused) log.held = 0;
      redraw(log);
    } }, "Pause");
  log.export = h("button", { class: "button secondary", type: "button", id: "log-export", onclick: () => export_lines(log) },
    "Export JSON Lines");
  log.count = h("span", { class: "note", id: "log-count" });
  log.list = h("ol", { class: "log", id: "log-list", "aria-label": "Messages, newest first" });
  log.element = h("div", { class: "card" },
    h("div", { class: "actions log-tools" },
      h("label", {}, "Board ", log.board_select),
      h("label", {}, "Event ", log.event_select),
      log.pause, log.export, log.count),
    log.list);
  redraw(log);
  return log;
}

function matches(log, entry) {
  if (log.board && entry.port !== log.board) return false;
  if (log.event !== "" && String(entry.event ?? "other") !== log.event) return false;
  return true;
}

function selected(log) {
  return log.streams.entries.filter((e) => matches(log, e));
}

function describe(log, entry) {
  const message = entry.message?.message ?? {};
  const name = entry.event !== null ? event_label(log.names(), entry.event) : `${message.type ?? "message"} ${message.command ?? ""}`.trim();
  const data = message.payload?.data;
  return { name, detail: typeof data === "string" ? data : JSON.stringify(message.payload ?? entry.message) };
}

function line(log, entry) {
  const { name, detail } = describe(log, entry);
  return h("li", { class: "log-line" },
    h("time", { datetime: new Date(entry.time).toISOString() }, new Date(entry.time).toLocaleTimeString()),
    h("span", { class: "badge" }, entry.role),
    h("span", { class: "log-name" }, name),
    h("code", { class: "log-detail", title: detail }, detail));
}

function fill_selects(log) {
  const boards = log.streams.boards;
  const board_options = [["", "All boards"], ...boards.map((b) => [b.port, `${b.role} · ${b.port}`])];
  if (log.board_select.options.length !== board_options.length) {
    log.board_select.replaceChildren(...board_options.map(([v, t]) => h("option", { value: v, selected: v === log.board }, t)));
  }
  const seen = new Set(log.streams.entries.map((e) => String(e.event ?? "other")));
  if (log.event && !seen.has(log.event)) seen.add(log.event);
  const codes = [...seen].sort((a, b) => (a === "other") - (b === "other") || Number(a) - Number(b));
  if (log.event_select.options.length !== codes.length + 1) {
    log.event_select.replaceChildren(h("option", { value: "" }, "All events"),
      ...codes.map((c) => h("option", { value: c, selected: c === log.event },
        c === "other" ? "Other messages" : event_label(log.names(), Number(c)))));
  }
}

function redraw(log) {
  fill_selects(log);
  log.pause.textContent = log.paused ? "Resume" : "Pause";
  log.pause.setAttribute("aria-pressed", String(log.paused));
  const shown = selected(log);
  log.count.textContent = `${log.streams.entries.length} received${log.paused ? ` · paused, ${log.held} new not shown` : ""}`;
  if (!log.paused) {
    log.list.replaceChildren(...shown.slice(-SHOWN).reverse().map((e) => line(log, e)));
    if (!shown.length) log.list.replaceChildren(h("li", { class: "note" }, log.streams.boards.length
      ? "Nothing received yet." : "Open the boards to see their messages."));
  }
}

// A new entry is put on top without redrawing the rest; a paused log only counts it.
export function update_log(log, entry) {
  if (!entry) return redraw(log);
  if (log.paused) {
    if (matches(log, entry)) log.held += 1;
    log.count.textContent = `${log.streams.entries.length} received · paused, ${log.held} new not shown`;
    return;
  }
  fill_selects(log);
  log.count.textContent = `${log.streams.entries.length} received`;
  if (!matches(log, entry)) return;
  if (log.list.firstChild?.classList?.contains("note")) log.list.replaceChildren();
  log.list.prepend(line(log, entry));
  while (log.list.childElementCount > SHOWN) log.list.lastChild.remove();
}

function export_lines(log) {
  const entries = log.board || log.event !== "" ? selected(log) : log.streams.entries;
  const blob = new Blob([log.streams.json_lines(entries)], { type: "application/x-ndjson" });
  const url = URL.createObjectURL(blob);
  const stamp = new Date().toISOString().replace(/[:.]/g, "-");
  const name = `korvane-log-${log.board ? log.board.replace(/[^A-Za-z0-9]+/g, "_") : "all"}-${stamp}.jsonl`;
  const link = h("a", { href: url, download: name });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

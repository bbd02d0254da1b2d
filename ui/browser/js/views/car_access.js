// The car-access demonstrations: boards are given their roles (saved on the backend), opened with a
// live stream each, and then driven step by step — advertise, scan and connect, connection
// monitoring with its packets plotted, handover — while every board's messages are logged.
import { discovery, describe_failure, find_boards, on_discovery } from "/js/boards.js";
import { ROLES, capability_label, fits } from "/js/capabilities.js";
import { capture_button } from "/js/capture.js";
import { h } from "/js/dom.js";
import { load_event_names } from "/js/events.js";
import { car_access_api } from "/js/car_access/api.js";
import { render_log, update_log } from "/js/car_access/log_panel.js";
import { PacketPlot } from "/js/car_access/plot.js";
import { BoardStreams, cm_report } from "/js/car_access/streams.js";

export const title = "Car access";

const PLOT_POINTS = 300;
const TABLE_ROWS = 10;

// Survives leaving the view: the roles, the open boards, each step's outcome, the streams.
const state = {
  assignment: {},          // role id → port
  saved: [],               // the saved configuration's entries, offered even before a search
  config_note: "",
  open: "closed",          // closed | opening | open | closing
  open_started: 0,
  open_error: null,
  opened: [],              // [{ role, port, ws_port, ui_port }]
  steps: {
    advertise: { state: "idle" },
    scan: { state: "idle", record: null },
    monitor: { state: "idle", record: null, running: false },
    handover: { state: "idle", progress: [] },
  },
  holder: null,            // the role whose board serves the link now (car, then candidate)
  reports: [],
  streams: new BoardStreams(),
  event_names: null,
  config_loaded: false,
};

let ui = null;

function api_of(context) {
  return car_access_api(context.api);
}

export function render(context) {
  ui = { context, ca: api_of(context), timers: [] };
  ui.off_discovery = on_discovery(() => refresh());
  ui.off_streams = state.streams.on((kind, entry) => on_stream(kind, entry));
  if (!state.event_names) {
    load_event_names(context.api).then((names) => {
      state.event_names = names;
      refresh();
    }, () => {});
  }
  if (!state.config_loaded) load_configuration();

  ui.roles = h("div", { id: "ca-roles" });
  ui.boards = h("div", { id: "ca-boards" });
  ui.steps = h("div", { class: "steps", id: "ca-steps" });
  ui.packets_table = h("div", { id: "ca-packets" });
  ui.plot_box = h("div", { class: "plot", id: "ca-plot" });
  ui.log = render_log(state.streams, () => state.event_names);

  const view = h("section", { class: "panel", "aria-labelledby": "ca-title" },
    h("div", { class: "panel-head" },
      h("div", {},
        h("h1", { id: "ca-title" }, "Car access"),
        h("p", { class: "lead" }, "Give the boards their roles, open them, then run the demonstrations step by step."),
      ),
    ),
    h("h2", { class: "section-title" }, "1 · Roles"),
    ui.roles,
    h("h2", { class: "section-title" }, "2 · Boards"),
    ui.boards,
    h("h2", { class: "section-title" }, "3 · Demonstrations"),
    ui.steps,
    h("h2", { class: "section-title", id: "ca-packets-title" }, "Monitored packets"),
    h("div", { class: "packets" }, ui.plot_box, ui.packets_table),
    h("h2", { class: "section-title" }, "Message log"),
    ui.log.element,
  );
  ui.plot = new PacketPlot(ui.plot_box);
  ui.plot.ready.then(() => ui?.plot.set_reports(state.reports.slice(-PLOT_POINTS)));
  refresh();
  return view;
}

export function update(context) {
  if (!ui) return;
  ui.context = context;
  refresh();
}

export function unmount() {
  ui?.off_discovery();
  ui?.off_streams();
  for (const t of ui?.timers ?? []) clearInterval(t);
  ui?.plot.destroy();
  ui = null;
}

function refresh() {
  if (!ui) return;
  ui.roles.replaceChildren(roles_section());
  ui.boards.replaceChildren(boards_section());
  ui.steps.replaceChildren(...steps_section());
  show_packets();
  update_log(ui.log);
}

// ---- roles and configuration -------------------------------------------------------------

function candidates() {
  const found = discovery.devices ?? [];
  const extra = state.saved.filter((s) => !found.some((d) => d.port === s.port)).map((s) => ({ ...s, from_saved: true }));
  return [...found, ...extra];
}

function board_of(port) {
  return candidates().find((d) => d.port === port) ?? null;
}

async function load_configuration() {
  state.config_loaded = true;
  try {
    const list = await ui.ca.load_configuration();
    if (Array.isArray(list)) {
      state.saved = list.filter((e) => e && typeof e.port === "string" && typeof e.role === "string");
      for (const e of state.saved) state.assignment[e.role] = e.port;
      state.config_note = state.saved.length ? "Roles restored from the last saved configuration." : "";
    }
  } catch (error) {
    state.config_loaded = false;
    state.config_note = `The saved configuration could not be read: ${describe_failure(error)}`;
  }
  refresh();
}

function assigned_entries() {
  return ROLES.filter((r) => state.assignment[r.id]).map((r) => {
    const b = board_of(state.assignment[r.id]) ?? { port: state.assignment[r.id] };
    return { role: r.id, port: b.port, serial_number: b.serial_number ?? null, identifier: b.identifier ?? "",
      capabilities: b.capabilities ?? [] };
  });
}

async function save_configuration() {
  try {
    await ui.ca.save_configuration(assigned_entries());
    state.saved = assigned_entries();
    state.config_note = `Saved ${state.saved.length} role${state.saved.length === 1 ? "" : "s"}.`;
  } catch (error) {
    state.config_note = `Saving failed: ${describe_failure(error)}`;
  }
  refresh();
}

function roles_section() {
  const locked = state.open !== "closed";
  const rows = ROLES.map((role) => {
    const fitting = candidates().filter((d) => fits(d, role));
    const select = h("select", { id: `role-${role.id}`, "aria-label": `${role.title} board`, disabled: locked,
      onchange: (e) => {
        state.assignment[role.id] = e.target.value || undefined;
        refresh();
      } },
      h("option", { value: "" }, fitting.length ? "— none —" : "— no board fits —"),
      fitting.map((d) => h("option", { value: d.port, selected: state.assignment[role.id] === d.port },
        `${d.port}${d.identifier ? ` · ${d.identifier}` : ""}${d.from_saved ? " (saved)" : ""}`)));
    return h("div", { class: "role-row" },
      h("div", { class: "role-name" }, h("strong", {}, role.title), h("span", { class: "muted" }, role.does)),
      h("div", { class: "role-needs" }, role.needs.map((n) => h("span", { class: "badge" }, capability_label(n)))),
      select);
  });
  const search = h("button", { class: "button secondary", type: "button", id: "ca-find",
    disabled: discovery.running || locked || ui.context.backend_up === false,
    onclick: () => find_boards(ui.context.api) },
    discovery.running ? "Finding boards…" : discovery.devices ? "Find boards again" : "Find boards");
  const save = h("button", { class: "button secondary", type: "button", id: "ca-save", disabled: locked,
    onclick: save_configuration }, "Save roles");
  const found_note = discovery.error ? `The search failed: ${discovery.error}`
    : discovery.devices ? `${discovery.devices.length} boards found. Only boards whose capabilities fit a role are offered for it.`
    : "Find the boards first, or use the roles saved last time.";
  return h("div", { class: "card" },
    h("div", { class: "role-table" }, rows),
    h("div", { class: "actions" }, search, save,
      h("span", { class: "note", id: "ca-config-note", role: "status" }, state.config_note || found_note)));
}

// ---- opening and closing -------------------------------------------------------------------

function unique_entries() {
  const seen = new Set();
  return assigned_entries().filter((e) => !seen.has(e.port) && seen.add(e.port));
}

async function open_boards() {
  const entries = unique_entries();
  if (!entries.length || state.open !== "closed") return;
  state.open = "opening";
  state.open_error = null;
  state.open_started = performance.now();
  reset_steps();
  refresh();
  const { server_port, proxy_server_port } = ui.context.config;
  try {
    const ports = await ui.ca.open_boards(entries.map((e) => ({ port: e.port, serial_number: e.serial_number })),
      server_port + 100);
    const ui_ports = await ui.context.api.open_proxies((proxy_server_port ?? server_port) + 200, ports);
    state.opened = entries.map((e, i) => ({ role: e.role, port: e.port, ws_port: ports[i], ui_port: ui_ports[i] }));
    state.streams.open(state.opened);
    state.open = "open";
    state.holder = "car";
  } catch (error) {
    state.open_error = describe_failure(error);
    state.open = "closed";
  }
  refresh();
}

async function close_boards() {
  if (state.open === "closing") return;
  state.open = "closing";
  refresh();
  try {
    state.streams.close();
    await ui.context.api.close_proxies().catch(() => {});
    await ui.ca.close_boards();
    state.open_error = null;
  } catch (error) {
    state.open_error = `Closing failed: ${describe_failure(error)}`;
  }
  state.open = "closed";
  state.opened = [];
  reset_steps();
  refresh();
}

function reset_steps() {
  state.steps.advertise = { state: "idle" };
  state.steps.scan = { state: "idle", record: null };
  state.steps.monitor = { state: "idle", record: null, running: false };
  state.steps.handover = { state: "idle", progress: [] };
  state.holder = null;
}

function elapsed_text(since) {
  return `${((performance.now() - since) / 1000).toFixed(1)} s`;
}

// A time counter outside any live region, refreshed while something runs.
function ticking(since, id) {
  const el = h("span", { class: "elapsed", id, "aria-hidden": "true" }, elapsed_text(since));
  const timer = setInterval(() => {
    if (!el.isConnected) return clearInterval(timer);
    el.textContent = elapsed_text(since);
  }, 200);
  ui.timers.push(timer);
  return el;
}

function boards_section() {
  const entries = unique_entries();
  const can_open = state.open === "closed" && entries.length > 0 && ui.context.backend_up !== false;
  const open = h("button", { class: "button", type: "button", id: "ca-open", disabled: !can_open, onclick: open_boards },
    state.open === "opening" ? "Opening…" : "Open boards");
  const close = h("button", { class: "button danger", type: "button", id: "ca-close",
    disabled: state.open !== "open", onclick: close_boards }, state.open === "closing" ? "Closing…" : "Close boards");
  const children = [h("div", { class: "actions" }, open, close, capture_button(ui.context.config))];
  if (state.open === "opening") {
    children.push(h("div", { class: "progress", id: "ca-opening" },
      h("progress", { "aria-label": "Opening boards" }),
      h("span", {}, `Resetting and starting ${entries.length} board${entries.length === 1 ? "" : "s"}, one after the other… `),
      ticking(state.open_started, "ca-open-elapsed")));
  }
  if (state.open_error) children.push(h("p", { class: "message bad", role: "alert", id: "ca-open-error" }, state.open_error));
  const rows = (state.open === "open" || state.open === "closing" ? state.opened : entries.map((e) => ({ ...e })))
    .map((b) => {
      const stream = state.streams.boards.find((s) => s.port === b.port);
      const live = stream?.state ?? (state.open === "opening" ? "starting" : "closed");
      return h("tr", {},
        h("td", {}, ROLES.find((r) => r.id === b.role)?.title ?? b.role),
        h("td", {}, b.port),
        h("td", { class: "num" }, b.ws_port ?? "—"),
        h("td", {}, h("span", { class: "stream", "data-state": live }, h("span", { class: "dot", "aria-hidden": "true" }), live),
          stream ? h("span", { class: "muted" }, ` · ${stream.received} messages`) : null),
        h("td", {}, capture_button(ui.context.config, b.port)));
    });
  if (rows.length) {
    children.push(h("div", { class: "table-scroll" }, h("table", { class: "table", id: "ca-board-table" },
      h("thead", {}, h("tr", {}, h("th", { scope: "col" }, "Role"), h("th", { scope: "col" }, "Port"),
        h("th", { scope: "col" }, "WebSocket port"), h("th", { scope: "col" }, "Stream"), h("th", { scope: "col" }, "Capture"))),
      h("tbody", {}, rows))));
  } else {
    children.push(h("p", { class: "note" }, "Give at least one board a role to open it."));
  }
  return h("div", { class: "card" }, children);
}

// ---- demonstration steps -------------------------------------------------------------------

function port_of(role) {
  return state.opened.find((b) => b.role === role)?.port ?? null;
}

async function run_step(name, action) {
  const step = state.steps[name];
  step.state = "running";
  step.started = performance.now();
  step.message = null;
  refresh();
  try {
    await action(step);
  } catch (error) {
    step.state = "failed";
    step.message = describe_failure(error);
  }
  refresh();
}

function failed_answer(step, answer) {
  if (answer && typeof answer === "object" && !Array.isArray(answer) && answer.success === false) {
    step.state = "failed";
    step.message = answer.message ?? "The board did not confirm.";
    return true;
  }
  return false;
}

const advertise = () => run_step("advertise", async (step) => {
  const answer = await ui.ca.advertise(port_of("key"));
  if (failed_answer(step, answer)) return;
  step.state = "done";
  step.message = "The key advertises as \u201cKey Node\u201d.";
});

const scan = () => run_step("scan", async (step) => {
  const answer = await ui.ca.scan(port_of("car"));
  if (failed_answer(step, answer)) return;
  if (Array.isArray(answer)) {
    step.state = "failed";
    step.message = "The car board is not open.";
  } else if (answer === null) {
    step.state = "failed";
    step.message = "No link came up within 30 s (or the boards were closed during the scan).";
  } else {
    step.state = "done";
    step.record = answer;
    state.holder = "car";
    step.message = `Connected: handle ${answer.connection_handle}, the car is ${answer.connection_role === 8 ? "central" : "peripheral"}.`;
  }
});

function link() {
  return state.steps.scan.record;
}

const monitor = (enable) => run_step("monitor", async (step) => {
  const record = link();
  const answer = await ui.ca.monitor(port_of(state.holder ?? "car"), port_of("monitor"), record.connection_role,
    record.connection_handle, enable);
  if (!answer?.success) {
    step.state = "failed";
    step.message = answer?.message ?? (enable ? "Monitoring did not start." : "The monitor did not confirm the stop within 10 s.");
    return;
  }
  step.state = "done";
  step.running = enable;
  step.record = answer.message;
  step.message = enable ? "The monitor follows the link; its reports arrive below (one in ten, thinned by the proxy)."
    : "Monitoring stopped.";
});

const HANDOVER_STEPS = [
  { role: "car", event: 11, text: "Serving board exports the link (NWP_HANDOVER_SN_DATA)" },
  { role: "candidate", event: 6, text: "Candidate establishes the link (NWP_LINK_ESTABLISHED_EVENT)" },
  { role: "candidate", event: 16, text: "Candidate reports its status (NWP_HANDOVER_CN_STATUS)" },
  { role: "car", event: 7, text: "Serving board drops the link (NWP_LINK_TERMINATED_EVENT)" },
];

const handover = () => run_step("handover", async (step) => {
  step.progress = HANDOVER_STEPS.map(() => false);
  step.since = Date.now();
  const record = link();
  const answer = await ui.ca.handover(port_of("car"), port_of("candidate"), record.connection_handle);
  if (failed_answer(step, answer)) return;
  step.state = "done";
  step.progress = HANDOVER_STEPS.map(() => true);
  state.holder = "candidate";
  step.message = "The candidate now holds the link.";
});

function step_card(id, heading, who, body, buttons, step) {
  const status = step.state === "running"
    ? h("span", { class: "step-state", "data-state": "running" }, h("span", { class: "spinner", "aria-hidden": "true" }), "running ",
      ticking(step.started, `${id}-elapsed`))
    : h("span", { class: "step-state", "data-state": step.state }, { idle: "not run", done: "done", failed: "failed" }[step.state]);
  return h("article", { class: "step", id, "aria-labelledby": `${id}-title` },
    h("header", { class: "step-head" }, h("h3", { id: `${id}-title` }, heading), status),
    h("p", { class: "muted step-who" }, who),
    body,
    step.message ? h("p", { class: `message ${step.state === "failed" ? "bad" : "ok"}`, role: step.state === "failed" ? "alert" : "status",
      id: `${id}-message` }, step.message) : null,
    h("div", { class: "actions" }, buttons));
}

function role_missing(...roles) {
  const missing = roles.filter((r) => !port_of(r));
  return missing.length ? `Needs an open ${missing.map((r) => ROLES.find((x) => x.id === r).title.toLowerCase()).join(" and ")} board.` : null;
}

// Addresses as the six bytes in hex (wire order, as the record carries them); numbers as they are.
function format_value(key, value) {
  if (Array.isArray(value)) return value.map((b) => Number(b).toString(16).toUpperCase().padStart(2, "0")).join(" ");
  if (key === "access_addr" && typeof value === "number") return `0x${value.toString(16).toUpperCase().padStart(8, "0")}`;
  if (key === "connection_role") return value === 8 ? "8 (central)" : value === 4 ? "4 (peripheral)" : String(value);
  return String(value);
}

function record_list(record, keys) {
  return h("dl", { class: "record" }, keys.filter((k) => k in record).flatMap((k) => [
    h("dt", {}, k), h("dd", {}, format_value(k, record[k]))]));
}

function steps_section() {
  const open = state.open === "open";
  const s = state.steps;
  const busy = Object.values(s).some((x) => x.state === "running");
  const hint = (text) => (text ? h("p", { class: "note" }, text) : null);

  const adv_block = !open ? "Open the boards first." : role_missing("key");
  const a = step_card("step-advertise", "Advertise", "The key board advertises its name.", hint(adv_block),
    h("button", { class: "button", type: "button", id: "run-advertise", disabled: !!adv_block || busy, onclick: advertise }, "Advertise"),
    s.advertise);

  const scan_block = !open ? "Open the boards first." : role_missing("car")
    ?? (s.advertise.state !== "done" ? "Start advertising on the key first." : null);
  const b = step_card("step-scan", "Scan and connect", "The car scans for \u201cKey Node\u201d and connects to it.",
    s.scan.record ? record_list(s.scan.record, ["connection_handle", "connection_role", "dev_address", "address_type",
      "connection_interval", "connection_latency", "connection_timeout", "status"]) : hint(scan_block),
    h("button", { class: "button", type: "button", id: "run-scan", disabled: !!scan_block || busy || !!s.scan.record, onclick: scan },
      "Scan and connect"),
    s.scan);

  const mon_block = !open ? "Open the boards first." : role_missing("monitor")
    ?? (!link() ? "Connect the key and the car first." : state.holder !== "car" ? "After the handover the candidate holds the link; monitoring follows the car's link." : null);
  const c = step_card("step-monitor", "Connection monitor", "The monitor follows the car's link and reports its packets.",
    s.monitor.record ? record_list(s.monitor.record, ["connection_handle", "access_addr", "address_type", "dev_address", "stop_reason"])
      : hint(mon_block),
    [h("button", { class: "button", type: "button", id: "run-monitor-start", disabled: !!mon_block || busy || s.monitor.running,
      onclick: () => monitor(true) }, "Start monitoring"),
    h("button", { class: "button secondary", type: "button", id: "run-monitor-stop", disabled: !!mon_block || busy || !s.monitor.running,
      onclick: () => monitor(false) }, "Stop monitoring")],
    s.monitor);

  const ho_block = !open ? "Open the boards first." : role_missing("car", "candidate")
    ?? (!link() ? "Connect the key and the car first." : state.holder !== "car" ? "The link has been handed over already." : null)
    ?? (s.monitor.running ? "Stop monitoring first." : null);
  const progress = s.handover.progress?.length ? h("ol", { class: "checklist steps-progress", id: "handover-progress" },
    HANDOVER_STEPS.map((x, i) => h("li", { "data-done": String(!!s.handover.progress[i]) },
      h("span", { class: "tick", "aria-hidden": "true" }, s.handover.progress[i] ? "✓" : "○"), " ", x.text))) : hint(ho_block);
  const d = step_card("step-handover", "Handover", "The car hands the live link over to the candidate.", progress,
    h("button", { class: "button", type: "button", id: "run-handover", disabled: !!ho_block || busy, onclick: handover }, "Hand over"),
    s.handover);
  return [a, b, c, d];
}

// ---- streams: handover progress and packets --------------------------------------------------

function on_stream(kind, entry) {
  if (kind === "message") {
    const h_step = state.steps.handover;
    if (h_step.state === "running" && entry.time >= h_step.since) {
      HANDOVER_STEPS.forEach((x, i) => {
        if (!h_step.progress[i] && x.event === entry.event && port_of(x.role) === entry.port) {
          h_step.progress[i] = true;
          if (ui) ui.steps.replaceChildren(...steps_section());
        }
      });
    }
    const report = cm_report(entry);
    if (report) {
      state.reports.push({ ...report, port: entry.port });
      if (state.reports.length > PLOT_POINTS) state.reports.splice(0, state.reports.length - PLOT_POINTS);
      schedule_packets();
    }
    if (ui) update_log(ui.log, entry);
  } else if (ui) {
    ui.boards.replaceChildren(boards_section());
  }
}

let packets_pending = false;

// Reports can come many a second; the table and plot are redrawn at most once per frame.
function schedule_packets() {
  if (packets_pending || !ui) return;
  packets_pending = true;
  requestAnimationFrame(() => {
    packets_pending = false;
    show_packets();
  });
}

function show_packets() {
  if (!ui) return;
  const recent = state.reports.slice(-TABLE_ROWS).reverse();
  ui.plot.set_reports(state.reports);
  if (!recent.length) {
    ui.packets_table.replaceChildren(h("p", { class: "note", id: "ca-packets-empty" },
      "No reports yet. Start monitoring to see the packets the monitor hears."));
    return;
  }
  ui.packets_table.replaceChildren(h("div", { class: "table-scroll" }, h("table", { class: "table compact", id: "ca-packet-table" },
    h("caption", { class: "caption" }, `${state.reports.length} reports (latest first)`),
    h("thead", {}, h("tr", {}, ["Time", "Handle", "RSSI", "Channel", "Length", "Status", "SN/NESN"].map((t) => h("th", { scope: "col" }, t)))),
    h("tbody", {}, recent.map((r) => h("tr", {},
      h("td", {}, new Date(r.time).toLocaleTimeString()),
      h("td", { class: "num" }, r.connection_handle),
      h("td", { class: "num" }, `${r.rssi} dBm`),
      h("td", { class: "num" }, r.channel),
      h("td", { class: "num" }, r.packet_len),
      h("td", { class: "num" }, r.status),
      h("td", { class: "num" }, `${r.sn}/${r.nesn}`)))))));
}

// The car's link for the Channel Sounding view: the car's port and stream port and the scan's
// link record, or null until the boards are open.
export function car_link() {
  const car = state.opened.find((b) => b.role === "car");
  return car ? { port: car.port, ws_port: car.ws_port, record: state.steps.scan.record } : null;
}

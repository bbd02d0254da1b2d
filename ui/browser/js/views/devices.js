// Boards attached to this computer. "Find boards" asks the backend to reset, open and identify
// every board behind a Halden probe, which takes several seconds; progress and the elapsed time
// show meanwhile. The outcome stays when the user leaves the view and comes back.
import { h } from "/js/dom.js";
import { load_event_names } from "/js/events.js";
import { port_report_list } from "/js/port_report.js";

export const title = "Devices";

const KEY = "f";

// Survives re-rendering: one discovery at a time, its result kept for the page's lifetime.
const state = {
  running: false,
  started: 0,
  took_ms: null,
  devices: null,  // null until the first discovery has answered
  report: null,   // each candidate port's outcome of that discovery, when it could be read
  error: null,
  event_names: null,
};

let parts = null;
let ticker = null;

export function render(context) {
  parts = {
    button: h("button", { class: "button", type: "button", id: "find-boards", "aria-keyshortcuts": KEY,
      onclick: () => find_boards(context) },
      "Find boards", h("kbd", { "aria-hidden": "true" }, KEY)),
    progress: h("div", { class: "progress", id: "devices-progress", role: "status", "aria-live": "polite" }),
    body: h("div", { id: "devices-body" }),
    events: h("p", { class: "note", id: "devices-events" }),
  };
  document.addEventListener("keydown", on_key);
  parts.context = context;
  if (!state.event_names) {
    load_event_names(context.api).then((names) => {
      state.event_names = names;
      show_events();
    }, () => show_events("Event names could not be loaded; events show as numbers."));
  }
  show();
  return h("section", { class: "panel", "aria-labelledby": "devices-title" },
    h("div", { class: "panel-head" },
      h("div", {},
        h("h1", { id: "devices-title" }, "Devices"),
        h("p", { class: "lead" }, "Boards on Halden probes, reset and identified over their serial ports."),
      ),
      parts.button,
    ),
    parts.progress,
    parts.body,
    parts.events,
  );
}

export function unmount() {
  document.removeEventListener("keydown", on_key);
  stop_ticker();
  parts = null;
}

function on_key(event) {
  if (event.key !== KEY || event.ctrlKey || event.metaKey || event.altKey) return;
  if (event.target.closest?.("input, textarea, select, [contenteditable]") || document.querySelector("dialog[open]")) return;
  event.preventDefault();
  if (parts) find_boards(parts.context);
}

async function find_boards(context) {
  if (state.running) return;
  state.running = true;
  state.started = performance.now();
  state.error = null;
  show();
  try {
    state.devices = await context.api.available_devices();
    state.report = await context.api.port_report().catch(() => null);
  } catch (error) {
    state.error = error.name === "AbortError" ? "The backend did not answer in time." : String(error.message ?? error);
  } finally {
    state.running = false;
    state.took_ms = performance.now() - state.started;
    show();
    parts?.button.focus();
  }
}

function seconds(ms) {
  return `${(ms / 1000).toFixed(1)} s`;
}

function show() {
  if (!parts) return;
  parts.button.disabled = state.running;
  parts.button.setAttribute("aria-busy", String(state.running));
  if (state.running) {
    start_ticker();
    parts.body.replaceChildren();
    return;
  }
  stop_ticker();
  parts.progress.replaceChildren();
  parts.progress.hidden = true;
  if (state.error) parts.body.replaceChildren(error_state(state.error));
  else if (state.devices === null) parts.body.replaceChildren(initial_state());
  else if (state.devices.length === 0) parts.body.replaceChildren(empty_state());
  else parts.body.replaceChildren(device_table(state.devices), ...unanswered_ports());
}

// An indeterminate bar and the time spent, refreshed a few times a second while it runs.
function start_ticker() {
  if (!parts) return;
  parts.progress.hidden = false;
  const elapsed = h("span", { class: "elapsed", id: "devices-elapsed" });
  parts.progress.replaceChildren(
    h("progress", { "aria-label": "Finding boards" }),
    h("span", {}, "Resetting and identifying boards… "),
    elapsed,
  );
  const tick = () => {
    elapsed.textContent = seconds(performance.now() - state.started);
  };
  tick();
  stop_ticker();
  ticker = setInterval(tick, 100);
}

function stop_ticker() {
  clearInterval(ticker);
  ticker = null;
}

function initial_state() {
  return h("div", { class: "empty", id: "devices-empty" },
    h("p", { class: "empty-title" }, "No search yet"),
    h("p", {}, "Press ", h("strong", {}, "Find boards"), " (or ", h("kbd", {}, KEY),
      ") to reset and identify the boards on this computer. It takes a few seconds."),
  );
}

// The ports that were tried and gave no board, each with what went wrong.
function unanswered_ports() {
  const failed = (state.report?.ports ?? []).filter((p) => p.outcome !== "identified");
  return failed.length ? [h("h2", { class: "subhead" }, "Ports without a board"), port_report_list(failed)] : [];
}

function empty_state() {
  const ports = state.report?.ports ?? [];
  if (ports.length) {
    return h("div", { class: "empty", id: "devices-empty" },
      h("p", { class: "empty-title" }, "No board answered"),
      h("p", {}, `The search took ${seconds(state.took_ms)} and tried ${ports.length} ${ports.length === 1 ? "port" : "ports"}:`),
      port_report_list(ports),
    );
  }
  return h("div", { class: "empty", id: "devices-empty" },
    h("p", { class: "empty-title" }, "No board answered"),
    h("p", {}, `The search took ${seconds(state.took_ms)}. Check, then search again:`),
    h("ul", { class: "checklist" },
      h("li", {}, "The USB cable is plugged in at both ends and carries data, not only power."),
      h("li", {}, "The Halden probe is recognised: its \u201cApplication/User UART\u201d port shows in the system's device list."),
      h("li", {}, "You may open the serial device: on Linux, read and write access to ", h("code", {}, "/dev/ttyACM*"),
        " (usually membership in the ", h("code", {}, "dialout"), " group)."),
      h("li", {}, "No other program holds the port open, and the board runs the agent firmware."),
    ),
  );
}

function error_state(message) {
  return h("div", { class: "empty error", id: "devices-error", role: "alert" },
    h("p", { class: "empty-title" }, "The search failed"),
    h("p", {}, message),
  );
}

function device_table(devices) {
  const rows = devices.map((d) => h("tr", {},
    h("td", {}, d.port),
    h("td", {}, d.identifier),
    h("td", {}, h("div", { class: "roles" }, (d.capabilities ?? []).map((role) => h("span", { class: "badge" }, role)))),
    h("td", {}, d.serial_number ?? h("span", { class: "muted", title: "The port reports no probe serial number" }, "—")),
  ));
  const noun = devices.length === 1 ? "board" : "boards";
  return h("div", {},
    h("table", { class: "table", id: "device-table" },
      h("caption", { class: "caption" }, `${devices.length} ${noun} found in ${seconds(state.took_ms)}`),
      h("thead", {}, h("tr", {},
        h("th", { scope: "col" }, "Port"),
        h("th", { scope: "col" }, "Identifier"),
        h("th", { scope: "col" }, "Roles"),
        h("th", { scope: "col" }, "Probe serial number"),
      )),
      h("tbody", {}, rows),
    ),
  );
}

function show_events(message) {
  if (!parts) return;
  parts.events.textContent = message ?? `${state.event_names.size} event names loaded for labelling events.`;
}

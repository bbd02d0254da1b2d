// Boards attached to this computer. "Find boards" asks the backend to reset, open and identify
// every board behind a Halden probe, which takes several seconds; progress and the elapsed time
// show meanwhile. The outcome stays when the user leaves the view and comes back.
import { discovery, find_boards, on_discovery } from "/js/boards.js";
import { capability_label } from "/js/capabilities.js";
import { capture_button } from "/js/capture.js";
import { h } from "/js/dom.js";
import { port_report_list } from "/js/port_report.js";

export const title = "Devices";
export const shortcuts = [["f", "Find boards (Devices view)"]];

const KEY = "f";

let parts = null;
let ticker = null;
let unsubscribe = null;

export function render(context) {
  parts = {
    context,
    button: h("button", { class: "button", type: "button", id: "find-boards", "aria-keyshortcuts": KEY,
      onclick: () => search() },
      "Find boards", h("kbd", { "aria-hidden": "true" }, KEY)),
    // Screen readers hear when a search starts and ends; the ticking time is outside this region.
    announce: h("p", { class: "visually-hidden", id: "devices-announce", role: "status", "aria-live": "polite" }),
    progress: h("div", { class: "progress", id: "devices-progress" }),
    offline: h("p", { class: "note warn", id: "devices-offline", hidden: true }),
    body: h("div", { id: "devices-body" }),
  };
  document.addEventListener("keydown", on_key);
  unsubscribe = on_discovery(() => show());
  show();
  return h("section", { class: "panel", "aria-labelledby": "devices-title" },
    h("div", { class: "panel-head" },
      h("div", {},
        h("h1", { id: "devices-title", tabindex: "-1" }, "Devices"),
        h("p", { class: "lead" }, "Boards on Halden probes, reset and identified over their serial ports."),
      ),
      parts.button,
    ),
    parts.announce,
    parts.offline,
    parts.progress,
    parts.body,
  );
}

export function update(context) {
  if (!parts) return;
  parts.context = context;
  show();
}

export function unmount() {
  document.removeEventListener("keydown", on_key);
  unsubscribe?.();
  stop_ticker();
  parts = null;
}

function backend_down() {
  return parts?.context.backend_up === false;
}

function on_key(event) {
  if (event.key !== KEY || event.ctrlKey || event.metaKey || event.altKey) return;
  if (event.target.closest?.("input, textarea, select, [contenteditable]") || document.querySelector("dialog[open]")) return;
  event.preventDefault();
  search();
}

async function search() {
  if (!parts || discovery.running || backend_down()) return;
  parts.announce.textContent = "Finding boards…";
  await find_boards(parts.context.api);
  if (!parts) return;
  parts.announce.textContent = discovery.error ? "The search failed."
    : `${discovery.devices.length} ${discovery.devices.length === 1 ? "board" : "boards"} found.`;
  parts.button.focus();
}

function seconds(ms) {
  return `${(ms / 1000).toFixed(1)} s`;
}

function show() {
  if (!parts) return;
  const down = backend_down();
  parts.button.disabled = discovery.running || down;
  parts.button.setAttribute("aria-busy", String(discovery.running));
  parts.offline.hidden = !down;
  parts.offline.textContent = down
    ? "The backend does not answer, so no search can run. Start korvane again; this page notices within a few seconds."
    : "";
  if (discovery.running) {
    start_ticker();
    parts.body.replaceChildren();
    return;
  }
  stop_ticker();
  parts.progress.replaceChildren();
  parts.progress.hidden = true;
  if (discovery.error) parts.body.replaceChildren(error_state(discovery.error));
  else if (discovery.devices === null) parts.body.replaceChildren(initial_state());
  else if (discovery.devices.length === 0) parts.body.replaceChildren(empty_state());
  else parts.body.replaceChildren(device_table(discovery.devices), capture_button(parts.context.config), ...unanswered_ports());
}

// An indeterminate bar and the time spent, refreshed a few times a second while it runs.
function start_ticker() {
  if (!parts || ticker) return;
  parts.progress.hidden = false;
  const elapsed = h("span", { class: "elapsed", id: "devices-elapsed", "aria-hidden": "true" });
  parts.progress.replaceChildren(
    h("progress", { "aria-label": "Finding boards" }),
    h("span", {}, "Resetting and identifying boards… "),
    elapsed,
  );
  const tick = () => {
    elapsed.textContent = seconds(performance.now() - discovery.started);
  };
  tick();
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
  const failed = (discovery.report?.ports ?? []).filter((p) => p.outcome !== "identified");
  return failed.length ? [h("h2", { class: "subhead" }, "Ports without a board"), port_report_list(failed)] : [];
}

function empty_state() {
  const ports = discovery.report?.ports ?? [];
  if (ports.length) {
    return h("div", { class: "empty", id: "devices-empty" },
      h("p", { class: "empty-title" }, "No board answered"),
      h("p", {}, `The search took ${seconds(discovery.took_ms)} and tried ${ports.length} ${ports.length === 1 ? "port" : "ports"}:`),
      port_report_list(ports),
    );
  }
  return h("div", { class: "empty", id: "devices-empty" },
    h("p", { class: "empty-title" }, "No board answered"),
    h("p", {}, `The search took ${seconds(discovery.took_ms)}. Check, then search again:`),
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

export function role_badges(capabilities) {
  return h("div", { class: "roles" }, (capabilities ?? []).map((role) =>
    h("span", { class: "badge", title: role, "data-role": role }, capability_label(role))));
}

function device_table(devices) {
  const rows = devices.map((d) => h("tr", {},
    h("td", {}, d.port),
    h("td", {}, d.identifier),
    h("td", {}, role_badges(d.capabilities)),
    h("td", {}, d.serial_number ?? h("span", { class: "muted", title: "The port reports no probe serial number" }, "—")),
    h("td", {}, capture_button(parts.context.config, d.port)),
  ));
  const noun = devices.length === 1 ? "board" : "boards";
  // The table scrolls inside its frame on a narrow window instead of widening the page.
  return h("div", { class: "table-scroll", tabindex: "0", role: "region", "aria-label": "Boards found" },
    h("table", { class: "table", id: "device-table" },
      h("caption", { class: "caption" }, `${devices.length} ${noun} found in ${seconds(discovery.took_ms)}`),
      h("thead", {}, h("tr", {},
        h("th", { scope: "col" }, "Port"),
        h("th", { scope: "col" }, "Identifier"),
        h("th", { scope: "col" }, "Capabilities"),
        h("th", { scope: "col" }, "Probe serial number"),
        h("th", { scope: "col" }, "Capture"),
      )),
      h("tbody", {}, rows),
    ),
  );
}

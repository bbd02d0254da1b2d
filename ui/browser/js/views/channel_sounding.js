// Channel Sounding between the car node and the key: set CS up on their link, start and stop the
// sounding loop, and watch the distances the car node streams (through the proxy) on a live plot,
// the latest one large, with quality, confidence and the procedure rate.
import { describe_failure, discovery } from "/js/boards.js";
import { AccuracyPanel } from "/js/cs_accuracy.js";
import { h } from "/js/dom.js";
import { LivePlot } from "/js/live_plot.js";
import { car_link } from "/js/views/car_access.js";

export const title = "Channel Sounding";

const STORE = "korvane.channel_sounding";
const SETUP_TIMEOUT_MS = 60000;
const STOP_TIMEOUT_MS = 30000;
const PROXY_UI_PORT = 9100;
const RATE_WINDOW_S = 5;
const EVENT_DISTANCE = 96, EVENT_DISTANCE_EXTENDED = 97;

// Survives re-rendering while the page lives.
const state = {
  form: { car_port: "", role: "8", handle: "0", stream_port: "" },
  busy: null,          // "setup" | "start" | "stop" while a request runs
  started: 0,
  message: null,       // { ok, text }
  socket: null,
  stream: "closed",    // closed | opening | open | failed
  latest: null,
  arrivals: [],
  t_origin: null,
};

let parts = null;
let plot = null;
let ticker = null;
let accuracy = null;

try {
  Object.assign(state.form, JSON.parse(sessionStorage.getItem(STORE) ?? "{}"));
} catch {}

// What the Car access view knows of the car's link fills the form: port, stream port, role, handle.
function take_car_link() {
  const link = car_link();
  if (!link) return;
  state.form.car_port = link.port;
  if (link.ws_port) state.form.stream_port = String(link.ws_port);
  const role = link.record?.connection_role;
  const roles = { CENTRAL_ROLE: "8", PERIPHERAL_ROLE: "4" };
  if (role !== undefined && role !== null) state.form.role = roles[role] ?? String(role);
  const handle = link.record?.connection_handle;
  if (Number.isInteger(handle)) state.form.handle = String(handle);
}

export function render(context) {
  take_car_link();
  const field = (id, label, input) => h("label", { class: "field", for: id }, h("span", {}, label), input);
  const input = (id, key, attrs = {}) => h("input", { id, name: key, value: state.form[key], autocomplete: "off", ...attrs,
    oninput: (e) => save(key, e.target.value) });
  const role = h("select", { id: "cs-role", name: "role", onchange: (e) => save("role", e.target.value) },
    h("option", { value: "8", selected: state.form.role === "8" }, "Central (8)"),
    h("option", { value: "4", selected: state.form.role === "4" }, "Peripheral (4)"));
  parts = {
    context,
    setup: h("button", { class: "button", type: "button", id: "cs-setup", onclick: () => setup(context) }, "Set up"),
    start: h("button", { class: "button", type: "button", id: "cs-start", onclick: () => start(context) }, "Start"),
    stop: h("button", { class: "button secondary", type: "button", id: "cs-stop", onclick: () => stop(context) }, "Stop"),
    progress: h("div", { class: "progress", id: "cs-progress", role: "status", "aria-live": "polite" }),
    message: h("p", { class: "cs-message", id: "cs-message", role: "status", "aria-live": "polite" }),
    distance: h("output", { class: "cs-distance", id: "cs-distance" }),
    quality: h("dd", { id: "cs-quality" }),
    confidence: h("dd", { id: "cs-confidence" }),
    rate: h("dd", { id: "cs-rate" }),
    stream: h("dd", { id: "cs-stream" }),
    ports: h("datalist", { id: "cs-ports" }),
    canvas: h("canvas", { class: "cs-plot", id: "cs-plot", role: "img",
      "aria-label": "Distance, quality and confidence over the last minute" }),
  };
  load_ports(context);
  accuracy = new AccuracyPanel(() => state.points ?? [], state);
  const view = h("section", { class: "panel", "aria-labelledby": "cs-title" },
    h("div", { class: "panel-head" },
      h("div", {},
        h("h1", { id: "cs-title" }, "Channel Sounding"),
        h("p", { class: "lead" }, "Distance between the car node and the key, measured by CS procedures on their link."),
      ),
    ),
    h("form", { class: "cs-form", onsubmit: (e) => e.preventDefault() },
      field("cs-car", "Car node port", input("cs-car", "car_port", { list: "cs-ports", placeholder: "/dev/ttyACM0", spellcheck: "false" })),
      field("cs-role", "Car's role", role),
      field("cs-handle", "Connection handle", input("cs-handle", "handle", { type: "number", min: 0, max: 65535 })),
      field("cs-stream-port", "Car node stream port", input("cs-stream-port", "stream_port", { type: "number", min: 1, max: 65535,
        placeholder: "from Initialize" })),
      parts.ports,
    ),
    h("div", { class: "cs-actions" }, parts.setup, parts.start, parts.stop),
    parts.progress,
    parts.message,
    h("div", { class: "cs-live" },
      h("div", { class: "cs-latest" },
        h("div", { class: "muted" }, "Latest distance"),
        parts.distance,
        h("dl", { class: "facts cs-facts" },
          h("dt", {}, "Quality"), parts.quality,
          h("dt", {}, "Confidence"), parts.confidence,
          h("dt", {}, "Procedure rate"), parts.rate,
          h("dt", {}, "Stream"), parts.stream),
      ),
      h("figure", { class: "cs-figure" },
        parts.canvas,
        h("figcaption", { class: "cs-legend" },
          h("span", { class: "key key-distance" }, "distance (m)"),
          h("span", { class: "key key-quality" }, "quality (%)"),
          h("span", { class: "key key-confidence" }, "confidence (%)"))),
    ),
    accuracy.element,
  );
  plot?.destroy();
  plot = new LivePlot(parts.canvas);
  for (const p of state.points ?? []) plot.push(p);
  ticker = setInterval(show, 500);
  show();
  return view;
}

export function unmount() {
  clearInterval(ticker);
  ticker = null;
  plot?.destroy();
  plot = null;
  parts = null;
  accuracy = null;
}

function save(key, value) {
  state.form[key] = value;
  sessionStorage.setItem(STORE, JSON.stringify(state.form));
}

// Ports to offer: the boards found on the Devices view and those of the last configuration.
async function load_ports(context) {
  const ports = new Set((discovery.devices ?? []).map((d) => d?.port).filter(Boolean));
  try {
    const body = await context.api.get_json("/car_access/api/configuration");
    for (const d of Array.isArray(body?.deviceList) ? body.deviceList : []) if (d?.port) ports.add(d.port);
  } catch {}
  parts?.ports.replaceChildren(...[...ports].map((port) => h("option", { value: port })));
}

async function post(context, path, body, timeout) {
  const response = await context.api.send_json("POST", path, body, timeout);
  return { ok: response?.success === true, text: String(response?.message ?? "No message in the answer") };
}

async function run(kind, work) {
  if (state.busy) return;
  state.busy = kind;
  state.started = performance.now();
  show();
  try {
    state.message = await work();
  } catch (error) {
    state.message = { ok: false, text: describe_failure(error) };
  } finally {
    state.busy = null;
    show();
  }
}

function setup(context) {
  const handle = Number(state.form.handle);
  return run("setup", () => post(context, "/channel-sounding/api/channel-sounding/setup", {
    carNodeComport: state.form.car_port.trim(),
    connectionRole: Number(state.form.role),
    connectionHandle: Number.isInteger(handle) ? handle : null,
  }, SETUP_TIMEOUT_MS));
}

function start(context) {
  return run("start", async () => {
    const answer = await post(context, "/channel-sounding/api/channel-sounding",
      { carNodeComport: state.form.car_port.trim(), enable: true });
    if (answer.ok) open_stream(context);
    return answer;
  });
}

function stop(context) {
  return run("stop", () => post(context, "/channel-sounding/api/channel-sounding",
    { carNodeComport: state.form.car_port.trim(), enable: false }, STOP_TIMEOUT_MS));
}

// The car node's stream through a proxy of korvane_wsp; it stays open until the page goes.
async function open_stream(context) {
  if (state.socket && state.stream !== "failed") return;
  const port = Number(state.form.stream_port);
  if (!Number.isInteger(port) || port < 1) {
    state.stream = "failed";
    state.stream_note = "no stream port";
    return;
  }
  state.stream = "opening";
  try {
    const ui_port = (await context.api.open_proxies(PROXY_UI_PORT, [port]))?.[0];
    if (!ui_port) throw new Error("the proxy opened no port");
    const socket = new WebSocket(`ws://${location.hostname || "127.0.0.1"}:${ui_port}/`);
    state.socket = socket;
    socket.onopen = () => { state.stream = "open"; show(); };
    socket.onclose = () => { state.stream = "closed"; state.socket = null; show(); };
    socket.onerror = () => { state.stream = "failed"; show(); };
    socket.onmessage = (event) => on_stream_message(event.data);
  } catch (error) {
    state.stream = "failed";
    state.stream_note = String(error.message ?? error);
  }
  show();
}

function u32(bytes, at) {
  return (bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] << 24)) >>> 0;
}

// The distance events of the car node; the ranging application reports centimetres and percent.
export function distance_of(message) {
  const payload = message?.message?.payload;
  const type = payload?.event_type;
  if (type !== EVENT_DISTANCE && type !== EVENT_DISTANCE_EXTENDED) return null;
  const bytes = String(payload.data ?? "").split(":").filter(Boolean).map((b) => parseInt(b, 16));
  const at = type === EVENT_DISTANCE ? 0 : 1;  // the extended form starts with a status byte
  if (bytes.length < at + 12 || bytes.some(Number.isNaN)) return null;
  return { distance: u32(bytes, at) / 100, quality: u32(bytes, at + 4), confidence: u32(bytes, at + 8) };
}

function on_stream_message(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return;
  }
  const d = distance_of(message);
  if (!d) return;
  const now = performance.now() / 1000;
  state.t_origin ??= now;
  const point = { t: now - state.t_origin, ...d };
  state.latest = point;
  state.arrivals.push(now);
  state.points = [...(state.points ?? []).slice(-1999), point];
  plot?.push(point);
  show_latest();
  accuracy?.update();
}

function show_latest() {
  if (!parts) return;
  const p = state.latest;
  parts.distance.textContent = p ? `${p.distance.toFixed(2)} m` : "–";
  parts.quality.textContent = p ? `${p.quality}%` : "–";
  parts.confidence.textContent = p ? `${p.confidence}%` : "–";
  const now = performance.now() / 1000;
  state.arrivals = state.arrivals.filter((t) => t > now - RATE_WINDOW_S);
  parts.rate.textContent = state.arrivals.length ? `${(state.arrivals.length / RATE_WINDOW_S).toFixed(1)} /s` : "–";
  document.querySelector("#cs-plot")?.setAttribute("data-points", String((state.points ?? []).length));
}

function show() {
  if (!parts) return;
  const busy = state.busy;
  parts.setup.disabled = busy !== null;
  parts.start.disabled = busy !== null;
  parts.stop.disabled = busy === "setup" || busy === "stop";
  const labels = { setup: "Setting up Channel Sounding…", start: "Starting…", stop: "Stopping the sounding loop…" };
  parts.progress.replaceChildren(...(busy
    ? [h("progress", {}), h("span", {}, labels[busy]),
       h("span", { class: "elapsed" }, `${((performance.now() - state.started) / 1000).toFixed(0)} s`)]
    : []));
  parts.message.className = `cs-message ${state.message ? (state.message.ok ? "ok" : "bad") : ""}`;
  parts.message.textContent = state.message?.text ?? "";
  const streams = { closed: "not open", opening: "opening…", open: "receiving", failed: `failed${state.stream_note ? `: ${state.stream_note}` : ""}` };
  parts.stream.textContent = streams[state.stream];
  show_latest();
}

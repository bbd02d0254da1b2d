// Channel Sounding between the car node and the key: set CS up on their link, start and stop the
// sounding loop, and watch the distances the car node streams on a live plot, the latest one large,
// with quality, confidence and the procedure rate. Set up, Start and Stop go in that order; each
// is done only when korvane answered and the car's own event confirmed it on its stream.
import { describe_failure } from "/js/boards.js";
import { AccuracyPanel } from "/js/cs_accuracy.js";
import { h } from "/js/dom.js";
import { car_access_api } from "/js/car_access/api.js";
import { TimePlot } from "/js/plot.js";
import { time_text } from "/js/analyser/rows.js";
import { on_session, session, sync } from "/js/session.js";
import { load_layouts } from "/js/wire.js";
import { car_link } from "/js/views/car_access.js";

export const title = "Channel Sounding";

const RATE_WINDOW_S = 5;
const MAX_POINTS = 2000;
const CONFIRM_S = 10;  // korvane waits 10 s for the configuration and for each procedure enable
// The request keys as the page calls them, for failure texts that name what to fill in.
const KEY_LABELS = { carNodeComport: "the car board", connectionRole: "the car's role", connectionHandle: "the connection handle",
  enable: "start or stop" };

// Survives re-rendering while the page lives.
const state = {
  form: { car_port: "", role: "8", handle: "" },
  busy: null,          // "setup" | "start" | "stop" while a request runs
  started: 0,
  message: null,       // { ok, text }
  setup_for: null,     // "port|handle" of the last confirmed setup
  running: false,      // the car confirmed a procedure after the last start
  latest: null,
  arrivals: [],
  points: [],
  last_at: null,
  layouts: null,
};

let parts = null;
let plot = null;
let ticker = null;
let offs = [];
let accuracy = null;

// What the Car access view knows of the link fills the form: the board that holds it, role, handle.
function take_car_link() {
  const link = car_link();
  if (!link) return;
  state.form.car_port = link.port;
  const role = link.record?.connection_role;
  if (role === 8 || role === 4) state.form.role = String(role);
  const handle = link.record?.connection_handle;
  if (Number.isInteger(handle)) state.form.handle = String(handle);
}

function cs_boards() {
  return session.boards.filter((b) => b.state !== "gone" && (b.capabilities ?? []).includes("CS"));
}

export function render(context) {
  take_car_link();
  const field = (id, label, input) => h("label", { class: "field", for: id }, h("span", {}, label), input);
  parts = {
    context,
    ca: car_access_api(context.api, session.streams),
    car: h("select", { id: "cs-car", name: "car_port", onchange: (e) => save("car_port", e.target.value) }),
    role: h("select", { id: "cs-role", name: "role", onchange: (e) => save("role", e.target.value) },
      h("option", { value: "8", selected: state.form.role === "8" }, "Central (8)"),
      h("option", { value: "4", selected: state.form.role === "4" }, "Peripheral (4)")),
    handle: h("input", { id: "cs-handle", name: "handle", type: "number", min: 0, max: 65535, value: state.form.handle,
      autocomplete: "off", oninput: (e) => save("handle", e.target.value) }),
    setup: h("button", { class: "button", type: "button", id: "cs-setup", onclick: setup }, "Set up"),
    start: h("button", { class: "button", type: "button", id: "cs-start", onclick: start }, "Start"),
    stop: h("button", { class: "button secondary", type: "button", id: "cs-stop", onclick: stop }, "Stop"),
    why: h("p", { class: "note why", id: "cs-why" }),
    progress: h("div", { class: "progress", id: "cs-progress", role: "status", "aria-live": "polite" }),
    message: h("p", { class: "cs-message", id: "cs-message", role: "status", "aria-live": "polite" }),
    distance: h("output", { class: "cs-distance", id: "cs-distance" }),
    quality: h("dd", { id: "cs-quality" }),
    confidence: h("dd", { id: "cs-confidence" }),
    rate: h("dd", { id: "cs-rate" }),
    stream: h("dd", { id: "cs-stream" }),
    plot_box: h("div", { class: "plot cs-plot", id: "cs-plot", "data-points": String(state.points.length) }),
  };
  accuracy = new AccuracyPanel(() => state.points ?? [], state);
  const view = h("section", { class: "panel", "aria-labelledby": "cs-title" },
    h("div", { class: "panel-head" },
      h("div", {},
        h("h1", { id: "cs-title", tabindex: "-1" }, "Channel Sounding"),
        h("p", { class: "lead" }, "Distance between the car node and the key, measured by CS procedures on their link."),
      ),
    ),
    h("form", { class: "cs-form", onsubmit: (e) => e.preventDefault() },
      field("cs-car", "Car board", parts.car),
      field("cs-role", "Car's role in the link", parts.role),
      field("cs-handle", "Connection handle", parts.handle),
    ),
    h("div", { class: "cs-actions" }, parts.setup, parts.start, parts.stop),
    parts.why,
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
      h("figure", { class: "cs-figure" }, parts.plot_box),
    ),
    accuracy.element,
  );
  plot?.destroy();
  plot = new TimePlot(parts.plot_box, {
    height: 280,
    series: [
      { key: "distance", label: "distance (m)", scale: "m", colour: "--accent" },
      { key: "quality", label: "quality (%)", scale: "pct", colour: "--ok" },
      { key: "confidence", label: "confidence (%)", scale: "pct", colour: "--wait" },
    ],
    scales: { m: { label: "distance (m)" }, pct: { label: "%", range: [0, 100], side: 1 } },
    gap_s: 2,
    label: "Distance, quality and confidence over time",
  });
  draw_plot();
  offs = [session.streams.on((kind, entry) => kind === "message" && on_entry(entry)), on_session(() => {
    take_car_link();
    show();
  })];
  load_layouts(context.api).then((layouts) => {
    state.layouts = layouts;
    show();
  }, () => {
    state.message = { ok: false, text: "korvane's event layouts could not be loaded, so distances cannot be read." };
    show();
  });
  ticker = setInterval(show, 500);
  show();
  return view;
}

export function unmount() {
  clearInterval(ticker);
  ticker = null;
  for (const off of offs) off();
  offs = [];
  plot?.destroy();
  plot = null;
  parts = null;
  accuracy = null;
}

function save(key, value) {
  state.form[key] = value;
  show();
}

function handle_value() {
  const text = String(state.form.handle).trim();
  return /^\d+$/.test(text) && Number(text) <= 65535 ? Number(text) : null;
}

// Failure texts name the page's fields, not the request's keys.
function readable(text) {
  let out = String(text);
  for (const [key, label] of Object.entries(KEY_LABELS)) out = out.replaceAll(key, label);
  return out.replace(/^(\w)/, (c) => c.toUpperCase());
}

function blocks() {
  const car = cs_boards().find((b) => b.port === state.form.car_port);
  const common = state.busy ? "A request is running." : !state.layouts ? "Loading korvane's event layouts…"
    : session.state !== "open" ? "Open the boards on the Car access view first."
    : !car ? "Choose an open car board with Channel Sounding." : null;
  const setup = common ?? (handle_value() === null ? "Enter the connection handle (the scan's link gives it)." : null)
    ?? (state.running ? "Sounding runs; stop it first." : null);
  const start = common ?? (state.setup_for !== `${state.form.car_port}|${handle_value()}` ? "Set up Channel Sounding on this link first." : null)
    ?? (state.running ? "Sounding runs already." : null);
  const stop = state.busy === "stop" ? "Stopping…" : session.state !== "open" ? "Open the boards on the Car access view first."
    : !state.running && state.busy !== "start" ? "Sounding is not running." : null;
  return { setup, start, stop };
}

// A request and then the car's event: done only when both came; otherwise which one is missing.
async function confirmed(kind, event, request, check) {
  if (state.busy) return;
  state.busy = kind;
  state.started = performance.now();
  state.message = null;
  show();
  const port = state.form.car_port;
  const code = state.layouts.code(event);
  const wait = session.streams.wait_for((e) => e.port === port && e.event === code, { after: session.streams.seq });
  try {
    const answer = await request();
    if (answer?.success !== true) {
      wait.cancel();
      state.message = { ok: false, text: readable(answer?.message ?? "korvane reported a failure without a message.") };
      return false;
    }
    wait.limit(CONFIRM_S * 1000);
    const entry = await wait;
    if (!entry) {
      await sync({ fresh: true });
      const b = session.boards.find((x) => x.port === port);
      const why = !b ? "korvane has no open board on that port any more"
        : b.state === "gone" ? `the car board is gone: ${b.message}` : `the car's stream did not report ${event} within ${CONFIRM_S} s`;
      state.message = { ok: false, text: `korvane answered \u201c${answer.message}\u201d, but the car did not confirm: ${why}.` };
      return false;
    }
    state.message = { ok: true, text: check(answer) };
    return true;
  } catch (error) {
    wait.cancel();
    state.message = { ok: false, text: describe_failure(error) };
    return false;
  } finally {
    state.busy = null;
    show();
  }
}

async function setup() {
  const handle = handle_value();
  const port = state.form.car_port;
  const ok = await confirmed("setup", "NWP_CS_CONFIG_COMPLETE",
    () => parts.ca.cs_setup(port, Number(state.form.role), handle),
    (answer) => `${answer.message}: the car reported its CS configuration.`);
  state.setup_for = ok ? `${port}|${handle}` : null;
  show();
}

async function start() {
  const ok = await confirmed("start", "NWP_CS_PROCEDURE_ENABLE_COMPLETE",
    () => parts.ca.cs_enable(state.form.car_port, true),
    (answer) => `${answer.message}: the car runs CS procedures.`);
  state.running = ok;
  show();
}

async function stop() {
  if (state.busy) return;
  state.busy = "stop";
  state.started = performance.now();
  show();
  try {
    const answer = await parts.ca.cs_enable(state.form.car_port, false);
    state.message = answer?.success ? { ok: true, text: answer.message } : { ok: false, text: readable(answer?.message ?? "The stop failed.") };
    if (answer?.success) state.running = false;
  } catch (error) {
    state.message = { ok: false, text: describe_failure(error) };
  } finally {
    state.busy = null;
    show();
  }
}

function on_entry(entry) {
  if (!state.layouts || entry.port !== state.form.car_port) return;
  const name = state.layouts.name(entry.event);
  if (name !== "NWP_CS_APP_DISTANCE_RESULTS" && name !== "NWP_CS_APP_DISTANCE_EXTENDED_RESULTS") return;
  const decoded = state.layouts.decode(entry.event, entry.message?.message?.payload?.data);
  if (decoded.error) return;
  const field = (n) => decoded.fields.find((f) => f.field.name === n);
  const metres = field("distance");
  const point = {
    t: entry.time / 1000,
    distance: metres.value * (metres.field.scale ?? 1),
    quality: decoded.record.quality,
    confidence: decoded.record.confidence,
  };
  state.latest = point;
  state.last_at = entry.time;
  state.arrivals.push(performance.now() / 1000);
  state.points.push(point);
  if (state.points.length > MAX_POINTS) state.points.splice(0, state.points.length - MAX_POINTS);
  draw_plot();
  show_latest();
  accuracy?.update();
}

let plot_due = 0;

function draw_plot() {
  if (!plot || !parts) return;
  parts.plot_box.dataset.points = String(state.points.length);
  const now = performance.now();
  if (now < plot_due) return;
  plot_due = now + 200;
  plot.set_points(state.points.flatMap((p) => [
    { t: p.t, series: "distance", value: p.distance },
    { t: p.t, series: "quality", value: p.quality },
    { t: p.t, series: "confidence", value: p.confidence },
  ]));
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
}

function stream_text() {
  const board = session.streams.board(state.form.car_port);
  if (!board) return "not open";
  if (board.state === "gone") return `gone: ${board.message ?? ""}`;
  if (board.state !== "live") return board.state;
  const last = state.last_at ? ` · last distance ${time_text(state.last_at)}` : "";
  if (state.running) return state.arrivals.length ? `receiving${last}` : `open, no distance in the last ${RATE_WINDOW_S} s${last}`;
  return `open, sounding stopped${last}`;
}

function show() {
  if (!parts) return;
  const boards = cs_boards();
  if (!boards.some((b) => b.port === state.form.car_port) && boards.length) {
    state.form.car_port = (boards.find((b) => b.role === "car") ?? boards[0]).port;
  }
  const options = boards.length ? boards.map((b) => [b.port, `${b.role || "board"} · ${b.port}`]) : [["", "— no open board with Channel Sounding —"]];
  if (parts.car.options.length !== options.length || [...parts.car.options].some((o, i) => o.value !== options[i][0])) {
    parts.car.replaceChildren(...options.map(([v, t]) => h("option", { value: v, selected: v === state.form.car_port }, t)));
  }
  parts.car.value = state.form.car_port;
  parts.role.value = state.form.role;
  if (document.activeElement !== parts.handle) parts.handle.value = state.form.handle;
  const b = blocks();
  for (const key of ["setup", "start", "stop"]) {
    parts[key].disabled = !!b[key];
    parts[key].title = b[key] ?? "";
  }
  // The reason the next button in order cannot be pressed, in words.
  const next = state.running ? b.stop : state.setup_for === `${state.form.car_port}|${handle_value()}` ? b.start : b.setup;
  parts.why.textContent = state.busy ? "" : next ?? "";
  const labels = { setup: "Setting up Channel Sounding…", start: "Starting…", stop: "Stopping the sounding loop…" };
  parts.progress.replaceChildren(...(state.busy
    ? [h("progress", {}), h("span", {}, labels[state.busy]),
       h("span", { class: "elapsed" }, `${((performance.now() - state.started) / 1000).toFixed(0)} s`)]
    : []));
  parts.message.className = `cs-message ${state.message ? (state.message.ok ? "ok" : "bad") : ""}`;
  parts.message.textContent = state.message?.text ?? "";
  parts.stream.textContent = stream_text();
  show_latest();
}

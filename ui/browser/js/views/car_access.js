// The car-access demonstrations: boards are given their roles (saved on the backend with each
// board's identity), opened with a live stream each, and then driven step by step — advertise,
// scan and connect, connection monitoring, handover — or all in one run. A step is done only when
// korvane answered and the board's own event arrived on its stream; otherwise the card says which
// of the two is missing. What is open comes from korvane, so a reload resumes where it was.
import { discovery, describe_failure, find_boards, on_discovery } from "/js/boards.js";
import { ROLES, capability_label, fits, suggest_roles } from "/js/capabilities.js";
import { capture_button } from "/js/capture.js";
import { h } from "/js/dom.js";
import { car_access_api } from "/js/car_access/api.js";
import { rssi_plot, rssi_points } from "/js/analyser/rssi.js";
import { board_of, close_boards, on_session, open_boards, port_of, session, sync } from "/js/session.js";
import { load_layouts, value_text } from "/js/wire.js";

export const title = "Car access";
export const shortcuts = [["g", "Run the whole demonstration (Car access view)"]];

// The longest each board event may take after its request, as korvane waits for them.
const LIMIT_S = { advertise: 30, scan: 30, monitor_start: 25, monitor_stop: 10, handover: 60 };
const STEP_ROLES = { advertise: ["key"], scan: ["key", "car"], monitor: ["car", "monitor"], handover: ["car", "candidate"] };
const LABELS = { idle: "not run", running: "running", done: "done", failed: "failed", cancelled: "cancelled", ended: "ended" };

// Survives leaving the view: the roles, each step's outcome, the saved configuration's notes.
const state = {
  assignment: {},          // role id → port of a board found by the last search
  saved: [],               // the saved configuration's entries: { role, port, identifier, serial_number }
  matched_for: null,       // the discovery result the saved roles were last matched against
  role_notes: [],          // [{ tone, text }] from matching the saved roles
  config_note: "",
  config_loaded: false,
  open_started: 0,
  open_error: null,
  steps: fresh_steps(),
  demo: null,              // { stopping, current } while the one-button run goes
  layouts: null,
};

let ui = null;

function fresh_steps() {
  return {
    advertise: { state: "idle" },
    scan: { state: "idle" },
    monitor: { state: "idle", running: false },
    handover: { state: "idle", progress: [] },
  };
}

export function render(context) {
  ui = { context, ca: car_access_api(context.api, session.streams), timers: [] };
  ui.offs = [
    on_discovery(() => {
      match_saved_roles();
      refresh();
    }),
    on_session((reason) => on_session_change(reason)),
    session.streams.on((kind, entry) => on_stream(kind, entry)),
  ];
  load_layouts(context.api).then((layouts) => {
    state.layouts = layouts;
    refresh();
  }, () => {});
  if (!state.config_loaded) load_configuration();
  document.addEventListener("keydown", on_key);

  ui.roles = h("div", { id: "ca-roles" });
  ui.boards = h("div", { id: "ca-boards" });
  ui.demo = h("div", { id: "ca-demo-box" });
  ui.steps = h("div", { class: "steps", id: "ca-steps" });
  ui.plot_box = h("div", { class: "plot", id: "ca-plot" });
  ui.packets_note = h("p", { class: "note", id: "ca-packets-note" });
  const view = h("section", { class: "panel", "aria-labelledby": "ca-title" },
    h("div", { class: "panel-head" },
      h("div", {},
        h("h1", { id: "ca-title", tabindex: "-1" }, "Car access"),
        h("p", { class: "lead" }, "Give the boards their roles, open them, then run the demonstrations step by step or in one go."),
      ),
    ),
    h("h2", { class: "section-title" }, "1 · Roles"),
    ui.roles,
    h("h2", { class: "section-title" }, "2 · Boards"),
    ui.boards,
    h("h2", { class: "section-title" }, "3 · Demonstrations"),
    ui.demo,
    ui.steps,
    h("h2", { class: "section-title", id: "ca-packets-title" }, "Monitored packets"),
    ui.plot_box,
    ui.packets_note,
  );
  ui.plot = rssi_plot(ui.plot_box);
  refresh();
  return view;
}

export function update(context) {
  if (!ui) return;
  ui.context = context;
  refresh();
}

export function unmount() {
  for (const off of ui?.offs ?? []) off();
  for (const t of ui?.timers ?? []) clearInterval(t);
  document.removeEventListener("keydown", on_key);
  ui?.plot.destroy();
  ui = null;
}

function on_key(event) {
  if (event.key !== "g" || event.ctrlKey || event.metaKey || event.altKey) return;
  if (event.target.closest?.("input, textarea, select, [contenteditable]") || document.querySelector("dialog[open]")) return;
  event.preventDefault();
  if (!demo_block()) run_demo();
}

function refresh() {
  if (!ui) return;
  ui.roles.replaceChildren(roles_section());
  ui.boards.replaceChildren(boards_section());
  ui.demo.replaceChildren(demo_section());
  ui.steps.replaceChildren(...steps_section());
  show_packets();
}

// ---- roles and configuration -------------------------------------------------------------

function open_now() {
  return session.state === "open" || session.state === "opening" || session.state === "closing";
}

function found() {
  return discovery.devices ?? [];
}

function board_text(d) {
  return [d.port, d.identifier, d.serial_number ? `probe ${d.serial_number}` : "no probe serial"].filter(Boolean).join(" · ");
}

async function load_configuration() {
  state.config_loaded = true;
  try {
    const list = await ui.ca.load_configuration();
    if (Array.isArray(list)) {
      state.saved = list.filter((e) => e && typeof e.port === "string" && typeof e.role === "string");
      state.config_note = state.saved.length
        ? discovery.devices ? "" : "Saved roles found. Find the boards to match them: a saved board is used only where its identifier and probe serial number are found."
        : "";
      match_saved_roles();
    }
  } catch (error) {
    state.config_loaded = false;
    state.config_note = `The saved configuration could not be read: ${describe_failure(error)}`;
  }
  refresh();
}

// Saved roles are matched to the boards of the last search by identity (identifier and probe serial
// number), never by port: a port may now hold another board, and only boards found are opened.
function match_saved_roles() {
  if (!discovery.devices || !state.saved.length || state.matched_for === discovery.devices) return;
  state.matched_for = discovery.devices;
  state.role_notes = [];
  const matched = new Set();
  for (const s of state.saved) {
    const role = ROLES.find((r) => r.id === s.role);
    if (!role) continue;
    const same = found().find((d) => d.identifier === s.identifier && (d.serial_number ?? null) === (s.serial_number ?? null));
    const on_port = found().find((d) => d.port === s.port);
    if (same) {
      matched.add(s.role);
      state.assignment[s.role] = same.port;
      if (same.port !== s.port) {
        state.role_notes.push({ tone: "warn", text: `${role.title}: the saved board ${s.identifier} is now on ${same.port} (saved on ${s.port}); its role follows it.` });
      }
    } else {
      if (state.assignment[s.role] === s.port && !matched.has(s.role)) delete state.assignment[s.role];
      const holder = on_port ? ` Its port ${s.port} now holds another board (${on_port.identifier}), which is not used.` : "";
      state.role_notes.push({ tone: "bad", text: `${role.title}: the saved board ${s.identifier || s.port}${s.serial_number ? ` (probe ${s.serial_number})` : ""} was not found.${holder}` });
    }
  }
  state.config_note = state.role_notes.length ? "" : "Roles restored from the last saved configuration; every saved board was found.";
}

function assigned_entries() {
  return ROLES.filter((r) => state.assignment[r.id]).map((r) => {
    const b = found().find((d) => d.port === state.assignment[r.id]);
    return b ? { role: r.id, port: b.port, serial_number: b.serial_number ?? null, identifier: b.identifier ?? "",
      capabilities: b.capabilities ?? [] } : null;
  }).filter(Boolean);
}

async function save_configuration() {
  const entries = assigned_entries();
  try {
    await ui.ca.save_configuration(entries.map(({ role, port, identifier, serial_number }) => ({ role, port, identifier, serial_number })));
    state.saved = entries;
    state.matched_for = discovery.devices;
    state.role_notes = [];
    state.config_note = `Saved ${entries.length} role${entries.length === 1 ? "" : "s"} with each board's identifier and probe serial number.`;
  } catch (error) {
    state.config_note = `Saving failed: ${describe_failure(error)}`;
  }
  refresh();
}

function use_suggested_roles() {
  const picked = suggest_roles(found());
  state.assignment = {};
  for (const [role, port] of Object.entries(picked)) state.assignment[role] = port;
  const missing = ROLES.filter((r) => !picked[r.id]).map((r) => r.title.toLowerCase());
  state.config_note = missing.length ? `Suggested from the capabilities; no board fits the ${missing.join(", ")} role.`
    : "Suggested from the capabilities. Save them to keep them.";
  refresh();
}

function roles_section() {
  const locked = open_now();
  const why_locked = "The boards are open; close them to change the roles.";
  if (locked) {
    const rows = ROLES.map((role) => {
      const b = board_of(role.id);
      return h("div", { class: "role-row" },
        h("div", { class: "role-name" }, h("strong", {}, role.title), h("span", { class: "muted" }, role.does)),
        h("div", { class: "role-needs" }, role.needs.map((n) => h("span", { class: "badge" }, capability_label(n)))),
        h("span", { class: "role-open", id: `role-${role.id}-open` }, b ? board_text(b) : "— none —"));
    });
    return h("div", { class: "card" }, h("div", { class: "role-table" }, rows), h("p", { class: "note" }, why_locked));
  }
  const taken = (port, role) => ROLES.find((r) => r.id !== role && state.assignment[r.id] === port);
  const rows = ROLES.map((role) => {
    const fitting = found().filter((d) => fits(d, role));
    const select = h("select", { id: `role-${role.id}`, "aria-label": `${role.title} board`,
      disabled: !fitting.length, title: fitting.length ? null : "No board found fits this role",
      onchange: (e) => {
        state.assignment[role.id] = e.target.value || undefined;
        refresh();
      } },
      h("option", { value: "" }, fitting.length ? "— none —" : discovery.devices ? "— no board fits —" : "— find the boards first —"),
      fitting.map((d) => {
        const other = taken(d.port, role.id);
        return h("option", { value: d.port, selected: state.assignment[role.id] === d.port, disabled: !!other },
          `${board_text(d)}${other ? ` (the ${other.title.toLowerCase()})` : ""}`);
      }));
    return h("div", { class: "role-row" },
      h("div", { class: "role-name" }, h("strong", {}, role.title), h("span", { class: "muted" }, role.does)),
      h("div", { class: "role-needs" }, role.needs.map((n) => h("span", { class: "badge" }, capability_label(n)))),
      select);
  });
  const backend_down = ui.context.backend_up === false;
  const search = h("button", { class: "button secondary", type: "button", id: "ca-find",
    disabled: discovery.running || backend_down, title: backend_down ? "korvane does not answer" : null,
    onclick: () => find_boards(ui.context.api) },
    discovery.running ? "Finding boards…" : discovery.devices ? "Find boards again" : "Find boards");
  const no_boards = !found().length;
  const suggest = h("button", { class: "button secondary", type: "button", id: "ca-suggest", disabled: no_boards,
    title: no_boards ? "Find the boards first" : "Chooses a board for each role from its capabilities",
    onclick: use_suggested_roles }, "Use suggested roles");
  const none = !assigned_entries().length;
  const save = h("button", { class: "button secondary", type: "button", id: "ca-save", disabled: none,
    title: none ? "Give at least one found board a role first" : null, onclick: save_configuration }, "Save roles");
  const found_note = discovery.error ? `The search failed: ${discovery.error}`
    : discovery.devices ? `${discovery.devices.length} boards found. Only boards whose capabilities fit a role are offered for it.`
    : "Find the boards first; roles saved last time are matched to them.";
  return h("div", { class: "card" },
    h("div", { class: "role-table" }, rows),
    state.role_notes.length ? h("ul", { class: "role-notes", id: "ca-role-notes" },
      state.role_notes.map((n) => h("li", { class: `note ${n.tone}` }, n.text))) : null,
    h("div", { class: "actions" }, search, suggest, save,
      h("span", { class: "note", id: "ca-config-note", role: "status" }, state.config_note || found_note)));
}

// ---- opening and closing -------------------------------------------------------------------

async function open_chosen() {
  const entries = assigned_entries();
  if (!entries.length || session.state !== "closed") return;
  state.open_error = null;
  state.open_started = performance.now();
  state.steps = fresh_steps();
  try {
    await open_boards(entries.map(({ role, port, serial_number }) => ({ role, port, serial_number })));
  } catch (error) {
    state.open_error = describe_failure(error);
  }
  refresh();
}

async function close_all() {
  if (session.state === "closing") return;
  if (state.demo) state.demo.stopping = true;
  for (const step of Object.values(state.steps)) {
    if (step.state === "running") {
      step.state = "cancelled";
      step.message = "Cancelled: the boards were closed while this step ran.";
      step.wait?.cancel();
    }
  }
  try {
    await close_boards();
    state.open_error = null;
  } catch (error) {
    state.open_error = `Closing failed: ${describe_failure(error)}`;
  }
  for (const step of Object.values(state.steps)) {
    if (step.state === "done") {
      step.state = "ended";
      step.message = "Ended: the boards were closed.";
    }
    step.running = false;
  }
  refresh();
}

async function start_over() {
  const entries = session.boards.map((b) => ({ role: b.role, port: b.port, serial_number: b.serial_number }));
  await close_all();
  state.steps = fresh_steps();
  state.open_started = performance.now();
  try {
    await open_boards(entries);
  } catch (error) {
    state.open_error = describe_failure(error);
  }
  refresh();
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

function open_block() {
  if (ui.context.backend_up === false || session.korvane_up === false) return "korvane does not answer.";
  if (session.state === "unknown") return "Asking korvane which boards are open…";
  if (session.state !== "closed") return "The boards are open already.";
  if (!discovery.devices) return "Find the boards first: only boards found by a search are opened.";
  if (!assigned_entries().length) return "Give at least one found board a role.";
  return null;
}

function boards_section() {
  const block = open_block();
  const open = h("button", { class: "button", type: "button", id: "ca-open", disabled: !!block, title: block,
    onclick: open_chosen }, session.state === "opening" ? "Opening…" : "Open boards");
  const close_block = session.state === "open" ? null : session.state === "closing" ? "Closing…" : "No board is open.";
  const close = h("button", { class: "button danger", type: "button", id: "ca-close", disabled: !!close_block, title: close_block,
    onclick: close_all }, session.state === "closing" ? "Closing…" : "Close boards");
  const children = [h("div", { class: "actions" }, open, close, capture_button(ui.context.config),
    block && session.state === "closed" ? h("span", { class: "note" }, block) : null)];
  if (session.state === "opening") {
    const n = assigned_entries().length;
    children.push(h("div", { class: "progress", id: "ca-opening" },
      h("progress", { "aria-label": "Opening boards" }),
      h("span", {}, `Resetting and starting ${n} board${n === 1 ? "" : "s"}, one after the other… `),
      ticking(state.open_started, "ca-open-elapsed")));
  }
  if (state.open_error) children.push(h("p", { class: "message bad", role: "alert", id: "ca-open-error" }, state.open_error));
  const rows = session.boards.map((b) => {
    const stream = session.streams.board(b.port);
    const live = b.state === "gone" ? "gone" : stream?.state ?? "closed";
    return h("tr", { "data-state": live },
      h("td", { "data-label": "Role" }, ROLES.find((r) => r.id === b.role)?.title ?? (b.role || "—")),
      h("td", { "data-label": "Port" }, b.port),
      h("td", { "data-label": "Identifier" }, b.identifier || "—"),
      h("td", { "data-label": "Stream" }, h("div", {},
        h("span", { class: "stream", "data-state": live }, h("span", { class: "dot", "aria-hidden": "true" }), live),
        stream ? h("span", { class: "muted" }, ` · ${stream.received} messages · port ${b.ws_port ?? "—"}`) : null,
        b.state === "gone" && b.message ? h("span", { class: "gone-cause" }, b.message) : null)),
      h("td", { "data-label": "Capture" }, capture_button(ui.context.config, b.port)));
  });
  if (rows.length) {
    children.push(h("table", { class: "table boards-table", id: "ca-board-table" },
      h("thead", {}, h("tr", {}, ["Role", "Port", "Identifier", "Stream", "Capture"].map((t) => h("th", { scope: "col" }, t)))),
      h("tbody", {}, rows)));
  }
  return h("div", { class: "card" }, children);
}

// ---- steps: korvane's answer and the board's own event -------------------------------------------

function holder() {
  return session.holder ?? "car";
}

function other_end() {
  return holder() === "car" ? "candidate" : "car";
}

// Runs one step: sends the request, and is done only once korvane's answer is a success and the
// board's event arrived on its stream (within the limit korvane itself waits, counted from the
// answer); otherwise the card says which is missing and why, as far as korvane can tell.
async function run_step(name, { role, event, limit_s, request, verdict, done_text }) {
  const step = state.steps[name];
  const layouts = state.layouts;
  step.state = "running";
  step.started = performance.now();
  step.message = null;
  step.waiting = null;
  refresh();
  const port = port_of(role);
  const code = layouts.code(event);
  const wait = session.streams.wait_for((e) => e.port === port && e.event === code, { after: session.streams.seq });
  step.wait = wait;
  let answer;
  try {
    answer = await request();
  } catch (error) {
    wait.cancel();
    if (step.state !== "running") return null;  // cancelled or ended meanwhile: that stays
    return finish(step, "failed", describe_failure(error));
  }
  if (step.state !== "running") return wait.cancel();
  const problem = verdict(answer);
  if (problem) {
    wait.cancel();
    return finish(step, "failed", problem);
  }
  step.waiting = `korvane answered; waiting for ${event} on the ${role} board's stream…`;
  refresh();
  wait.limit(limit_s * 1000);
  const entry = await wait;
  if (step.state !== "running") return null;
  if (!entry) {
    await sync({ fresh: true });
    const b = board_of(role);
    const why = !b ? `korvane has no open ${role} board (were the boards closed outside this page?)`
      : b.state === "gone" ? `the ${role} board is gone: ${b.message}`
      : `the ${role} board's stream did not report ${event} within ${limit_s} s`;
    return finish(step, "failed", `korvane answered, but the board did not confirm: ${why}.`);
  }
  const record = layouts.decode(entry.event, entry.message?.message?.payload?.data).record;
  finish(step, "done", done_text(answer, record));
  return { answer, record };
}

function finish(step, outcome, message) {
  step.state = outcome;
  step.message = message;
  step.waiting = null;
  step.wait = null;
  refresh();
  return null;
}

const no_failure = (answer) => (answer && typeof answer === "object" && !Array.isArray(answer) && answer.success === false
  ? answer.message ?? "korvane reported a failure without a message." : null);

function advertise() {
  return run_step("advertise", {
    role: "key", event: "NWP_ADV_START_AFTER_ENABLE", limit_s: LIMIT_S.advertise,
    request: () => ui.ca.advertise(port_of("key")),
    verdict: no_failure,
    done_text: () => "The key board reported that it advertises as \u201cKey Node\u201d.",
  });
}

async function scan() {
  const result = await run_step("scan", {
    role: "car", event: "NWP_LINK_ESTABLISHED_EVENT", limit_s: LIMIT_S.scan,
    request: () => ui.ca.scan(port_of("car")),
    verdict: (answer) => {
      if (Array.isArray(answer)) return "korvane has no open car board on that port.";
      if (answer === null) return "The car connected, but korvane got no link-established event within 30 s.";
      return no_failure(answer);
    },
    done_text: (answer) => `Connected: handle ${answer.connection_handle}, the car is ${answer.connection_role === 8 ? "central" : "peripheral"}.`,
  });
  if (result) {
    session.link = result.answer;
    session.holder = "car";
    state.steps.handover = { state: "idle", progress: [] };
    refresh();
  }
}

function monitor(enable) {
  const link = session.link;
  return run_step("monitor", {
    role: "monitor", event: enable ? "NWP_CM_START" : "NWP_CM_STOP", limit_s: enable ? LIMIT_S.monitor_start : LIMIT_S.monitor_stop,
    request: () => ui.ca.monitor(port_of(holder()), port_of("monitor"), link.connection_role, link.connection_handle, enable),
    verdict: (answer) => (answer?.success ? null
      : answer?.message ?? (enable ? "Monitoring did not start." : "The monitor did not confirm the stop within 10 s.")),
    done_text: (answer, record) => {
      state.steps.monitor.running = enable;
      state.steps.monitor.record = record;
      return enable ? "The monitor follows the link; its reports arrive below and in the analyser (one in ten, thinned by the proxy)."
        : "The monitor reported that monitoring stopped.";
    },
  });
}

function handover_plan() {
  const from = holder();
  const to = other_end();
  return [
    { role: from, event: "NWP_HANDOVER_SN_DATA", text: `The ${from} exports the link (NWP_HANDOVER_SN_DATA)` },
    { role: to, event: "NWP_LINK_ESTABLISHED_EVENT", text: `The ${to} establishes the link (NWP_LINK_ESTABLISHED_EVENT)` },
    { role: to, event: "NWP_HANDOVER_CN_STATUS", text: `The ${to} reports its status (NWP_HANDOVER_CN_STATUS)` },
    { role: from, event: "NWP_LINK_TERMINATED_EVENT", text: `The ${from} drops the link (NWP_LINK_TERMINATED_EVENT)` },
  ];
}

async function handover() {
  const step = state.steps.handover;
  const plan = handover_plan();
  const from = plan[0].role;
  const to = plan[1].role;
  step.plan = plan;
  step.progress = plan.map(() => false);
  step.since = session.streams.seq;
  const link = session.link;
  const result = await run_step("handover", {
    role: from, event: "NWP_LINK_TERMINATED_EVENT", limit_s: LIMIT_S.handover,
    request: () => ui.ca.handover(port_of(from), port_of(to), link.connection_handle),
    verdict: no_failure,
    done_text: () => `The ${to} board now holds the link.`,
  });
  if (result) {
    step.progress = plan.map(() => true);
    // The link record is now the new holder's: its link-established event of the handover.
    const code = state.layouts.code("NWP_LINK_ESTABLISHED_EVENT");
    const taken = session.streams.entries.findLast((e) => e.seq > step.since && e.port === port_of(to) && e.event === code);
    const record = taken ? state.layouts.decode(code, taken.message?.message?.payload?.data).record : null;
    session.link = record ? { ...link, ...record } : link;
    session.holder = to;
    refresh();
  }
}

// ---- the whole demonstration in one run ---------------------------------------------------------

function demo_block() {
  if (session.state !== "open") return "Open the boards first.";
  const missing = ["key", "car", "candidate", "monitor"].filter((r) => !port_of(r));
  if (missing.length) return `Needs an open ${missing.join(", ")} board.`;
  if (Object.values(state.steps).some((s) => s.state === "running")) return "A step is running.";
  if (session.link) return "The key and the car are connected already; start over to run it again.";
  return null;
}

const DEMO_STEPS = [
  ["advertise", "Advertise"], ["scan", "Scan and connect"], ["monitor", "Monitor a few packets"], ["handover", "Hand over"],
];

async function run_demo() {
  state.demo = { stopping: false, current: null };
  const steps = [
    ["advertise", () => advertise()],
    ["scan", () => scan()],
    ["monitor", async () => {
      await monitor(true);
      if (state.steps.monitor.state !== "done") return;
      // A few reports through the proxy show the monitor hears the link, then it stops.
      const code = state.layouts.code("NWP_CM_REPORT");
      let seen = 0;
      await session.streams.wait_for((e) => e.port === port_of("monitor") && e.event === code && ++seen >= 3,
        { after: session.streams.seq, timeout_ms: 15000 });
      if (state.demo?.stopping) return;
      await monitor(false);
    }],
    ["handover", () => handover()],
  ];
  for (const [name, run] of steps) {
    if (!state.demo || state.demo.stopping) break;
    state.demo.current = name;
    refresh();
    await run();
    if (state.steps[name].state !== "done") break;
  }
  const stopped = state.demo?.stopping;
  state.demo = null;
  if (stopped) {
    for (const [name] of DEMO_STEPS) {
      const s = state.steps[name];
      if (s.state === "idle") s.message = "Not run: the demonstration was stopped.";
    }
  }
  refresh();
}

function demo_section() {
  const block = state.demo ? "The demonstration is running." : demo_block();
  const run = h("button", { class: "button", type: "button", id: "ca-demo", disabled: !!block, title: block,
    "aria-keyshortcuts": "g", onclick: run_demo }, "Run the demonstration", h("kbd", { "aria-hidden": "true" }, "g"));
  const stop = h("button", { class: "button secondary", type: "button", id: "ca-demo-stop",
    disabled: !state.demo || state.demo.stopping, title: !state.demo ? "No demonstration is running" : null,
    onclick: () => {
      state.demo.stopping = true;
      refresh();
    } }, state.demo?.stopping ? "Stopping after this step…" : "Stop");
  const over = session.state === "open" && (session.link || Object.values(state.steps).some((s) => s.state !== "idle"))
    ? h("button", { class: "button secondary", type: "button", id: "ca-start-over", disabled: !!state.demo,
      title: "Closes and opens the boards again, so every step can run anew", onclick: start_over }, "Start over") : null;
  const progress = state.demo ? h("ol", { class: "checklist steps-progress", id: "ca-demo-progress" },
    DEMO_STEPS.map(([name, text]) => {
      const s = state.steps[name].state;
      return h("li", { "data-state": s }, h("span", { class: "tick", "aria-hidden": "true" }, s === "done" ? "✓" : s === "running" ? "…" : "○"),
        ` ${text} · ${LABELS[s]}`);
    })) : null;
  return h("div", { class: "card demo" },
    h("div", { class: "actions" }, run, stop, over,
      h("span", { class: "note" }, block && !state.demo ? block : "Advertise, scan and connect, monitoring, handover: in order, each confirmed by its board.")),
    progress);
}

// ---- the step cards ------------------------------------------------------------------------------

function step_card(id, heading, who, body, buttons, step) {
  const label = LABELS[step.state];
  const status = step.state === "running"
    ? h("span", { class: "step-state", "data-state": "running" }, h("span", { class: "spinner", "aria-hidden": "true" }), "running ",
      ticking(step.started, `${id}-elapsed`))
    : h("span", { class: "step-state", "data-state": step.state }, label);
  const tone = step.state === "done" ? "ok" : step.state === "failed" ? "bad" : "warn";
  return h("article", { class: "step", id, "aria-labelledby": `${id}-title` },
    h("header", { class: "step-head" }, h("h3", { id: `${id}-title` }, heading), status),
    h("p", { class: "muted step-who" }, who),
    body,
    step.waiting ? h("p", { class: "note", id: `${id}-waiting` }, step.waiting) : null,
    step.message ? h("p", { class: `message ${tone}`, role: step.state === "failed" ? "alert" : "status",
      id: `${id}-message` }, step.message) : null,
    h("div", { class: "actions" }, buttons));
}

// A button that says why it cannot be pressed, on hover and in the card.
function step_button(id, text, block, onclick, secondary = false) {
  return h("button", { class: `button${secondary ? " secondary" : ""}`, type: "button", id, disabled: !!block, title: block,
    onclick }, text);
}

function why(text) {
  return text ? h("p", { class: "note why" }, text) : null;
}

function role_missing(...roles) {
  const missing = roles.filter((r) => !port_of(r));
  if (!missing.length) return null;
  const gone = missing.filter((r) => board_of(r)?.state === "gone");
  if (gone.length) return `The ${gone.join(" and ")} board is gone.`;
  return `Needs an open ${missing.map((r) => ROLES.find((x) => x.id === r).title.toLowerCase()).join(" and ")} board.`;
}

// A record korvane answered (the scan's link, the monitor's start) read by the layout of the event
// it was made from, as the analyser reads it.
function record_list(record, event, keys, id) {
  const fields = state.layouts?.by_type.get(state.layouts.code(event))?.fields ?? [];
  return h("dl", { class: "record", id }, keys.filter((k) => k in record).flatMap((k) => {
    const field = fields.find((f) => f.name === k) ?? { name: k };
    return [h("dt", {}, k.replace(/_/g, " ")), h("dd", {}, field.kind ? value_text(field, record[k]) : String(record[k]))];
  }));
}

function steps_section() {
  const open = session.state === "open";
  const s = state.steps;
  const busy = Object.values(s).some((x) => x.state === "running") ? "Another step is running." : null;
  const demo = state.demo ? "The demonstration is running; stop it first." : null;
  const closed = !open ? "Open the boards first." : null;
  const no_layouts = !state.layouts ? "Loading korvane's event layouts…" : null;

  const adv_block = closed ?? no_layouts ?? role_missing("key") ?? demo ?? busy;
  const a = step_card("step-advertise", "Advertise", "The key board advertises its name.", why(adv_block),
    step_button("run-advertise", "Advertise", adv_block, advertise), s.advertise);

  const scan_block = closed ?? no_layouts ?? role_missing("key", "car")
    ?? (session.link ? "The key and the car are connected; start over to scan again." : null)
    ?? (s.advertise.state !== "done" ? "Start advertising on the key first (the key must report it)." : null) ?? demo ?? busy;
  const b = step_card("step-scan", "Scan and connect", "The car scans for \u201cKey Node\u201d and connects to it.",
    [session.link && holder() !== "car" ? h("p", { class: "note" }, `The link as the ${holder()} took it over:`) : null,
      session.link ? record_list(session.link, "NWP_LINK_ESTABLISHED_EVENT", ["connection_handle", "connection_role", "dev_address", "address_type",
      "connection_interval", "connection_latency", "connection_timeout", "status"], "ca-link") : null, why(scan_block)],
    step_button("run-scan", "Scan and connect", scan_block, scan), s.scan);

  const serving = holder();
  const serving_board = board_of(serving);
  const no_cm = serving_board && !(serving_board.capabilities ?? []).includes("CM")
    ? `The ${serving} holds the link now and has no connection monitor (CM) capability to serve it to a monitor.` : null;
  const mon_common = closed ?? no_layouts ?? role_missing(serving, "monitor")
    ?? (!session.link ? "Connect the key and the car first." : null) ?? no_cm ?? demo ?? busy;
  const start_block = mon_common ?? (s.monitor.running ? "Monitoring runs; stop it first." : null);
  // Stop stays pressable while monitoring was started, also once a board is gone: korvane then
  // answers why it cannot stop, and nothing is assumed.
  const stop_block = closed ?? no_layouts ?? (!s.monitor.running ? "Monitoring is not running." : null) ?? demo ?? busy;
  const c = step_card("step-monitor", "Connection monitor", `The monitor follows the ${serving}'s link and reports its packets.`,
    [s.monitor.record ? record_list(s.monitor.record, s.monitor.running ? "NWP_CM_START" : "NWP_CM_STOP", ["connection_handle", "access_addr", "address_type", "dev_address", "stop_reason"], "ca-monitor-record") : null,
      why(s.monitor.running ? stop_block ?? mon_common : start_block)],
    [step_button("run-monitor-start", "Start monitoring", start_block, () => monitor(true)),
      step_button("run-monitor-stop", "Stop monitoring", stop_block, () => monitor(false), true)],
    s.monitor);

  const to = other_end();
  const ho_block = closed ?? no_layouts ?? role_missing("car", "candidate")
    ?? (!session.link ? "Connect the key and the car first." : null)
    ?? (s.monitor.running ? "Stop monitoring first." : null) ?? demo ?? busy;
  const plan = s.handover.plan ?? handover_plan();
  const progress = s.handover.progress?.length ? h("ol", { class: "checklist steps-progress", id: "handover-progress" },
    plan.map((x, i) => h("li", { "data-done": String(!!s.handover.progress[i]) },
      h("span", { class: "tick", "aria-hidden": "true" }, s.handover.progress[i] ? "✓" : "○"), " ", x.text))) : null;
  const again = s.handover.state === "done" && !ho_block
    ? h("p", { class: "note", id: "handover-again" }, `Hand the link back to the ${to} with the button below, or start over to run every step again.`) : null;
  const d = step_card("step-handover", "Handover", `The ${serving} hands the live link over to the ${to}.`,
    [progress, again, why(ho_block)],
    step_button("run-handover", serving === "car" ? "Hand over" : `Hand back to the ${to}`, ho_block, handover), s.handover);
  return [a, b, c, d];
}

// ---- session and streams ------------------------------------------------------------------------

function on_session_change(reason) {
  if (reason === "ended" || reason === "gone") {
    // Steps whose boards went away end; their waits stop at once.
    for (const [name, step] of Object.entries(state.steps)) {
      const lost = session.state !== "open" || STEP_ROLES[name].some((r) => board_of(r)?.state === "gone");
      if (!lost || (step.state !== "running" && step.state !== "done")) continue;
      const cause = session.notice?.text ?? "the boards are no longer open";
      step.state = "ended";
      step.message = `Ended: ${cause}`;
      step.wait?.cancel();
    }
  }
  if (reason === "closed" || (reason === "sync" && session.state === "closed")) {
    for (const step of Object.values(state.steps)) step.running = false;
  }
  refresh();
}

function on_stream(kind, entry) {
  if (kind === "message") {
    const step = state.steps.handover;
    if (step.state === "running" && entry.seq > step.since && state.layouts) {
      step.plan.forEach((x, i) => {
        if (!step.progress[i] && entry.event === state.layouts.code(x.event) && port_of(x.role) === entry.port) {
          step.progress[i] = true;
          if (ui) ui.steps.replaceChildren(...steps_section());
        }
      });
    }
    if (state.layouts && entry.event === state.layouts.by_name.get("NWP_CM_REPORT")) schedule_packets();
  } else if (kind === "pause") {
    show_packets();
  } else if (ui && kind !== "message") {
    ui.boards.replaceChildren(boards_section());
  }
}

let packets_due = 0;
let packets_timer = null;

// Reports come many a second; the plot is redrawn at most four times a second.
function schedule_packets() {
  if (packets_timer || !ui) return;
  packets_timer = setTimeout(() => {
    packets_timer = null;
    show_packets();
  }, Math.max(0, packets_due - performance.now()));
}

function show_packets() {
  if (!ui) return;
  packets_due = performance.now() + 250;
  const { points, series } = rssi_points(session.streams.entries, state.layouts, { upto: session.streams.paused_at });
  ui.plot.set_points(points, series);
  ui.plot_box.hidden = !points.length;
  const paused = session.streams.paused ? " The views are paused (Analyser view)." : "";
  ui.packets_note.replaceChildren(points.length
    ? `${points.length} reports plotted (one in ten of what the monitor hears, thinned by the proxy).${paused} `
    : "No reports yet. Start monitoring to see the packets the monitor hears. ",
  h("a", { href: "/analyser", "data-route": true }, "Open the packet analyser"), " (", h("kbd", {}, "p"), ") for every field.");
}

// The car's link for the Channel Sounding view: the car's port and the scan's link record, or
// null while no car board is open.
export function car_link() {
  const car = board_of(holder());
  return car && car.state !== "gone" ? { port: car.port, role: holder(), record: session.link } : null;
}

// What korvane has open for the car-access demonstrations, as korvane says it: the boards of
// GET /car_access/api/devices with their roles and stream ports, their streams through the proxy,
// and whether korvane answers at all. Every view reads the boards from here; nothing here is
// believed that korvane or a board's stream did not say.
import { describe_failure } from "/js/boards.js";
import { BoardStreams } from "/js/car_access/streams.js";

export const session = {
  // unknown until korvane answered once; closed | opening | open | closing afterwards
  state: "unknown",
  boards: [],        // [{ role, port, identifier, serial_number, capabilities, ws_port, ui_port, state, message }]
  korvane_up: null,  // null until known
  notice: null,      // { tone: "bad" | "warn", text }: why the page's state changed on its own
  link: null,        // the scan's link record while the boards that made it are open
  holder: null,      // role whose board serves the link now
  streams: new BoardStreams(),
};

const listeners = new Set();
let api = null;
let syncing = null;

export function on_session(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function changed(reason) {
  for (const listener of [...listeners]) listener(reason);
}

export function board_of(role) {
  return session.boards.find((b) => b.role === role) ?? null;
}

export function port_of(role) {
  const b = board_of(role);
  return b && b.state !== "gone" ? b.port : null;
}

export function start_session(the_api) {
  api = the_api;
  // A stream that closes or reports its board gone is a change korvane should confirm.
  session.streams.on((kind, board) => {
    if (kind === "gone") {
      const b = session.boards.find((x) => x.port === board.port);
      if (b) {
        b.state = "gone";
        b.message = board.message;
      }
      session.notice = { tone: "bad", text: `The ${b?.role ?? "board"} board is gone: ${board.message}` };
      changed("gone");
    } else if (kind === "closed" && session.state === "open") {
      sync();
    } else if (kind === "state") {
      changed("stream");
    }
  });
  return sync();
}

async function proxy_ports(backends) {
  try {
    return await api.open_proxies(backends);
  } catch (error) {
    // Reloads leave proxies behind; at the proxy's cap they are let go and opened anew.
    if (!/At most/.test(String(error.message))) throw error;
    await api.close_proxies();
    return api.open_proxies(backends);
  }
}

// Asks korvane which boards are open and follows: streams for boards the page does not stream
// yet, closed when korvane has none. Calls that come while one runs share it; a `fresh` call
// waits for that one and asks again, for an answer given after the call.
export function sync({ fresh = false } = {}) {
  if (syncing && fresh) return syncing.then(() => sync());
  syncing ??= do_sync().finally(() => {
    syncing = null;
  });
  return syncing;
}

async function do_sync() {
  let devices;
  try {
    devices = await api.open_devices();
  } catch (error) {
    mark_gone(describe_failure(error));
    return;
  }
  session.korvane_up = true;
  if (session.state === "opening" || session.state === "closing") return;
  if (!devices.length) {
    const was_open = session.state === "open";
    session.state = "closed";
    session.boards = [];
    if (was_open) {
      session.notice = { tone: "warn", text: "korvane has no open boards any more: they were closed outside this page (another page, a script, or korvane ending)." };
      ended();
    }
    session.streams.forget();
    changed("sync");
    return;
  }
  const known = new Map(session.boards.map((b) => [b.port, b]));
  const same = devices.length === session.boards.length && devices.every((d) => known.get(d.port)?.ws_port === d.websocket_port);
  const boards = devices.map((d) => ({
    role: d.role, port: d.port, identifier: d.identifier, serial_number: d.serial_number, capabilities: d.capabilities,
    ws_port: d.websocket_port, ui_port: same ? known.get(d.port)?.ui_port : null, state: d.state, message: d.message,
  }));
  session.boards = boards;
  session.state = "open";
  if (!same || session.streams.boards.every((b) => b.state === "closed")) await connect_streams();
  const newly_gone = boards.filter((b) => b.state === "gone" && known.get(b.port)?.state !== "gone");
  for (const b of newly_gone) session.notice ??= { tone: "bad", text: `The ${b.role} board is gone: ${b.message}` };
  changed(newly_gone.length ? "gone" : "sync");
}

async function connect_streams() {
  const live = session.boards.filter((b) => b.state !== "gone" && b.ws_port);
  try {
    const ports = live.length ? await proxy_ports(live.map((b) => b.ws_port)) : [];
    live.forEach((b, i) => {
      b.ui_port = ports[i] ?? null;
    });
    session.streams.open(session.boards, (port) => api.config.proxy_socket_url(port));
  } catch (error) {
    session.notice = { tone: "bad", text: `The boards are open but their streams cannot be relayed: ${describe_failure(error)}` };
    session.streams.open(session.boards.map((b) => ({ ...b, ui_port: null })), () => null);
  }
}

// A status check went unanswered: korvane's list of boards is asked once more (a busy machine can
// miss one deadline) before the page says korvane is gone.
export async function korvane_gone() {
  if (session.korvane_up === false) return;
  try {
    await api.open_devices();
    return;
  } catch (error) {
    mark_gone(describe_failure(error));
  }
}

// korvane stopped answering: what the page showed as open can no longer be known.
function mark_gone(why) {
  const was_open = session.state === "open" || session.state === "opening";
  session.korvane_up = false;
  session.notice = { tone: "bad", korvane: true,
    text: `korvane does not answer (${why}); nothing is shown as open until it is back.` };
  if (was_open) {
    for (const b of session.boards) {
      if (b.state !== "gone") {
        b.state = "gone";
        b.message = "korvane does not answer";
      }
    }
    ended();
  }
  changed("korvane");
}

// korvane answered a status check: while boards are open, its list is asked again, so boards
// closed or gone without a word on their streams still show.
export function korvane_back() {
  if (session.korvane_up === true && session.state !== "open") return;
  if (session.notice?.korvane) session.notice = null;
  sync();
}

// The link and every stream end with the boards; views mark their steps as ended.
function ended() {
  session.streams.close();
  session.streams.cancel_waits();
  session.link = null;
  session.holder = null;
  changed("ended");
}

export async function open_boards(entries) {
  session.state = "opening";
  session.notice = null;
  changed("opening");
  try {
    await api.send_json("POST", "/car_access/api/initialize-devices", { deviceList: entries }, 300000);
  } catch (error) {
    session.state = "closed";
    changed("opened");
    throw error;
  }
  session.state = "closed";
  await sync({ fresh: true });
  if (session.state !== "open") throw new Error("korvane opened none of the boards (see its console for the cause).");
  const missing = entries.filter((e) => !session.boards.some((b) => b.port === e.port));
  if (missing.length) session.notice = { tone: "warn", text: `Not opened: ${missing.map((e) => `${e.role} (${e.port})`).join(", ")}.` };
  session.holder = "car";
  changed("opened");
}

export async function close_boards() {
  session.state = "closing";
  changed("closing");
  session.streams.cancel_waits();
  try {
    session.streams.close();
    await api.close_proxies().catch(() => {});
    await api.send_json("DELETE", "/car_access/api/initialize-devices", undefined, 120000);
    session.notice = null;
  } finally {
    session.state = "closed";
    session.boards = [];
    session.link = null;
    session.holder = null;
    session.streams.forget();
    changed("closed");
  }
}

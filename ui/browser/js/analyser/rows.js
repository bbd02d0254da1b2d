// What the analyser shows of one stream entry: time to the millisecond, board, direction, event
// name and the decoded fields in their units, a one-line summary, and the text a search looks in.
// Worked out once per entry, when the entry is first shown or searched, and kept on it.
import { value_text } from "/js/wire.js";

const pad = (n, w = 2) => String(n).padStart(w, "0");

export function time_text(ms) {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

export const DIRECTIONS = { in: "board → host", out: "host → board" };

// "nwp:18" for an NWP event, "msg:SyncRsp RTLS_CMD_IDENTIFY" for another message, "error", "request".
export function event_key(entry) {
  if (entry.event !== null) return `nwp:${entry.event}`;
  const m = entry.message;
  if (entry.direction === "out") return "request";
  if (typeof m?.error === "string" || m?.error) return "error";
  const inner = m?.message;
  return inner ? `msg:${inner.type ?? ""} ${inner.command ?? ""}`.trim() : "msg:other";
}

export function row_of(entry, layouts) {
  if (entry.row && entry.row.layouts === layouts) return entry.row;
  const m = entry.message ?? {};
  let name;
  let fields = [];
  let error = null;
  if (entry.direction === "out") {
    name = m.request ?? "request";
    fields = Object.entries(m.body ?? {}).map(([k, v]) => ({ field: { name: k }, value: v }));
  } else if (entry.event !== null) {
    const payload = m.message?.payload ?? {};
    const decoded = layouts ? layouts.decode(entry.event, payload.data) : null;
    name = layouts ? layouts.label(entry.event) : `NWP event ${entry.event}`;
    if (decoded?.secret) fields = [{ field: { name: "data" }, value: "key material, not shown" }];
    else if (decoded) fields = decoded.fields.filter((f) => f.field.name !== "event");
    else fields = [{ field: { name: "data" }, value: payload.data ?? "" }];
    error = decoded?.error ?? null;
    entry.record = decoded?.record ?? null;
  } else if (typeof m.error === "string" || m.error) {
    name = "error";
    fields = [{ field: { name: "error" }, value: typeof m.error === "string" ? m.error : JSON.stringify(m.error) }];
  } else if (m.control) {
    name = `control ${m.control.req ?? ""}`.trim();
    fields = Object.entries(m.control).filter(([k]) => k !== "req").map(([k, v]) => ({ field: { name: k }, value: v }));
  } else {
    const inner = m.message ?? {};
    name = `${inner.type ?? "message"} ${inner.command ?? ""}`.trim();
    fields = Object.entries(inner.payload ?? {}).map(([k, v]) => ({ field: { name: k }, value: v }));
  }
  const texts = fields.map(({ field, value }) => ({
    name: field.name,
    short: field.kind ? value_text(field, value) : plain(value),
    long: field.kind ? value_text(field, value, { wire: true }) : plain(value, true),
  }));
  // A row shows one line; what would not fit is left to the opened row, so no layout measures it.
  const line = texts.map((t) => `${t.name} ${t.short.length > 40 ? `${t.short.slice(0, 39)}…` : t.short}`).join(" · ");
  const summary = line.length > 240 ? `${line.slice(0, 239)}…` : line;
  const row = {
    layouts,
    time: time_text(entry.time),
    board: entry.role ? `${entry.role} · ${entry.port}` : entry.port,
    direction: DIRECTIONS[entry.direction] ?? entry.direction,
    name,
    key: event_key(entry),
    texts,
    summary: error ? `${summary} · cannot decode: ${error}` : summary,
  };
  row.search = `${row.time} ${row.board} ${row.direction} ${row.name} ${texts.map((t) => `${t.name} ${t.long}`).join(" ")}`.toLowerCase();
  entry.row = row;
  return row;
}

function plain(value, long = false) {
  if (value === null || value === undefined) return "—";
  if (typeof value === "object") {
    const text = JSON.stringify(value);
    return long || text.length < 120 ? text : `${text.slice(0, 119)}…`;
  }
  return String(value);
}

// { board: port or "", event: event key or "", direction: "", "in" or "out", text }
export function matches(entry, filter, layouts) {
  if (filter.board && entry.port !== filter.board) return false;
  if (filter.direction && entry.direction !== filter.direction) return false;
  if (filter.event && event_key(entry) !== filter.event) return false;
  if (filter.text && !row_of(entry, layouts).search.includes(filter.text.toLowerCase())) return false;
  return true;
}

// What an export writes per entry: when and where it was received, its name, the decoded record
// and the message as the stream carried it (key material masked, as the table shows it).
export function export_line(entry, layouts) {
  const row = row_of(entry, layouts);
  let message = entry.message;
  if (entry.event !== null && layouts?.by_type.get(entry.event)?.secret) {
    message = structuredClone(message);
    message.message.payload.data = "**";
  }
  return JSON.stringify({
    received: new Date(entry.time).toISOString(),
    board: entry.port,
    role: entry.role,
    direction: entry.direction,
    event: row.name,
    decoded: entry.event !== null && !layouts?.by_type.get(entry.event)?.secret ? entry.record ?? null : undefined,
    ...message,
  });
}

// A line of an export back into what `add` takes, so a capture saved earlier opens again; null for
// a line that is not one.
export function import_line(text) {
  let line;
  try {
    line = JSON.parse(text);
  } catch {
    return null;
  }
  if (!line || typeof line !== "object" || typeof line.board !== "string") return null;
  const { received, board, role, direction, event, decoded, ...message } = line;
  const time = Date.parse(received);
  return { port: board, role: role ?? null, direction: direction === "out" ? "out" : "in", message,
    time: Number.isNaN(time) ? null : time, imported: true };
}

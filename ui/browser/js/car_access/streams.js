// The boards' live message streams through the proxy: one WebSocket per open board, every
// message kept (up to a bound per board) for the log, the packet view and the export.
const KEEP_PER_BOARD = 5000;

export class BoardStreams {
  constructor() {
    this.boards = [];        // [{ port, role, ui_port, state, socket, received }]
    this.entries = [];       // [{ time, port, role, event, message }], oldest first
    this.listeners = new Set();
  }

  on(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  emit(kind, detail) {
    for (const listener of [...this.listeners]) listener(kind, detail);
  }

  open(boards) {
    this.close();
    this.boards = boards.map((b) => ({ ...b, state: "connecting", socket: null, received: 0 }));
    for (const board of this.boards) this.connect(board);
    this.emit("state");
  }

  connect(board) {
    const socket = new WebSocket(`ws://127.0.0.1:${board.ui_port}`);
    board.socket = socket;
    socket.onopen = () => {
      board.state = "live";
      this.emit("state");
    };
    socket.onclose = () => {
      if (board.socket !== socket) return;
      board.state = "closed";
      this.emit("state");
    };
    socket.onmessage = (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      const payload = message?.message?.payload;
      const entry = {
        time: Date.now(),
        port: board.port,
        role: board.role,
        event: typeof payload?.event_type === "number" ? payload.event_type : null,
        message,
      };
      board.received += 1;
      this.entries.push(entry);
      this.trim(board.port);
      this.emit("message", entry);
    };
  }

  // Drops a board's oldest entries beyond the bound; checked rarely, so it costs little.
  trim(port) {
    if (this.entries.length < KEEP_PER_BOARD) return;
    const mine = this.entries.filter((e) => e.port === port).length;
    if (mine <= KEEP_PER_BOARD) return;
    let drop = mine - KEEP_PER_BOARD;
    this.entries = this.entries.filter((e) => !(e.port === port && drop-- > 0));
  }

  close() {
    for (const board of this.boards) {
      const socket = board.socket;
      board.socket = null;
      board.state = "closed";
      socket?.close();
    }
    this.emit("state");
  }

  // What was received, one JSON object per line, each with its receive time and board.
  json_lines(entries = this.entries) {
    return entries.map((e) => JSON.stringify({ received: new Date(e.time).toISOString(), board: e.port, role: e.role, ...e.message }))
      .join("\n") + (entries.length ? "\n" : "");
  }
}

// The bytes of an NWP event's data text ("0A:FF:…").
export function data_bytes(message) {
  const text = message?.message?.payload?.data;
  if (typeof text !== "string" || text === "") return [];
  return text.split(":").map((pair) => parseInt(pair, 16));
}

// A connection-monitor report (event 18) as numbers, or null when it is not one.
export function cm_report(entry) {
  if (entry.event !== 18) return null;
  const b = data_bytes(entry.message);
  if (b.length < 10) return null;
  return {
    time: entry.time,
    connection_handle: b[0] | (b[1] << 8),
    packet_len: b[2] | (b[3] << 8),
    status: b[4],
    conn_role: b[5],
    rssi: b[6] > 127 ? b[6] - 256 : b[6],
    channel: b[7],
    sn: b[8],
    nesn: b[9],
  };
}

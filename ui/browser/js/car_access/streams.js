// The open boards' live message streams through the proxy: one WebSocket per board, every message
// kept (up to a bound) for the analyser, the plots, the steps that wait for a board's event and the
// export. A board whose stream says it is gone turns "gone" with the cause its stream gave.
const KEEP = 200000;

export class BoardStreams {
  constructor() {
    this.boards = [];        // [{ port, role, ui_port, state, message, socket, received }]
    this.entries = [];       // [{ seq, time, port, role, event, message }], oldest first
    this.seq = 0;            // seq of the newest entry
    this.dropped = 0;        // entries let go to keep the bound
    this.paused_at = null;   // while paused: the seq the views show up to
    this.listeners = new Set();
    this.waits = new Set();
  }

  on(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  emit(kind, detail) {
    for (const listener of [...this.listeners]) listener(kind, detail);
  }

  // One pause for every view of the streams: entries keep arriving, views show up to `paused_at`.
  set_paused(paused) {
    this.paused_at = paused ? this.seq : null;
    this.emit("pause");
  }

  get paused() {
    return this.paused_at !== null;
  }

  // Connects to each board's proxy port; boards already connected on the same port stay as they are.
  open(boards, url_of) {
    this.close_sockets();
    this.boards = boards.map((b) => ({ ...b, state: b.state === "gone" ? "gone" : "connecting", socket: null, received: 0 }));
    for (const board of this.boards) if (board.state !== "gone" && board.ui_port) this.connect(board, url_of(board.ui_port));
    this.emit("state");
  }

  board(port) {
    return this.boards.find((b) => b.port === port) ?? null;
  }

  connect(board, url) {
    const socket = new WebSocket(url);
    board.socket = socket;
    socket.onopen = () => {
      board.state = "live";
      this.emit("state", board);
    };
    socket.onclose = () => {
      if (board.socket !== socket) return;
      board.socket = null;
      if (board.state !== "gone") board.state = "closed";
      this.emit("closed", board);
    };
    socket.onmessage = (event) => this.receive(board, event.data);
  }

  // A message of the board's stream, or the synthetic entries of the UI's own requests (`add`).
  receive(board, text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message && typeof message.error === "string" && !message.message) {
      board.state = "gone";
      board.message = message.error;
      this.emit("gone", board);
    }
    board.received += 1;
    this.add({ port: board.port, role: board.role, message });
  }

  // `time` (ms since the epoch) and `imported` come with the rows of a capture file, which no wait
  // for a board's event ever takes for the board's answer.
  add({ port, role, message, direction = "in", time = null, imported = false }) {
    const payload = message?.message?.payload;
    const entry = {
      seq: ++this.seq,
      time: time ?? performance.timeOrigin + performance.now(),
      port,
      role,
      direction,
      event: typeof payload?.event_type === "number" ? payload.event_type : null,
      message,
      imported,
    };
    this.entries.push(entry);
    if (this.entries.length > KEEP * 1.1) {
      const drop = this.entries.length - KEEP;
      this.entries.splice(0, drop);
      this.dropped += drop;
    }
    if (!imported) for (const wait of [...this.waits]) wait.check(entry);
    this.emit("message", entry);
    return entry;
  }

  // Resolves with the first entry after `after` (a seq) that `test` accepts, or with null once
  // `timeout_ms` passed (none: until `limit(ms)` sets one) or `cancel()` was called; the entries
  // already there are looked at first.
  wait_for(test, { after = 0, timeout_ms = null } = {}) {
    let wait;
    const promise = new Promise((resolve) => {
      const done = (value) => {
        clearTimeout(wait.timer);
        this.waits.delete(wait);
        resolve(value);
      };
      wait = {
        check: (entry) => {
          if (entry.seq > after && test(entry)) done(entry);
        },
        cancel: () => done(null),
        timer: null,
      };
      const live = (e) => !e.imported && test(e);
      for (let i = this.entries.length - 1; i >= 0 && this.entries[i].seq > after; i--) {
        if (live(this.entries[i])) {
          // the oldest match after the mark answers
          let first = this.entries[i];
          for (let j = i - 1; j >= 0 && this.entries[j].seq > after; j--) if (live(this.entries[j])) first = this.entries[j];
          resolve(first);
          return;
        }
      }
      this.waits.add(wait);
      if (timeout_ms !== null) wait.timer = setTimeout(() => done(null), timeout_ms);
    });
    promise.cancel = () => wait?.cancel();
    promise.limit = (ms) => {
      if (!wait || !this.waits.has(wait)) return;
      clearTimeout(wait.timer);
      wait.timer = setTimeout(() => wait.cancel(), ms);
    };
    return promise;
  }

  // Every wait ends (as if timed out), for a close while steps run.
  cancel_waits() {
    for (const wait of [...this.waits]) wait.cancel();
  }

  close_sockets() {
    for (const board of this.boards) {
      const socket = board.socket;
      board.socket = null;
      socket?.close();
    }
  }

  close() {
    this.close_sockets();
    for (const board of this.boards) if (board.state !== "gone") board.state = "closed";
    this.emit("state");
  }

  forget() {
    this.close_sockets();
    this.boards = [];
    this.emit("state");
  }
}

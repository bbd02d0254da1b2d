// What the browser tests share: the staged tree, Debian's chromium driven by Playwright, children
// whose start-up lines are awaited, and pages that record their console errors.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { accessSync, constants, cpSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

let playwright;
try {
  playwright = await import("playwright-core");
} catch {
  throw new Error("playwright-core is not installed in tests/browser: run scripts/install-deps");
}

export const DIST = process.env.KORVANE_DIST_DIR;
export const SHOTS = process.env.KORVANE_SCREENSHOT_DIR ?? path.resolve("screenshots");
assert.ok(DIST, "KORVANE_DIST_DIR names the staged tree");

function find_on_path(name) {
  for (const dir of (process.env.PATH ?? "").split(":")) {
    const file = path.join(dir || ".", name);
    try {
      accessSync(file, constants.X_OK);
      return file;
    } catch {}
  }
  return null;
}

export const CHROMIUM = find_on_path("chromium");
assert.ok(CHROMIUM, "chromium is on PATH (scripts/install-deps installs it)");

// `executable` replaces chromium, for one that starts it somewhere else (another network).
export function launch_browser(executable = CHROMIUM) {
  return playwright.chromium.launch({
    executablePath: executable,
    headless: true,
    args: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
}

// A page that records every console error and uncaught exception.
export async function open_page(browser, color_scheme = "light") {
  const context = await browser.newContext({ colorScheme: color_scheme, viewport: { width: 1200, height: 720 } });
  const page = await context.newPage();
  const errors = [];
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  page.on("pageerror", (error) => errors.push(String(error)));
  return { page, errors, close: () => context.close() };
}

// A private copy of the staged programs and data folders, so a main.js patch touches nothing shared.
export function stage_copy(prefix, programs, folders) {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  for (const name of programs) cpSync(path.join(DIST, name), path.join(dir, name));
  for (const name of folders) cpSync(path.join(DIST, name), path.join(dir, name), { recursive: true });
  return dir;
}

// A child whose output is collected; `ready` resolves with what `started(output)` first returns
// that is not null, and rejects when the child ends or 20 s pass first.
export function run(program, args, options, started, what) {
  const child = spawn(program, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
  let output = "";
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} did not start:\n${output}`)), 20000);
    const seen = (chunk) => {
      output += chunk;
      const value = started(output);
      if (value !== null) {
        clearTimeout(timer);
        resolve(value);
      }
    };
    child.stdout.on("data", seen);
    child.stderr.on("data", seen);
    child.on("exit", (code) => reject(new Error(`${what} ended with ${code}:\n${output}`)));
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((resolve) => child.on("exit", resolve));
      child.kill("SIGTERM");
      await ended;
    }
  };
  return { ready, stop, output: () => output };
}

// Simulated boards and a korvane from a private copy of the staged tree that finds them through
// the simulator's ports file. `ptys` maps each board's name to its pseudo-terminal.
export async function start_on_simulated_boards(prefix, boards, base_port) {
  const dir = stage_copy(prefix, ["korvane", "korvane_wsp"], ["ui", "halden_util"]);
  const ports_file = path.join(dir, "ports.json");
  const sim = run(path.join(DIST, "korvane_boardsim"), ["--boards", boards.join(","), "--ports-file", ports_file], {},
    (out) => /ports file: .*\n/.exec(out), "korvane_boardsim");
  await sim.ready;
  const ptys = {};
  for (const m of sim.output().matchAll(/^board (\S+): (\S+)$/gm)) ptys[m[1]] = m[2];
  const port = base_port + (process.pid % 300) * 8;
  const korvane = run(path.join(dir, "korvane"), ["--skip_browser", "--port", String(port)],
    { cwd: dir, env: { ...process.env, KORVANE_PORTS_FILE: ports_file } },
    (out) => /Korvane UI: (http:\/\/127\.0\.0\.1:\d+)/.exec(out), "korvane");
  const url = (await korvane.ready)[1];
  const stop = async () => {
    await korvane.stop();
    await sim.stop();
    rmSync(dir, { recursive: true, force: true });
  };
  return { dir, ports_file, ptys, url, korvane, stop };
}

// A WebSocket server that plays texts to every client, framed by hand (no masking from a server,
// RFC 6455 section 5.2), many frames per write: fast enough to hand a page 100,000 messages.
// `on_client(send)` is called per client with a sender of one text or an array of texts.
export async function play_server(on_client) {
  const { createServer } = await import("node:http");
  const { createHash } = await import("node:crypto");
  const frame = (text) => {
    const body = Buffer.from(text);
    const head = body.length < 126 ? Buffer.from([0x81, body.length])
      : body.length < 65536 ? Buffer.from([0x81, 126, body.length >> 8, body.length & 255])
      : (() => {
        const b = Buffer.alloc(10);
        b[0] = 0x81;
        b[1] = 127;
        b.writeBigUInt64BE(BigInt(body.length), 2);
        return b;
      })();
    return Buffer.concat([head, body]);
  };
  const sockets = new Set();
  const server = createServer();
  server.on("upgrade", (request, socket) => {
    const accept = createHash("sha1").update(request.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    socket.on("error", () => {});
    socket.on("data", () => {});
    const send = (texts) => new Promise((resolve) => {
      const list = Array.isArray(texts) ? texts : [texts];
      if (socket.write(Buffer.concat(list.map(frame)))) resolve();
      else socket.once("drain", resolve);
    });
    on_client(send);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    close: async () => {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// korvane alone from a private copy of the staged tree (no boards), with its UI's address.
export function start_korvane_alone(prefix, base_port) {
  const dir = stage_copy(prefix, ["korvane", "korvane_wsp"], ["ui"]);
  const port = base_port + (process.pid % 300) * 8;
  const child = run(path.join(dir, "korvane"), ["--skip_browser", "--port", String(port)], {}, (out) => {
    const url = /Korvane UI: (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
    const proxy = /Proxy program started on port (\d+) as process (\d+)/.exec(out);
    return url && proxy ? { url: url[1], proxy_port: Number(proxy[1]), proxy_pid: Number(proxy[2]) } : null;
  }, "korvane");
  return {
    ready: child.ready,
    output: child.output,
    stop: async () => {
      await child.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// NWP event messages as a board stream carries them.
export const hex = (bytes) => bytes.map((b) => (b & 255).toString(16).toUpperCase().padStart(2, "0")).join(":");
export function nwp_message(event_type, bytes, port = "/dev/pts/90", identifier = "66:55:44:33:22:14") {
  return JSON.stringify({
    identifier,
    message: { originator: "Nwp", type: "AsyncReq", subsystem: "RTLS", command: "NWP", payload: { event_type, data: hex(bytes) } },
    node_comport: port,
  });
}

// One command to a simulated board's control socket (named in the simulator's ports file); its answer line.
export async function sim_control(ports_file, board, command) {
  const { readFileSync } = await import("node:fs");
  const { createConnection } = await import("node:net");
  const entry = JSON.parse(readFileSync(ports_file, "utf8")).find((e) => e.board === board);
  assert.ok(entry, `the ports file lists ${board}`);
  return new Promise((resolve, reject) => {
    const socket = createConnection(entry.control);
    let answer = "";
    socket.on("data", (chunk) => {
      answer += chunk;
      if (answer.includes("\n")) {
        socket.end();
        resolve(answer.split("\n")[0]);
      }
    });
    socket.on("error", reject);
    socket.write(command + "\n");
  });
}

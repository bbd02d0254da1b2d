// "Save capture": a board's flight recorder (the last minutes of its serial line, both ways), or
// every board's, fetched from korvane as a pcapng file and saved under the name korvane gives it.
// Wireshark opens it with the dissector shipped beside the programs (wireshark/korvane_tesk.lua).
// A save's progress and outcome live here, not in a view, so they survive a view drawing its
// table again; every button of the same board shows them.
import { h } from "/js/dom.js";

const TIMEOUT_MS = 120000;
const ALL = "";

// Port ("" for all boards) → { busy, text, ok }.
const saves = new Map();

function label_of(port) {
  return port === ALL ? "Save capture of all boards" : "Save capture";
}

function kilobytes(n) {
  return n < 1024 * 1024 ? `${(n / 1024).toFixed(1)} KB` : `${(n / 1024 / 1024).toFixed(1)} MB`;
}

// The file name of the answer's Content-Disposition, or one made up.
function file_name(response, port) {
  const match = /filename="([^"]+)"/.exec(response.headers.get("content-disposition") ?? "");
  return match ? match[1] : `korvane_${port === ALL ? "all" : port.replaceAll(/[^\w.-]/g, "_")}.pcapng`;
}

// Every button of that board, wherever a view put it, shows the save's state.
function show(port) {
  const save = saves.get(port) ?? {};
  for (const holder of document.querySelectorAll(".capture")) {
    if (holder.dataset.capturePort !== port) continue;
    const button = holder.querySelector("button");
    button.disabled = Boolean(save.busy);
    button.setAttribute("aria-busy", String(Boolean(save.busy)));
    button.textContent = save.busy ? "Saving…" : label_of(port);
    const status = holder.querySelector(".capture-status");
    status.textContent = save.text ?? "";
    status.className = `capture-status ${save.ok === false ? "bad" : "muted"}`;
  }
}

export async function save_capture(config, port = ALL) {
  if (saves.get(port)?.busy) return;
  saves.set(port, { busy: true, text: "Collecting the recorded traffic…" });
  show(port);
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
  try {
    const query = port === ALL ? "" : `?port=${encodeURIComponent(port)}`;
    const response = await fetch(`${config.backend_url}/korvane/api/capture${query}`, { cache: "no-store", signal: controller.signal });
    if (!response.ok) {
      let message = `korvane answered ${response.status}`;
      try {
        message = (await response.json()).message ?? message;
      } catch {}
      throw new Error(message);
    }
    const blob = await response.blob();
    const name = file_name(response, port);
    const url = URL.createObjectURL(blob);
    const link = h("a", { href: url, download: name, hidden: true });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    saves.set(port, { busy: false, ok: true, text: `Saved ${name} (${kilobytes(blob.size)})` });
  } catch (error) {
    const text = error.name === "AbortError" ? "korvane did not answer in time" : String(error.message ?? error);
    saves.set(port, { busy: false, ok: false, text: `Not saved: ${text}` });
  } finally {
    clearTimeout(timer);
    show(port);
  }
}

// A "Save capture" button for one board's port, or for all boards without one.
export function capture_button(config, port = ALL) {
  const save = saves.get(port) ?? {};
  const holder = h("span", { class: "capture", "data-capture-port": port },
    h("button", {
      class: "button secondary", type: "button", disabled: Boolean(save.busy),
      title: port === ALL ? "Every board's serial traffic as one pcapng file for Wireshark"
        : `The serial traffic of ${port} as a pcapng file for Wireshark`,
      onclick: () => save_capture(config, port),
    }, save.busy ? "Saving…" : label_of(port)),
    h("span", { class: `capture-status ${save.ok === false ? "bad" : "muted"}`, role: "status", "aria-live": "polite" }, save.text ?? ""));
  return holder;
}

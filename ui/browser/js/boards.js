// The outcome of "Find boards", shared by every view: one discovery at a time, its result kept for
// the page's lifetime, listeners told whenever it changes.
export const discovery = {
  running: false,
  started: 0,
  took_ms: null,
  devices: null,  // null until the first discovery has answered
  report: null,   // each candidate port's outcome of that discovery, when it could be read
  error: null,
};

const listeners = new Set();

export function on_discovery(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function changed() {
  for (const listener of [...listeners]) listener(discovery);
}

// A failed request in words a user can act on, never the browser's bare "Failed to fetch".
export function describe_failure(error) {
  if (error?.name === "AbortError") return "The backend did not answer in time.";
  if (error instanceof TypeError) return "The backend cannot be reached. Is korvane still running?";
  return String(error?.message ?? error);
}

export async function find_boards(api) {
  if (discovery.running) return;
  discovery.running = true;
  discovery.started = performance.now();
  discovery.error = null;
  changed();
  try {
    discovery.devices = await api.available_devices();
    discovery.report = await api.port_report().catch(() => null);
  } catch (error) {
    discovery.error = describe_failure(error);
  } finally {
    discovery.running = false;
    discovery.took_ms = performance.now() - discovery.started;
    changed();
  }
}

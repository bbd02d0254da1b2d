// Keeps the header's connection indicators current by asking both programs now and then.
const INTERVAL_MS = 5000;

export class StatusMonitor {
  constructor(api, elements, on_version, on_backend = () => {}) {
    this.api = api;
    this.elements = elements;  // { backend, proxy }
    this.on_version = on_version;
    this.on_backend = on_backend;
    this.timer = null;
  }

  start() {
    this.check();
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") this.check();
    });
  }

  async check() {
    clearTimeout(this.timer);
    const [version, proxy_up] = await Promise.all([
      this.api.version().catch(() => null),
      this.api.proxy_alive(),
    ]);
    const { server_port, proxy_server_port } = this.api.config;
    if (version !== null) {
      set_state(this.elements.backend, "up", "connected", `Backend on port ${server_port}`);
      this.on_version(version);
    } else {
      set_state(this.elements.backend, "down", "unreachable", `No answer from port ${server_port}`);
    }
    this.on_backend(version !== null);
    if (proxy_server_port === null) {
      set_state(this.elements.proxy, "down", "no port", "main.js names no proxy port");
    } else if (proxy_up) {
      set_state(this.elements.proxy, "up", "connected", `Proxy on port ${proxy_server_port}`);
    } else {
      set_state(this.elements.proxy, "down", "unreachable", `No answer from port ${proxy_server_port}`);
    }
    // A hidden page stops asking; becoming visible again asks at once.
    if (document.visibilityState === "visible") this.timer = setTimeout(() => this.check(), INTERVAL_MS);
  }
}

function set_state(element, state, text, title) {
  element.dataset.state = state;
  element.querySelector(".status-text").textContent = text;
  element.title = title;
}

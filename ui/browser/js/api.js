// Requests to the backend and to the proxy program. Every call has a deadline so a stopped
// program shows up as unreachable instead of a request that never ends.
const TIMEOUT_MS = 4000;
const DISCOVERY_TIMEOUT_MS = 120000;

async function request(url, options = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), options.timeout ?? TIMEOUT_MS);
  try {
    return await fetch(url, { cache: "no-store", ...options, signal: controller.signal });
  } finally {
    clearTimeout(timer);
  }
}

export class Api {
  constructor(config) {
    this.config = config;
  }

  async get_json(path, timeout = TIMEOUT_MS) {
    const response = await request(this.config.backend_url + path, {
      headers: { Accept: "application/json" },
      timeout,
    });
    if (!response.ok) throw new Error(`${path} answered ${response.status}`);
    return response.json();
  }

  async version() {
    const body = await this.get_json("/korvane/api/version");
    if (typeof body.version !== "string") throw new Error("version answer without a version");
    return body.version;
  }

  // Discovery resets and opens every board, a few seconds at least, more when a probe's reset tool
  // hangs; the deadline only catches a backend that has stopped answering.
  async available_devices() {
    const body = await this.get_json("/korvane/api/available-devices", DISCOVERY_TIMEOUT_MS);
    if (!Array.isArray(body)) throw new Error("discovery answer is not a list");
    return body;
  }

  // Each candidate port's outcome of the last discovery: {discovered_at, ports: [...]}.
  async port_report() {
    const body = await this.get_json("/korvane/api/port-report");
    if (body === null || !Array.isArray(body.ports)) throw new Error("port report without ports");
    return body;
  }

  // Event code (decimal text) → event name.
  async events_list() {
    const body = await this.get_json("/korvane/api/events-list");
    if (body === null || typeof body !== "object" || Array.isArray(body)) throw new Error("event table is not an object");
    return body;
  }

  // A JSON request to the backend; an answer that is not 200 throws with the backend's message.
  async send_json(method, path, body, timeout = TIMEOUT_MS) {
    const options = { method, headers: { Accept: "application/json" }, timeout };
    if (body !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    const response = await request(this.config.backend_url + path, options);
    const text = await response.text();
    let value = null;
    try {
      value = text ? JSON.parse(text) : null;
    } catch {
      throw new Error(`${path} answered ${response.status} with a body that is not JSON`);
    }
    if (!response.ok) throw new Error(value?.message ? `${value.message} (HTTP ${response.status})` : `${path} answered ${response.status}`);
    return value;
  }

  // The boards korvane holds open for car access: [{port, identifier, serial_number, role,
  // capabilities, websocket_port, state, message}].
  async open_devices() {
    const body = await this.get_json("/car_access/api/devices");
    if (!Array.isArray(body?.devices)) throw new Error("the list of open boards has no devices");
    return body.devices;
  }

  // The proxy program opens one relay per board stream on ports it chooses; it answers them in order.
  async open_proxies(backend_ports) {
    if (!this.config.proxy_url) throw new Error("main.js names no proxy port");
    const response = await request(this.config.proxy_url + "/wsp/api/open-websocket", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ ui_port: "auto", bkn_ports: backend_ports }),
    });
    const body = await response.json();
    if (!body.success) throw new Error(body.message ?? "the proxy refused");
    return body.data;
  }

  async close_proxies() {
    if (!this.config.proxy_url) return;
    await request(this.config.proxy_url + "/wsp/api/open-websocket", { method: "DELETE" });
  }

  // Any HTTP answer proves that the proxy program is up. OPTIONS is asked because it is answered
  // with success, where a GET would be refused with 405 and logged by the browser as an error.
  async proxy_alive() {
    if (!this.config.proxy_url) return false;
    try {
      await request(this.config.proxy_url + "/wsp/api/open-websocket", { method: "OPTIONS" });
      return true;
    } catch {
      return false;
    }
  }
}

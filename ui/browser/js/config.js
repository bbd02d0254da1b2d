// Turns the settings of main.js into the addresses the UI talks to.

// A port written by korvane may have any number of digits; anything that is not a whole number
// from 1 to 65535 counts as absent.
export function parse_port(value) {
  const text = String(value ?? "").trim();
  if (!/^\d+$/.test(text)) return null;
  const port = Number(text);
  return port >= 1 && port <= 65535 ? port : null;
}

export function make_config(settings = {}, where = window.location) {
  // The page itself came from the backend, so its own port is the best fallback.
  const server_port = parse_port(settings.server_port) ?? parse_port(where.port) ?? 7777;
  const proxy_server_port = parse_port(settings.proxy_server_port);
  // Backend and proxy run on the machine that served the page, which for a colleague on the lab
  // network is not their own 127.0.0.1.
  const host = formatHost(where.hostname || "127.0.0.1");
  const protocol = where.protocol === "https:" ? "https:" : "http:";
  const socket_protocol = protocol === "https:" ? "wss:" : "ws:";
  return {
    server_port,
    proxy_server_port,
    backend_url: `${protocol}//${host}:${server_port}`,
    proxy_url: proxy_server_port ? `${protocol}//${host}:${proxy_server_port}` : null,
    // A board stream the proxy opened on `port`.
    proxy_socket_url: (port) => `${socket_protocol}//${host}:${port}/`,
  };
}

function formatHost(host) {
  return host.includes(":") && !host.startsWith("[") ? `[${host}]` : host;
}

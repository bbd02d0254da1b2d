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
  const host = where.hostname || "127.0.0.1";
  return {
    server_port,
    proxy_server_port,
    backend_url: `${where.protocol || "http:"}//${formatHost(host)}:${server_port}`,
    // The proxy listens on the loopback address only, whatever address served the page.
    proxy_url: proxy_server_port ? `http://127.0.0.1:${proxy_server_port}` : null,
  };
}

function formatHost(host) {
  return host.includes(":") && !host.startsWith("[") ? `[${host}]` : host;
}

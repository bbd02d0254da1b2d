// The UI's reading of the ports korvane writes into main.js, without a browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import { make_config, parse_port } from "../../ui/browser/js/config.js";

test("ports of any number of digits are read, anything else is absent", () => {
  const cases = [
    [7777, 7777],
    ["7779", 7779],
    [80, 80],
    [30152, 30152],
    [65535, 65535],
    [65536, null],
    [0, null],
    [-1, null],
    [7777.5, null],
    ["77a7", null],
    ["", null],
    [undefined, null],
    [null, null],
  ];
  for (const [value, expected] of cases) assert.equal(parse_port(value), expected, String(value));
});

test("backend and proxy addresses follow the host that served the page", () => {
  const cases = [
    [{ protocol: "http:", hostname: "127.0.0.1", port: "30152" }, "http://127.0.0.1", "ws://127.0.0.1"],
    [{ protocol: "http:", hostname: "192.0.2.1", port: "30152" }, "http://192.0.2.1", "ws://192.0.2.1"],
    [{ protocol: "http:", hostname: "lab-pc", port: "30152" }, "http://lab-pc", "ws://lab-pc"],
    [{ protocol: "http:", hostname: "2001:db8::2", port: "30152" }, "http://[2001:db8::2]", "ws://[2001:db8::2]"],
    [{ protocol: "http:", hostname: "[::1]", port: "30152" }, "http://[::1]", "ws://[::1]"],
  ];
  for (const [page, http, ws] of cases) {
    const config = make_config({ server_port: 30152, proxy_server_port: 30154 }, page);
    assert.equal(config.server_port, 30152);
    assert.equal(config.proxy_server_port, 30154);
    assert.equal(config.backend_url, `${http}:30152`, page.hostname);
    assert.equal(config.proxy_url, `${http}:30154`, page.hostname);
    assert.equal(config.proxy_socket_url(30160), `${ws}:30160/`, page.hostname);
  }
  // A field that cannot be read falls back to the page's own port; a missing proxy port stays missing.
  const page = { protocol: "http:", hostname: "127.0.0.1", port: "30152" };
  const fallback = make_config({ server_port: "x", proxy_server_port: 0 }, { ...page, hostname: "localhost", port: "8000" });
  assert.equal(fallback.backend_url, "http://localhost:8000");
  assert.equal(fallback.proxy_url, null);
  assert.equal(make_config({ server_port: 7777 }, { ...page, hostname: "::1" }).backend_url, "http://[::1]:7777");
});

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

test("addresses follow the page, the proxy stays on the loopback address", () => {
  const page = { protocol: "http:", hostname: "127.0.0.1", port: "30152" };
  assert.deepEqual(make_config({ server_port: 30152, proxy_server_port: 30154 }, page), {
    server_port: 30152,
    proxy_server_port: 30154,
    backend_url: "http://127.0.0.1:30152",
    proxy_url: "http://127.0.0.1:30154",
  });
  // A field that cannot be read falls back to the page's own port; a missing proxy port stays missing.
  const fallback = make_config({ server_port: "x", proxy_server_port: 0 }, { ...page, hostname: "localhost", port: "8000" });
  assert.equal(fallback.backend_url, "http://localhost:8000");
  assert.equal(fallback.proxy_url, null);
  assert.equal(make_config({ server_port: 7777 }, { ...page, hostname: "::1" }).backend_url, "http://[::1]:7777");
});

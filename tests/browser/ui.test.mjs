// The UI in a real Chromium: korvane runs from a copy of the staged tree, Playwright drives the
// page. Screenshots of every view go to KORVANE_SCREENSHOT_DIR for review.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync } from "node:fs";
import path from "node:path";

import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";

import { SHOTS, launch_browser, open_page as open_context_page, run, stage_copy } from "./support.mjs";

// korvane from a private copy of the staged tree, so its main.js patch touches nothing shared.
function start_korvane() {
  const dir = stage_copy("korvane-ui-", ["korvane", "korvane_wsp"], ["ui"]);
  const port = 30000 + (process.pid % 300) * 8;
  const child = run(path.join(dir, "korvane"), ["--skip_browser", "--port", String(port)], {}, (out) => {
    const url = /Korvane UI: (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
    const proxy = /Proxy program started on port (\d+) as process (\d+)/.exec(out);
    return url && proxy ? { url: url[1], proxy_port: Number(proxy[1]), proxy_pid: Number(proxy[2]) } : null;
  }, "korvane");
  const stop = async () => {
    await child.stop();
    rmSync(dir, { recursive: true, force: true });
  };
  return { ready: child.ready, stop, output: child.output };
}

describe("Korvane UI", () => {
  let korvane;
  let info;
  let browser;

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    korvane = start_korvane();
    info = await korvane.ready;
    browser = await launch_browser();
  });

  after(async () => {
    await browser?.close();
    await korvane?.stop();
  });

  const open_page = (color_scheme = "light") => open_context_page(browser, color_scheme);

  async function wait_connected(page) {
    await page.locator("#status-backend[data-state=up]").waitFor();
    await page.locator("#status-proxy[data-state=up]").waitFor();
  }

  test("loads without console errors and shows version and both connections", async () => {
    for (const scheme of ["light", "dark"]) {
      const { page, errors, close } = await open_page(scheme);
      await page.goto(info.url + "/");
      await wait_connected(page);
      assert.equal(await page.locator("#app-version").textContent(), "v0.1.19");
      assert.equal(await page.locator("#status-backend .status-text").textContent(), "connected");
      assert.equal(await page.locator("#status-proxy .status-text").textContent(), "connected");
      assert.equal(await page.locator("h1").textContent(), "Devices");
      assert.match(await page.title(), /^Devices · Korvane$/);
      await page.screenshot({ path: path.join(SHOTS, `devices-${scheme}.png`), fullPage: true });
      assert.deepEqual(errors, []);
      await close();
    }
  });

  test("the two themes follow the system setting", async () => {
    const backgrounds = {};
    for (const scheme of ["light", "dark"]) {
      const { page, close } = await open_page(scheme);
      await page.goto(info.url + "/devices");
      backgrounds[scheme] = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      await close();
    }
    assert.notEqual(backgrounds.light, backgrounds.dark);
  });

  test("deep links reload to their view", async () => {
    const cases = [
      { path: "/devices", heading: "Devices", shot: null },
      { path: "/about", heading: "About", shot: "about" },
      { path: "/no/such/view", heading: "Nothing here", shot: "not-found" },
    ];
    for (const scheme of ["light", "dark"]) {
      const { page, errors, close } = await open_page(scheme);
      for (const c of cases) {
        await page.goto(info.url + c.path);
        await page.reload();
        assert.equal(new URL(page.url()).pathname, c.path);
        assert.equal(await page.locator("h1").textContent(), c.heading, c.path);
        if (c.shot) {
          await wait_connected(page);
          await page.screenshot({ path: path.join(SHOTS, `${c.shot}-${scheme}.png`), fullPage: true });
        }
      }
      assert.deepEqual(errors, []);
      await close();
    }
  });

  test("the About view shows the version and the addresses the UI talks to", async () => {
    const { page, errors, close } = await open_page();
    await page.goto(info.url + "/about");
    await wait_connected(page);
    await page.locator("#about-version", { hasText: "0.1.19" }).waitFor();
    assert.equal(await page.locator("#about-backend").textContent(), info.url);
    assert.equal(await page.locator("#about-proxy").textContent(), `http://127.0.0.1:${info.proxy_port}`);
    assert.deepEqual(errors, []);
    await close();
  });

  test("the About view links the API document, which opens as JSON, and lists its routes", async () => {
    const shots = [["light", 1200, "about-api-light"], ["dark", 1200, "about-api-dark"], ["light", 420, "about-api-420"]];
    for (const [scheme, width, shot] of shots) {
      const { page, errors, close } = await open_page(scheme);
      await page.setViewportSize({ width, height: 720 });
      await page.goto(info.url + "/about");
      await wait_connected(page);
      const link = page.getByRole("link", { name: "API document" });
      assert.equal(await link.getAttribute("href"), `${info.url}/korvane/api/openapi.json`);

      const fetched = await page.evaluate(async (url) => {
        const response = await fetch(url);
        return { status: response.status, type: response.headers.get("content-type"), text: await response.text() };
      }, await link.getAttribute("href"));
      assert.equal(fetched.status, 200);
      assert.match(fetched.type, /^application\/json/);
      const doc = JSON.parse(fetched.text);
      assert.match(doc.openapi, /^3\.[01]\./);
      assert.equal(doc.info.version, "0.1.19");
      assert.ok(doc.paths["/korvane/api/openapi.json"].get);

      // The list shows every documented operation once, the proxy's under its own heading.
      const operations = Object.values(doc.paths)
        .flatMap((item) => ["get", "post", "put", "patch", "delete"].filter((m) => item[m])).length;
      await page.locator("#about-routes .route").first().waitFor();
      assert.equal(await page.locator("#about-routes .route").count(), operations);
      const proxy_group = page.locator(".route-group", { hasText: "korvane_wsp" });
      assert.equal(await proxy_group.locator(".route", { hasText: "/wsp/api/open-websocket" }).count(), 2);
      assert.equal(await page.locator(".route", { hasText: "/korvane/api/openapi.json" }).locator(".method").textContent(), "GET");
      await page.screenshot({ path: path.join(SHOTS, `${shot}.png`), fullPage: true });

      if (shot === "about-api-light") {
        // The link opens the document itself in a new tab.
        const [tab] = await Promise.all([page.context().waitForEvent("page"), link.click()]);
        await tab.waitForLoadState();
        assert.equal(tab.url(), `${info.url}/korvane/api/openapi.json`);
        const shown = await tab.evaluate(() => document.body.innerText);
        assert.match(shown, /"openapi": "3\.1\.0"/);
        await tab.close();
      }
      assert.deepEqual(errors, []);
      await close();
    }
  });

  test("the API document is valid OpenAPI and both programs answer as it says", async () => {
    const doc = await (await fetch(`${info.url}/korvane/api/openapi.json`)).json();
    const validator = new Validator();
    const checked = await validator.validate(doc);
    assert.ok(checked.valid, JSON.stringify(checked.errors, null, 1));

    // Each answer is held against the schema the document gives for its path, method and status.
    const ajv = new Ajv2020({ strict: false, allErrors: true });
    ajv.addSchema(doc, "openapi.json");
    const pointer = (...parts) => parts.map((p) => String(p).replaceAll("~", "~0").replaceAll("/", "~1")).join("/");
    const backend = info.url;
    const proxy = `http://127.0.0.1:${info.proxy_port}`;
    const big = JSON.stringify({ deviceList: [1] });
    const cases = [
      [backend, "GET", "/korvane/api/version", undefined, 200],
      [backend, "GET", "/korvane/api/events-list", undefined, 200],
      [backend, "GET", "/korvane/api/port-report", undefined, 200],
      [backend, "GET", "/korvane/api/openapi.json", undefined, 200],
      [backend, "GET", "/korvane/api/layouts", undefined, 200],
      [backend, "GET", "/car_access/api/devices", undefined, 200],
      [backend, "GET", "/korvane/api/captures", undefined, 200],
      [backend, "GET", "/korvane/api/capture/recording", undefined, 404],
      [backend, "DELETE", "/korvane/api/capture/recording", undefined, 404],
      [backend, "POST", "/korvane/api/capture/recording", JSON.stringify({ max_bytes: 1 }), 400],
      [backend, "POST", "/korvane/api/capture/recording", JSON.stringify({ max_bytes: 65536 }), 200],
      [backend, "POST", "/korvane/api/capture/recording", "{}", 409],
      [backend, "GET", "/korvane/api/capture/recording", undefined, 200],
      [backend, "DELETE", "/korvane/api/capture/recording", undefined, 200],
      [backend, "GET", "/car_access/api/configuration", undefined, 200],
      [backend, "POST", "/car_access/api/configuration", big, 200],
      [backend, "POST", "/car_access/api/configuration", "{}", 400],
      [backend, "POST", "/car_access/api/initialize-devices", JSON.stringify({ deviceList: [], startPort: 8000 }), 200],
      [backend, "POST", "/car_access/api/initialize-devices", JSON.stringify({ deviceList: [] }), 200],
      [backend, "POST", "/car_access/api/initialize-devices", JSON.stringify({ startPort: 8000 }), 400],
      [backend, "DELETE", "/car_access/api/initialize-devices", undefined, 200],
      [backend, "POST", "/car_access/api/advertise", JSON.stringify({ comPort: "/dev/none" }), 200],
      [backend, "POST", "/car_access/api/scan", JSON.stringify({ comPort: "/dev/none" }), 200],
      [backend, "POST", "/car_access/api/handover", "{}", 200],
      [backend, "POST", "/connection-monitor/api/connection-monitor", "{}", 200],
      [backend, "POST", "/channel-sounding/api/channel-sounding", JSON.stringify({ carNodeComport: "/dev/none", enable: true }), 200],
      [backend, "POST", "/channel-sounding/api/channel-sounding", "not json", 400],
      [backend, "POST", "/channel-sounding/api/channel-sounding/setup", JSON.stringify({ carNodeComport: "/dev/none" }), 200],
      [backend, "GET", "/korvane/api/version", undefined, 403, { Origin: "http://example.invalid" }],
      [proxy, "POST", "/wsp/api/open-websocket", "{}", 200],
      [proxy, "POST", "/wsp/api/open-websocket", JSON.stringify({ ui_port: "auto", bkn_ports: [] }), 200],
      [proxy, "POST", "/wsp/api/open-websocket", JSON.stringify({ ui_port: 70000, bkn_ports: [8000] }), 400],
      [proxy, "POST", "/wsp/api/open-websocket", "[]", 400],
      [proxy, "DELETE", "/wsp/api/open-websocket", undefined, 200],
    ];
    for (const [server, method, route, body, status, headers = {}] of cases) {
      const what = `${method} ${route} ${body ?? ""}`;
      const response = await fetch(server + route, {
        method, body, headers: { ...headers, ...(body === undefined ? {} : { "Content-Type": "application/json" }) },
      });
      assert.equal(response.status, status, what);
      assert.match(response.headers.get("content-type") ?? "", /^application\/json/, what);
      const answer = await response.json();
      let documented = doc.paths[route]?.[method.toLowerCase()]?.responses?.[String(status)];
      assert.ok(documented, `${what}: status ${status} is not documented`);
      let at = pointer("paths", route, method.toLowerCase(), "responses", status);
      if (documented.$ref) {
        at = documented.$ref.slice(2);
        documented = at.split("/").reduce((node, key) => node[key.replaceAll("~1", "/").replaceAll("~0", "~")], doc);
      }
      assert.ok(documented.content?.["application/json"]?.schema, `${what}: no schema documented`);
      const validate = ajv.compile({ $ref: `openapi.json#/${at}/${pointer("content", "application/json", "schema")}` });
      assert.ok(validate(answer), `${what} answered ${JSON.stringify(answer)}: ${ajv.errorsText(validate.errors)}`);
    }
  });

  test("the skip link reads at 4.5:1 or better in both schemes", async () => {
    for (const scheme of ["light", "dark"]) {
      const { page, close } = await open_page(scheme);
      await page.goto(info.url + "/devices");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement?.className), "skip-link");
      const ratio = await page.evaluate(() => {
        const style = getComputedStyle(document.activeElement);
        const lum = (css) => {
          const [r, g, b] = css.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
            const c = v / 255;
            return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
          });
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const [a, b] = [lum(style.color), lum(style.backgroundColor)].sort((x, y) => y - x);
        return (a + 0.05) / (b + 0.05);
      });
      assert.ok(ratio >= 4.5, `${scheme}: contrast ${ratio.toFixed(2)}:1`);
      await close();
    }
  });

  test("navigation by link and by keyboard keeps the address in step", async () => {
    const { page, errors, close } = await open_page();
    await page.goto(info.url + "/");
    await page.locator("h1", { hasText: "Devices" }).waitFor();
    await page.getByRole("link", { name: /About/ }).click();
    await page.waitForURL(`${info.url}/about`);
    await page.locator("h1", { hasText: "About" }).waitFor();
    await page.keyboard.press("d");
    await page.waitForURL(`${info.url}/devices`);
    await page.locator("h1", { hasText: "Devices" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), "devices-title", "a shortcut puts the focus on the view's heading");
    await page.goBack();
    await page.waitForURL(`${info.url}/about`);
    await page.locator("h1", { hasText: "About" }).waitFor();
    await page.keyboard.press("?");
    await page.locator("#shortcuts[open]").waitFor();
    await page.screenshot({ path: path.join(SHOTS, "shortcuts-light.png") });
    await page.keyboard.press("Escape");
    assert.deepEqual(errors, []);
    await close();
  });

  // Last, since it stops the proxy. The proxy is frozen rather than ended: korvane starts an ended
  // proxy again within a second, and a check slower than that (a loaded machine) would never see it
  // gone; a frozen one answers nothing until it is let go.
  test("a proxy that has gone shows as unreachable", async () => {
    const { page, close } = await open_page();
    await page.goto(info.url + "/devices");
    await wait_connected(page);
    process.kill(info.proxy_pid, "SIGSTOP");
    try {
      await page.keyboard.press("r");
      await page.locator("#status-proxy[data-state=down]").waitFor();
      assert.equal(await page.locator("#status-proxy .status-text").textContent(), "unreachable");
      assert.equal(await page.locator("#status-backend .status-text").textContent(), "connected");
      await page.screenshot({ path: path.join(SHOTS, "proxy-down-light.png") });
    } finally {
      process.kill(info.proxy_pid, "SIGCONT");
    }
    await close();
  });
});

// What this UI is talking to: versions, addresses and ports, for checking a set-up at a glance,
// and the REST routes of both programs from the backend's API document.
import { h } from "/js/dom.js";

export const title = "About";

const API_DOCUMENT = "/korvane/api/openapi.json";
const METHODS = ["get", "post", "put", "patch", "delete"];

let fields = null;

export function render(context) {
  const document_url = context.config.backend_url + API_DOCUMENT;
  fields = {
    version: h("dd", { id: "about-version" }),
    backend: h("dd", { id: "about-backend" }),
    proxy: h("dd", { id: "about-proxy" }),
    agent: h("dd", {}, navigator.userAgent),
    routes: h("div", { id: "about-routes", "aria-live": "polite" }, h("p", { class: "muted" }, "Loading the routes…")),
  };
  update(context);
  load_routes(context, fields);
  return h("section", { class: "panel", "aria-labelledby": "about-title" },
    h("div", { class: "panel-head" },
      h("div", {},
        h("h1", { id: "about-title" }, "About"),
        h("p", { class: "lead" }, "Korvane drives Bluetooth Low Energy boards through car-access demonstrations."),
      ),
    ),
    h("dl", { class: "facts" },
      h("dt", {}, "Backend version"), fields.version,
      h("dt", {}, "Backend"), fields.backend,
      h("dt", {}, "WebSocket proxy"), fields.proxy,
      h("dt", {}, "Browser"), fields.agent,
      h("dt", {}, "REST API"),
      h("dd", {},
        h("a", { id: "about-api-document", href: document_url, target: "_blank", rel: "noopener", type: "application/json" },
          "API document"),
        h("span", { class: "muted" }, " (OpenAPI 3, JSON)"),
      ),
    ),
    h("h2", { class: "section-title", id: "about-routes-title" }, "REST routes"),
    fields.routes,
  );
}

export function update(context) {
  if (!fields) return;
  fields.version.textContent = context.version ?? "unknown";
  fields.backend.replaceChildren(h("code", {}, context.config.backend_url));
  fields.proxy.replaceChildren(context.config.proxy_url ? h("code", {}, context.config.proxy_url) : "no port set");
}

export function unmount() {
  fields = null;
}

async function load_routes(context, mine) {
  let doc;
  try {
    doc = await context.api.get_json(API_DOCUMENT);
  } catch (error) {
    if (fields !== mine) return;
    mine.routes.replaceChildren(h("p", { class: "note warn" }, `The routes could not be loaded: ${error.message}`));
    return;
  }
  if (fields !== mine) return;
  const groups = [
    { name: "korvane", routes: [] },
    { name: "korvane_wsp, the WebSocket proxy", routes: [] },
  ];
  for (const [path, item] of Object.entries(doc?.paths ?? {})) {
    // A path that names its own server is the proxy's; the others are served by the backend.
    const group = item.servers?.length ? groups[1] : groups[0];
    for (const method of METHODS) {
      if (item[method]) group.routes.push({ method, path, summary: item[method].summary ?? "" });
    }
  }
  mine.routes.replaceChildren(...groups.filter((g) => g.routes.length).map((g) =>
    h("div", { class: "route-group" },
      h("h3", { class: "route-program" }, g.name),
      h("ul", { class: "route-list" }, g.routes.map((r) =>
        h("li", { class: "route" },
          h("span", { class: `method ${r.method}` }, r.method.toUpperCase()),
          h("code", { class: "route-path" }, breakable_path(r.path)),
          h("span", { class: "route-summary" }, r.summary),
        ))),
    )));
}

// A long path wraps after a slash rather than inside a word on a narrow screen.
function breakable_path(path) {
  return path.split(/(?<=\/)/).flatMap((part, i) => (i ? [h("wbr"), part] : [part]));
}

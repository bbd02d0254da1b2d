// What this UI is talking to: versions, addresses and ports, for checking a set-up at a glance.
import { h } from "/js/dom.js";

export const title = "About";

let fields = null;

export function render(context) {
  fields = {
    version: h("dd", { id: "about-version" }),
    backend: h("dd", { id: "about-backend" }),
    proxy: h("dd", { id: "about-proxy" }),
    agent: h("dd", {}, navigator.userAgent),
  };
  update(context);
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
    ),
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

// The application shell: header, navigation, connection status and the current view.
import { Api } from "/js/api.js";
import { make_config } from "/js/config.js";
import { h } from "/js/dom.js";
import { Router } from "/js/router.js";
import { StatusMonitor } from "/js/status.js";
import { korvane_back, korvane_gone, on_session, session, start_session } from "/js/session.js";
import * as about_view from "/js/views/about.js";
import * as analyser_view from "/js/views/analyser.js";
import * as car_access_view from "/js/views/car_access.js";
import * as channel_sounding_view from "/js/views/channel_sounding.js";
import * as devices_view from "/js/views/devices.js";
import * as not_found_view from "/js/views/not_found.js";

const ROUTES = [
  { path: "/devices", aliases: ["/"], view: devices_view, key: "d" },
  { path: "/car-access", view: car_access_view, key: "c" },
  { path: "/channel-sounding", view: channel_sounding_view, key: "s" },
  { path: "/analyser", view: analyser_view, key: "p" },
  { path: "/about", view: about_view, key: "a" },
];

export function start(settings) {
  const config = make_config(settings);
  const api = new Api(config);
  // backend_up: null while unknown, then whether the backend answered its last check.
  const context = { api, config, version: null, backend_up: null };
  const router = new Router(ROUTES, not_found_view);
  const view_root = document.getElementById("view");
  let current = null;

  build_nav(document.getElementById("app-nav"));
  const banner = document.getElementById("app-banner");
  on_session(() => show_notice(banner));
  build_shortcut_list(document.getElementById("shortcut-list"));

  router.on_change((route) => {
    current?.view.unmount?.();
    current = route;
    view_root.replaceChildren(route.view.render(context));
    document.title = `${route.view.title} · Korvane`;
    view_root.querySelector("h1")?.setAttribute("tabindex", "-1");
    for (const link of document.querySelectorAll("#app-nav a")) {
      const active = route.path !== null && link.pathname === route.path;
      if (active) link.setAttribute("aria-current", "page");
      else link.removeAttribute("aria-current");
    }
  });

  const status = new StatusMonitor(
    api,
    {
      backend: document.getElementById("status-backend"),
      proxy: document.getElementById("status-proxy"),
    },
    (version) => {
      context.version = version;
      document.getElementById("app-version").textContent = `v${version}`;
      current?.view.update?.(context);
    },
    (up) => {
      if (up) korvane_back();
      else korvane_gone();
      if (context.backend_up === up) return;
      context.backend_up = up;
      current?.view.update?.(context);
    },
  );

  install_shortcuts(router, status);
  router.render();
  status.start();
  start_session(api);
  document.documentElement.dataset.ready = "true";
}

// Why the page's state changed without the user: boards gone, closed elsewhere, korvane away.
function show_notice(banner) {
  const n = session.notice;
  banner.hidden = !n;
  if (!n) return banner.replaceChildren();
  banner.dataset.tone = n.tone;
  banner.replaceChildren(h("span", { class: "banner-text" }, n.text),
    h("button", { class: "button secondary small", type: "button", onclick: () => {
      session.notice = null;
      show_notice(banner);
    } }, "Dismiss"));
}

function build_nav(nav) {
  for (const route of ROUTES) {
    nav.append(h("a", { href: route.path, "data-route": true, class: "nav-link" },
      route.view.title, h("kbd", { "aria-hidden": "true" }, route.key)));
  }
}

function build_shortcut_list(list) {
  const entries = [
    ...ROUTES.map((r) => [r.key, `Go to ${r.view.title}`]),
    ...ROUTES.flatMap((r) => r.view.shortcuts ?? []),
    ["r", "Check the connections again"],
    ["?", "Show this list"],
  ];
  for (const [key, text] of entries) list.append(h("dt", {}, h("kbd", {}, key)), h("dd", {}, text));
}

function install_shortcuts(router, status) {
  const dialog = document.getElementById("shortcuts");
  document.addEventListener("keydown", (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey || dialog.open) return;
    if (event.target.closest("input, textarea, select, [contenteditable]")) return;
    const route = ROUTES.find((r) => r.key === event.key);
    if (route) {
      router.navigate(route.path);
      // Keyboard users land on the new view's heading, so reading starts there.
      document.querySelector("#view h1")?.focus();
    }
    else if (event.key === "r") status.check();
    else if (event.key === "?") dialog.showModal();
    else return;
    event.preventDefault();
  });
}

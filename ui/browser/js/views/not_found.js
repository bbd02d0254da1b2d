// Paths that name no view still load the shell; say so and offer the way back.
import { h } from "/js/dom.js";

export const title = "Not found";

export function render() {
  return h("section", { class: "panel", "aria-labelledby": "nf-title" },
    h("h1", { id: "nf-title" }, "Nothing here"),
    h("p", { class: "lead" }, "No view has the address ", h("code", {}, window.location.pathname), "."),
    h("p", {}, h("a", { href: "/devices", "data-route": true, class: "button" }, "Go to Devices")),
  );
}

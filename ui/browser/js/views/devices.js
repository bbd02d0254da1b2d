// Boards attached to this computer. Discovery fills the table; until then it stays empty.
import { h } from "/js/dom.js";

export const title = "Devices";

export function render() {
  return h("section", { class: "panel", "aria-labelledby": "devices-title" },
    h("div", { class: "panel-head" },
      h("div", {},
        h("h1", { id: "devices-title" }, "Devices"),
        h("p", { class: "lead" }, "Boards on Halden probes, identified over their serial ports."),
      ),
      h("button", { class: "button", type: "button", disabled: true, title: "Discovery is not part of this build" },
        "Scan for boards"),
    ),
    h("table", { class: "table", id: "device-table" },
      h("thead", {}, h("tr", {},
        h("th", { scope: "col" }, "Port"),
        h("th", { scope: "col" }, "Identifier"),
        h("th", { scope: "col" }, "Roles"),
        h("th", { scope: "col" }, "Serial number"),
      )),
      h("tbody", {}),
    ),
    h("div", { class: "empty", id: "devices-empty" },
      h("p", { class: "empty-title" }, "No boards listed"),
      h("p", {}, "Board discovery is not available in this build yet. Plug in a board and check back after an update."),
    ),
  );
}

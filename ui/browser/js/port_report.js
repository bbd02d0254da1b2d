// The discovery's port report as a list: per port what happened (identified, could not be
// opened, reset tool failed, no answer), the system's reason and what to do about it.
import { h } from "/js/dom.js";

const OUTCOME = {
  identified: { label: "Identified", tone: "ok" },
  cannot_open: { label: "Cannot open", tone: "bad" },
  reset_failed: { label: "Reset failed", tone: "bad" },
  no_answer: { label: "No answer", tone: "warn" },
};

const RESET = {
  done: null,
  failed: "Reset failed",
  skipped_remote: "Remote port: reset skipped",
  skipped_no_serial: "No probe serial number: reset skipped",
  skipped_open: "Open for car access: reset skipped",
};

export function port_report_list(ports) {
  return h("ul", { class: "port-report", id: "port-report" }, ports.map((p) => {
    const outcome = OUTCOME[p.outcome] ?? { label: p.outcome, tone: "warn" };
    const reset = RESET[p.reset];
    return h("li", { class: `port-entry ${outcome.tone}`, "data-port": p.port, "data-outcome": p.outcome },
      h("div", { class: "port-head" },
        h("code", { class: "port-name" }, p.port),
        h("span", { class: `badge outcome ${outcome.tone}` }, outcome.label),
        reset ? h("span", { class: "badge muted-badge" }, reset) : null,
      ),
      h("p", { class: "port-message" }, p.message),
      p.reset === "failed" && p.outcome !== "reset_failed" && p.reset_message
        ? h("p", { class: "port-message muted" }, "Reset tool: ", p.reset_message) : null,
      p.fix ? h("p", { class: "port-fix" }, h("strong", {}, "What to do: "), p.fix) : null,
    );
  }));
}

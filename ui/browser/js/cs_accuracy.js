// Channel Sounding accuracy against a known distance: a tape measurement with real boards, the
// simulator's fixed distance in tests. Every result's error (measured − reference), the run's
// statistics (count, bias, standard deviation, 50th and 95th percentile of the absolute error),
// a histogram of the errors, and an export of the results with their errors and the statistics.
// The statistics are those bench/korvane/cs_accuracy_bench prints, defined the same way.
import { accuracy, histogram } from "/js/cs_statistics.js";
import { h } from "/js/dom.js";

function metres(v) {
  return v === null || v === undefined ? "–" : `${v >= 0 ? "" : "−"}${Math.abs(v).toFixed(3)} m`;
}

function histogram_svg(bins) {
  const most = Math.max(1, ...bins.map((b) => b.count));
  const w = 12, gap = 2, height = 80;
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("viewBox", `0 0 ${bins.length * (w + gap)} ${height + 14}`);
  svg.setAttribute("class", "cs-histogram");
  svg.setAttribute("role", "img");
  svg.setAttribute("aria-label", `Histogram of the errors: ${bins.map((b) => b.count).join(", ")}`);
  bins.forEach((b, i) => {
    const bar = document.createElementNS("http://www.w3.org/2000/svg", "rect");
    const bar_height = (b.count / most) * height;
    bar.setAttribute("x", String(i * (w + gap)));
    bar.setAttribute("y", String(height - bar_height));
    bar.setAttribute("width", String(w));
    bar.setAttribute("height", String(bar_height));
    bar.setAttribute("data-count", String(b.count));
    const title = document.createElementNS("http://www.w3.org/2000/svg", "title");
    title.textContent = `${metres(b.from)} to ${metres(b.to)}: ${b.count}`;
    bar.append(title);
    svg.append(bar);
  });
  for (const [x, text] of [[0, metres(bins[0].from)], [bins.length * (w + gap) - gap, metres(bins.at(-1).to)]]) {
    const label = document.createElementNS("http://www.w3.org/2000/svg", "text");
    label.setAttribute("x", String(x));
    label.setAttribute("y", String(height + 12));
    label.setAttribute("text-anchor", x ? "end" : "start");
    label.textContent = text;
    svg.append(label);
  }
  return svg;
}

// The panel: the reference field, the statistics, the histogram and the export. `results()` gives
// the run's results ({ t, distance, quality, confidence }); `store` keeps the reference across
// renders of the view.
export class AccuracyPanel {
  constructor(results, store) {
    this.results = results;
    this.store = store;
    this.input = h("input", { id: "cs-reference", name: "reference", type: "number", min: 0, step: "0.01",
      value: store.reference ?? "", placeholder: "tape measure", autocomplete: "off",
      oninput: (e) => { store.reference = e.target.value; this.update(); } });
    this.stats = h("dl", { class: "facts cs-accuracy-stats", id: "cs-accuracy" });
    this.figure = h("figure", { class: "cs-histogram-figure", id: "cs-histogram" });
    this.export_button = h("button", { class: "button secondary", type: "button", id: "cs-export",
      onclick: () => this.export() }, "Export results");
    this.element = h("section", { class: "cs-accuracy", "aria-labelledby": "cs-accuracy-title" },
      h("h2", { class: "subhead", id: "cs-accuracy-title" }, "Accuracy"),
      h("label", { class: "field", for: "cs-reference" }, h("span", {}, "Reference distance (m)"), this.input),
      this.stats, this.figure, this.export_button);
    this.update();
  }

  reference() {
    const text = String(this.store.reference ?? "").trim();
    return text === "" ? null : Number(text);
  }

  update() {
    const results = this.results();
    const stats = accuracy(results.map((r) => r.distance), this.reference());
    const fact = (name, id, value) => [h("dt", {}, name), h("dd", { id }, value)];
    if (!stats) {
      this.stats.replaceChildren(...fact("Errors", "cs-acc-none", "Enter the distance measured between the boards to see each result's error."));
      this.figure.replaceChildren();
    } else {
      this.stats.replaceChildren(
        ...fact("Results", "cs-acc-count", String(stats.count)),
        ...fact("Bias", "cs-acc-bias", metres(stats.bias)),
        ...fact("Standard deviation", "cs-acc-sd", metres(stats.sd)),
        ...fact("50th percentile |error|", "cs-acc-p50", metres(stats.p50)),
        ...fact("95th percentile |error|", "cs-acc-p95", metres(stats.p95)),
        ...fact("Latest error", "cs-acc-latest", metres(stats.errors.at(-1))));
      this.figure.replaceChildren(...(stats.count ? [histogram_svg(histogram(stats.errors)),
        h("figcaption", { class: "muted" }, "Errors (measured − reference) of the run")] : []));
    }
    this.export_button.disabled = results.length === 0;
  }

  // The results with their errors, and the statistics, as one JSON file.
  export() {
    const reference = this.reference();
    const results = this.results();
    const stats = accuracy(results.map((r) => r.distance), reference);
    const body = {
      reference_m: reference,
      statistics: stats && { count: stats.count, bias_m: stats.bias, sd_m: stats.sd, p50_abs_error_m: stats.p50, p95_abs_error_m: stats.p95 },
      results: results.map((r, i) => ({ ...r, error_m: stats ? stats.errors[i] : null })),
    };
    const url = URL.createObjectURL(new Blob([JSON.stringify(body, null, 1)], { type: "application/json" }));
    const link = h("a", { href: url, download: `channel_sounding_${new Date().toISOString().replaceAll(/[:.]/g, "-")}.json`, hidden: true });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }
}

// Every plot of the UI: uPlot (shipped in vendor/) over time, one line per series, a break in a
// line wherever its points stop for longer than `gap_s`, a legend that names each series without
// hovering, and colours from the page's theme, redrawn when the colour scheme changes.
let uplot_module = null;

function load_uplot() {
  if (!uplot_module) {
    if (!document.querySelector('link[href="/vendor/uplot/uPlot.min.css"]')) {
      document.head.append(Object.assign(document.createElement("link"), { rel: "stylesheet", href: "/vendor/uplot/uPlot.min.css" }));
    }
    uplot_module = import("/vendor/uplot/uPlot.esm.js").then((m) => m.default);
  }
  return uplot_module;
}

function css(name, fallback) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || fallback;
}

const PALETTE = ["--accent", "--wait", "--ok", "--bad", "--muted"];

// points: [{ t (s), series (key), value }]; series: [{ key, label, scale }]; scales: { name: { label, range?, side? } }.
export function aligned(points, series, gap_s) {
  const index = new Map(series.map((s, i) => [s.key, i]));
  const last = new Map();
  const marks = [];
  for (const p of [...points].sort((a, b) => a.t - b.t)) {
    const i = index.get(p.series);
    if (i === undefined) continue;
    const prev = last.get(i);
    // A point after a silence longer than the gap: a null just after the previous one breaks the line.
    if (prev !== undefined && p.t - prev > gap_s) marks.push({ t: prev + gap_s / 2, i, value: null });
    marks.push({ t: p.t, i, value: p.value });
    last.set(i, p.t);
  }
  marks.sort((a, b) => a.t - b.t);
  const data = [marks.map((m) => m.t), ...series.map(() => new Array(marks.length).fill(undefined))];
  marks.forEach((m, j) => {
    data[m.i + 1][j] = m.value;
  });
  return data;
}

export class TimePlot {
  // options: { height, series: [{ key, label, scale, points? }], scales: {name: {label, range, side}}, gap_s, label }
  constructor(container, options) {
    this.container = container;
    this.options = options;
    this.series = options.series ?? [];
    this.points = [];
    this.plot = null;
    this.uPlot = null;
    this.ready = load_uplot().then((uPlot) => {
      this.uPlot = uPlot;
      this.create();
    }, () => {
      container.replaceChildren(Object.assign(document.createElement("p"), {
        className: "note", textContent: "The plotting library is missing from this install; the tables still show every value.",
      }));
    });
    this.resize_observer = new ResizeObserver(() => this.resize());
    this.resize_observer.observe(container);
    this.scheme = matchMedia("(prefers-color-scheme: dark)");
    this.on_scheme = () => this.create();
    this.scheme.addEventListener("change", this.on_scheme);
  }

  width() {
    return Math.max(240, this.container.clientWidth - 2);
  }

  create() {
    if (!this.uPlot) return;
    this.plot?.destroy();
    const text = css("--text", "#333");
    const grid = css("--border", "#ccc");
    const axis = { stroke: text, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid } };
    const scales = { x: { time: true } };
    const axes = [{ ...axis }];
    for (const [name, s] of Object.entries(this.options.scales)) {
      scales[name] = s.range ? { range: s.range } : { auto: true };
      axes.push({ ...axis, scale: name, label: s.label, side: s.side ?? 3, grid: { ...axis.grid, show: !s.side } });
    }
    const series = [{}, ...this.series.map((s, i) => {
      const colour = css(s.colour ?? PALETTE[i % PALETTE.length], "#1f6feb");
      return s.dots
        ? { label: s.label, scale: s.scale, stroke: colour, width: 0, points: { show: true, size: 5, fill: colour } }
        : { label: s.label, scale: s.scale, stroke: colour, width: 2, points: { show: false } };
    })];
    this.plot = new this.uPlot({
      width: this.width(),
      height: this.options.height ?? 220,
      scales,
      series,
      axes,
      legend: { show: true, live: false },
      cursor: { drag: { x: false, y: false } },
    }, this.data(), this.container);
    this.plot.root.setAttribute("role", "img");
    this.plot.root.setAttribute("aria-label", this.options.label ?? "Plot");
  }

  data() {
    return aligned(this.points, this.series, this.options.gap_s ?? 2);
  }

  // Series appear as points name them; a new one rebuilds the plot with its line and legend entry.
  set_points(points, series = this.series) {
    this.points = points;
    const keys = (list) => list.map((s) => s.key).join("\n");
    if (keys(series) !== keys(this.series)) {
      this.series = series;
      this.create();
      return;
    }
    this.plot?.setData(this.data());
  }

  resize() {
    this.plot?.setSize({ width: this.width(), height: this.options.height ?? 220 });
  }

  destroy() {
    this.resize_observer.disconnect();
    this.scheme.removeEventListener("change", this.on_scheme);
    this.plot?.destroy();
    this.plot = null;
  }
}

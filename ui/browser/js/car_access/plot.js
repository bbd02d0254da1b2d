// RSSI and channel of the monitored packets over time, drawn with uPlot (shipped in vendor/).
let uplot_module = null;

async function load_uplot() {
  if (!uplot_module) {
    if (!document.querySelector('link[href="/vendor/uplot/uPlot.min.css"]')) {
      document.head.append(Object.assign(document.createElement("link"), { rel: "stylesheet", href: "/vendor/uplot/uPlot.min.css" }));
    }
    uplot_module = import("/vendor/uplot/uPlot.esm.js").then((m) => m.default);
  }
  return uplot_module;
}

function css(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

export class PacketPlot {
  constructor(container) {
    this.container = container;
    this.plot = null;
    this.data = [[], [], []];  // seconds, RSSI, channel
    this.failed = false;
    this.ready = load_uplot().then((uPlot) => this.create(uPlot), () => {
      this.failed = true;
      container.replaceChildren(Object.assign(document.createElement("p"), {
        className: "note", textContent: "The plotting library is missing from this install; the table still shows every report.",
      }));
    });
    this.resize_observer = new ResizeObserver(() => this.resize());
    this.resize_observer.observe(container);
    // The axes take their colours from the theme when drawn; a theme switch redraws the plot.
    this.scheme = matchMedia("(prefers-color-scheme: dark)");
    this.on_scheme = () => this.ready.then(() => load_uplot()).then((uPlot) => {
      if (!this.plot) return;
      this.plot.destroy();
      this.create(uPlot);
    });
    this.scheme.addEventListener("change", this.on_scheme);
  }

  create(uPlot) {
    const text = css("--text") || "#333";
    const muted = css("--border") || "#ccc";
    const axis = { stroke: text, grid: { stroke: muted, width: 1 }, ticks: { stroke: muted } };
    this.plot = new uPlot({
      width: Math.max(260, this.container.clientWidth),
      height: 220,
      scales: { x: { time: true }, rssi: { auto: true }, channel: { range: [0, 39] } },
      series: [
        {},
        { label: "RSSI (dBm)", scale: "rssi", stroke: css("--accent") || "#1f6feb", width: 2 },
        { label: "Channel", scale: "channel", stroke: css("--wait") || "#9a6700", width: 0,
          points: { show: true, size: 5, fill: css("--wait") || "#9a6700" } },
      ],
      axes: [
        { ...axis },
        { ...axis, scale: "rssi", label: "RSSI (dBm)" },
        { ...axis, scale: "channel", side: 1, label: "Channel", grid: { show: false } },
      ],
      legend: { show: true },
    }, this.data, this.container);
  }

  resize() {
    if (this.plot) this.plot.setSize({ width: Math.max(260, this.container.clientWidth), height: 220 });
  }

  set_reports(reports) {
    this.data = [reports.map((r) => r.time / 1000), reports.map((r) => r.rssi), reports.map((r) => r.channel)];
    this.plot?.setData(this.data);
  }

  destroy() {
    this.resize_observer.disconnect();
    this.scheme.removeEventListener("change", this.on_scheme);
    this.plot?.destroy();
    this.plot = null;
  }
}

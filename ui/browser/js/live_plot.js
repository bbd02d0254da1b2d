// A small live time-series plot on a canvas: distance in metres on the left axis, quality and
// confidence in percent on the right, the last minute of points, redrawn once per animation frame
// when something changed. Colours come from the page's CSS variables, so dark mode follows.
const WINDOW_S = 60;
const MAX_POINTS = 2000;

export class LivePlot {
  constructor(canvas) {
    this.canvas = canvas;
    this.points = [];  // { t, distance, quality, confidence }; t in seconds
    this.dirty = true;
    this.frame = null;
    this.resize = new ResizeObserver(() => this.request());
    this.resize.observe(canvas);
    this.request();
  }

  push(point) {
    this.points.push(point);
    if (this.points.length > MAX_POINTS) this.points.splice(0, this.points.length - MAX_POINTS);
    this.request();
  }

  clear() {
    this.points = [];
    this.request();
  }

  destroy() {
    this.resize.disconnect();
    if (this.frame !== null) cancelAnimationFrame(this.frame);
  }

  request() {
    if (this.frame === null) this.frame = requestAnimationFrame(() => this.draw());
  }

  draw() {
    this.frame = null;
    const canvas = this.canvas;
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth, height = canvas.clientHeight;
    if (!width || !height) return;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    const css = getComputedStyle(canvas);
    const colour = (name) => css.getPropertyValue(name).trim() || "#888";
    const g = canvas.getContext("2d");
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, width, height);
    g.font = "12px system-ui, sans-serif";

    const pad = { left: 44, right: 44, top: 12, bottom: 26 };
    const pw = width - pad.left - pad.right, ph = height - pad.top - pad.bottom;
    const now = this.points.length ? this.points[this.points.length - 1].t : 0;
    // The newest point sits at the right edge; older ones move left and drop off after a minute.
    const t0 = now - WINDOW_S;
    const shown = this.points.filter((p) => p.t >= t0);
    const max_d = Math.max(2, Math.ceil(Math.max(0, ...shown.map((p) => p.distance)) + 0.5));
    const x = (t) => pad.left + ((t - t0) / WINDOW_S) * pw;
    const yd = (d) => pad.top + ph - (d / max_d) * ph;
    const yp = (v) => pad.top + ph - (v / 100) * ph;

    g.strokeStyle = colour("--border");
    g.fillStyle = colour("--muted");
    g.lineWidth = 1;
    g.textAlign = "right";
    for (let i = 0; i <= 4; i++) {
      const y = pad.top + (ph * i) / 4;
      g.beginPath();
      g.moveTo(pad.left, y);
      g.lineTo(pad.left + pw, y);
      g.stroke();
      g.fillText(`${((max_d * (4 - i)) / 4).toFixed(1)} m`, pad.left - 6, y + 4);
    }
    g.textAlign = "left";
    for (let i = 0; i <= 4; i++) g.fillText(`${100 - 25 * i}%`, pad.left + pw + 6, pad.top + (ph * i) / 4 + 4);
    g.textAlign = "center";
    for (let s = 0; s <= WINDOW_S; s += 10) g.fillText(`${s - WINDOW_S}s`, pad.left + (s / WINDOW_S) * pw, height - 8);

    const line = (key, y, stroke, width_px, dash = []) => {
      if (!shown.length) return;
      g.strokeStyle = stroke;
      g.lineWidth = width_px;
      g.setLineDash(dash);
      g.beginPath();
      shown.forEach((p, i) => (i ? g.lineTo(x(p.t), y(p[key])) : g.moveTo(x(p.t), y(p[key]))));
      g.stroke();
      g.setLineDash([]);
    };
    line("quality", yp, colour("--ok"), 1.2, [4, 3]);
    line("confidence", yp, colour("--wait"), 1.2, [1, 3]);
    line("distance", yd, colour("--accent"), 2);
    g.fillStyle = colour("--accent");
    for (const p of shown.slice(-1)) {
      g.beginPath();
      g.arc(x(p.t), yd(p.distance), 3.5, 0, 2 * Math.PI);
      g.fill();
    }
  }
}

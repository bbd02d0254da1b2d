// RSSI of the connection-monitor reports as plot points: one series per monitor board and per
// role it follows the link in (the report's conn_role), values in dBm as the layouts say.
import { TimePlot } from "/js/plot.js";

const MAX_POINTS = 3000;

export function rssi_points(entries, layouts, { board = "", upto = null } = {}) {
  if (!layouts) return { points: [], series: [] };
  const report = layouts.by_name.get("NWP_CM_REPORT");
  const points = [];
  const series = new Map();
  for (let i = entries.length - 1; i >= 0 && points.length < MAX_POINTS; i--) {
    const e = entries[i];
    if (upto !== null && e.seq > upto) continue;
    if (e.event !== report || (board && e.port !== board)) continue;
    const decoded = e.decoded ??= layouts.decode(e.event, e.message?.message?.payload?.data);
    const role_field = decoded.fields.find((f) => f.field.name === "conn_role");
    const rssi = decoded.record.rssi;
    if (typeof rssi !== "number") continue;
    const role = decoded.record.conn_role;
    const key = `${e.port}|${role}`;
    if (!series.has(key)) {
      const name = role_field?.field.names?.[role] ?? String(role);
      const followed = name.replace(/^CM_CONNECTION_ROLE_/, "").toLowerCase();
      series.set(key, { key, label: `${e.role ?? e.port}, following as ${followed} (dBm)`, scale: "rssi" });
    }
    points.push({ t: e.time / 1000, series: key, value: rssi });
  }
  return { points, series: [...series.values()].sort((a, b) => a.key.localeCompare(b.key)) };
}

export function rssi_plot(container, height = 220) {
  return new TimePlot(container, {
    height,
    series: [],
    scales: { rssi: { label: "RSSI (dBm)" } },
    gap_s: 2,
    label: "RSSI of the monitored packets over time",
  });
}

// Readable names of the role names discovery answers with, and which boards fit which
// demonstration role.
const LABELS = {
  CM: "Connection monitor",
  Aoa_tx: "AoA transmitter",
  Aoa_rx: "AoA receiver",
  Cl_aoa: "Connectionless AoA",
  Rtls_responder: "RTLS responder",
  Rtls_coordinator: "RTLS coordinator",
  Rtls_passive: "RTLS passive",
  Rtls_connection_monitor: "RTLS connection monitor",
  Central: "Central",
  Peripheral: "Peripheral",
  Handover: "Handover",
  Connection: "Connection",
  Pairing: "Pairing",
  L2capcoc: "L2CAP CoC",
  CS: "Channel Sounding",
  GATT: "GATT",
  Ca_server: "Car-access server",
  Rreq: "Ranging requester",
};

export function capability_label(name) {
  if (LABELS[name]) return LABELS[name];
  const text = String(name).replace(/_/g, " ");
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// The demonstration roles, in the order the UI lists them, with the capabilities each needs.
export const ROLES = [
  { id: "key", title: "Key", needs: ["Peripheral"], does: "advertises as \u201cKey Node\u201d" },
  { id: "car", title: "Car", needs: ["Central"], does: "scans for the key and connects; serves the link" },
  { id: "candidate", title: "Candidate", needs: ["Handover"], does: "takes the link over from the car" },
  { id: "monitor", title: "Monitor", needs: ["CM"], does: "follows the car's link and reports its packets" },
];

export function fits(board, role) {
  const caps = board?.capabilities ?? [];
  return role.needs.every((need) => caps.includes(need));
}

export function has(board, capability) {
  return (board?.capabilities ?? []).includes(capability);
}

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

// The demonstration roles, in the order the UI lists them, with the capabilities each needs and
// those that let it take part in more of the demonstrations (the car serves the link to the
// monitor and to the candidate, and ranges with Channel Sounding).
export const ROLES = [
  { id: "key", title: "Key", needs: ["Peripheral"], wants: ["CS"], does: "advertises as \u201cKey Node\u201d" },
  { id: "car", title: "Car", needs: ["Central"], wants: ["CM", "Handover", "CS"], does: "scans for the key and connects; serves the link" },
  { id: "candidate", title: "Candidate", needs: ["Handover"], wants: ["Central"], does: "takes the link over from the car" },
  { id: "monitor", title: "Monitor", needs: ["CM"], wants: ["Rtls_connection_monitor"], does: "follows the car's link and reports its packets" },
];

export function fits(board, role) {
  const caps = board?.capabilities ?? [];
  return role.needs.every((need) => caps.includes(need));
}

export function has(board, capability) {
  return (board?.capabilities ?? []).includes(capability);
}

// One board per role, each fitting its role, chosen so that the boards together can do the most:
// every assignment of distinct boards is weighed by the wanted capabilities it covers and by how
// many roles get a board, and the best wins (a handful of boards, so trying them all is cheap).
export function suggest_roles(boards) {
  let best = { score: -1, picked: {} };
  const walk = (i, used, picked, score) => {
    if (i === ROLES.length) {
      if (score > best.score) best = { score, picked: { ...picked } };
      return;
    }
    const role = ROLES[i];
    walk(i + 1, used, picked, score);
    for (const b of boards) {
      if (used.has(b.port) || !fits(b, role)) continue;
      used.add(b.port);
      picked[role.id] = b.port;
      const wanted = role.wants.filter((w) => has(b, w)).length;
      walk(i + 1, used, picked, score + 100 + wanted);
      delete picked[role.id];
      used.delete(b.port);
    }
  };
  walk(0, new Set(), {}, 0);
  return best.picked;
}

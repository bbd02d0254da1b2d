// Names of the boards' event codes, asked of the backend once per page load and shared by every
// view that labels events.
let table = null;

export function load_event_names(api) {
  table ??= api.events_list().then(
    (names) => new Map(Object.entries(names).map(([code, name]) => [Number(code), name])),
    (error) => {
      table = null;  // a later view may ask again
      throw error;
    },
  );
  return table;
}

// "NWP_CM_REPORT (18)", or just the number when the name is unknown or not loaded yet.
export function event_label(names, code) {
  const name = names?.get(Number(code));
  return name ? `${name} (${code})` : String(code);
}

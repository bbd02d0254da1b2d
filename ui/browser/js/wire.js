// The boards' event layouts as korvane serves them (GET /korvane/api/layouts): the same field lists
// the device API decodes with. Every view decodes events through this one module, by those
// lists, and names events by their wire names; nothing here knows a byte offset of its own.
let loading = null;

export function load_layouts(api) {
  loading ??= api.get_json("/korvane/api/layouts").then((doc) => new Layouts(doc), (error) => {
    loading = null;  // a later view may ask again
    throw error;
  });
  return loading;
}

const INT_KINDS = new Set(["uint", "sint", "enum", "flags"]);

export class Layouts {
  constructor(doc) {
    this.by_type = new Map();
    this.by_name = new Map();
    for (const e of doc?.events ?? []) {
      this.by_type.set(e.event_type, e);
      this.by_name.set(e.name, e.event_type);
    }
  }

  // The event type of a wire name ("NWP_CM_START" → 19); throws for a name korvane does not know,
  // since a view that waits for it would otherwise wait for nothing.
  code(name) {
    const code = this.by_name.get(name);
    if (code === undefined) throw new Error(`korvane names no event ${name}`);
    return code;
  }

  name(type) {
    return this.by_type.get(type)?.name ?? null;
  }

  // "NWP_CM_REPORT (18)", or the bare number when korvane names no such event.
  label(type) {
    const name = this.name(type);
    return name ? `${name} (${type})` : String(type);
  }

  // An NWP event of a board stream ({event_type, data: "AA:BB:…"}) as its record and its fields
  // in layout order: { name, secret, record, fields: [{ field, value }] }, or with `error` when
  // its bytes do not fit the layout. Events without a layout keep their data as text.
  decode(event_type, data_text) {
    const entry = this.by_type.get(event_type);
    const name = entry?.name ?? null;
    if (entry?.secret) return { name, secret: true, record: {}, fields: [] };
    if (!entry?.fields) {
      const field = { name: "data", kind: "rest_hex" };
      return { name, record: { data: data_text ?? "" }, fields: [{ field, value: data_text ?? "" }] };
    }
    const bytes = [event_type & 255, (event_type >> 8) & 255, ...parse_hex(data_text)];
    const reader = { bytes, at: 0 };
    const fields = [];
    const record = {};
    try {
      read_fields(entry.fields, reader, record, fields);
    } catch (error) {
      return { name, record, fields, error: error.message };
    }
    return { name, record, fields };
  }
}

export function parse_hex(text) {
  if (typeof text !== "string" || text === "") return [];
  return text.split(":").map((pair) => {
    const value = parseInt(pair, 16);
    if (Number.isNaN(value)) throw new Error(`"${pair}" is not a hex byte`);
    return value;
  });
}

function need(reader, n, name) {
  if (reader.at + n > reader.bytes.length) throw new Error(`${name}: the event ends after ${reader.bytes.length} bytes`);
}

function int(reader, width, signed, name) {
  need(reader, width, name);
  let value = 0;
  for (let i = width - 1; i >= 0; i--) value = value * 256 + reader.bytes[reader.at + i];
  reader.at += width;
  if (signed && value >= 2 ** (8 * width - 1)) value -= 2 ** (8 * width);
  return value;
}

function take(reader, n, name) {
  need(reader, n, name);
  const out = reader.bytes.slice(reader.at, reader.at + n);
  reader.at += n;
  return out;
}

function hex(bytes) {
  return bytes.map((b) => b.toString(16).toUpperCase().padStart(2, "0")).join(":");
}

// One field's value, as the device API's record holds it.
function read(field, reader, record) {
  switch (field.kind) {
    case "uint": return int(reader, field.width, false, field.name);
    case "sint": return int(reader, field.width, true, field.name);
    case "enum": {
      const value = int(reader, field.width, false, field.name);
      return field.names?.[value] ?? value;
    }
    case "flags": {
      const value = int(reader, field.width, false, field.name);
      const flags = {};
      for (const [bit, flag] of Object.entries(field.names ?? {})) flags[flag] = (value & Number(bit)) === Number(bit);
      return flags;
    }
    case "bytes": return take(reader, field.count, field.name);
    case "uints": return Array.from({ length: field.count }, () => int(reader, field.width, false, field.name));
    case "counted_bytes": return take(reader, Number(record[field.count_field] ?? 0), field.name);
    case "counted_hex": return hex(take(reader, Number(record[field.count_field] ?? 0), field.name));
    case "address": return hex(take(reader, 6, field.name).reverse());
    case "rest_hex": return hex(take(reader, reader.bytes.length - reader.at, field.name));
    case "rest_bytes": return take(reader, reader.bytes.length - reader.at, field.name);
    case "cstring": {
      const end = reader.bytes.indexOf(0, reader.at);
      if (end < 0) throw new Error(`${field.name}: no terminating 0 byte`);
      const text = new TextDecoder().decode(new Uint8Array(reader.bytes.slice(reader.at, end)));
      reader.at = end + 1;
      return text;
    }
    case "record": return sub_record(field.fields, reader);
    case "fixed_records": return Array.from({ length: field.count }, () => sub_record(field.fields, reader));
    case "counted_records":
      return Array.from({ length: Number(record[field.count_field] ?? 0) }, () => sub_record(field.fields, reader));
    case "rest_records": {
      const out = [];
      for (;;) {
        const at = reader.at;
        try {
          if (reader.at >= reader.bytes.length) break;
          out.push(sub_record(field.fields, reader));
        } catch {
          reader.at = at;  // a trailing partial record is ignored, as the device API does
          break;
        }
      }
      return out;
    }
    default: throw new Error(`${field.name}: unknown field kind ${field.kind}`);
  }
}

function sub_record(fields, reader) {
  const record = {};
  read_fields(fields, reader, record, null);
  return record;
}

function read_fields(list, reader, record, out) {
  for (const field of list) {
    const value = read(field, reader, record);
    if (field.name.startsWith("_")) continue;
    record[field.name] = value;
    out?.push({ field, value });
  }
}

// A 6-byte address as the Devices view shows it: most significant byte first.
export function address_text(bytes) {
  return hex([...bytes].reverse());
}

// How a decoded value reads: value names, addresses, hex, and the unit after scaling
// ("50 ms" for an interval of 40 units of 1.25 ms). `wire` adds the value as received.
export function value_text(field, value, { wire = false } = {}) {
  if (value === null || value === undefined) return "—";
  if (field.display === "address" && Array.isArray(value) && value.length === 6) return address_text(value);
  if (field.display === "hex" && typeof value === "number") return `0x${value.toString(16).toUpperCase().padStart(8, "0")}`;
  if (typeof value === "number" && field.names && INT_KINDS.has(field.kind) && field.names[value]) {
    return `${field.names[value]} (${value})`;
  }
  if (typeof value === "number" && field.unit) {
    const scaled = field.scale ? round(value * field.scale) : value;
    const text = `${scaled} ${field.unit}`;
    return wire && field.scale ? `${text} (${value} on the wire)` : text;
  }
  if (Array.isArray(value)) {
    if (value.every((v) => typeof v === "number")) return value.length ? hex(value) : "(none)";
    return value.map((v) => (typeof v === "object" ? JSON.stringify(v) : String(v))).join(", ");
  }
  if (typeof value === "object") {
    const set = Object.entries(value).filter(([, on]) => on === true).map(([k]) => k);
    return set.length ? set.join(" | ") : "(none)";
  }
  return String(value);
}

// A field's value in its unit as a number (RSSI in dBm, distance in m), for plots.
export function scaled(field, value) {
  return typeof value === "number" && field?.scale ? round(value * field.scale) : value;
}

function round(v) {
  return Math.round(v * 1000) / 1000;
}

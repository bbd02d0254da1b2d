-- Wireshark dissector for TESK serial frames, as korvane captures them (pcapng, link type
-- LINKTYPE_USER0: one frame, or the bytes the serial link skipped, per packet).
--
-- The tables below are written by korvane_dissector_gen from the codec's layouts; the decoding
-- under them reads every layout field by field the way the codec does, so Wireshark shows what
-- korvane_tesk prints. Put this file in Wireshark's personal plugin folder
-- (~/.local/lib/wireshark/plugins/) or load it with: wireshark -X lua_script:korvane_tesk.lua

--@TABLES@

local band = (bit32 and bit32.band) or bit.band
local bxor = (bit32 and bit32.bxor) or bit.bxor

local SOF = 0xFE
local RTLS, NWP_COMMAND = 25, 144
-- pinfo.p2p_dir as the pcapng direction flags set it.
local SENT, RECEIVED = 0, 1

local tesk = Proto("tesk", "TESK serial frames (korvane " .. VERSION .. ")")

-- Header fields, and what the packet is to the serial link.
local hf = {
  status = ProtoField.string("tesk.status", "Status"),
  sof = ProtoField.uint8("tesk.sof", "Start of frame", base.HEX),
  length = ProtoField.uint16("tesk.length", "Payload length", base.DEC),
  type = ProtoField.uint8("tesk.type", "Frame type", base.DEC, nil, 0xE0),
  subsystem = ProtoField.uint8("tesk.subsystem", "Subsystem", base.DEC, nil, 0x1F),
  command = ProtoField.uint8("tesk.command", "Command", base.DEC),
  type_name = ProtoField.string("tesk.type_name", "Frame type name"),
  subsystem_name = ProtoField.string("tesk.subsystem_name", "Subsystem name"),
  command_name = ProtoField.string("tesk.command_name", "Command name"),
  fcs = ProtoField.uint8("tesk.fcs", "Frame check sequence", base.HEX),
  fcs_computed = ProtoField.uint8("tesk.fcs_computed", "Computed check sequence", base.HEX),
  message = ProtoField.string("tesk.message", "Message"),
  payload = ProtoField.bytes("tesk.payload", "Payload"),
  malformed = ProtoField.string("tesk.malformed", "Malformed payload"),
  noise = ProtoField.bytes("tesk.noise", "Skipped bytes"),
  nwp = ProtoField.none("tesk.nwp", "NWP"),
  nwp_feature = ProtoField.string("tesk.nwp.feature", "Feature"),
  nwp_command = ProtoField.string("tesk.nwp.command", "Command"),
  nwp_event = ProtoField.string("tesk.nwp.event", "Event"),
}

local ef = {
  bad_checksum = ProtoExpert.new("tesk.bad_checksum", "Frame check sequence does not match", expert.group.CHECKSUM, expert.severity.ERROR),
  truncated = ProtoExpert.new("tesk.truncated", "Frame cut short", expert.group.MALFORMED, expert.severity.ERROR),
  noise = ProtoExpert.new("tesk.noise.skipped", "Bytes skipped where a start of frame was expected", expert.group.PROTOCOL, expert.severity.WARN),
  malformed = ProtoExpert.new("tesk.malformed.payload", "Payload does not fit its layout", expert.group.MALFORMED, expert.severity.ERROR),
}

-- Value names of every enumeration: the first member of a value names it, as in the codec.
local VALUE_NAMES = {}
for id, e in pairs(ENUMS) do
  local names = {}
  for _, m in ipairs(e.members) do
    if names[m[2]] == nil then names[m[2]] = m[1] end
  end
  VALUE_NAMES[id] = names
end

local function hidden(name) return name:sub(1, 1) == "_" end

local function abbrev_part(name) return (name:gsub("[^%w_%-]", "_")) end

-- One protocol field per field of each message's layout, named tesk.LABEL.PATH.
local fields_by_abbrev = {}
local all_fields = {}
for _, f in pairs(hf) do all_fields[#all_fields + 1] = f end

local function field(abbrev, make)
  local f = fields_by_abbrev[abbrev]
  if not f then
    f = make()
    fields_by_abbrev[abbrev] = f
    all_fields[#all_fields + 1] = f
  end
  return f
end

local UINT = { [1] = ProtoField.uint8, [2] = ProtoField.uint16, [4] = ProtoField.uint32 }
local SINT = { [1] = ProtoField.int8, [2] = ProtoField.int16, [4] = ProtoField.int32 }

local declare_layout

local function declare_field(prefix, fd)
  local abbrev = prefix .. "." .. abbrev_part(fd.n)
  local k = fd.k
  if k == "u" then
    field(abbrev, function() return UINT[fd.w](abbrev, fd.n, base.DEC) end)
  elseif k == "s" then
    field(abbrev, function() return SINT[fd.w](abbrev, fd.n, base.DEC) end)
  elseif k == "e" then
    field(abbrev, function() return UINT[fd.w](abbrev, fd.n, base.DEC, VALUE_NAMES[fd.e]) end)
  elseif k == "f" then
    field(abbrev, function() return ProtoField.uint32(abbrev, fd.n, base.HEX) end)
    for _, m in ipairs(ENUMS[fd.e].members) do
      if not hidden(m[1]) then
        local member = abbrev .. "." .. abbrev_part(m[1])
        field(member, function() return ProtoField.bool(member, m[1]) end)
      end
    end
  elseif k == "fb" or k == "cb" or k == "rb" then
    field(abbrev, function() return ProtoField.bytes(abbrev, fd.n, base.COLON) end)
  elseif k == "fu" then
    field(abbrev, function() return ProtoField.none(abbrev, fd.n) end)
    field(abbrev .. ".value", function() return UINT[fd.w](abbrev .. ".value", fd.n, base.DEC) end)
  elseif k == "ch" or k == "rh" or k == "a" or k == "z" then
    field(abbrev, function() return ProtoField.string(abbrev, fd.n) end)
  elseif k == "r" then
    field(abbrev, function() return ProtoField.none(abbrev, fd.n) end)
    declare_layout(abbrev, fd.s)
  else  -- rr, cr, fr: a list of records
    field(abbrev, function() return ProtoField.none(abbrev, fd.n) end)
    field(abbrev .. "_entry", function() return ProtoField.none(abbrev .. "_entry", fd.n .. " entry") end)
    declare_layout(abbrev .. "_entry", fd.s)
  end
end

declare_layout = function(prefix, id)
  for _, fd in ipairs(LAYOUTS[id].fields) do declare_field(prefix, fd) end
end

local function declare_message(label, m)
  if m.layout then declare_layout("tesk." .. label, m.layout) end
  if m.sized then
    for _, id in pairs(m.sized.layouts) do declare_layout("tesk." .. label, id) end
  end
end

for _, d in pairs(DEFINITIONS) do
  for _, side in ipairs({ "received", "sent" }) do
    for _, m in pairs(d[side]) do declare_message(d.name:lower() .. "." .. m.name, m) end
  end
end
local raw_payload = field("tesk.raw_payload", function() return ProtoField.string("tesk.raw_payload", "raw_payload") end)
for _, f in pairs(NWP_FEATURES) do
  for _, m in pairs(f.commands) do declare_message("nwp." .. f.name .. "." .. m.name, m) end
end
for _, m in pairs(NWP_EVENTS) do declare_message("nwp." .. m.feature .. "." .. m.name, m) end

tesk.fields = all_fields
tesk.experts = { ef.bad_checksum, ef.truncated, ef.noise, ef.malformed }

-- Decoding: the codec's walk over a layout, field by field, into nodes the tree is built from.

local function hex_text(tvb, pos, n, reversed)
  local parts = {}
  for i = 0, n - 1 do
    local at = reversed and pos + n - 1 - i or pos + i
    parts[#parts + 1] = string.format("%02X", tvb(at, 1):uint())
  end
  return table.concat(parts, ":")
end

local function valid_utf8(tvb, pos, n)
  local i = 0
  while i < n do
    local b = tvb(pos + i, 1):uint()
    if b < 0x80 then
      i = i + 1
    else
      local len = (b >= 0xF0 and 4) or (b >= 0xE0 and 3) or (b >= 0xC2 and 2) or 0
      if len == 0 or b > 0xF4 or i + len > n then return false end
      local cp = band(b, math.floor(0x7F / 2 ^ len))
      for k = 1, len - 1 do
        local c = tvb(pos + i + k, 1):uint()
        if band(c, 0xC0) ~= 0x80 then return false end
        cp = cp * 64 + band(c, 0x3F)
      end
      if (len == 3 and cp < 0x800) or (len == 4 and (cp < 0x10000 or cp > 0x10FFFF)) or (cp >= 0xD800 and cp <= 0xDFFF) then
        return false
      end
      i = i + len
    end
  end
  return true
end

local function short(fd, need, have)
  return string.format("field '%s' needs %d byte(s), %d left", fd.n, need, have)
end

local function read_uint(tvb, pos, w)
  return tvb(pos, w):le_uint()
end

local function sign_extend(v, w)
  local half = 2 ^ (8 * w - 1)
  if v >= half then return v - 2 * half end
  return v
end

local decode_layout

-- Returns the nodes of a layout read from pos up to n (the end of the payload), the position
-- after them, or nil and the reason.
decode_layout = function(tvb, id, pos, n)
  local nodes = {}
  local ints = {}
  for idx, fd in ipairs(LAYOUTS[id].fields) do
    local left = n - pos
    local node = { fd = fd, pos = pos }
    local k = fd.k
    if k == "u" or k == "s" or k == "e" or k == "f" then
      if left < fd.w then return nil, short(fd, fd.w, left) end
      local raw = read_uint(tvb, pos, fd.w)
      local v = (k == "s") and sign_extend(raw, fd.w) or raw
      ints[idx] = v
      node.len, node.value = fd.w, v
    elseif k == "fb" or k == "cb" or k == "rb" then
      local count = (k == "fb" and fd.c) or (k == "rb" and left) or (ints[fd.ci] or 0)
      if count < 0 then count = 0 end
      if left < count then return nil, short(fd, count, left) end
      node.len = count
    elseif k == "fu" then
      if left < fd.c * fd.w then return nil, short(fd, fd.c * fd.w, left) end
      node.len = fd.c * fd.w
    elseif k == "ch" or k == "rh" then
      local count = (k == "rh") and left or math.max(0, ints[fd.ci] or 0)
      if left < count then return nil, short(fd, count, left) end
      node.len, node.value = count, hex_text(tvb, pos, count, false)
    elseif k == "a" then
      if left < 6 then return nil, short(fd, 6, left) end
      node.len, node.value = 6, hex_text(tvb, pos, 6, true)
    elseif k == "z" then
      local stop = pos
      while stop < n and tvb(stop, 1):uint() ~= 0 do stop = stop + 1 end
      if stop == n then return nil, string.format("field '%s' has no terminating 0 byte", fd.n) end
      if not valid_utf8(tvb, pos, stop - pos) then return nil, string.format("field '%s' is not valid UTF-8", fd.n) end
      node.len = stop - pos + 1
      node.value = (stop > pos) and tvb(pos, stop - pos):raw() or ""
    elseif k == "r" then
      local children, after = decode_layout(tvb, fd.s, pos, n)
      if not children then return nil, after end
      node.children, node.len = children, after - pos
    else
      node.entries = {}
      local at = pos
      if k == "rr" then
        while at < n do
          local children, after = decode_layout(tvb, fd.s, at, n)
          if not children then break end  -- a trailing partial record
          node.entries[#node.entries + 1] = { pos = at, len = after - at, children = children }
          at = after
        end
      else
        local count = (k == "fr") and fd.c or (ints[fd.ci] or 0)
        for _ = 1, count do
          local children, after = decode_layout(tvb, fd.s, at, n)
          if not children then return nil, after end
          node.entries[#node.entries + 1] = { pos = at, len = after - at, children = children }
          at = after
        end
      end
      node.len = at - pos
    end
    pos = pos + node.len
    nodes[#nodes + 1] = node
  end
  return nodes, pos
end

local function range(tvb, pos, len)
  if len > 0 then return tvb(pos, len) end
  return nil
end

local function add_item(tree, f, tvb, pos, len, value)
  local r = range(tvb, pos, len)
  if r then return tree:add_le(f, r, value) end
  return tree:add(f, value)
end

local add_nodes

local function add_node(tree, tvb, prefix, node)
  local fd = node.fd
  local abbrev = prefix .. "." .. abbrev_part(fd.n)
  local f = fields_by_abbrev[abbrev]
  local k = fd.k
  if k == "u" or k == "s" or k == "e" then
    add_item(tree, f, tvb, node.pos, node.len, node.value)
  elseif k == "f" then
    local item = add_item(tree, f, tvb, node.pos, node.len, node.value)
    for _, m in ipairs(ENUMS[fd.e].members) do
      if not hidden(m[1]) then
        local bits = m[2]
        local set = bits ~= 0 and band(node.value, bits) == bits
        item:add(fields_by_abbrev[abbrev .. "." .. abbrev_part(m[1])], tvb(node.pos, node.len), set)
      end
    end
  elseif k == "fb" or k == "cb" or k == "rb" then
    local r = range(tvb, node.pos, node.len)
    if r then tree:add(f, r) else tree:add(f, "") end
  elseif k == "fu" then
    local r = range(tvb, node.pos, node.len)
    local item = r and tree:add(f, r) or tree:add(f)
    local element = fields_by_abbrev[abbrev .. ".value"]
    for i = 0, fd.c - 1 do item:add_le(element, tvb(node.pos + i * fd.w, fd.w)) end
  elseif k == "ch" or k == "rh" or k == "a" or k == "z" then
    add_item(tree, f, tvb, node.pos, node.len, node.value)
  elseif k == "r" then
    local r = range(tvb, node.pos, node.len)
    local item = r and tree:add(f, r) or tree:add(f)
    add_nodes(item, tvb, abbrev, node.children)
  else
    local r = range(tvb, node.pos, node.len)
    local item = r and tree:add(f, r) or tree:add(f)
    item:append_text(string.format(": %d record(s)", #node.entries))
    local entry_field = fields_by_abbrev[abbrev .. "_entry"]
    for i, e in ipairs(node.entries) do
      local er = range(tvb, e.pos, e.len)
      local entry = er and item:add(entry_field, er) or item:add(entry_field)
      entry:append_text(string.format(" [%d]", i - 1))
      add_nodes(entry, tvb, abbrev .. "_entry", e.children)
    end
  end
end

add_nodes = function(tree, tvb, prefix, nodes)
  for _, node in ipairs(nodes) do add_node(tree, tvb, prefix, node) end
end

-- A payload read by one message's layout; a payload that does not fit is marked, not decoded.
local function add_record(tree, tvb, label, m, pos, n)
  local id = m.layout
  if m.sized then
    local size, s = n - pos, m.sized
    local count = 0
    if size > s.base and s.step > 0 then count = math.min(math.floor((size - s.base) / s.step), #s.layouts) end
    id = s.layouts[count]
  end
  if not id then return true end
  local nodes, why = decode_layout(tvb, id, pos, n)
  if not nodes then
    tree:add(hf.malformed, why)
    tree:add_proto_expert_info(ef.malformed, "Payload does not fit its layout: " .. why)
    return false
  end
  add_nodes(tree, tvb, "tesk." .. label, nodes)
  return true
end

-- The NWP tunnel inside an RTLS NWP frame: a host request names its feature and command, a board
-- event begins with its 16-bit type.
local function add_nwp(tree, tvb, from_host, pos, n)
  local size = n - pos
  if from_host then
    if size < 4 then return nil end
    local app, cmd, len = tvb(pos, 1):uint(), tvb(pos + 1, 1):uint(), tvb(pos + 2, 2):le_uint()
    if len > size - 4 then return nil end
    local item = tree:add(hf.nwp, tvb(pos, size))
    local feature = NWP_FEATURES[app]
    if feature then item:add(hf.nwp_feature, tvb(pos, 1), feature.name) end
    local m = feature and feature.commands[cmd]
    item:add(hf.nwp_command, tvb(pos + 1, 1), m and m.name or tostring(cmd))
    if m then add_record(item, tvb, "nwp." .. feature.name .. "." .. m.name, m, pos + 4, pos + 4 + len) end
    return m and m.name or tostring(cmd)
  end
  if size < 2 then return nil end
  local event = tvb(pos, 2):le_uint()
  local item = tree:add(hf.nwp, tvb(pos, size))
  local m = NWP_EVENTS[event]
  if m then item:add(hf.nwp_feature, m.feature) end
  item:add(hf.nwp_event, tvb(pos, 2), m and m.name or tostring(event))
  if m then add_record(item, tvb, "nwp." .. m.feature .. "." .. m.name, m, pos, n) end
  return m and m.name or tostring(event)
end

local function plausible_header(tvb)
  if tvb:len() < 5 or tvb(0, 1):uint() ~= SOF then return false end
  local length = tvb(1, 2):le_uint()
  local cmd0 = tvb(3, 1):uint()
  local frame_type = math.floor(cmd0 / 32)
  return length <= MAX_PKT_LEN and frame_type >= 1 and frame_type <= 3 and DEFINITIONS[cmd0 % 32] ~= nil
end

local function checksum(tvb, from, to)
  local x = 0
  for i = from, to - 1 do x = bxor(x, tvb(i, 1):uint()) end
  return x
end

-- What the packet is to the serial link, by the codec's rule; the recorded flags only tell a few
-- bytes of noise from the start of a frame cut short.
local packet_flags = Field.new("frame.packet_flags")
local START_DELIMITER_ERROR = 0x20000000
local OUTBOUND = 2

-- Host to board, by the direction the capture recorded.
local function from_host(pinfo)
  if pinfo.p2p_dir == SENT then return true end
  if pinfo.p2p_dir == RECEIVED then return false end
  local flags = packet_flags()
  return flags ~= nil and band(flags.value, 3) == OUTBOUND
end

local function classify(tvb)
  local n = tvb:len()
  if n == 0 or tvb(0, 1):uint() ~= SOF then return "noise" end
  if n < 5 then
    local flags = packet_flags()
    if flags and band(flags.value, START_DELIMITER_ERROR) ~= 0 then return "noise" end
    return "truncated"
  end
  if not plausible_header(tvb) then return "noise" end
  local total = tvb(1, 2):le_uint() + 6
  if total > n then return "truncated" end
  if total < n then return "noise" end
  if checksum(tvb, 1, total - 1) == tvb(total - 1, 1):uint() then return "frame" end
  return "bad_checksum"
end

function tesk.dissector(tvb, pinfo, root)
  pinfo.cols.protocol = "TESK"
  local n = tvb:len()
  local tree = root:add(tesk, tvb())
  local status = classify(tvb)
  tree:add(hf.status, status)
  local sent = from_host(pinfo)
  if sent then
    pinfo.cols.src, pinfo.cols.dst = "host", "board"
  else
    pinfo.cols.src, pinfo.cols.dst = "board", "host"
  end
  if status == "noise" then
    tree:add(hf.noise, tvb())
    tree:add_proto_expert_info(ef.noise)
    pinfo.cols.info = string.format("Noise, %d byte(s)", n)
    return n
  end
  tree:add(hf.sof, tvb(0, 1))
  if n < 5 then
    tree:add_proto_expert_info(ef.truncated)
    pinfo.cols.info = string.format("Frame cut short after %d byte(s)", n)
    return n
  end
  local length = tvb(1, 2):le_uint()
  local cmd0, command = tvb(3, 1):uint(), tvb(4, 1):uint()
  local frame_type, subsystem = math.floor(cmd0 / 32), cmd0 % 32
  local d = DEFINITIONS[subsystem]
  tree:add_le(hf.length, tvb(1, 2))
  tree:add(hf.type, tvb(3, 1))
  tree:add(hf.type_name, tvb(3, 1), FRAME_TYPES[frame_type] or tostring(frame_type))
  tree:add(hf.subsystem, tvb(3, 1))
  tree:add(hf.subsystem_name, tvb(3, 1), d and d.name or tostring(subsystem))
  tree:add(hf.command, tvb(4, 1))
  local command_name = d and VALUE_NAMES[d.commands][command] or tostring(command)
  tree:add(hf.command_name, tvb(4, 1), command_name)
  local summary = string.format("%s %s %s", d and d.name or tostring(subsystem), FRAME_TYPES[frame_type] or "?", command_name)
  if status == "truncated" then
    tree:add_proto_expert_info(ef.truncated)
    pinfo.cols.info = summary .. string.format(" (cut short: %d of %d bytes)", n, length + 6)
    return n
  end
  local fcs_item = tree:add(hf.fcs, tvb(n - 1, 1))
  if status == "bad_checksum" then
    fcs_item:add(hf.fcs_computed, checksum(tvb, 1, n - 1))
    fcs_item:add_proto_expert_info(ef.bad_checksum)
    pinfo.cols.info = summary .. " (bad checksum)"
    return n
  end
  local side = sent and "sent" or "received"
  local m = d and d[side][frame_type * 256 + command]
  local payload = length > 0 and tree:add(hf.payload, tvb(5, length)) or tree:add(hf.payload, "")
  if m then
    tree:add(hf.message, m.name)
    local ok = add_record(payload, tvb, d.name:lower() .. "." .. m.name, m, 5, 5 + length)
    if not ok then summary = summary .. " (malformed)" end
  elseif d then
    add_item(payload, raw_payload, tvb, 5, length, hex_text(tvb, 5, length, false))
  end
  if subsystem == RTLS and command == NWP_COMMAND then
    local name = add_nwp(tree, tvb, sent, 5, 5 + length)
    if name then summary = summary .. " " .. name end
  end
  pinfo.cols.info = summary
  return n
end

DissectorTable.get("wtap_encap"):add((wtap_encaps or wtap).USER0, tesk)

// The car-access REST calls. Each has a deadline that fits what it does: opening boards resets
// and starts each one in turn, a scan runs until the key is found, a handover waits up to a minute.
// Every demonstration request also goes into the streams' record, as the host's message to its
// board, so the analyser shows what was asked beside what the boards answered.
const SECOND = 1000;

export function car_access_api(api, streams = null) {
  const send = (method, path, body, timeout) => api.send_json(method, path, body, timeout);
  const ask = (port, path, body, timeout) => {
    const board = streams?.board(port);
    streams?.add({ port, role: board?.role ?? null, direction: "out", message: { request: `POST ${path}`, body } });
    return send("POST", path, body, timeout);
  };
  return {
    load_configuration: async () => (await send("GET", "/car_access/api/configuration", undefined, 5 * SECOND)).deviceList,
    save_configuration: (device_list) => send("POST", "/car_access/api/configuration", { deviceList: device_list }, 5 * SECOND),
    advertise: (port) => ask(port, "/car_access/api/advertise", { comPort: port }, 45 * SECOND),
    scan: (port) => ask(port, "/car_access/api/scan", { comPort: port }, 3600 * SECOND),
    handover: (from, to, handle) =>
      ask(from, "/car_access/api/handover", { fromComPort: from, toComPort: to, connectionHandle: handle }, 90 * SECOND),
    monitor: (car, monitor, role, handle, enable) =>
      ask(monitor, "/connection-monitor/api/connection-monitor",
        { carNodeComport: car, cmrNodeComport: monitor, connectionRole: role, connectionHandle: handle, enable }, 45 * SECOND),
    cs_setup: (car, role, handle) => ask(car, "/channel-sounding/api/channel-sounding/setup",
      { carNodeComport: car, connectionRole: role, connectionHandle: handle }, 60 * SECOND),
    cs_enable: (car, enable) => ask(car, "/channel-sounding/api/channel-sounding", { carNodeComport: car, enable }, 30 * SECOND),
  };
}

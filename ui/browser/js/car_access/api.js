// The car-access REST calls. Each has a deadline that fits what it does: opening boards resets
// and starts each one in turn, a scan runs until the key is found, a handover waits up to a minute.
const SECOND = 1000;

export function car_access_api(api) {
  const send = (method, path, body, timeout) => api.send_json(method, path, body, timeout);
  return {
    load_configuration: async () => (await send("GET", "/car_access/api/configuration", undefined, 5 * SECOND)).deviceList,
    save_configuration: (device_list) => send("POST", "/car_access/api/configuration", { deviceList: device_list }, 5 * SECOND),
    open_boards: (device_list, start_port) =>
      send("POST", "/car_access/api/initialize-devices", { deviceList: device_list, startPort: start_port }, 300 * SECOND),
    close_boards: () => send("DELETE", "/car_access/api/initialize-devices", undefined, 120 * SECOND),
    advertise: (port) => send("POST", "/car_access/api/advertise", { comPort: port }, 45 * SECOND),
    scan: (port) => send("POST", "/car_access/api/scan", { comPort: port }, 3600 * SECOND),
    handover: (from, to, handle) =>
      send("POST", "/car_access/api/handover", { fromComPort: from, toComPort: to, connectionHandle: handle }, 90 * SECOND),
    monitor: (car, monitor, role, handle, enable) =>
      send("POST", "/connection-monitor/api/connection-monitor",
        { carNodeComport: car, cmrNodeComport: monitor, connectionRole: role, connectionHandle: handle, enable }, 45 * SECOND),
  };
}

// The comparison peer: the same relay on Node.js and the npm `ws` package.
// node node_relay.js UI_PORT BACKEND_PORT
const WebSocket = require('ws');
const [uiPort, bkPort] = process.argv.slice(2).map(Number);
const server = new WebSocket.Server({ host: '127.0.0.1', port: uiPort });
server.on('connection', (ui) => {
  const backend = new WebSocket(`ws://127.0.0.1:${bkPort}`);
  let reports = 0;
  const pending = [];
  backend.on('open', () => { pending.forEach((m) => backend.send(m)); pending.length = 0; });
  ui.on('message', (m, binary) => {
    console.log(`Received data from UI: ${m}`);
    if (backend.readyState === WebSocket.OPEN) backend.send(m, { binary }); else pending.push(m);
  });
  backend.on('message', (data, binary) => {
    console.log(`Received data from backend: ${data}`);
    let msg;
    try { msg = JSON.parse(data); } catch (e) { console.error('Error parsing JSON'); return; }
    const type = msg && msg.message && msg.message.payload && msg.message.payload.event_type;
    if (type === 18 && ++reports % 10 !== 0) return;
    ui.send(data, { binary });
  });
  const end = () => { ui.close(); backend.close(); };
  ui.on('close', end);
  backend.on('close', end);
  backend.on('error', end);
});
server.on('listening', () => console.error(`listening ${uiPort}`));

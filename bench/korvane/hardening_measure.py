# Measures korvane's and korvane_wsp's resident memory, CPU and answers under hostile clients
# (oversized trailers, unread streams, large bodies, exhausted descriptors). Not a test: run it by hand
# as `python3 bench/korvane/hardening_measure.py build/dist`.
import os, socket, subprocess, sys, threading, time, re, shutil, tempfile, base64, struct, resource

def rss(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"): return int(line.split()[1]) // 1024
def cpu(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
def exchange(port, data, timeout=20):
    s = socket.create_connection(("127.0.0.1", port)); s.settimeout(timeout)
    try: s.sendall(data)
    except OSError: pass
    out = b""
    try:
        while True:
            b = s.recv(65536)
            if not b: break
            out += b
    except OSError: pass
    s.close(); return out[:12].decode(errors="replace")
def ws_open(port, rcvbuf=0):
    s = socket.create_connection(("127.0.0.1", port))
    if rcvbuf: s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    buf = b""
    while b"\r\n\r\n" not in buf: buf += s.recv(4096)
    return s
def ws_frame(payload):
    n = len(payload); hdr = bytes([0x81])
    if n < 126: hdr += bytes([0x80 | n])
    elif n < 65536: hdr += bytes([0x80 | 126]) + struct.pack(">H", n)
    else: hdr += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return hdr + b"\0\0\0\0" + payload  # zero mask

dist = sys.argv[1]
tmp = tempfile.mkdtemp()
for p in ("korvane", "korvane_wsp"): shutil.copy(os.path.join(dist, p), tmp)
shutil.copytree(os.path.join(dist, "ui"), os.path.join(tmp, "ui"))
k = subprocess.Popen([os.path.join(tmp, "korvane"), "--skip_browser", "--port", "41000"], cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
out = ""
while "Korvane UI" not in out: out += k.stdout.readline()
http = int(re.search(r"Free port found at (\d+)", out).group(1))
demo = int(re.search(r"Demonstration WebSocket on port (\d+)", out).group(1))
m = re.search(r"Proxy program started on port (\d+) as process (\d+)", out); proxy, wsp = int(m.group(1)), int(m.group(2))
threading.Thread(target=lambda: [None for _ in k.stdout], daemon=True).start()
get = f"GET /korvane/api/version HTTP/1.1\r\nHost: 127.0.0.1:{http}\r\nConnection: close\r\n\r\n".encode()
trailer = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + b"t"*70000 + b"\r\n\r\n"
print("1. trailer repro x3: HTTP", [exchange(http, trailer) for _ in range(3)], "then GET:", exchange(http, get))
print("   demo WS", [exchange(demo, trailer) for _ in range(3)], "korvane alive:", k.poll() is None)
ptrailer = b"POST /wsp/api/open-websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + b"t"*70000 + b"\r\n\r\n"
print("   proxy", [exchange(proxy, ptrailer) for _ in range(3)], "DELETE:", exchange(proxy, f"DELETE /wsp/api/open-websocket HTTP/1.1\r\nHost: 127.0.0.1:{proxy}\r\nConnection: close\r\n\r\n".encode()))
base = rss(k.pid); peak = base
s = ws_open(demo, 4096); msg = ws_frame(b"x"*1000000); sent = 0
s.settimeout(30)
try:
    for i in range(400):
        s.sendall(msg); sent += 1; peak = max(peak, rss(k.pid))
except OSError as e: err = str(e)
s.close(); time.sleep(1)
print(f"2. demo client writing 400 x 1 MB without reading: sent {sent}, korvane RSS {base} -> peak {peak} -> after {rss(k.pid)} MB")
base = rss(k.pid); peak = [base]
def post():
    try:
        x = socket.create_connection(("127.0.0.1", http)); x.settimeout(20)
        x.sendall(f"POST /korvane/api/available-devices HTTP/1.1\r\nHost: 127.0.0.1:{http}\r\nContent-Length: {15*1024*1024}\r\n\r\n".encode())
        x.sendall(b"["*(15*1024*1024)); x.recv(100); x.close()
    except OSError: pass
ts = [threading.Thread(target=post) for _ in range(40)]
for t in ts: t.start()
while any(t.is_alive() for t in ts): peak[0] = max(peak[0], rss(k.pid)); time.sleep(0.05)
print(f"3. 40 concurrent 15 MB POSTs: korvane RSS {base} -> peak {peak[0]} -> after {rss(k.pid)} MB; GET then {exchange(http, get)}")
wbase = rss(wsp); wpeak = [wbase]; body = b"["*(15*1024*1024//2) + b"]"*(15*1024*1024//2)
def wpost():
    try:
        x = socket.create_connection(("127.0.0.1", proxy)); x.settimeout(20)
        x.sendall(f"POST /wsp/api/open-websocket HTTP/1.1\r\nHost: 127.0.0.1:{proxy}\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
        wpeak.append(x.recv(12).decode()); x.close()
    except OSError: pass
ts = [threading.Thread(target=wpost) for _ in range(4)]
for t in ts: t.start()
while any(t.is_alive() for t in ts): wpeak[0] = max(wpeak[0], rss(wsp)); time.sleep(0.05)
print(f"   korvane_wsp, 4 x 15 MB nested arrays: answers {wpeak[1:]}, RSS {wbase} -> peak {wpeak[0]} -> after {rss(wsp)} MB")
nfd = len(os.listdir(f"/proc/{k.pid}/fd")); old = resource.prlimit(k.pid, resource.RLIMIT_NOFILE)
resource.prlimit(k.pid, resource.RLIMIT_NOFILE, (nfd + 4, old[1]))
held = [socket.create_connection(("127.0.0.1", http)) for _ in range(30)]
time.sleep(1); c0 = cpu(k.pid); time.sleep(5); used = cpu(k.pid) - c0
resource.prlimit(k.pid, resource.RLIMIT_NOFILE, old)
for h in held: h.close()
time.sleep(0.5)
print(f"4. out of descriptors for 5 s: korvane CPU {used:.2f} s ({100*used/5:.0f} %); GET afterwards {exchange(http, get)}")
held = [socket.create_connection(("127.0.0.1", http)) for _ in range(300)]
print("5. 300 idle connections held; the next request:", exchange(http, get))
for h in held: h.close()
time.sleep(0.5)
st = os.stat(os.path.join(tmp, "logs")); files = [oct(os.stat(os.path.join(tmp, "logs", f)).st_mode & 0o777) for f in os.listdir(os.path.join(tmp, "logs"))]
print("6. logs folder", oct(st.st_mode & 0o777), "files", files)
os.kill(wsp, 9); t0 = time.time(); ok = ""
while time.time() - t0 < 20:
    try: ok = exchange(proxy, f"DELETE /wsp/api/open-websocket HTTP/1.1\r\nHost: 127.0.0.1:{proxy}\r\nConnection: close\r\n\r\n".encode(), 2)
    except OSError: ok = ""
    if ok.startswith("HTTP/1.1 200"): break
    time.sleep(0.2)
print(f"7. proxy child killed: proxy port answers again after {time.time()-t0:.1f} s: {ok}")
k.terminate(); k.wait(); shutil.rmtree(tmp)

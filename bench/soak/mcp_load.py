#!/usr/bin/env python3
"""MCP clients for the soak: mcp_load.py <port> <clients> <seconds> <span id> <out file>.

Each client keeps one HTTP connection, initializes a session and then calls search_spans and
read_span in turn, one call every 25 ms, until the time is up. Written to the out file: calls made,
calls that failed, and the median and slowest answer in ms."""
import http.client, json, sys, threading, time

port, clients, seconds, span, out = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
lock = threading.Lock()
calls = failures = 0
times = []


def client(index):
    global calls, failures
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    session = None
    next_id = 0

    def post(message):
        nonlocal conn, session, next_id
        headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
        if session:
            headers["Mcp-Session-Id"] = session
        conn.request("POST", "/mcp", json.dumps(message), headers)
        response = conn.getresponse()
        body = response.read()
        session = response.getheader("Mcp-Session-Id") or session
        return response.status, body

    def start():
        post({"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                         "clientInfo": {"name": "soak", "version": "1"}}})
        post({"jsonrpc": "2.0", "method": "notifications/initialized"})

    end = time.monotonic() + seconds
    started = False
    while time.monotonic() < end:
        next_id += 1
        if next_id % 2:
            call = {"name": "search_spans", "arguments": {"query": "roadmap"} if index % 2 else {}}
        else:
            call = {"name": "read_span", "arguments": {"id": span}}
        t = time.monotonic()
        ok = False
        try:
            if not started:
                start()
                started = True
            status, body = post({"jsonrpc": "2.0", "id": next_id, "method": "tools/call", "params": call})
            ok = status == 200 and b'"isError":true' not in body and b'"error"' not in body
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            session, started = None, False
        took = (time.monotonic() - t) * 1000
        with lock:
            calls += 1
            failures += 0 if ok else 1
            if ok:
                times.append(took)
        time.sleep(0.025)


threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
for t in threads:
    t.start()
for t in threads:
    t.join()
times.sort()
median = times[len(times) // 2] if times else 0
slowest = times[-1] if times else 0
with open(out, "w") as f:
    f.write(f"{calls} {failures} {median:.1f} {slowest:.1f}\n")

#!/usr/bin/env python3
"""The relay benchmark's helpers.

  peers.py source PORT MODE N   an event-stream source for smee-client: on the first GET of "/"
                                it sends N webhook events, as fast as it can (MODE burst) or one
                                per millisecond (MODE paced), each stamped with its send time
  peers.py send URL MODE N      posts N small webhooks to URL the same way, over one connection
  peers.py stats LOG N MODE     reads nginx's log ("$msec $http_x_sent" per request) and prints
                                the burst rate or the paced latencies
"""
import http.client
import http.server
import json
import socketserver
import sys
import time
import urllib.parse

BODY = {"event": "order.paid", "id": "ord_1042", "amount": 1999}


def pace(i, start, mode):
    if mode == "paced":
        delay = start + i / 1000.0 - time.time()
        if delay > 0:
            time.sleep(delay)


def source(port, mode, n):
    class Events(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            if self.server.served:
                self.send_error(404)
                return
            self.server.served = True
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.end_headers()
            self.wfile.write(b"event: ready\ndata: {}\n\n")
            self.wfile.flush()
            time.sleep(1)  # lets the client settle before the clock starts
            start = time.time()
            for i in range(n):
                pace(i, start, mode)
                event = {"x-sent": "%.6f" % (time.time() * 1000), "body": BODY, "query": {"seq": str(i)}}
                self.wfile.write(b"data: " + json.dumps(event).encode() + b"\n\n")
                if mode == "paced":
                    self.wfile.flush()
            self.wfile.flush()
            time.sleep(3600)

        def log_message(self, *args):
            pass

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        served = False

    Server(("127.0.0.1", port), Events).serve_forever()


def send(url, mode, n):
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port)
    body = json.dumps(BODY)
    start = time.time()
    for i in range(n):
        pace(i, start, mode)
        conn.request("POST", u.path + "?seq=%d" % i, body,
                      {"Content-Type": "application/json", "X-Sent": "%.6f" % (time.time() * 1000)})
        conn.getresponse().read()


def stats(log, n, mode):
    rows = []
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                rows.append((float(parts[0]) * 1000, None if parts[1] == "-" else float(parts[1])))
    if len(rows) < n:
        print("only %d of %d arrived" % (len(rows), n))
        return
    if mode == "burst":
        span = (rows[-1][0] - rows[0][0]) / 1000
        print("%.0f events/s (%d in %.2f s)" % ((n - 1) / span if span > 0 else 0, n, span))
    else:
        lat = sorted(max(0.0, a - s) for a, s in rows if s is not None)
        p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
        print("p50 %.2f ms  p99 %.2f ms  (nginx stamps arrivals to the millisecond)" % (p(0.5), p(0.99)))


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "source":
        source(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    elif cmd == "send":
        send(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif cmd == "stats":
        stats(sys.argv[2], int(sys.argv[3]), sys.argv[4])

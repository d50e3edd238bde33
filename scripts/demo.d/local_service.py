#!/usr/bin/env python3
"""A tiny local HTTP service for the demo: answers every request with what it received."""
import http.server
import json
import sys


class Echo(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = min(int(self.headers.get("Content-Length") or 0), 1 << 20)
        body = self.rfile.read(length).decode("utf-8", "replace")
        reply = json.dumps({"local_service": "got it", "method": self.command,
                            "path": self.path, "body": body}, ensure_ascii=False)
        data = (reply + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = answer

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
print(server.server_address[1], flush=True)
server.serve_forever()

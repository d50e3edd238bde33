"""The demo's AI-assistant side: a small MCP client over stdio (newline-delimited JSON-RPC 2.0)
that starts `quillmar mcp`, initialises, lists and calls tools. The official SDK's client is
run against quillmar by the tests (tests/node); the demo speaks the protocol itself so that a
newcomer's first run needs neither npm nor its packages. Every answer is awaited at most
ANSWER_SECONDS, so a stuck server ends the demo with an error instead of hanging it."""
import json
import queue
import subprocess
import threading

ANSWER_SECONDS = 60
PROTOCOL_VERSION = "2025-06-18"


class MCPError(Exception):
    pass


def printable(text):
    """Outside text (a webhook's body, a tool's answer) for the terminal: control characters are
    shown as escapes, so that what a sender wrote cannot move the cursor or recolour the demo."""
    return "".join(c if c.isprintable() else c.encode("unicode_escape").decode() for c in text)


def compact(value):
    """A tool's arguments as the demo shows them: JSON without spaces."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class Client:
    def __init__(self, exe, flags):
        self.proc = subprocess.Popen([exe, "mcp", *flags], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.next_id = 0
        init = self.request("initialize", {
            "protocolVersion": PROTOCOL_VERSION, "capabilities": {},
            "clientInfo": {"name": "demo-assistant", "version": "1.0.0"}})
        self.server_info = init["serverInfo"]
        self.capabilities = init["capabilities"]
        self._send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def _send(self, message):
        self.proc.stdin.write((json.dumps(message) + "\n").encode())
        self.proc.stdin.flush()

    def request(self, method, params):
        self.next_id += 1
        self._send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        while True:
            try:
                line = self.lines.get(timeout=ANSWER_SECONDS)
            except queue.Empty:
                raise MCPError(f"{method}: no answer within {ANSWER_SECONDS} s") from None
            if line is None:
                raise MCPError(f"{method}: quillmar mcp ended without an answer")
            message = json.loads(line)
            if message.get("id") != self.next_id:
                continue  # a notification, or an answer to nothing this client asked
            if "error" in message:
                raise MCPError(f"{method}: {printable(str(message['error'].get('message')))}")
            return message["result"]

    def list_tools(self):
        return self.request("tools/list", {})["tools"]

    def call_tool(self, name, arguments=None):
        return self.request("tools/call", {"name": name, "arguments": arguments or {}})

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=ANSWER_SECONDS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

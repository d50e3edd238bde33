#!/usr/bin/env python3
"""The demo's AI assistant opens a tunnel through `quillmar mcp`: start_tunnel to the demo's
local service, a webhook sent to the ingest URL that reaches it, then tunnel_logs,
tunnel_status and stop_tunnel. The login saved earlier in the demo gives service and token.
Usage: mcp_tunnel.py <quillmar> <ingest URL> <local service URL>"""
import sys
import urllib.error
import urllib.parse
import urllib.request

import mcp

exe, ingest, target = sys.argv[1:]
client = mcp.Client(exe, ["--allow", urllib.parse.urlsplit(target).netloc])


def tool(name, args=None):
    print(f"tools/call {name} {mcp.compact(args or {})}")
    result = client.call_tool(name, args)
    print(f"  -> {'error ' if result.get('isError') else ''}{mcp.printable(result['content'][0]['text'])}")


tool("start_tunnel", {"endpoint": ingest})
print(f"curl -X POST {ingest}/orders -d '{{\"order\": 6}}'")
request = urllib.request.Request(f"{ingest}/orders", data=b'{"order": 6}', method="POST",
                                 headers={"Content-Type": "application/json"})
try:
    answer = urllib.request.urlopen(request, timeout=20)
except urllib.error.HTTPError as refused:  # the service's own answer, shown like any other
    answer = refused
with answer:
    print(f"  -> {answer.status} {mcp.printable(answer.read(1 << 20).decode(errors='replace').strip())}")
tool("tunnel_logs", {"limit": 5})
tool("tunnel_status")
tool("stop_tunnel")
client.close()

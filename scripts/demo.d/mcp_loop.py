#!/usr/bin/env python3
"""The demo's AI assistant at work: it waits for a webhook on an endpoint, reads it and replays
it to an allowed local service.
Usage: mcp_loop.py <quillmar> <endpoint> <local service URL> [mcp flags...]"""
import json
import sys

import mcp

exe, endpoint, target, *flags = sys.argv[1:]
client = mcp.Client(exe, flags)


def call(name, args):
    result = client.call_tool(name, args)
    text = result["content"][0]["text"]
    shown = text[:400] + "..." if len(text) > 400 else text
    print(f"{name} {mcp.compact(args)}\n  -> {mcp.printable(shown)}", flush=True)
    if result.get("isError"):
        sys.exit(f"{name} failed")
    return json.loads(text)


# The newest stored request first, so that a webhook sent while the wait starts is not missed.
latest = call("list_requests", {"endpoint": endpoint, "limit": 1})
after = latest["requests"][0]["id"] if latest["requests"] else 0
print("assistant: waiting for a webhook (wait_for_request)", flush=True)
waited = call("wait_for_request", {"endpoint": endpoint, "after": after, "timeout_seconds": 20})
request_id = waited["last_id"]
stored = call("get_request", {"endpoint": endpoint, "id": request_id})
print(f"assistant: request #{request_id} is {mcp.printable(stored['method'])} "
      f"{mcp.printable(stored['path'])} with body {mcp.printable(stored['body'])}")
call("replay_request", {"endpoint": endpoint, "id": request_id, "target": target,
                        "path": "/orders/replayed"})
client.close()

#!/usr/bin/env python3
"""The demo's assistant starts `quillmar mcp`, initialises and lists the tools.
Usage: mcp_client.py <quillmar> [mcp flags...]"""
import sys

import mcp

client = mcp.Client(sys.argv[1], sys.argv[2:])
info = client.server_info
print(f"initialised: {info['name']} {info['version']}, "
      f"capabilities {mcp.compact(client.capabilities)}")
tools = client.list_tools()
print(f"tools/list: {len(tools)} tools")
for t in tools:
    print(f"  {t['name']:<18} {t['title']}")
target = next(t for t in tools if t["name"] == "replay_request")["inputSchema"]["properties"]["target"]["description"]
print(f"replay_request target: ...{target[target.index('Allowed:'):]}")
client.close()

// The demo's AI assistant at work: through the official MCP SDK client it waits for a webhook
// on an endpoint, reads it and replays it to an allowed local service.
// Usage: node mcp_loop.mjs <quillmar> <endpoint> <local service URL> [mcp flags...]
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const require = createRequire(new URL("../../tests/node/package.json", import.meta.url));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const { Client } = await load("@modelcontextprotocol/sdk/client");
const { StdioClientTransport } = await load("@modelcontextprotocol/sdk/client/stdio.js");

const [exe, endpoint, target, ...flags] = process.argv.slice(2);
// The demo's own environment (its throw-away home and configuration) goes to quillmar mcp.
const transport = new StdioClientTransport({ command: exe, args: ["mcp", ...flags], env: process.env, stderr: "ignore" });
const client = new Client({ name: "demo-assistant", version: "1.0.0" });
await client.connect(transport);
const call = async (name, args) => {
  const result = await client.callTool({ name, arguments: args });
  const text = result.content[0].text;
  console.log(`${name} ${JSON.stringify(args)}\n  -> ${text.length > 400 ? text.slice(0, 400) + "..." : text}`);
  if (result.isError) throw new Error(`${name} failed`);
  return JSON.parse(text);
};

// The newest stored request first, so that a webhook sent while the wait starts is not missed.
const latest = await call("list_requests", { endpoint, limit: 1 });
const after = latest.requests.length ? latest.requests[0].id : 0;
console.log("assistant: waiting for a webhook (wait_for_request)");
const waited = await call("wait_for_request", { endpoint, after, timeout_seconds: 20 });
const id = waited.last_id;
const stored = await call("get_request", { endpoint, id });
console.log(`assistant: request #${id} is ${stored.method} ${stored.path} with body ${stored.body}`);
await call("replay_request", { endpoint, id, target, path: "/orders/replayed" });
await client.close();

// The demo's AI assistant opens a tunnel through `quillmar mcp`: start_tunnel to the demo's
// local service, a webhook sent to the ingest URL that reaches it, then tunnel_logs,
// tunnel_status and stop_tunnel. The login saved earlier in the demo gives service and token.
// Usage: node mcp_tunnel.mjs <quillmar> <ingest URL> <local service URL>
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const require = createRequire(new URL("../../tests/node/package.json", import.meta.url));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const { Client } = await load("@modelcontextprotocol/sdk/client");
const { StdioClientTransport } = await load("@modelcontextprotocol/sdk/client/stdio.js");

const [exe, ingest, target] = process.argv.slice(2);
const allow = new URL(target).host;
const transport = new StdioClientTransport({ command: exe, args: ["mcp", "--allow", allow], stderr: "ignore" });
const client = new Client({ name: "demo-assistant", version: "1.0.0" });
await client.connect(transport);

async function tool(name, args = {}) {
  console.log(`tools/call ${name} ${JSON.stringify(args)}`);
  const r = await client.callTool({ name, arguments: args });
  console.log(`  -> ${r.isError ? "error " : ""}${r.content[0].text}`);
}

await tool("start_tunnel", { endpoint: ingest });
console.log(`curl -X POST ${ingest}/orders -d '{"order": 6}'`);
const res = await fetch(`${ingest}/orders`, {
  method: "POST",
  headers: { "Content-Type": "application/json" },
  body: '{"order": 6}',
  signal: AbortSignal.timeout(20000),
});
console.log(`  -> ${res.status} ${(await res.text()).trim()}`);
await tool("tunnel_logs", { limit: 5 });
await tool("tunnel_status");
await tool("stop_tunnel");
await client.close();

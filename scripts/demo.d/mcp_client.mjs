// The demo's AI-assistant side: the official MCP SDK client (installed in tests/node by
// scripts/bootstrap) starts `quillmar mcp`, initialises and lists the tools.
// Usage: node mcp_client.mjs <quillmar> [mcp flags...]
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const require = createRequire(new URL("../../tests/node/package.json", import.meta.url));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const { Client } = await load("@modelcontextprotocol/sdk/client");
const { StdioClientTransport } = await load("@modelcontextprotocol/sdk/client/stdio.js");

const [exe, ...flags] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: exe, args: ["mcp", ...flags], stderr: "ignore" });
const client = new Client({ name: "demo-assistant", version: "1.0.0" });
await client.connect(transport);
const server = client.getServerVersion();
console.log(`initialised: ${server.name} ${server.version}, capabilities ${JSON.stringify(client.getServerCapabilities())}`);
const { tools } = await client.listTools();
console.log(`tools/list: ${tools.length} tools`);
for (const t of tools) console.log(`  ${t.name.padEnd(18)} ${t.title}`);
const target = tools.find((t) => t.name === "replay_request").inputSchema.properties.target.description;
console.log(`replay_request target: ...${target.slice(target.indexOf("Allowed:"))}`);
await client.close();

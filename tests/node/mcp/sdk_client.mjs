// Drives `quillmar mcp` with the official MCP TypeScript SDK client, the client assistants use:
// connect and initialise, the whole tool catalogue against the checked-in one, a tool error
// for bad arguments, and ping. Cancelling a running call is in sdk_loop.mjs.
// Usage: node sdk_client.mjs <quillmar> <catalogue.json>
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { connect } from "./support.mjs";

const [exe, cataloguePath] = process.argv.slice(2);
assert.ok(exe && cataloguePath, "usage: sdk_client.mjs <quillmar> <catalogue.json>");
const home = fs.mkdtempSync(path.join(os.tmpdir(), "quillmar-mcp-"));
const env = { HOME: home, PATH: process.env.PATH, QUILLMAR_CONFIG: path.join(home, "config.json") };

async function catalogueAndErrors() {
  const { client, log, errors } = await connect(exe, [
    "mcp", "--allow", "3000", "--allow", "127.0.0.1:8080", "--log-size", "20", "--body-max", "1000",
  ], env);
  assert.equal(client.getServerVersion().name, "quillmar-cli");
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });

  const { tools, nextCursor } = await client.listTools();
  assert.equal(nextCursor, undefined);
  assert.deepEqual(tools, JSON.parse(fs.readFileSync(cataloguePath, "utf8")));

  const bad = await client.callTool({
    name: "replay_request",
    arguments: { endpoint: "e", id: "1", target: "http://localhost:3000" },
  });
  assert.deepEqual(bad, { content: [{ type: "text", text: '{"reason":"mcp.arguments.invalid"}' }], isError: true });

  const noLogin = await client.callTool({ name: "list_endpoints", arguments: {} });
  assert.equal(noLogin.isError, true);
  assert.equal(JSON.parse(noLogin.content[0].text).reason, "auth.required");

  assert.deepEqual(await client.ping(), {});
  await client.close();
  assert.deepEqual(errors, []);
  assert.match(log(), /msg="mcp: tool call" tool=replay_request outcome=mcp.arguments.invalid duration_ms=\d+\n/);
  assert.match(log(), /msg="mcp: local server stopped"\n$/);
}

try {
  await catalogueAndErrors();
  console.log("ok");
} finally {
  fs.rmSync(home, { recursive: true, force: true });
}

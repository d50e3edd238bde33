// The floor: the least an MCP server over stdio can do, in Node. Answers initialize, ping and
// tools/list line by line; tools/list lists no tools, or the tools of the JSON array in the file
// given as the argument (to price the SDK client's own handling of a real catalogue).
import readline from "node:readline";
import fs from "node:fs";

const tools = process.argv[2] ? JSON.parse(fs.readFileSync(process.argv[2], "utf8")) : [];

const rl = readline.createInterface({ input: process.stdin });
rl.on("line", (line) => {
  const m = JSON.parse(line);
  if (m.id === undefined) return;
  let result = {};
  if (m.method === "initialize") {
    result = { protocolVersion: m.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: "echo", version: "1" } };
  } else if (m.method === "tools/list") {
    result = { tools };
  }
  process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id: m.id, result }) + "\n");
});

// Each server, spawned and driven by the official SDK client: the time from spawn to the
// initialize response (median of 7), sequential ping round trips per second over 5 s, and the
// p50 of 300 sequential tools/list calls. Ratios are against the references of the same run.
// Usage: node mcp_bench.mjs <quillmar>
import { createRequire } from "node:module";
import { pathToFileURL, fileURLToPath } from "node:url";
import path from "node:path";

const require = createRequire(new URL("../node/package.json", import.meta.url));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const { Client } = await load("@modelcontextprotocol/sdk/client");
const { StdioClientTransport } = await load("@modelcontextprotocol/sdk/client/stdio.js");

const here = path.dirname(fileURLToPath(import.meta.url));
const servers = {
  quillmar: { command: process.argv[2], args: ["mcp", "--allow", "3000"] },
  "server-everything": { command: process.execPath, args: [require.resolve("@modelcontextprotocol/server-everything/dist/index.js"), "stdio"] },
  "node echo": { command: process.execPath, args: [path.join(here, "echo_server.mjs")] },
  // The same listing as quillmar's, from the floor server: what the SDK client alone spends on it.
  "echo, catalogue": { command: process.execPath, args: [path.join(here, "echo_server.mjs"), path.join(here, "../../tests/node/mcp/catalogue.json")] },
};

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;

async function start(s) {
  const transport = new StdioClientTransport({ ...s, env: process.env, stderr: "ignore" });
  const client = new Client({ name: "bench", version: "1" });
  const t0 = process.hrtime.bigint();
  await client.connect(transport);
  return { client, initMs: ms(t0) };
}

async function measure(s) {
  const inits = [];
  for (let i = 0; i < 7; i++) {
    const { client, initMs } = await start(s);
    inits.push(initMs);
    await client.close();
  }
  const { client } = await start(s);
  for (let i = 0; i < 200; i++) await client.ping();  // warm-up
  let pings = 0;
  const end = Date.now() + 5000;
  while (Date.now() < end) {
    await client.ping();
    pings++;
  }
  const lists = [];
  for (let i = 0; i < 300; i++) {
    const t0 = process.hrtime.bigint();
    await client.listTools();
    lists.push(ms(t0));
  }
  await client.close();
  return { initMs: median(inits), pingsPerSec: pings / 5, listP50: median(lists) };
}

const r = {};
for (const [name, s] of Object.entries(servers)) {
  r[name] = await measure(s);
  console.log(`${name.padEnd(18)} spawn→initialize ${r[name].initMs.toFixed(1)} ms   ping ${r[name].pingsPerSec.toFixed(0)}/s   tools/list p50 ${r[name].listP50.toFixed(3)} ms`);
}
const q = r.quillmar, e = r["server-everything"], f = r["node echo"];
console.log(`spawn→initialize: quillmar / server-everything = ${(q.initMs / e.initMs).toFixed(3)} (target ≤ 0.2)`);
console.log(`ping rate: quillmar / node echo = ${(q.pingsPerSec / f.pingsPerSec).toFixed(3)} (target ≥ 0.95)`);
console.log(`tools/list p50: quillmar ${q.listP50.toFixed(3)} ms, server-everything ${e.listP50.toFixed(3)} ms (target < 0.3 ms)`);
console.log(`tools/list p50 of the same catalogue from the floor server: ${r["echo, catalogue"].listP50.toFixed(3)} ms (the SDK client's share)`);

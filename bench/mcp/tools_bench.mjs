// replay_request and wait_for_request through the SDK client and `quillmar mcp`, each beside the
// same HTTP exchanges made directly from this process with keep-alive connections (the floor:
// a curl process per exchange would add its own start-up and hide the cost measured here).
//   replay: direct = GET the stored request from the sandbox, then POST its body to nginx.
//   wake:   direct = the same wait_for_request posted straight to the sandbox's /api/v1/mcp.
// Reports p50 and p99 of each and the difference of the p50s. The token comes from
// QUILLMAR_TOKEN, which quillmar mcp reads too.
// Usage: node tools_bench.mjs <quillmar> <sandbox origin> <nginx port>
import http from "node:http";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";

const require = createRequire(new URL("../node/package.json", import.meta.url));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const { Client } = await load("@modelcontextprotocol/sdk/client");
const { StdioClientTransport } = await load("@modelcontextprotocol/sdk/client/stdio.js");

const [exe, origin, nginxPort] = process.argv.slice(2);
const token = process.env.QUILLMAR_TOKEN;
const ROUNDS = Number(process.env.BENCH_ROUNDS || 300);
const WAKES = Number(process.env.BENCH_WAKES || 100);
const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });

function request(url, { method = "GET", headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, agent }, (res) => {
      let data = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (data += d));
      res.on("end", () => resolve({ status: res.statusCode, body: data }));
    });
    req.on("error", reject);
    req.end(body);
  });
}
const auth = { Authorization: `Bearer ${token}` };
const rpc = (name, args) =>
  request(`${origin}/api/v1/mcp`, {
    method: "POST",
    headers: { ...auth, "Content-Type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name, arguments: args } }),
  });

const now = () => process.hrtime.bigint();
const ms = (t0) => Number(now() - t0) / 1e6;
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];
const line = (name, xs) => `${name.padEnd(34)} p50 ${pct(xs, 50).toFixed(3)} ms   p99 ${pct(xs, 99).toFixed(3)} ms`;

const endpoint = JSON.parse(JSON.parse((await rpc("create_endpoint", {})).body).result.content[0].text).token;
const ingest = `${origin}/t/${endpoint}/hook`;
await request(ingest, { method: "POST", headers: { "Content-Type": "application/json" }, body: '{"order":1}' });

const transport = new StdioClientTransport({
  command: exe,
  args: ["mcp", "--server", origin, "--allow", String(nginxPort)],
  env: process.env,
  stderr: "ignore",
});
const client = new Client({ name: "bench", version: "1" });
await client.connect(transport);
const tool = async (name, args) => {
  const r = await client.callTool({ name, arguments: args });
  if (r.isError) throw new Error(`${name}: ${r.content[0].text}`);
  return r;
};

// replay_request round trip.
const replayArgs = { endpoint, id: 1, target: `http://127.0.0.1:${nginxPort}`, path: "/hook.json" };
const direct = async () => {
  const stored = JSON.parse((await request(`${origin}/api/v1/endpoints/${endpoint}/requests/1`, { headers: auth })).body);
  await request(`http://127.0.0.1:${nginxPort}/hook.json`, {
    method: stored.method,
    headers: { "Content-Type": "application/json" },
    body: Buffer.from(stored.body_base64, "base64"),
  });
};
for (let i = 0; i < 50; i++) {
  await tool("replay_request", replayArgs);
  await direct();
}
const viaMCP = [], viaHTTP = [];
for (let i = 0; i < ROUNDS; i++) {
  let t0 = now();
  await tool("replay_request", replayArgs);
  viaMCP.push(ms(t0));
  t0 = now();
  await direct();
  viaHTTP.push(ms(t0));
}

// wait_for_request wake-up: the webhook's send time to the tool result.
const wakeMCP = [], wakeHTTP = [];
const wake = async (start, into) => {
  const pending = start();
  await sleep(20);  // the wait reaches the sandbox
  const t0 = now();
  await request(ingest, { method: "POST", headers: { "Content-Type": "application/json" }, body: '{"order":2}' });
  await pending;
  into.push(ms(t0));
};
for (let i = 0; i < WAKES; i++) {
  await wake(() => tool("wait_for_request", { endpoint, timeout_seconds: 10 }), wakeMCP);
  await wake(() => rpc("wait_for_request", { endpoint, timeout_seconds: 10 }), wakeHTTP);
}
await client.close();

console.log(`replay_request round trip, ${ROUNDS} rounds; wait_for_request wake-up, ${WAKES} rounds`);
console.log(line("replay_request via quillmar mcp", viaMCP));
console.log(line("replay exchanges directly", viaHTTP));
console.log(line("wake-up via quillmar mcp", wakeMCP));
console.log(line("wake-up directly at /api/v1/mcp", wakeHTTP));
console.log(`replay: the MCP path adds ${(pct(viaMCP, 50) - pct(viaHTTP, 50)).toFixed(3)} ms p50 (target < 1 ms)`);
console.log(`wake-up: the MCP path adds ${(pct(wakeMCP, 50) - pct(wakeHTTP, 50)).toFixed(3)} ms p50 (target < 1 ms)`);
agent.destroy();

// The tunnel tools of `quillmar mcp` driven by the official MCP TypeScript SDK client against a
// real quillmar-sandbox: start_tunnel to a local HTTP service, a webhook sent to the ingest URL
// reaching it through the tunnel, tunnel_logs, tunnel_status and stop_tunnel; a target's 502
// counted as forwarded and a refused connection as failed; a service refusal leaving nothing.
// Usage: node sdk_tunnels.mjs <quillmar> <quillmar-sandbox>
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { connect, startSandbox } from "./support.mjs";

const [exe, sandboxExe] = process.argv.slice(2);
assert.ok(exe && sandboxExe, "usage: sdk_tunnels.mjs <quillmar> <quillmar-sandbox>");
const accountToken = "sbx-account-token-0123456789";
const home = fs.mkdtempSync(path.join(os.tmpdir(), "quillmar-mcp-tunnels-"));
const limit = (ms) => AbortSignal.timeout(ms);

// A local service answering every request with `status` and what it received.
async function localService(status) {
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      res.writeHead(status, { "Content-Type": "text/plain" });
      res.end(`${req.method} ${req.url} host=${req.headers.host} ${body}`);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, port: server.address().port, url: `http://127.0.0.1:${server.address().port}` };
}

// A loopback port nobody listens on.
async function closedPort() {
  const s = await localService(200);
  await new Promise((resolve) => s.server.close(resolve));
  return s.port;
}

async function post(url, body, headers = {}) {
  const res = await fetch(url, { method: "POST", body, headers, signal: limit(20000) });
  return { status: res.status, text: await res.text() };
}

// A tool's result: its JSON, the error flag kept apart.
async function call(client, name, args = {}) {
  const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 30000 });
  assert.equal(r.content.length, 1);
  assert.equal(r.content[0].type, "text");
  return { isError: r.isError, value: JSON.parse(r.content[0].text) };
}

// RFC 3339 times in the local offset, as the tools write them.
const rfc3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$/;
function withoutTimes(obj, keys) {
  const copy = { ...obj };
  for (const k of keys) {
    assert.match(copy[k], rfc3339, k);
    copy[k] = "T";
  }
  return copy;
}

const { child: sandbox, origin } = await startSandbox(sandboxExe, ["--token", accountToken, "--test-hooks"],
  { HOME: home, PATH: process.env.PATH });
const services = [];
try {
  const app = await localService(201);
  const broken = await localService(502);
  services.push(app, broken);
  const refusedPort = await closedPort();

  const created = await post(`${origin}/api/v1/endpoints`, JSON.stringify({ name: "tunnels" }), {
    Authorization: `Bearer ${accountToken}`,
    "Content-Type": "application/json",
  });
  const endpoint = JSON.parse(created.text).token;
  assert.ok(endpoint, created.text);
  const ingest = `${origin}/t/${endpoint}`;

  const { client, log, errors } = await connect(exe,
    ["mcp", "--server", origin, "--allow", String(app.port), "--allow", `127.0.0.1:${broken.port}`,
      "--allow", `localhost:${refusedPort}`, "--log-size", "4"],
    { HOME: home, PATH: process.env.PATH, QUILLMAR_TOKEN: accountToken, QUILLMAR_NO_UPDATE_CHECK: "1",
      QUILLMAR_CONFIG: path.join(home, "config.json") });

  // Started by its ingest URL, the target defaulted to the first allowed service.
  const started = await call(client, "start_tunnel", { endpoint: ingest, host_header: "app.local" });
  assert.equal(started.isError, false);
  assert.deepEqual(withoutTimes(started.value, ["since", "connected_at"]), {
    endpoint, target: `http://localhost:${app.port}`, host_header: "app.local", state: "connected",
    since: "T", connected_at: "T", forwarded: 0, failed: 0,
  });
  const again = await call(client, "start_tunnel", { endpoint, host_header: "app.local", target: "" });
  assert.equal(again.value.already_running, true);
  assert.deepEqual(await call(client, "start_tunnel", { endpoint, target: `http://localhost:${app.port}` }),
    { isError: true, value: { reason: "tunnel.already_running" } });

  const answer = await post(`${ingest}/orders?id=7`, "hello");
  assert.deepEqual(answer, { status: 201, text: "POST /orders?id=7 host=app.local hello" });

  const logs = await call(client, "tunnel_logs", { endpoint });
  assert.equal(logs.value.capacity, 4);
  assert.equal(logs.value.items.length, 1);
  const entry = withoutTimes(logs.value.items[0], ["time"]);
  assert.ok(Number.isInteger(entry.duration_ms) && entry.duration_ms >= 0);
  assert.deepEqual(Object.keys(entry), ["time", "endpoint", "method", "path", "status", "duration_ms"]);
  assert.deepEqual({ ...entry, duration_ms: 0 },
    { time: "T", endpoint, method: "POST", path: "/orders?id=7", status: 201, duration_ms: 0 });

  const status = await call(client, "tunnel_status");
  assert.equal(status.value.tunnels.length, 1);
  assert.deepEqual(Object.keys(status.value.tunnels[0]),
    ["endpoint", "target", "host_header", "state", "since", "connected_at", "forwarded", "failed"]);
  assert.equal(status.value.tunnels[0].forwarded, 1);

  assert.deepEqual(await call(client, "stop_tunnel", { endpoint: ingest }), { isError: false, value: { stopped: [endpoint] } });
  assert.deepEqual(await call(client, "tunnel_status"), { isError: false, value: { tunnels: [] } });
  assert.deepEqual(await call(client, "stop_tunnel", { endpoint }), { isError: true, value: { reason: "tunnel.not_found" } });

  // A 502 from the service is an answer; a refused connection is a failure.
  await call(client, "start_tunnel", { endpoint, target: `http://127.0.0.1:${broken.port}` });
  assert.equal((await post(`${ingest}/a`, "")).status, 502);
  await call(client, "stop_tunnel", {});
  await call(client, "start_tunnel", { endpoint, target: `http://localhost:${refusedPort}` });
  assert.equal((await post(`${ingest}/b`, "")).status, 502);
  const failed = await call(client, "tunnel_status");
  assert.equal(failed.value.tunnels[0].forwarded, 0);
  assert.equal(failed.value.tunnels[0].failed, 1);
  assert.equal(failed.value.tunnels[0].last_error, "target.unreachable");
  const recent = (await call(client, "tunnel_logs", { limit: 2 })).value.items;
  assert.deepEqual(recent.map((e) => [e.path, e.status, e.error]),
    [["/b", undefined, "target.unreachable"], ["/a", 502, undefined]]);
  assert.ok(recent[0].detail, "a failed delivery has its error text");
  assert.deepEqual(await call(client, "stop_tunnel"), { isError: false, value: { stopped: [endpoint] } });

  // The service refuses the tunnel for good: the reason, and no entry left.
  assert.deepEqual(await post(`${origin}/_sandbox/tunnel`,
    JSON.stringify({ action: "refuse", status: 403, body: '{"reason":"tunnel.disabled"}' })),
    { status: 200, text: '{"ok":true}' });
  assert.deepEqual(await call(client, "start_tunnel", { endpoint }), { isError: true, value: { reason: "tunnel.disabled" } });
  assert.deepEqual(await call(client, "tunnel_status"), { isError: false, value: { tunnels: [] } });

  // A tunnel still running when the client goes is stopped before the server ends.
  await call(client, "start_tunnel", { endpoint, target: `http://localhost:${app.port}` });
  await client.close();
  assert.deepEqual(errors, []);
  assert.match(log(), /msg="mcp: tunnel starting" target=http:\/\/localhost:\d+\n/);
  assert.match(log(), /msg="mcp: tunnel stopped" reason=-\n[^\n]*msg="mcp: local server stopped"\n$/);
  assert.match(log(), /msg="mcp: tunnel stopped" reason=tunnel.disabled\n/);
  assert.doesNotMatch(log(), new RegExp(accountToken));
  console.log("ok");
} finally {
  for (const s of services) s.server.close();
  sandbox.kill("SIGINT");
  fs.rmSync(home, { recursive: true, force: true });
}

// The assistant's loop through the official MCP SDK client against a real quillmar-sandbox:
// create an endpoint, wait for a webhook, read it, replay it to a local service; then cancel a
// running wait_for_request through the SDK's abort signal.
// Usage: node sdk_loop.mjs <quillmar> <quillmar-sandbox>
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { connect, startSandbox } from "./support.mjs";

const [exe, sandboxExe] = process.argv.slice(2);
assert.ok(exe && sandboxExe, "usage: sdk_loop.mjs <quillmar> <quillmar-sandbox>");
const home = fs.mkdtempSync(path.join(os.tmpdir(), "quillmar-mcp-loop-"));
const token = "sdk-loop-token-0123456789";

// A local service that records what it is sent and answers "received".
function startService() {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.setHeader("Content-Type", "text/plain");
      res.end("received");
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, seen, port: server.address().port })));
}

const textOf = (result) => {
  assert.equal(result.isError, false, JSON.stringify(result));
  return JSON.parse(result.content[0].text);
};

const sandbox = await startSandbox(sandboxExe, ["--token", token]);
const service = await startService();
try {
  const { client, log, errors } = await connect(exe, ["mcp", "--server", sandbox.origin, "--allow", String(service.port)], {
    HOME: home, PATH: process.env.PATH, QUILLMAR_CONFIG: path.join(home, "config.json"), QUILLMAR_TOKEN: token,
  });

  const endpoint = textOf(await client.callTool({ name: "create_endpoint", arguments: {} }));
  assert.match(endpoint.ingest_url, /\/t\/[0-9a-f]+$/);

  // `after` given: a webhook that overtakes the wait on a slow machine is still its answer.
  const waiting = client.callTool({
    name: "wait_for_request",
    arguments: { endpoint: endpoint.token, timeout_seconds: 20, after: 0 },
  });
  await sleep(300);
  const sent = await fetch(`${endpoint.ingest_url}/orders?src=test`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Order": "42" },
    body: '{"order":42}',
  });
  assert.equal(sent.status, 200);
  const woken = textOf(await waiting);
  assert.equal(woken.timed_out, false);
  assert.equal(woken.last_id, 1);
  assert.equal(woken.requests[0].path, `/t/${endpoint.token}/orders`);

  const stored = textOf(await client.callTool({ name: "get_request", arguments: { endpoint: endpoint.ingest_url, id: 1 } }));
  assert.equal(stored.body, '{"order":42}');
  assert.equal(stored.query_raw, "src=test");

  const replayed = textOf(
    await client.callTool({
      name: "replay_request",
      arguments: { endpoint: endpoint.token, id: 1, target: `http://localhost:${service.port}`, path: "/orders?src=replay" },
    }),
  );
  assert.deepEqual(replayed.request, { method: "POST", url: `http://localhost:${service.port}/orders?src=replay` });
  assert.equal(replayed.status, 200);
  assert.equal(replayed.body, "received");
  assert.equal(service.seen.length, 1);
  assert.equal(service.seen[0].body, '{"order":42}');
  assert.equal(service.seen[0].headers["x-order"], "42");

  // A running wait_for_request cancelled: the SDK rejects the call and the server writes nothing
  // for it (a response would reach the client as one for an unknown request).
  const abort = new AbortController();
  const cancelled = client.callTool({ name: "wait_for_request", arguments: { endpoint: endpoint.token } }, undefined, {
    signal: abort.signal,
  });
  await sleep(300);
  abort.abort("changed my mind");
  await assert.rejects(cancelled);
  for (let i = 0; i < 50 && !/tool=wait_for_request outcome=mcp.cancelled/.test(log()); i++) await sleep(100);
  assert.match(log(), /msg="mcp: tool call" tool=wait_for_request outcome=mcp.cancelled duration_ms=\d+\n/);
  assert.deepEqual(await client.ping(), {});
  await client.close();
  assert.deepEqual(errors, []);
  console.log("ok");
} finally {
  service.server.close();
  sandbox.child.kill("SIGINT");
  fs.rmSync(home, { recursive: true, force: true });
}

// What the SDK client tests share: quillmar-sandbox on a free loopback port, and a program
// started by the SDK's stdio transport with a client connected to it.
import { spawn } from "node:child_process";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

// The sandbox on 127.0.0.1:0 with `args` added; resolves with it and its origin once it listens.
export function startSandbox(exe, args, env = process.env) {
  const child = spawn(exe, ["--listen", "127.0.0.1:0", ...args], { env, stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("sandbox did not start")), 10000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (\S+)\n/);
      if (m) {
        clearTimeout(timer);
        resolve({ child, origin: m[1] });
      }
    });
    child.on("exit", (code) => reject(new Error(`sandbox ended with ${code}: ${out}`)));
  });
}

// `command` with `args` and exactly `env`, and a connected client. `log()` is what the program
// wrote to its standard error so far; `errors` collects the client's protocol errors.
export async function connect(command, args, env) {
  const transport = new StdioClientTransport({ command, args, env, stderr: "pipe" });
  let log = "";
  transport.stderr.on("data", (d) => (log += d));
  const errors = [];
  const client = new Client({ name: "quillmar-test", version: "1.0.0" });
  client.onerror = (e) => errors.push(String(e));
  await client.connect(transport);
  return { client, log: () => log, errors };
}

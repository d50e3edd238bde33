// The sandbox's device confirmation page in Debian's headless Chromium, driven through
// playwright-core the way a person uses it, with `quillmar login --web` waiting on the other side.
// Usage: node device_page.mjs <quillmar> <quillmar-sandbox> <screenshot.png>
// Exits 77 (skipped) when /usr/bin/chromium is missing; scripts/bootstrap installs it.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";
import { startSandbox } from "../mcp/support.mjs";

const [exe, sandboxExe, screenshot] = process.argv.slice(2);
assert.ok(exe && sandboxExe && screenshot, "usage: device_page.mjs <quillmar> <quillmar-sandbox> <screenshot.png>");
const browserPath = "/usr/bin/chromium";
if (!fs.existsSync(browserPath)) {
  console.log(`skipped: ${browserPath} is not installed`);
  process.exit(77);
}

const token = "device-page-token-0123456789";
const denied = "ошибка: вход отклонён в браузере; если это были не вы — ничего делать не нужно\n";
const expired = "ошибка: код входа истёк — выполните quillmar login заново\n";
const gone = "Код не найден, истёк или уже использован.";
// Each test's limit, well inside ctest's, so that a stuck step fails the test that took it.
const kTestLimit = 40000;
const homes = [];
// Every client started, stopped at the end even when a test failed half-way: a client left
// waiting for its approval would keep this process alive until ctest's time-out, which then
// reports a hang instead of the failure.
const logins = [];
let sandbox, browser;

before(async () => {
  sandbox = await startSandbox(sandboxExe, ["--token", token, "--test-hooks", "--device-interval", "1"]);
  browser = await chromium.launch({ executablePath: browserPath, headless: true });
});

after(async () => {
  for (const child of logins) child.kill();
  await browser?.close();
  sandbox?.child.kill("SIGINT");
  for (const home of homes) fs.rmSync(home, { recursive: true, force: true });
});

// `quillmar login --web` in a home of its own, whose xdg-open only writes down the page it was
// asked to open. Resolves once the client has printed the page and the code.
async function startLogin() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "quillmar-device-page-"));
  homes.push(home);
  const bin = path.join(home, "bin");
  fs.mkdirSync(bin);
  const opened = path.join(home, "opened");
  fs.writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s' "$1" > '${opened}'\n`, { mode: 0o755 });
  const config = path.join(home, "config.json");
  const env = {
    HOME: home,
    PATH: `${bin}:${process.env.PATH}`,
    LANG: "C.UTF-8",
    QUILLMAR_CONFIG: config,
    QUILLMAR_NO_UPDATE_CHECK: "1",
  };
  const child = spawn(exe, ["login", "--web", "--server", sandbox.origin], { env, stdio: ["ignore", "pipe", "pipe"] });
  logins.push(child);
  let stdout = "";
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const ended = new Promise((resolve) => child.on("exit", (code) => resolve({ code, stdout, stderr })));
  const shown = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no code printed: ${stdout}${stderr}`)), 10000);
    child.stdout.on("data", (d) => {
      stdout += d;
      const m = stdout.match(/Откройте страницу\n\n {4}(\S+)\n\nи проверьте, что там тот же код: (\S+)\n[^]*Жду/);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1], code: m[2] });
      }
    });
  });
  const result = async () => {
    const timer = setTimeout(() => child.kill(), 15000);
    const r = await ended;
    clearTimeout(timer);
    return r;
  };
  // The browser starts beside the client; what it was asked to open, once it has been.
  const openedPage = async () => {
    for (let i = 0; i < 100 && !fs.existsSync(opened); ++i) await sleep(50);
    return fs.readFileSync(opened, "utf8");
  };
  return { ...shown, config, openedPage, result };
}

// A fresh page that fails the test on any console error or uncaught exception.
async function openPage() {
  const page = await browser.newPage({ viewport: { width: 800, height: 500 } });
  const problems = [];
  page.on("console", (m) => m.type() === "error" && problems.push(m.text()));
  page.on("pageerror", (e) => problems.push(String(e)));
  return { page, problems };
}

// What a person with a screen reader relies on: a language, and a label for every field.
async function assertAccessible(page) {
  assert.match(await page.getAttribute("html", "lang"), /^ru/);
  const unlabelled = await page.$$eval("input:not([type=hidden])", (inputs) =>
    inputs.filter((i) => i.labels.length === 0 || !i.labels[0].textContent.trim()).map((i) => i.name),
  );
  assert.deepEqual(unlabelled, []);
}

const focused = (page) => page.evaluate(() => document.activeElement?.name ?? document.activeElement?.tagName);

test("approving with the account's token, by keyboard, saves the client's token", { timeout: kTestLimit }, async () => {
  const login = await startLogin();
  assert.equal(await login.openedPage(), login.url, "the client opens the page it printed");
  const { page, problems } = await openPage();
  await page.goto(login.url);
  assert.equal((await page.textContent(".code")).trim(), login.code);
  await assertAccessible(page);
  await page.screenshot({ path: screenshot, fullPage: true });

  await page.keyboard.press("Tab");
  assert.equal(await focused(page), "token");
  await page.keyboard.type(token);
  await Promise.all([page.waitForNavigation(), page.keyboard.press("Enter")]);
  assert.equal(await page.textContent("h1"), "Вход подтверждён");
  await assertAccessible(page);

  const r = await login.result();
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout, /Токен «[^»]*» /);
  const saved = JSON.parse(fs.readFileSync(login.config, "utf8"));
  assert.ok(saved.token && saved.token !== token, "a token of its own is saved");
  assert.equal(fs.statSync(login.config).mode & 0o777, 0o600);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a wrong token approves nothing; the code typed on the form is denied by keyboard", { timeout: kTestLimit }, async () => {
  const login = await startLogin();
  const { page, problems } = await openPage();
  await page.goto(`${sandbox.origin}/device`);
  assert.equal(await focused(page), "user_code", "the code field has the focus");
  await assertAccessible(page);
  await page.keyboard.type(login.code);
  await Promise.all([page.waitForNavigation(), page.keyboard.press("Enter")]);
  assert.equal((await page.textContent(".code")).trim(), login.code);

  await page.keyboard.press("Tab");
  await page.keyboard.type("not-the-account-token");
  await Promise.all([page.waitForNavigation(), page.keyboard.press("Enter")]);
  assert.equal(await page.textContent("[role=alert]"), "Токен не подошёл: вход не подтверждён.");
  assert.equal(await page.inputValue("input[name=token]"), "", "the typed token is not sent back");

  // Token field, approve button, deny button.
  for (let i = 0; i < 3; ++i) await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.value), "deny");
  await Promise.all([page.waitForNavigation(), page.keyboard.press("Enter")]);
  assert.equal(await page.textContent("h1"), "Вход отклонён");

  const r = await login.result();
  assert.equal(r.code, 1);
  assert.equal(r.stderr, denied);
  assert.ok(!fs.existsSync(login.config), "nothing is saved");
  // The refused approval answers 403, which Chromium reports as a failed load.
  assert.deepEqual(problems.filter((p) => !p.includes("status of 403")), []);
  await page.close();
});

test("an expired or unknown code shows the page's error", { timeout: kTestLimit }, async () => {
  const login = await startLogin();
  await fetch(`${sandbox.origin}/_sandbox/device`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ user_code: login.code, action: "expire" }),
  });
  const { page } = await openPage();
  for (const url of [login.url, `${sandbox.origin}/device?user_code=ZZZZ-ZZZZ`]) {
    const response = await page.goto(url);
    assert.equal(response.status(), 404, url);
    assert.match(await page.textContent("body"), new RegExp(gone), url);
    assert.equal(await page.$("input[name=token]"), null, "nothing left to approve");
    await assertAccessible(page);
  }
  const r = await login.result();
  assert.equal(r.code, 1);
  assert.equal(r.stderr, expired);
  await page.close();
});

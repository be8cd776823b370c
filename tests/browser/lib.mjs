// What every screen's test shares: the system's Chromium with the flags this
// closed network needs, a log in, the run's traffic kept for the secrets
// check, a screenshot for the README, and the finger on the simulated reader
// (asked of the e2e test that runs the script, on standard output).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, "../..");

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the e2e_console test sets it)`);
  return value;
}

export const env = {
  get url() {
    return need("CONSOLE_URL").replace(/\/$/, "");
  },
  get operator() {
    return { user: need("CONSOLE_OPERATOR"), password: need("CONSOLE_OPERATOR_PASSWORD") };
  },
  get viewer() {
    return { user: need("CONSOLE_VIEWER"), password: need("CONSOLE_VIEWER_PASSWORD") };
  },
  get door() {
    return need("CONSOLE_DOOR");
  },
  // Where the screenshots go: docs/console/ of the checkout, unless told.
  get shots() {
    return process.env.CONSOLE_SCREENSHOTS || path.join(sourceDir, "docs/console");
  },
};

// One line to the e2e test, which moves the simulated finger or switches the
// door's continuous identification: "sim: press NAME", "sim: lift",
// "identify: on", "identify: off".
export function ask(line) {
  process.stdout.write(`${line}\n`);
}

// Every browser still open, closed (after a picture of its page) when a
// screen's test fails, so that no Chromium outlives the script.
const opened = new Set();

// The browser, a page and everything the server said during the run: each
// response body and each WebSocket frame, for the secrets check at the end.
export async function open({ width = 1100, height = 800, timezoneId } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "whorlnode-chromium-"));
  // A fresh profile each run, so that no cookie or cache of an earlier run
  // is there.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    viewport: { width, height },
    acceptDownloads: true,
    timezoneId,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const heard = [];
  const pending = [];
  const problems = [];
  page.on("response", (response) => {
    pending.push(
      response
        .body()
        .then((body) => heard.push({ where: `${response.request().method()} ${response.url()}`, text: body.toString("latin1") }))
        .catch(() => {}),
    );
  });
  page.on("websocket", (socket) => {
    socket.on("framereceived", (frame) => heard.push({ where: `ws ${socket.url()}`, text: String(frame.payload) }));
    socket.on("framesent", (frame) => heard.push({ where: `ws-sent ${socket.url()}`, text: String(frame.payload) }));
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    // A refused request is shown on the page; the browser's own line about
    // it is expected noise. Anything else the page logs is a fault.
    if (message.type() === "error" && !/Failed to load resource/.test(message.text())) problems.push(`console: ${message.text()}`);
  });
  page.setDefaultTimeout(20000);
  const handle = { context, page, profile };
  opened.add(handle);
  return {
    context,
    page,
    heard,
    // Waits for the bodies still being read, then checks that no password
    // and no template went by, and that the page raised nothing.
    async close({ secrets = [] } = {}) {
      await Promise.all(pending);
      opened.delete(handle);
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
      checkNoSecrets(heard, secrets);
      assert.deepEqual(problems, [], "the page logged errors");
    },
  };
}

// A template is 498 bytes, some 660 characters of base64. The longest base64
// the console sends by design is a trail cursor (a time and a document id,
// about 110 characters); 300 leaves room for long door names and still
// catches half a template. The uPlot script is a page file, not an answer
// of the console's, and is skipped with the other scripts and styles.
const BASE64_RUN = /[A-Za-z0-9+/]{300,}={0,2}/;

export function checkNoSecrets(heard, secrets) {
  let looked = 0;
  for (const { where, text } of heard) {
    if (/\/vendor\//.test(where) || /\.(js|css)$/.test(new URL(where.split(" ")[1]).pathname)) continue;
    looked++;
    for (const secret of secrets) assert.ok(!text.includes(secret), `a password went by in ${where}`);
    const run = BASE64_RUN.exec(text);
    assert.ok(!run, `a long base64 run went by in ${where}: ${run && run[0].slice(0, 40)}…`);
  }
  assert.ok(looked > 0, "nothing was heard from the console");
}

export const allPasswords = () => [env.operator.password, env.viewer.password];

export async function login(page, who) {
  await page.goto(`${env.url}/`);
  await page.locator("#login-user").fill(who.user);
  await page.locator("#login-password").fill(who.password);
  await page.locator("#login-form button[type=submit]").click();
  await page.locator("#bar").waitFor({ state: "visible" });
  assert.equal(await page.locator("#me-user").textContent(), who.user);
}

export async function screenshot(page, name) {
  fs.mkdirSync(env.shots, { recursive: true });
  await page.screenshot({ path: path.join(env.shots, `${name}.png`), fullPage: true });
}

// Runs one screen's test; any failure is printed and ends the process with 1.
export function run(name, body) {
  body().then(
    () => {
      console.error(`${name}: passed`);
      process.exit(0);
    },
    async (error) => {
      console.error(`${name}: FAILED\n${error.stack || error}`);
      for (const { context, page, profile } of opened) {
        const shot = path.join(os.tmpdir(), `whorlnode-console-${name}-failed-${process.pid}.png`);
        await page
          .screenshot({ path: shot, fullPage: true })
          .then(() => console.error(`${name}: the page as it was: ${shot}`))
          .catch(() => {});
        await context.close().catch(() => {});
        fs.rmSync(profile, { recursive: true, force: true });
      }
      process.exit(1);
    },
  );
}

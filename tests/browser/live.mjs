// The live feed: the enrolled finger on the reader shows up as identified,
// a stranger's as a refusal, the newest on top, each repetition counted on
// its line.
import assert from "node:assert/strict";
import { allPasswords, ask, env, login, open, run, screenshot } from "./lib.mjs";

const user = process.env.CONSOLE_ENROLL_USER || "alice";
const finger = process.env.CONSOLE_FINGER || `${user}-index`;

run("live", async () => {
  const { page, close } = await open();
  await login(page, env.operator);
  await page.goto(`${env.url}/#/live`);
  await page.locator("#ws-state.open").waitFor();
  ask("identify: on");
  try {
    ask(`sim: press ${finger}`);
    const identified = page.locator("#live-list li.identified", { hasText: user });
    await identified.first().waitFor({ timeout: 30000 });
    const text = await identified.first().textContent();
    assert.ok(text.includes(env.door), text);
    assert.ok(text.includes("identified"), text);
    ask("sim: lift");

    ask("sim: press stranger-thumb");
    await page.locator("#live-list li.refused").first().waitFor({ timeout: 30000 });
    ask("sim: lift");
    const first = page.locator("#live-list li").first();
    assert.ok(await first.evaluate((node) => node.classList.contains("refused")), "the newest is on top");
    // The finger held on the sensor is one line, counted up.
    assert.equal(await page.locator("#live-list li.identified").count(), 1);
  } finally {
    ask("sim: lift");
    ask("identify: off");
  }
  await screenshot(page, "live");
  await close({ secrets: allPasswords() });
});

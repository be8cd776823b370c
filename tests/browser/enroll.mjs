// Enrolling at the door: a user the site does not know ends in the server's
// error; the real one follows the reader's steps (the e2e test's simulated
// person places and lifts the finger) to "enrolled at slot N".
import assert from "node:assert/strict";
import { allPasswords, env, login, open, run, screenshot } from "./lib.mjs";

const user = process.env.CONSOLE_ENROLL_USER || "alice";

async function enroll(page, who) {
  await page.locator("#enroll-door").selectOption(env.door);
  await page.locator("#enroll-user").fill(who);
  await page.locator("#enroll-start").click();
  await page.locator("#enroll-result").waitFor({ state: "visible", timeout: 90000 });
  return {
    result: await page.locator("#enroll-result").textContent(),
    ok: await page.locator("#enroll-result").evaluate((node) => node.classList.contains("ok")),
    steps: await page.locator("#enroll-steps li").allTextContents(),
  };
}

run("enroll", async () => {
  const { page, close } = await open();
  await login(page, env.operator);
  await page.goto(`${env.url}/#/enroll`);
  await page.locator(`#enroll-door option[value="${env.door}"]`).waitFor({ state: "attached" });

  // A name that is markup stays text wherever the server's words repeat it.
  const unknown = await enroll(page, "<b>nobody</b>");
  assert.equal(unknown.ok, false);
  assert.ok(unknown.result.length > 0 && !/enrolled at slot/.test(unknown.result), unknown.result);
  assert.equal(await page.locator("#screen-enroll b").count(), 0);

  const known = await enroll(page, user);
  assert.equal(known.ok, true, known.result);
  assert.match(known.result, /^enrolled at slot \d+$/);
  for (const step of ["place finger (1/3)", "lift finger", "place finger (2/3)", "place finger (3/3)"])
    assert.ok(known.steps.includes(step), `"${step}" in ${JSON.stringify(known.steps)}`);
  await screenshot(page, "enroll");
  await close({ secrets: allPasswords() });
});

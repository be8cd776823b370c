// The doors: the test's door is up with its reader, slots, sync, watcher
// and trail, filled in from the WebSocket's pushes; on a phone's width the
// page fits without sideways scrolling; the system's dark mode darkens it.
import assert from "node:assert/strict";
import { allPasswords, env, login, open, run, screenshot } from "./lib.mjs";

async function doorFacts(page) {
  const card = page.locator(`#doors-list [data-door="${env.door}"]`);
  await card.locator("dt", { hasText: "slots" }).waitFor();
  const terms = await card.locator("dt").allTextContents();
  const values = await card.locator("dd").allTextContents();
  return Object.fromEntries(terms.map((t, i) => [t, values[i]]));
}

run("doors", async () => {
  const { page, close } = await open();
  await login(page, env.operator);
  const card = page.locator(`#doors-list [data-door="${env.door}"]`);
  await card.locator(".state.up").waitFor();
  const facts = await doorFacts(page);
  assert.match(facts["slots"], /^\d+ of 3000 used$/);
  assert.match(facts["reader"], /^\/.+ at \d+ baud$/);
  assert.notEqual(facts["last seen"], "never");
  assert.equal(facts["watcher failures"], "0");
  assert.match(facts["trail waiting"], /^\d+$/);
  assert.ok(facts["sync"], "the sync state is shown");
  await screenshot(page, "doors");

  // A phone: every screen stays within its width (wide tables scroll in
  // their own box).
  await page.setViewportSize({ width: 390, height: 844 });
  for (const screen of ["trail", "enroll", "live", `people/${encodeURIComponent(env.door)}`, "doors"]) {
    await page.goto(`${env.url}/#/${screen}`);
    await page.locator(`#screen-${screen.split("/")[0]}`).waitFor();
    await page.waitForLoadState("networkidle");
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `#/${screen} is ${overflow}px wider than a phone`);
  }
  await card.locator(".state.up").waitFor();
  await screenshot(page, "doors-phone");

  // Dark mode follows the system's setting.
  await page.setViewportSize({ width: 1100, height: 800 });
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const light = await background();
  await page.emulateMedia({ colorScheme: "dark" });
  const dark = await background();
  assert.notEqual(dark, light);
  const [r, g, b] = dark.match(/\d+/g).map(Number);
  assert.ok(r + g + b < 150, `a dark background: ${dark}`);
  await screenshot(page, "doors-dark");
  await close({ secrets: allPasswords() });
});

// Logging in: a wrong password is refused in the server's words and lets
// nobody in; the right one shows the header and the doors; logging out
// ends the session for the server too.
import assert from "node:assert/strict";
import { allPasswords, env, open, run, screenshot } from "./lib.mjs";

run("login", async () => {
  const { page, close } = await open();
  await page.goto(`${env.url}/`);
  await page.locator("#screen-login").waitFor({ state: "visible" });
  assert.equal(await page.locator("#bar").isVisible(), false);

  for (const [user, password] of [
    [env.operator.user, `${env.operator.password}x`],
    ["nobody-here", env.operator.password],
  ]) {
    await page.locator("#login-user").fill(user);
    await page.locator("#login-password").fill(password);
    await page.locator("#login-form button[type=submit]").click();
    await page.locator("#login-error").waitFor({ state: "visible" });
    assert.equal(await page.locator("#login-error").textContent(), "wrong user name or password");
    assert.equal(await page.locator("#login-password").inputValue(), "", "the refused password is cleared");
    assert.equal(await page.locator("#bar").isVisible(), false);
    assert.equal((await page.request.get(`${env.url}/api/me`)).status(), 401);
  }
  await screenshot(page, "login");

  await page.locator("#login-user").fill(env.operator.user);
  await page.locator("#login-password").fill(env.operator.password);
  await page.locator("#login-form button[type=submit]").click();
  await page.locator("#screen-doors").waitFor({ state: "visible" });
  assert.equal(await page.locator("#me-user").textContent(), env.operator.user);
  assert.equal(await page.locator("#me-role").textContent(), "operator");
  await page.locator(`#doors-list [data-door="${env.door}"] .state.up`).waitFor();
  assert.equal((await page.request.get(`${env.url}/api/me`)).status(), 200);

  await page.locator("#logout").click();
  await page.locator("#screen-login").waitFor({ state: "visible" });
  assert.equal((await page.request.get(`${env.url}/api/me`)).status(), 401);
  await close({ secrets: allPasswords() });
});

// The people on the door: a viewer sees them but has no delete button and a
// forged delete is refused; an operator searches as she types, deletes one
// person after a confirmation (cancelling deletes nothing) and deletes all
// only once the door's name is typed.
import assert from "node:assert/strict";
import { allPasswords, env, login, open, run, screenshot } from "./lib.mjs";

const user = process.env.CONSOLE_ENROLL_USER || "alice";
const peoplePath = `/api/doors/${encodeURIComponent(env.door)}/people`;

async function users(page) {
  return page.locator("#people-rows tr:visible td:first-child").allTextContents();
}

async function openPeople(page) {
  await page.goto(`${env.url}/#/people/${encodeURIComponent(env.door)}`);
  await page.locator(`#people-rows tr[data-user="${user}"]`).waitFor();
}

// A request as a page of the console would send it, with the session.
function forged(page, method, path, body) {
  return page.request.fetch(`${env.url}${path}`, {
    method,
    headers: { "Content-Type": "application/json", Origin: env.url },
    data: body === undefined ? undefined : JSON.stringify(body),
  });
}

run("people", async () => {
  const secrets = allPasswords();
  {
    const { page, close } = await open();
    await login(page, env.viewer);
    assert.equal(await page.locator("#me-role").textContent(), "viewer");
    await openPeople(page);
    assert.equal(await page.locator("#people-rows .delete-one").count(), 0);
    assert.equal(await page.locator("#people-delete-all").isVisible(), false);
    assert.equal(await page.locator('header a[data-nav="enroll"]').isVisible(), false);
    await page.goto(`${env.url}/#/enroll`);
    assert.equal(await page.locator("#enroll-start").isDisabled(), true);
    await openPeople(page);
    for (const [method, path, body] of [
      ["DELETE", `${peoplePath}/${encodeURIComponent(user)}`, undefined],
      ["POST", `/api/doors/${encodeURIComponent(env.door)}/delete-all`, { confirm: env.door }],
      ["POST", `/api/doors/${encodeURIComponent(env.door)}/enroll`, { user }],
    ]) {
      const answer = await forged(page, method, path, body);
      assert.equal(answer.status(), 403, `${method} ${path}`);
      assert.equal(typeof (await answer.json()).error, "string");
    }
    const still = await (await page.request.get(`${env.url}${peoplePath}`)).json();
    assert.ok(still.people.some((p) => p.user === user), "a viewer deleted nobody");
    await close({ secrets });
  }

  const { page, close } = await open();
  await login(page, env.operator);
  await openPeople(page);
  await page.locator("#people-search").fill(user.slice(0, 3).toUpperCase());
  assert.ok((await users(page)).includes(user));
  await page.locator("#people-search").fill(`${user}-not-anyone`);
  assert.deepEqual(await users(page), []);
  await page.locator("#people-search").fill("");
  await screenshot(page, "people");

  // Cancelled: nothing goes.
  const row = page.locator(`#people-rows tr[data-user="${user}"]`);
  await row.locator(".delete-one").click();
  await page.locator("#confirm-dialog[open]").waitFor();
  assert.ok((await page.locator("#confirm-text").textContent()).includes(user));
  await page.locator('#confirm-dialog button[value="cancel"]').click();
  await page.locator("#confirm-dialog").waitFor({ state: "hidden" });
  assert.ok((await users(page)).includes(user));

  // Confirmed: gone from the page and from the server.
  await row.locator(".delete-one").click();
  await page.locator("#confirm-ok").click();
  await row.waitFor({ state: "detached" });
  const after = await (await page.request.get(`${env.url}${peoplePath}`)).json();
  assert.ok(!after.people.some((p) => p.user === user));

  // Delete all: the button waits for the door's name, and the server
  // refuses a confirmation that is not it.
  await page.locator("#people-delete-all").click();
  await page.locator("#confirm-dialog[open]").waitFor();
  await page.locator("#confirm-typed").fill(`${env.door}-not`);
  assert.equal(await page.locator("#confirm-ok").isDisabled(), true);
  const refused = await forged(page, "POST", `/api/doors/${encodeURIComponent(env.door)}/delete-all`, { confirm: `${env.door}-not` });
  assert.equal(refused.status(), 400);
  await page.locator("#confirm-typed").fill(env.door);
  const done = page.waitForResponse((r) => r.url().endsWith("/delete-all"));
  await page.locator("#confirm-ok").click();
  assert.equal((await done).status(), 200);
  await page.locator("#people-count").getByText("0 enrolled").waitFor();
  await close({ secrets });
});

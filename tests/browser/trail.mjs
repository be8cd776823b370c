// The trail: the enrolled person's rows found by her name, pages of another
// person's seeded day walked older and back newer with the server's cursors,
// the CSV of the same filter downloaded with the session, and the seeded
// day's counts per hour drawn.
import assert from "node:assert/strict";
import { allPasswords, env, login, open, run, screenshot } from "./lib.mjs";

const user = process.env.CONSOLE_ENROLL_USER || "alice";
// The e2e test seeds this person's identifications on one day (yesterday).
const seeded = {
  user: process.env.CONSOLE_SEEDED_USER || "bob",
  rows: Number(process.env.CONSOLE_SEEDED_ROWS || 25),
  day: process.env.CONSOLE_SEEDED_DAY || new Date(Date.now() - 86400000).toISOString().slice(0, 10),
};

// Clicks and waits until the table shows the page that the click asked for.
async function clickAndWait(page, selector) {
  await page.locator(selector).click();
  await page.locator('#trail-rows[aria-busy="false"]').waitFor({ state: "attached" });
}

async function show(page, filter) {
  await page.locator("#trail-user").fill(filter.user ?? "");
  await page.locator("#trail-event").selectOption(filter.event ?? "");
  await page.locator("#trail-limit").selectOption(String(filter.limit ?? 50));
  await clickAndWait(page, "#trail-form button[type=submit]");
}

const cells = (page, column) => page.locator(`#trail-rows tr td:nth-child(${column})`).allTextContents();
const times = (page) => page.locator("#trail-rows tr td:first-child").evaluateAll((tds) => tds.map((td) => td.title));

async function turn(page, button) {
  await clickAndWait(page, button);
  return { users: await cells(page, 4), at: await times(page) };
}

run("trail", async () => {
  // Away from UTC, so that the page's turning of local times into the
  // trail's UTC is seen.
  const { page, close } = await open({ timezoneId: "America/New_York" });
  await login(page, env.operator);
  await page.goto(`${env.url}/#/trail`);
  await page.locator("#screen-trail").waitFor({ state: "visible" });

  // Her enrollment and her identification; the trail is written a moment
  // after the fact, so ask again for a while.
  let events = [];
  for (let i = 0; i < 40; i++) {
    await show(page, { user });
    events = await cells(page, 3);
    if (events.includes("identified") && events.includes("enrolled")) break;
    await page.waitForTimeout(500);
  }
  assert.ok(events.includes("identified") && events.includes("enrolled"), JSON.stringify(events));
  assert.ok((await cells(page, 4)).every((u) => u === user));
  assert.ok((await cells(page, 8)).includes(env.operator.user), "the console's own record names its account");
  await screenshot(page, "trail");

  // The CSV of the filter on the page, fetched with the page's session.
  const href = await page.locator("#trail-csv").getAttribute("href");
  assert.equal(new URL(href, env.url).searchParams.get("user"), user);
  const csv = await page.request.get(new URL(href, env.url).href);
  assert.equal(csv.status(), 200);
  assert.match(csv.headers()["content-type"], /^text\/csv/);
  const lines = (await csv.text()).trim().split(/\r?\n/);
  assert.equal(lines[0], "at,door,event,user,slot,reason,error,via,by");
  assert.ok(lines.some((l) => l.split(",")[2] === "identified" && l.split(",")[3] === user), lines.join("\n"));
  assert.ok(lines.slice(1).every((l) => l.split(",")[3] === user), lines.join("\n"));

  // Paging through the seeded person ten rows at a time, and back.
  await show(page, { user: seeded.user, limit: 10 });
  const pages = [{ users: await cells(page, 4), at: await times(page) }];
  assert.equal(await page.locator("#trail-newer").isDisabled(), true);
  while (!(await page.locator("#trail-older").isDisabled())) pages.push(await turn(page, "#trail-older"));
  const sizes = pages.map((p) => p.users.length);
  assert.deepEqual(sizes, [10, 10, seeded.rows - 20], JSON.stringify(sizes));
  const all = pages.flatMap((p) => p.at);
  assert.deepEqual(all, [...all].sort().reverse(), "newest first across pages");
  assert.equal(new Set(all).size, seeded.rows, "no row twice");
  assert.ok(pages.every((p) => p.users.every((u) => u === seeded.user)));
  const back = await turn(page, "#trail-newer");
  assert.deepEqual(back.at, pages[1].at);
  const first = await turn(page, "#trail-newer");
  assert.deepEqual(first.at, pages[0].at);
  assert.equal(await page.locator("#trail-newer").isDisabled(), true);

  // From and until, typed in local time, select the UTC window between them.
  const day = seeded.day;
  const span = { from: `${day}T02:00:00.000Z`, until: `${day}T09:30:00.000Z` };
  const local = (iso) =>
    page.evaluate((text) => {
      const d = new Date(text);
      const two = (n) => String(n).padStart(2, "0");
      return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
    }, iso);
  await page.locator("#trail-from").fill(await local(span.from));
  await page.locator("#trail-until").fill(await local(span.until));
  await show(page, { user: seeded.user, limit: 50 });
  const inside = all.filter((t) => t >= span.from && t < span.until);
  assert.ok(inside.length > 0 && inside.length < seeded.rows, "the window holds some of the rows");
  assert.deepEqual(await times(page), inside);
  await page.locator("#trail-from").fill("");
  await page.locator("#trail-until").fill("");

  // The seeded day's chart: the server's counts, drawn.
  const charted = page.waitForResponse((r) => {
    const url = new URL(r.url());
    return url.pathname === "/api/trail/chart" && url.searchParams.get("day") === day;
  });
  await page.locator("#chart-day").fill(day);
  const counts = await (await charted).json();
  assert.equal(counts.day, day);
  assert.equal(counts.identified.reduce((a, b) => a + b, 0), seeded.rows);
  await page.locator("#chart .uplot canvas").waitFor();
  await show(page, { user: seeded.user, limit: 10 });
  await screenshot(page, "trail-chart");
  await close({ secrets: allPasswords() });
});

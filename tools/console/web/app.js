// The console's page: one document, a screen per hash route, the server's
// JSON over fetch and its pushes over one WebSocket (tools/console/API.md).
// Everything the server sends is put on the page as text (textContent),
// never as HTML: user names and error sentences come from people.

const LIVE_CAP = 200;

const $ = (id) => document.getElementById(id);

// An element with attributes and children; strings become text nodes.
function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? "" : value);
  }
  for (const child of children) {
    if (child === undefined || child === null) continue;
    node.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return node;
}

function show(node, message) {
  node.textContent = message ?? "";
  node.hidden = !message;
}

// --- the server -------------------------------------------------------------

class ServerError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// A request to the console; its JSON answer, or a ServerError carrying the
// server's own sentence. A 401 on anything but the login sends the page back
// to the login screen.
async function api(method, path, body) {
  const init = { method, credentials: "same-origin", headers: { Accept: "application/json" } };
  // The console takes a change only as JSON (a form of another site cannot
  // send that), with or without a body.
  if (method !== "GET") init.headers["Content-Type"] = "application/json";
  if (body !== undefined) init.body = JSON.stringify(body);
  else if (method === "POST") init.body = "{}";
  let response;
  try {
    response = await fetch(path, init);
  } catch {
    throw new ServerError(0, "the console does not answer (is it running, is the network up?)");
  }
  let payload = null;
  const text = await response.text();
  if (text) {
    try {
      payload = JSON.parse(text);
    } catch {
      payload = null;
    }
  }
  if (!response.ok) {
    const message = payload && typeof payload.error === "string" ? payload.error : `the console answered ${response.status} ${response.statusText}`;
    if (response.status === 401 && path !== "/api/login") loggedOut();
    throw new ServerError(response.status, message);
  }
  return payload;
}

// --- state ------------------------------------------------------------------

const state = {
  me: null, // {user, role}
  doors: [],
  live: [],
  socket: null,
  socketRetry: 0,
  // Enrollment pushes may arrive before the POST that started them answers:
  // while it is on its way (enrollId null) they wait here by id until the
  // page knows which one is its own. undefined: no enrollment of this page.
  enrollId: undefined,
  enrolling: false, // from Start until the enrollment's end
  enrollPushes: new Map(),
  trail: { cursors: [null], filter: null },
  people: { door: null, rows: [] },
  chart: null,
};

const isOperator = () => state.me && state.me.role === "operator";

// --- the WebSocket -----------------------------------------------------------

function connectSocket() {
  if (state.socket || !state.me) return;
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const socket = new WebSocket(`${scheme}//${location.host}/ws`);
  state.socket = socket;
  socket.addEventListener("open", () => {
    state.socketRetry = 0;
    $("ws-state").classList.add("open");
    $("ws-state").title = "live updates on";
  });
  socket.addEventListener("message", (event) => {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    onPush(message);
  });
  socket.addEventListener("close", () => {
    state.socket = null;
    $("ws-state").classList.remove("open");
    $("ws-state").title = "live updates off; reconnecting";
    if (state.enrolling) {
      // Its steps and its end came over this socket: they are lost.
      state.enrolling = false;
      state.enrollId = undefined;
      show($("enroll-error"), "the connection to the console was lost during the enrollment; its outcome is in the trail");
      fillDoorChoices();
    }
    if (!state.me) return;
    // A session that has ended closes the socket too: asking who is logged
    // in brings the login screen back then (a 401 logs the page out).
    api("GET", "/api/me").catch(() => {});
    // Back off up to half a minute so that a console that is down is not
    // hammered by every open page.
    const delay = Math.min(30000, 500 * 2 ** state.socketRetry++);
    setTimeout(connectSocket, delay);
  });
}

function closeSocket() {
  const socket = state.socket;
  state.socket = null;
  if (socket) socket.close();
}

function onPush(message) {
  switch (message.type) {
    case "hello":
      if (message.user) state.me = { user: message.user, role: message.role };
      renderMe();
      break;
    case "doors":
      state.doors = Array.isArray(message.doors) ? message.doors : [];
      renderDoors();
      fillDoorChoices();
      break;
    case "live":
      state.live.unshift(message);
      if (state.live.length > LIVE_CAP) state.live.length = LIVE_CAP;
      prependLive(message);
      break;
    case "enroll":
      onEnrollPush(message);
      break;
  }
}

// --- routes -----------------------------------------------------------------

const screens = ["login", "doors", "people", "enroll", "live", "trail"];

function route() {
  const hash = location.hash.replace(/^#\/?/, "");
  const [name, ...rest] = hash.split("/");
  return { name: name || "doors", arg: rest.length ? decodeURIComponent(rest.join("/")) : null };
}

function showScreen(name) {
  for (const screen of screens) $(`screen-${screen}`).hidden = screen !== name;
  for (const link of document.querySelectorAll("[data-nav]"))
    link.classList.toggle("current", link.dataset.nav === name || (name === "people" && link.dataset.nav === "doors"));
  $("bar").hidden = name === "login";
}

async function onRoute() {
  show($("banner"), "");
  if (!state.me) {
    showScreen("login");
    $("login-user").focus();
    return;
  }
  const { name, arg } = route();
  switch (name) {
    case "doors":
      showScreen("doors");
      renderDoors();
      break;
    case "people":
      showScreen("people");
      await loadPeople(arg ?? "");
      break;
    case "enroll":
      showScreen("enroll");
      fillDoorChoices();
      if (!isOperator()) show($("enroll-error"), "a viewer cannot enroll; ask an operator");
      else if (!state.enrollId) show($("enroll-error"), "");
      break;
    case "live":
      showScreen("live");
      break;
    case "trail":
      showScreen("trail");
      await openTrail();
      break;
    default:
      location.hash = "#/doors";
  }
}

// --- login and the header ----------------------------------------------------

function renderMe() {
  if (!state.me) return;
  $("me-user").textContent = state.me.user;
  $("me-role").textContent = state.me.role;
  document.body.classList.toggle("viewer", !isOperator());
  for (const node of document.querySelectorAll(".operator-only")) node.hidden = !isOperator();
}

function loggedIn(me) {
  state.me = me;
  renderMe();
  connectSocket();
  // The WebSocket brings the doors too; asked here as well so that the page
  // shows them where a proxy holds the WebSocket back.
  api("GET", "/api/doors").then(
    (answer) => {
      if (state.doors.length === 0 && Array.isArray(answer?.doors)) onPush({ type: "doors", doors: answer.doors });
    },
    (error) => show($("banner"), error.message),
  );
  if (!location.hash || location.hash.startsWith("#/login")) location.hash = "#/doors";
  else onRoute();
}

function loggedOut() {
  state.me = null;
  closeSocket();
  // Nothing of this account's view stays for the next one.
  state.doors = [];
  renderDoors();
  state.live = [];
  $("live-list").replaceChildren();
  $("login-password").value = "";
  showScreen("login");
}

$("login-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  show($("login-error"), "");
  try {
    const me = await api("POST", "/api/login", { user: $("login-user").value, password: $("login-password").value });
    $("login-password").value = "";
    loggedIn(me);
  } catch (error) {
    $("login-password").value = "";
    show($("login-error"), error.message);
  }
});

$("logout").addEventListener("click", async () => {
  try {
    await api("POST", "/api/logout");
  } catch {
    // Logged out here all the same; the session ends on the server by itself.
  }
  loggedOut();
  location.hash = "#/login";
});

// --- doors ------------------------------------------------------------------

function when(text) {
  if (!text) return "never";
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return date.toLocaleString();
}

function syncText(sync) {
  if (!sync) return "unknown";
  if (sync.running) return `running ${sync.done ?? 0}/${sync.total ?? "?"}`;
  const last = sync.last;
  if (!last) return "not run yet";
  if (!last.ok) return `failed: ${last.error ?? "unknown error"}`;
  // The failed ones are counted, or listed by name.
  const failedCount = Array.isArray(last.failed) ? last.failed.length : Number(last.failed ?? 0);
  const failed = failedCount ? `, ${failedCount} failed` : "";
  return `done ${when(last.at)} (${last.total ?? 0} templates${failed})`;
}

function doorCard(door) {
  const status = door.up ? door.status : null;
  const rows = [["last seen", when(door.last_seen)]];
  if (status) {
    const reader = status.reader ?? {};
    const slots = status.slots ?? {};
    rows.push(["reader", reader.path ? `${reader.path}${reader.baud ? ` at ${reader.baud} baud` : ""}` : "unknown"]);
    rows.push(["slots", `${slots.recorded ?? "?"} of ${slots.capacity ?? "?"} used`]);
    rows.push(["sync", syncText(status.sync)]);
    rows.push(["watcher failures", String(status.watcher?.consecutive_failures ?? 0)]);
    const trail = status.trail ?? {};
    rows.push(["trail waiting", trail.on === false ? "trail off" : String(trail.waiting ?? 0)]);
  } else if (door.up) {
    rows.push(["status", "not answered yet"]);
  }
  const dl = el("dl");
  for (const [term, value] of rows) {
    const dd = el("dd", { text: value });
    if (term === "watcher failures" && value !== "0") dd.classList.add("warn");
    dl.append(el("dt", { text: term }), dd);
  }
  const href = `#/people/${encodeURIComponent(door.door)}`;
  return el(
    "article",
    { class: `card door ${door.up ? "up" : "down"}`, "data-door": door.door },
    el("h2", {}, el("span", { text: door.door }), el("span", { class: `state ${door.up ? "up" : "down"}`, text: door.up ? "up" : "down" })),
    dl,
    el("a", { href, class: "people-link" }, "People"),
  );
}

function renderDoors() {
  const list = $("doors-list");
  const doors = [...state.doors].sort((a, b) => a.door.localeCompare(b.door));
  list.replaceChildren(...doors.map(doorCard));
  $("doors-empty").hidden = doors.length > 0;
}

function fillDoorChoices() {
  const select = $("enroll-door");
  const chosen = select.value;
  const up = state.doors.filter((d) => d.up).map((d) => d.door).sort();
  select.replaceChildren(...up.map((name) => el("option", { value: name, text: name })));
  if (up.includes(chosen)) select.value = chosen;
  $("enroll-start").disabled = up.length === 0 || !isOperator() || state.enrolling;
  $("door-names").replaceChildren(...state.doors.map((d) => el("option", { value: d.door })));
}

// --- people on a door ---------------------------------------------------------

async function loadPeople(door) {
  state.people = { door, rows: [] };
  $("people-door").textContent = door;
  $("people-rows").replaceChildren();
  show($("people-error"), "");
  $("people-count").textContent = "loading…";
  try {
    const answer = await api("GET", `/api/doors/${encodeURIComponent(door)}/people`);
    if (state.people.door !== door) return;
    state.people.rows = Array.isArray(answer.people) ? answer.people : [];
    renderPeople();
  } catch (error) {
    $("people-count").textContent = "";
    show($("people-error"), error.message);
  }
}

function renderPeople() {
  const needle = $("people-search").value.trim().toLowerCase();
  const rows = state.people.rows.filter((p) => !needle || String(p.user).toLowerCase().includes(needle));
  $("people-rows").replaceChildren(
    ...rows.map((person) =>
      el(
        "tr",
        { "data-user": person.user },
        el("td", { text: person.user }),
        el("td", { text: String(person.slot) }),
        isOperator()
          ? el("td", { class: "actions" }, el("button", { type: "button", class: "danger delete-one", onclick: () => deleteOne(person) }, "Delete"))
          : el("td"),
      ),
    ),
  );
  const total = state.people.rows.length;
  $("people-count").textContent = needle ? `${rows.length} of ${total} shown` : `${total} enrolled`;
}

$("people-search").addEventListener("input", renderPeople);

// Asks in the page's own dialog; with `typed`, the OK button waits until
// exactly that text is typed. Resolves to true when confirmed.
function confirmDialog(text, typed) {
  const dialog = $("confirm-dialog");
  $("confirm-text").textContent = text;
  const input = $("confirm-typed");
  input.value = "";
  $("confirm-typed-label").hidden = !typed;
  $("confirm-typed-hint").textContent = typed ? `Type "${typed}" to confirm` : "";
  const ok = $("confirm-ok");
  ok.disabled = Boolean(typed);
  const onInput = () => (ok.disabled = input.value !== typed);
  input.addEventListener("input", onInput);
  return new Promise((resolve) => {
    dialog.addEventListener(
      "close",
      () => {
        input.removeEventListener("input", onInput);
        resolve(dialog.returnValue === "ok" && (!typed || input.value === typed));
      },
      { once: true },
    );
    dialog.returnValue = "";
    dialog.showModal();
    (typed ? input : $("confirm-ok")).focus();
  });
}

async function deleteOne(person) {
  const door = state.people.door;
  if (!(await confirmDialog(`Delete ${person.user} (slot ${person.slot}) from ${door}?`))) return;
  show($("people-error"), "");
  try {
    await api("DELETE", `/api/doors/${encodeURIComponent(door)}/people/${encodeURIComponent(person.user)}`);
    await loadPeople(door);
  } catch (error) {
    show($("people-error"), error.message);
  }
}

$("people-delete-all").addEventListener("click", async () => {
  const door = state.people.door;
  if (!(await confirmDialog(`Delete everyone enrolled on ${door}? The reader's slots are cleared.`, door))) return;
  show($("people-error"), "");
  try {
    await api("POST", `/api/doors/${encodeURIComponent(door)}/delete-all`, { confirm: door });
    await loadPeople(door);
  } catch (error) {
    show($("people-error"), error.message);
  }
});

// --- enroll -----------------------------------------------------------------

$("enroll-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const door = $("enroll-door").value;
  const user = $("enroll-user").value.trim();
  show($("enroll-error"), "");
  show($("enroll-result"), "");
  $("enroll-steps").replaceChildren();
  if (!door || !user) {
    show($("enroll-error"), !door ? "no door is up to enroll at" : "type the user to enroll");
    return;
  }
  state.enrolling = true;
  $("enroll-start").disabled = true;
  state.enrollId = null;
  try {
    const answer = await api("POST", `/api/doors/${encodeURIComponent(door)}/enroll`, { user });
    state.enrollId = answer.enrollment;
    for (const message of state.enrollPushes.get(state.enrollId) ?? []) showEnrollStep(message);
  } catch (error) {
    state.enrollId = undefined;
    state.enrolling = false;
    show($("enroll-error"), error.message);
    $("enroll-start").disabled = false;
  } finally {
    state.enrollPushes.clear();
  }
});

function onEnrollPush(message) {
  if (state.enrollId === null) {
    // Maybe ours, before its id is known; kept until the POST answers.
    const waiting = state.enrollPushes.get(message.id) ?? [];
    waiting.push(message);
    state.enrollPushes.set(message.id, waiting);
    return;
  }
  if (message.id === state.enrollId) showEnrollStep(message);
}

function showEnrollStep(message) {
  if (!message.done) {
    $("enroll-steps").append(el("li", { text: message.text ?? "" }));
    return;
  }
  const result = $("enroll-result");
  result.className = `result ${message.ok ? "ok" : "failed"}`;
  show(result, message.text ?? (message.ok ? `enrolled at slot ${message.slot}` : "the enrollment failed"));
  state.enrolling = false;
  fillDoorChoices();
}

// --- live -------------------------------------------------------------------

const REFUSALS = new Set(["refused", "unidentified", "verify-failed"]);

function liveItem(message) {
  const refused = REFUSALS.has(message.event);
  const who = message.user ? `${message.user}${message.slot !== null && message.slot !== undefined ? ` (slot ${message.slot})` : ""}` : "";
  return el(
    "li",
    { class: refused ? "refused" : "identified", "data-event": message.event ?? "" },
    el("span", { class: "when", text: message.at ? new Date(message.at).toLocaleTimeString() : "" }),
    el("span", { class: "door-name", text: message.door ?? "" }),
    el("span", { class: "what", text: message.event ?? "" }),
    who ? el("span", { class: "who", text: who }) : null,
    message.reason ? el("span", { class: "muted", text: message.reason }) : null,
  );
}

// A finger left on the sensor is identified again and again: the same event
// straight after the one on top only counts up there.
const REPEAT_MS = 10000;
const sameAs = (a, b) => a && ["door", "event", "user", "slot", "reason"].every((k) => (a[k] ?? null) === (b[k] ?? null));

function prependLive(message) {
  const list = $("live-list");
  const top = list.firstElementChild;
  if (top && sameAs(top.message, message) && Date.parse(message.at) - Date.parse(top.message.at) < REPEAT_MS) {
    top.repeats = (top.repeats ?? 1) + 1;
    let count = top.querySelector(".repeats");
    if (!count) top.append((count = el("span", { class: "repeats" })));
    count.textContent = `×${top.repeats}`;
    top.querySelector(".when").textContent = new Date(message.at).toLocaleTimeString();
    top.message = message;
    return;
  }
  const item = liveItem(message);
  item.message = message;
  list.prepend(item);
  while (list.children.length > LIVE_CAP) list.lastElementChild.remove();
}

// --- trail ------------------------------------------------------------------

// A datetime-local value is the browser's local time; the trail is UTC.
function utcOf(localValue) {
  if (!localValue) return null;
  const date = new Date(localValue);
  return Number.isNaN(date.getTime()) ? null : date.toISOString();
}

function trailFilter() {
  const filter = {};
  const user = $("trail-user").value.trim();
  const door = $("trail-door").value.trim();
  const eventName = $("trail-event").value;
  const from = utcOf($("trail-from").value);
  const until = utcOf($("trail-until").value);
  if (user) filter.user = user;
  if (door) filter.door = door;
  if (eventName) filter.event = eventName;
  if (from) filter.from = from;
  if (until) filter.until = until;
  return filter;
}

function query(params) {
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) if (value !== null && value !== undefined) search.set(key, value);
  const text = search.toString();
  return text ? `?${text}` : "";
}

function todayUtc() {
  return new Date().toISOString().slice(0, 10);
}

let trailOpened = false;
async function openTrail() {
  if (!$("chart-day").value) $("chart-day").value = todayUtc();
  if (!trailOpened) {
    trailOpened = true;
    await applyTrailFilter();
  } else {
    await Promise.all([loadTrailPage(), loadChart()]);
  }
}

async function applyTrailFilter() {
  state.trail.filter = trailFilter();
  state.trail.limit = Number($("trail-limit").value) || 50;
  state.trail.cursors = [null];
  $("trail-csv").href = `/api/trail.csv${query(state.trail.filter)}`;
  await Promise.all([loadTrailPage(), loadChart()]);
}

async function loadTrailPage() {
  const cursors = state.trail.cursors;
  const after = cursors[cursors.length - 1];
  show($("trail-error"), "");
  // Busy until the rows of this page are on it (a reader, or a test, knows
  // when the table is the one asked for).
  $("trail-rows").setAttribute("aria-busy", "true");
  try {
    const answer = await api("GET", `/api/trail${query({ ...state.trail.filter, after, limit: state.trail.limit })}`);
    renderTrail(answer.rows ?? [], answer.next ?? null);
  } catch (error) {
    renderTrail([], null);
    show($("trail-error"), error.message);
  }
}

function renderTrail(rows, next) {
  state.trail.next = next;
  $("trail-rows").replaceChildren(
    ...rows.map((row) =>
      el(
        "tr",
        { "data-event": row.event ?? "" },
        el("td", { text: row.at ? new Date(row.at).toLocaleString() : "", title: row.at ?? "" }),
        el("td", { text: row.door ?? "" }),
        el("td", { text: row.event ?? "" }),
        el("td", { text: row.user ?? "" }),
        el("td", { text: row.slot === null || row.slot === undefined ? "" : String(row.slot) }),
        el("td", { text: row.reason ?? row.error ?? "" }),
        el("td", { text: row.via ?? "" }),
        el("td", { text: row.by ?? "" }),
      ),
    ),
  );
  const page = state.trail.cursors.length;
  $("trail-page").textContent = rows.length ? `page ${page}` : page > 1 ? `page ${page}: no more rows` : "no rows match";
  $("trail-newer").disabled = page <= 1;
  $("trail-older").disabled = !next;
  $("trail-rows").setAttribute("aria-busy", "false");
}

$("trail-form").addEventListener("submit", (event) => {
  event.preventDefault();
  applyTrailFilter();
});
$("trail-older").addEventListener("click", () => {
  if (!state.trail.next) return;
  state.trail.cursors.push(state.trail.next);
  loadTrailPage();
});
$("trail-newer").addEventListener("click", () => {
  if (state.trail.cursors.length <= 1) return;
  state.trail.cursors.pop();
  loadTrailPage();
});
$("trail-limit").addEventListener("change", applyTrailFilter);
$("chart-day").addEventListener("change", loadChart);

// --- the chart ----------------------------------------------------------------

async function loadChart() {
  const day = $("chart-day").value || todayUtc();
  const door = state.trail.filter?.door ?? null;
  show($("chart-error"), "");
  try {
    const answer = await api("GET", `/api/trail/chart${query({ day, door })}`);
    drawChart(answer);
  } catch (error) {
    show($("chart-error"), error.message);
  }
}

function cssColour(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || "#888";
}

function chartWidth() {
  return Math.max(260, $("chart").clientWidth - 16);
}

function drawChart(answer) {
  const box = $("chart");
  if (typeof window.uPlot !== "function") {
    show($("chart-error"), "the chart library did not load (run scripts/setup on the console's machine)");
    return;
  }
  const hours = Array.from({ length: 24 }, (_, h) => h);
  const identified = hours.map((h) => Number(answer.identified?.[h] ?? 0));
  const refused = hours.map((h) => Number(answer.refused?.[h] ?? 0));
  const fg = cssColour("--fg");
  const line = cssColour("--line");
  // Side by side in each hour: identifications left of the tick, refusals right.
  const bars = (align) => (window.uPlot.paths && window.uPlot.paths.bars ? window.uPlot.paths.bars({ size: [0.4, 24], align }) : undefined);
  const axis = { stroke: fg, grid: { stroke: line, width: 1 }, ticks: { stroke: line, width: 1 } };
  const options = {
    width: chartWidth(),
    height: 240,
    title: `${answer.day ?? ""}${answer.door ? ` at ${answer.door}` : ""}`,
    scales: { x: { time: false, range: [-0.5, 23.5] }, y: { range: (_u, _min, max) => [0, Math.max(4, max + 1)] } },
    axes: [
      { ...axis, label: "hour (UTC)", values: (_u, splits) => splits.map((v) => (Number.isInteger(v) ? String(v).padStart(2, "0") : "")) },
      { ...axis, label: "count" },
    ],
    series: [
      { label: "hour" },
      { label: "identified", stroke: cssColour("--ok"), fill: cssColour("--ok"), paths: bars(-1), points: { show: false } },
      { label: "refused", stroke: cssColour("--bad"), fill: cssColour("--bad"), paths: bars(1), points: { show: false } },
    ],
  };
  if (state.chart) state.chart.destroy();
  box.replaceChildren();
  state.chart = new window.uPlot(options, [hours, identified, refused], box);
}

let resizeTimer = null;
window.addEventListener("resize", () => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => state.chart && state.chart.setSize({ width: chartWidth(), height: 240 }), 150);
});
matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => state.chart && loadChart());

// --- start ------------------------------------------------------------------

window.addEventListener("hashchange", onRoute);

(async function start() {
  try {
    loggedIn(await api("GET", "/api/me"));
  } catch (error) {
    if (error.status !== 401) show($("banner"), error.message);
    state.me = null;
    onRoute();
  }
})();

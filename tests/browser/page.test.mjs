// The page end to end: a real `zelvor --no-window` with a fake Android phone (the fake adb) and fake iPhones
// behind a fake usbmuxd (fake_iphones, no phone plugged in until a test plugs one), driven through Debian's
// chromium. Nothing leaves this machine: the browser resolves no host names and every request that
// is not for 127.0.0.1 is aborted.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, renameSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const EXE = process.env.ZELVOR_EXE;
const FAKES = process.env.ZELVOR_FAKES_DIR;
const ARTIFACTS = process.env.ZELVOR_ARTIFACTS || join(tmpdir(), "zelvor-page-artifacts");
const SERIAL = "emulator-5554";
// The Android phone is on a Wi-Fi network (only the fake adb ever hears of this address).
const WIFI_ROUTE = { match: "shell ip route", stdout: "192.168.56.0/24 dev wlan0 proto kernel scope link src 192.168.56.20\n" };

let home, app, appOutput = "", url, browser, page;
let iphones, iphonesOutput = "";
const pageErrors = [];
const consoleErrors = [];

async function waitFor(what, fn, ms = 15000) {
  const until = Date.now() + ms;
  let last;
  while (Date.now() < until) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("timed out waiting for " + what + (last instanceof Error ? ": " + last.message : ""));
}

// Sends one command to fake_iphones and waits for the line it answers with.
async function iphonesDo(command, answer) {
  iphones.stdin.write(command + "\n");
  await waitFor("fake_iphones: " + answer, () => iphonesOutput.split("\n").includes(answer));
}

// Replaces the fake adb's answers in one step (it reads them at every call).
function adbScript(rules) {
  const file = join(home, "adb-script.json");
  writeFileSync(file + ".new", JSON.stringify(rules));
  renameSync(file + ".new", file);
}

function adbCalls() {
  const log = join(home, "adb.log");
  if (!existsSync(log)) return [];
  return readFileSync(log, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l).args);
}

function savedData() {
  const file = join(home, ".brimsel", "data.json");
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : {};
}

async function shot(name) {
  await page.screenshot({ path: join(ARTIFACTS, name + ".png") });
}

async function toastText() {
  return page.locator("#toasts .toast").allTextContents();
}

// Requests the page sent, by action name, from the moment `record` is called.
const sent = [];
function sentTo(name) {
  return sent.filter((r) => r.name === name);
}

// Whether the phones' dot lies inside the map's box on screen.
async function dotInView() {
  return page.evaluate(() => {
    const dot = document.querySelector(".pos-marker");
    if (!dot) return false;
    const d = dot.getBoundingClientRect(), m = document.getElementById("map").getBoundingClientRect();
    const x = d.left + d.width / 2, y = d.top + d.height / 2;
    return x >= m.left && x <= m.right && y >= m.top && y <= m.bottom;
  });
}

async function typePoint(text) {
  await page.fill("#pick-coords", text);
  await page.click("#teleport");
}

async function clickMap(dx, dy) {
  const box = await page.locator("#map").boundingBox();
  await page.mouse.click(box.x + box.width / 2 + dx, box.y + box.height / 2 + dy);
}

before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  home = mkdtempSync(join(tmpdir(), "zelvor-page-"));
  const mux = join(home, "mux.sock");
  adbScript([WIFI_ROUTE]);
  iphones = spawn(join(FAKES, "fake_iphones"), [mux], { stdio: ["pipe", "pipe", "inherit"] });
  iphones.stdout.on("data", (d) => { iphonesOutput += d; });
  await waitFor("fake_iphones ready", () => iphonesOutput.startsWith("ready\n"));
  app = spawn(EXE, ["--no-window"], {
    env: {
      ...process.env,
      USBMUXD_SOCKET_ADDRESS: "UNIX:" + mux,
      HOME: home,
      PATH: FAKES + ":" + process.env.PATH,
      FAKE_ADB_LOG: join(home, "adb.log"),
      FAKE_ADB_SCRIPT: join(home, "adb-script.json"),
      FAKE_ADB_DEVICES: SERIAL + " device model:Pixel_7",
      // Bonjour hears nothing and the network scan sees no adapter: the scan sends nothing to the network.
      ZELVOR_TEST_BONJOUR: "",
      ZELVOR_TEST_NETWORK: "",
      ZELVOR_TEST_WIFI_LISTEN: "0.3",
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  app.stdout.on("data", (d) => { appOutput += d; });
  app.stderr.on("data", (d) => { appOutput += d; });
  // The installed program writes its output, the page address included, to its log file.
  const log = join(home, ".brimsel", "zelvor.log");
  url = await waitFor("the page address", () => {
    const text = appOutput + (existsSync(log) ? readFileSync(log, "utf8") : "");
    return (text.match(/http:\/\/127\.0\.0\.1:\d+\/\?k=[A-Za-z0-9_-]{32}/) || [])[0];
  });
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  await context.route((u) => !u.href.startsWith("http://127.0.0.1:"), (route) => route.abort());
  page = await context.newPage();
  page.on("pageerror", (e) => pageErrors.push(e.message));
  page.on("request", (r) => {
    const u = new URL(r.url());
    let body = null;
    try { body = r.postDataJSON(); } catch { /* not JSON */ }
    if (u.hostname === "127.0.0.1") sent.push({ name: u.pathname.slice(1), method: r.method(), body });
  });
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
});

after(async () => {
  if (browser) await browser.close();
  if (app && app.exitCode === null) app.kill("SIGKILL");
  if (iphones) iphones.stdin.end();
  // The home folder goes; the screenshots in ARTIFACTS stay for a look after a failure.
  try {
    if (home) rmSync(home, { recursive: true, force: true });
  } catch {
    // A process still ending may hold it; the system's temporary folder is cleaned in time anyway.
  }
});

// A test that fails with a dialog open would otherwise fail every test after it.
afterEach(async () => {
  if (!page || (app && app.exitCode !== null)) return;
  for (const [dialog, close] of [["#guide", "#guide-done"], ["#confirm", "#confirm-cancel"], ["#quit-confirm", "#quit-cancel"]])
    if (await page.locator(dialog + ".show").count()) await page.click(close);
});

test("the page opens with its token, theme and first-run guide", async () => {
  await page.goto(url);
  const html = await page.content();
  for (const placeholder of ["__TOKEN__", "__THEME__", "__GUIDE__", "__PLATFORM__"]) assert.ok(!html.includes(placeholder), placeholder);
  assert.equal(await page.locator("html").getAttribute("data-platform"), "linux");
  assert.equal(await page.locator("html").getAttribute("data-theme"), "day");
  await page.locator("#guide.show").waitFor();
  await shot("01-guide");
  await page.click("#guide-done");
  await waitFor("guide_seen saved", () => savedData().guide_seen === true);
  // The tiles cannot load here: the map says so and still works.
  await page.locator("#offline").waitFor({ state: "visible" });
});

test("the welcome dialog keeps the focus inside and closes on Escape; the page asks for no icon", async () => {
  await page.click("#guide-open");
  await page.locator("#guide.show").waitFor();
  for (const key of ["Tab", "Shift+Tab", "Tab"]) {
    await page.keyboard.press(key);
    assert.ok(await page.evaluate(() => document.getElementById("guide").contains(document.activeElement)), key);
  }
  await page.keyboard.press("Escape");
  await page.locator("#guide").waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "guide-open");
  assert.deepEqual(sent.filter((r) => r.method === "GET" && r.name !== "").map((r) => r.name), []);
  assert.deepEqual(consoleErrors.filter((e) => e.includes("403")), []);
});

test("the Android phone on USB is set up for Wi-Fi by itself and the page says so", async () => {
  await waitFor("adb connected over Wi-Fi", () =>
    adbCalls().some((a) => a.join(" ") === "-s " + SERIAL + " tcpip 5555") &&
    adbCalls().some((a) => a.join(" ") === "connect 192.168.56.20:5555"));
  await waitFor("the automatic note", async () =>
    (await page.locator("#auto-note").textContent()) === "Android phone: Wi-Fi ready. You can unplug.");
});

test("search finds Paris, France from the built-in place list", async () => {
  await page.fill("#search-text", "Paris, France");
  await page.click("#search-go");
  const coords = await waitFor("the picked point", async () => {
    const v = await page.inputValue("#pick-coords");
    return v ? v.split(",").map(Number) : null;
  });
  assert.ok(Math.abs(coords[0] - 48.85) < 0.1 && Math.abs(coords[1] - 2.35) < 0.1, String(coords));
  await shot("02-search");
});

test("teleport without a phone says so plainly", async () => {
  await page.click("#teleport");
  await waitFor("the failure", async () => (await toastText()).includes("Connect a phone first."));
});

test("a held arrow key on the Joystick tab with no phone sends once and shows one error", async () => {
  await page.click("#tab-joy");
  const before = sentTo("joystick").length;
  await page.keyboard.down("ArrowUp");
  await waitFor("the failure", async () => (await toastText()).some((t) => t.startsWith("Connect a phone first.")));
  // The key stays down: the browser repeats it, as a held key does.
  for (let i = 0; i < 20; i++) {
    await page.keyboard.down("ArrowUp");
    await new Promise((r) => setTimeout(r, 30));
  }
  await page.keyboard.up("ArrowUp");
  await page.waitForResponse((r) => new URL(r.url()).pathname === "/state");
  const held = sentTo("joystick").slice(before).filter((r) => r.body && r.body.bearing !== undefined);
  assert.equal(held.length, 1, JSON.stringify(held));
  const errors = await page.locator("#toasts .toast.error").allTextContents();
  assert.equal(errors.filter((t) => t.startsWith("Connect a phone first.")).length, 1, errors.join(" / "));
  // Pressed again, it is tried again; the same failure stays one toast, with a count (the teleport test
  // before may have counted in it too).
  const shown = page.locator("#toasts .toast.error", { hasText: "Connect a phone first." });
  const times = Number(((await shown.textContent()).match(/×(\d+)$/) || [0, 1])[1]);
  await page.keyboard.press("ArrowUp");
  await shown.filter({ hasText: "×" + (times + 1) }).waitFor();
  assert.equal(await shown.count(), 1);
  await page.click("#tab-go");
});

test("arrow keys on the map or in a field never steer the phones", async () => {
  const before = sentTo("joystick").length;
  for (const tab of ["#tab-go", "#tab-joy"]) {
    await page.click(tab);
    await page.focus("#map");
    await page.keyboard.press("ArrowUp");
    await page.focus("#joy-speed");
    await page.keyboard.press("ArrowLeft");
  }
  await page.click("#tab-go");
  await page.focus("#pick-name");
  await page.keyboard.press("ArrowDown");
  await page.waitForResponse((r) => new URL(r.url()).pathname === "/state");
  assert.deepEqual(sentTo("joystick").slice(before), []);
});

test("scan lists the fake phone and connect links it", async () => {
  await page.click("#tab-phones");
  await page.click("#scan");
  const row = page.locator("#devices li", { has: page.locator(`label[title*="${SERIAL}"]`) });
  await row.waitFor();
  await row.locator("input[type=checkbox]").check();
  await page.click("#connect");
  await page.locator("#links li .state-connected").waitFor({ timeout: 20000 });
  // The model as the notes name it: with blanks, not as adb spells it.
  assert.match(await row.locator("label").textContent(), /^Pixel 7 — Android/);
  await shot("03-phones");
});

test("the Connected list names the phone after a reload, and once a scan finds a name it lacked", async () => {
  const name = page.locator("#links li", { has: page.locator(".state-connected") }).locator(".name");
  for (const [forget, shown] of [[false, "Pixel 7 (USB)"], [true, "Android " + SERIAL + " (USB)"]]) {
    if (forget) await page.evaluate(() => localStorage.clear());
    await page.reload();
    await page.click("#tab-phones");
    await name.filter({ hasText: shown }).waitFor();
  }
  await page.click("#scan");
  await name.filter({ hasText: "Pixel 7 (USB)" }).waitFor();
});

test("the found phones use the panel's room, and the list scrolls only once that is full", async () => {
  await page.click("#tab-phones");
  const scanFinds = async (count) => {
    await page.click("#scan");
    await page.locator("#scan-status", { hasText: "Found " + count + "." }).waitFor();
  };
  try {
    for (const [others, full] of [[5, false], [40, true]]) {
      const lines = ["List of devices attached", SERIAL + " device model:Pixel_7"];
      for (let i = 0; i < others; i++) lines.push("R58M" + (1000 + i) + " unauthorized usb:1-" + i);
      adbScript([WIFI_ROUTE, { exact: "devices -l", stdout: lines.join("\n") + "\n\n" }]);
      await scanFinds(others + 1);
      const seen = await page.evaluate(() => {
        const box = (id) => document.getElementById(id).getBoundingClientRect();
        const list = document.getElementById("devices"), panel = document.getElementById("panel-phones");
        return {
          listScrolls: list.scrollHeight > list.clientHeight + 1,
          lastRowShown: list.lastElementChild.getBoundingClientRect().bottom <= box("devices").bottom + 1,
          panelScrolls: panel.scrollHeight > panel.clientHeight + 1,
          restoreShown: box("restore").bottom <= box("panel-phones").bottom,
        };
      });
      assert.deepEqual(seen, { listScrolls: full, lastRowShown: !full, panelScrolls: false, restoreShown: true },
        others + 1 + " phones found");
      await shot(full ? "03b-many-phones" : "03a-six-phones");
    }
  } finally {
    adbScript([WIFI_ROUTE]);
  }
  await scanFinds(1);
});

test("a map click and Teleport reach the phone", async () => {
  await page.click("#tab-go");
  await clickMap(60, -40);
  const picked = (await page.inputValue("#pick-coords")).split(",").map(Number);
  await page.fill("#pick-name", "Test spot");
  await page.click("#teleport");
  const text = picked[0].toFixed(7) + "," + picked[1].toFixed(7);
  await waitFor("the position at the fake adb", () =>
    adbCalls().some((a) => a.includes("set-test-provider-location") && a.some((x) => x.startsWith(text.slice(0, 8)))));
  await waitFor("the history entry", () => (savedData().history || []).some((h) => h.name === "Test spot"));
  await page.locator("#coords-pos", { hasText: picked[0].toFixed(6) }).waitFor();
  await shot("04-teleported");
});

test("typed coordinates drop the searched place's name", async () => {
  await page.fill("#search-text", "Paris, France");
  await page.click("#search-go");
  await waitFor("the searched name", async () => (await page.inputValue("#pick-name")) !== "");
  await typePoint("51.5007, -0.1246");
  await waitFor("the toast", async () => (await toastText()).includes("Teleported to 51.500700, -0.124600."));
  assert.ok(!(await toastText()).some((t) => t.includes("Paris")));
  await waitFor("the history entry", () => {
    const h = (savedData().history || [])[0];
    return h && h.point[0] === 51.5007 && h.point[1] === -0.1246 ? h : null;
  });
  assert.equal(savedData().history[0].name, "Map point");
});

test("text that is not latitude, longitude is refused at the field and nothing is sent", async () => {
  await page.click("#tab-go");
  for (const text of ["abc", "48.85 2.29 7", "48,8584 2,2945", "91, 2", "48.85, 181", "48.85,", ""]) {
    const before = sentTo("teleport").length;
    await typePoint(text);
    await page.locator("#pick-error").waitFor({ state: "visible" });
    assert.equal(await page.getAttribute("#pick-coords", "aria-invalid"), "true", text);
    await page.waitForResponse((r) => new URL(r.url()).pathname === "/state");
    assert.equal(sentTo("teleport").length, before, text + " sent nothing");
  }
  // The usual forms: a comma or blanks between the two, a decimal point.
  for (const [text, point] of [["51.5 -0.12", [51.5, -0.12]], ["51.5,-0.12", [51.5, -0.12]],
    [" -33.8568 ,  151.2153 ", [-33.8568, 151.2153]], ["+35.6586 139.7454", [35.6586, 139.7454]]]) {
    const before = sentTo("teleport").length;
    await typePoint(text);
    await waitFor(text + " sent", () => sentTo("teleport").length === before + 1);
    assert.deepEqual(sentTo("teleport")[before].body.point, point, text);
    assert.ok(await page.locator("#pick-error").isHidden(), text);
  }
});

test("the map follows the phones until the user moves it, and Follow phones brings it back", async () => {
  await page.click("#tab-go");
  const farAway = async (text) => {
    await typePoint(text);
    await page.locator("#coords-pos", { hasText: Number(text.split(",")[0]).toFixed(6) }).waitFor();
  };
  await farAway("51.5007, -0.1246");
  await waitFor("the dot in view after a jump to London", dotInView);
  await farAway("35.6586, 139.7454");
  await waitFor("the dot in view after a jump to Tokyo", dotInView);
  assert.ok(await page.isChecked("#follow"));
  // A drag by hand stops the following.
  const box = await page.locator("#map").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 150, box.y + box.height / 2 + 60, { steps: 8 });
  await page.mouse.up();
  assert.ok(!(await page.isChecked("#follow")));
  await farAway("-33.8568, 151.2153");
  await page.waitForResponse((r) => new URL(r.url()).pathname === "/state");
  assert.ok(!(await dotInView()), "the map stays where the user put it");
  await page.check("#follow");
  await waitFor("the dot in view again", dotInView);
  await shot("04b-following");
});

test("a two-point route plans, starts and shows progress", async () => {
  await page.click("#tab-route");
  await clickMap(-120, 80);
  await clickMap(120, -80);
  assert.equal(await page.locator("#route-points li").count(), 2);
  await page.click("#plan");
  await page.locator("#plan-length", { hasText: "Length" }).waitFor();
  await page.click(".speed-preset[data-speed='50']");
  await page.click("#start");
  await page.locator("#progress-text", { hasText: " of " }).waitFor();
  await waitFor("progress", async () => {
    const w = await page.locator("#progress-bar").evaluate((e) => parseFloat(e.style.width));
    return w > 0;
  });
  await shot("05-route");
  await page.click("#stop");
});

test("a teleport ends the route and clears its progress; a stop keeps it", async () => {
  const progress = () => page.locator("#progress-text").textContent();
  const running = async () => {
    await page.click("#tab-route");
    await page.click("#start");
    await waitFor("the route running", async () => / of /.test(await progress()) && !/\(stopped\)/.test(await progress()));
  };
  await running();
  await page.click("#tab-go");
  await clickMap(40, 40);
  await page.fill("#pick-name", "After the route");
  await page.click("#teleport");
  await waitFor("the progress cleared", async () => (await progress()) === "" &&
    (await page.locator("#progress-bar").evaluate((e) => parseFloat(e.style.width))) === 0);
  await page.locator("#move-status", { hasText: "Idle at" }).waitFor();
  // Cleared for good, not just until the next poll.
  await page.waitForResponse((r) => new URL(r.url()).pathname === "/state" && r.ok());
  await page.waitForResponse((r) => new URL(r.url()).pathname === "/state" && r.ok());
  assert.equal(await progress(), "");
  // A new route shows its progress again, and a stop leaves it in view.
  await running();
  await page.click("#stop");
  await waitFor("the stopped route's progress", async () => / of .*\(stopped\)$/.test(await progress()));
});

test("a favourite is added and removed", async () => {
  await page.click("#tab-go");
  await clickMap(-30, 30);
  await page.fill("#pick-name", "Fav one");
  await page.click("#fav-add");
  await page.click("#tab-places");
  await page.locator("#favorites li", { hasText: "Fav one" }).waitFor();
  assert.equal(savedData().favorites[0].name, "Fav one");
  await shot("06-places");
  await page.locator("#favorites li", { hasText: "Fav one" }).locator("button", { hasText: "Go" }).click();
  await waitFor("the Go toast", async () => (await toastText()).includes("Teleported to Fav one."));
  // Remove asks first; Cancel keeps the favourite.
  for (const answer of ["#confirm-cancel", "#confirm-yes"]) {
    await page.locator("#favorites li", { hasText: "Fav one" }).locator("button", { hasText: "Remove" }).click();
    await page.locator("#confirm.show", { hasText: "Fav one" }).waitFor();
    await page.click(answer);
    await page.locator("#confirm").waitFor({ state: "hidden" });
    if (answer === "#confirm-cancel") {
      await page.waitForResponse((r) => new URL(r.url()).pathname === "/state");
      assert.equal(savedData().favorites.length, 1);
    }
  }
  await page.locator("#favorites li", { hasText: "No favourites yet." }).waitFor();
  await waitFor("the favourite removed from data.json", () => savedData().favorites.length === 0);
  // Clear history asks first as well.
  assert.ok(savedData().history.length > 0);
  await page.click("#history-clear");
  await page.locator("#confirm.show").waitFor();
  await page.click("#confirm-cancel");
  await page.waitForResponse((r) => new URL(r.url()).pathname === "/state");
  assert.ok(savedData().history.length > 0);
});

test("a scheduled jump while the page is open is told in a toast", async () => {
  await page.click("#tab-go");
  await page.fill("#pick-coords", "48.8606, 2.3376");
  await page.fill("#pick-name", "Louvre");
  // This minute and the next, so that a minute ending meanwhile does not put the jump off to tomorrow.
  const times = await page.evaluate(() => {
    const at = (d) => String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
    const now = new Date();
    return [at(now), at(new Date(now.getTime() + 60000))];
  });
  await page.click("#tab-places");
  for (const [i, time] of times.entries()) {
    await page.fill("#sched-time", time);
    await page.click("#sched-add");
    await waitFor("the schedule item", async () => (await page.locator("#schedule li", { hasText: "Louvre" }).count()) === i + 1);
  }
  try {
    await waitFor("the jump's toast", async () => (await toastText()).includes("Scheduled jump to Louvre."), 75000);
  } finally {
    for (let i = 0; i < times.length; i++) {
      await page.locator("#schedule li", { hasText: "Louvre" }).first().locator("button", { hasText: "Remove" }).click();
      await page.click("#confirm-yes");
      await waitFor("the item removed", () => savedData().schedule.length === times.length - 1 - i);
    }
  }
});

test("a small GPX file imports as the route", async () => {
  await page.click("#tab-route");
  const gpx = `<?xml version="1.0"?><gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>
    <trkpt lat="48.85" lon="2.29"/><trkpt lat="48.86" lon="2.30"/><trkpt lat="48.87" lon="2.31"/></trkseg></trk></gpx>`;
  await page.setInputFiles("#import-file", { name: "walk.gpx", mimeType: "application/gpx+xml", buffer: Buffer.from(gpx) });
  await waitFor("three route points", async () => (await page.locator("#route-points li").count()) === 3);
  assert.match(await page.locator("#route-points li").first().textContent(), /48\.850000, 2\.290000/);
  const download = page.waitForEvent("download");
  await page.click("#export-kml");
  const file = await download;
  assert.equal(file.suggestedFilename(), "route.kml");
  assert.match(readFileSync(await file.path(), "utf8"), /<coordinates>[\s\S]*2\.29,48\.85/);
});

test("a long track file is drawn as a line with a start and an end; joined tracks are named in the toast", async () => {
  await page.click("#tab-route");
  const track = (n, lat) => "<trk><trkseg>" + Array.from({ length: n }, (_, i) =>
    `<trkpt lat="${(lat + i * 0.0005).toFixed(6)}" lon="${(2.29 + i * 0.0003).toFixed(6)}"/>`).join("") + "</trkseg></trk>";
  const gpx = `<?xml version="1.0"?><gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1">` +
    track(100, 48.80) + track(100, 48.90) + track(100, 49.00) + "</gpx>";
  await page.setInputFiles("#import-file", { name: "long.gpx", mimeType: "application/gpx+xml", buffer: Buffer.from(gpx) });
  await waitFor("the toast", async () =>
    (await toastText()).includes("Imported 300 points. 3 tracks joined; the gaps are straight lines."));
  assert.equal(await page.locator("#route-points li").count(), 300);
  const markers = await page.locator("#map .route-marker").count();
  assert.ok(markers <= 2, markers + " point markers on the map");
  assert.ok(await page.locator("#map .route-end").count() === 2, "start and end are marked");
  await shot("12a-long-track");
  // Zoomed in on a few points, they can be dragged again.
  await page.evaluate(() => map.setView([48.8005, 2.2903], 18));
  await waitFor("point markers when zoomed in", async () => (await page.locator("#map .route-marker").count()) > 0);
  // Deleting a point still works, and a right-click on the map deletes nothing.
  await page.locator("#route-points li").nth(5).locator("button", { hasText: "Delete" }).click();
  assert.equal(await page.locator("#route-points li").count(), 299);
  await page.locator("#map .route-marker").first().click({ button: "right" });
  assert.equal(await page.locator("#route-points li").count(), 299);
  // One point, in the singular.
  const one = `<?xml version="1.0"?><gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><wpt lat="48.85" lon="2.29"/></gpx>`;
  await page.setInputFiles("#import-file", { name: "one.gpx", mimeType: "application/gpx+xml", buffer: Buffer.from(one) });
  await waitFor("the toast", async () => (await toastText()).includes("Imported 1 point."));
});

test("Add to route takes the picked point, typed or searched", async () => {
  await page.click("#route-clear");
  await page.click("#tab-go");
  await page.fill("#pick-coords", "48.85, 2.29");
  await page.click("#route-add");
  await page.fill("#search-text", "Paris, France");
  await page.keyboard.press("Enter");
  await waitFor("the searched point", async () => (await page.inputValue("#pick-name")) !== "");
  await page.focus("#route-add");
  await page.keyboard.press("Enter");
  await page.click("#tab-route");
  const rows = await page.locator("#route-points li .name").allTextContents();
  assert.equal(rows.length, 2, rows.join(" / "));
  assert.match(rows[0], /48\.850000, 2\.290000/);
});

test("the other places found take the arrow keys, Enter and Escape", async () => {
  const choices = [["Springfield, Illinois", [39.80172, -89.64371]], ["Springfield, Missouri", [37.21533, -93.29824]],
    ["Springfield, Massachusetts", [42.10148, -72.58981]]].map(([name, point]) => ({ name, point }));
  await page.route("**/search", (route) => route.fulfill({ json: { name: choices[0].name, point: choices[0].point, choices } }));
  try {
    await page.click("#tab-go");
    await page.fill("#search-text", "Springfield");
    await page.keyboard.press("Enter");
    await page.locator("#choices").waitFor();
    const focused = () => page.evaluate(() => document.activeElement.textContent || document.activeElement.id);
    await page.keyboard.press("ArrowDown");
    assert.match(await focused(), /^Springfield, Illinois/);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    assert.match(await focused(), /^Springfield, Massachusetts/);
    await page.keyboard.press("ArrowUp");
    assert.match(await focused(), /^Springfield, Missouri/);
    await page.keyboard.press("Enter");
    assert.equal(await page.inputValue("#pick-name"), "Springfield, Missouri");
    assert.ok(await page.locator("#choices").isHidden());
    // Escape closes the list and gives the focus back to the field.
    await page.click("#search-go");
    await page.locator("#choices").waitFor();
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Escape");
    assert.ok(await page.locator("#choices").isHidden());
    assert.equal(await focused(), "search-text");
  } finally {
    await page.unroute("**/search");
  }
});

test("the night theme is saved", async () => {
  await page.click("#theme-toggle");
  assert.equal(await page.locator("html").getAttribute("data-theme"), "night");
  await waitFor("theme saved", () => savedData().theme === "night");
  await shot("07-night");
});

test("the Set-up tab checks this PC and shows no Windows section on Linux", async () => {
  await page.click("#tab-setup");
  await page.click("#health");
  const rows = page.locator("#health-rows tr");
  await rows.filter({ hasText: "Phones seen on Wi-Fi" }).waitFor({ timeout: 60000 });
  const labels = await rows.evaluateAll((trs) => trs.map((tr) => tr.cells[1].textContent));
  for (const label of ["Apple connection service (usbmuxd)", "Android tool (adb)", "Wi-Fi discovery (avahi)"])
    assert.ok(labels.includes(label), labels.join(" / "));
  assert.ok(!labels.includes("Windows C++ runtime"), "no Windows runtime row on Linux");
  // The fake Android phone on USB has its own row, marked ready.
  const phone = rows.filter({ hasText: "Pixel_7" });
  await phone.waitFor();
  assert.match(await phone.textContent(), /android\s+ready/);
  assert.equal(await phone.locator("td").first().textContent(), "\u2714");
  await shot("09-health");
  for (const id of ["driver", "driver-install", "network", "network-fix"])
    assert.ok(await page.locator("#" + id).isHidden(), id + " is hidden");
  assert.equal(await page.locator("#panel-setup h2", { hasText: "Windows" }).count(), 1);
  assert.ok(await page.locator("#panel-setup h2", { hasText: "Windows" }).isHidden());
});

test("a long action says it is busy until its reply comes", async () => {
  for (const [tab, button, busy, action] of [["#tab-setup", "#health", "Checking…", "health"],
    [null, "#search-go", "Searching…", "search"]]) {
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route("**/" + action, async (route) => { await held; await route.continue(); });
    try {
      if (tab) await page.click(tab);
      if (action === "search") await page.fill("#search-text", "Paris, France");
      const label = await page.textContent(button);
      await page.click(button);
      await page.locator(button, { hasText: busy }).waitFor();
      assert.ok(await page.isDisabled(button));
      release();
      await waitFor(button + " back", async () => (await page.textContent(button)) === label && !(await page.isDisabled(button)));
    } finally {
      release();
      await page.unroute("**/" + action);
    }
  }
});

test("a reply whose message reports a failure is shown as a failure", async () => {
  await page.click("#tab-setup");
  adbScript([WIFI_ROUTE, { match: "pair 127.0.0.1:37001", stdout: "Failed: Wrong password or connection was dropped.\n" },
    { match: "connect 127.0.0.1:37002", stdout: "connected to 127.0.0.1:37002\n" }]);
  try {
    for (const [address, code, kind, text] of [["127.0.0.1:37001", "123456", "error", "Failed: Wrong password or connection was dropped."],
      ["127.0.0.1:37002", "", "ok", "connected to 127.0.0.1:37002"]]) {
      await page.fill("#aw-address", address);
      await page.fill("#aw-code", code);
      await page.click("#android-wifi");
      await page.locator("#toasts .toast." + kind, { hasText: text }).waitFor();
    }
  } finally {
    adbScript([WIFI_ROUTE]);
  }
});

test("a plugged iPhone is paired as soon as Trust is tapped; Set up Wi-Fi and Show Developer Mode reach it", async () => {
  await page.click("#tab-phones");
  iphones.stdin.write("attach 17.4.1 dialog Test iPhone\n");
  const udid = (await waitFor("the attached phone", () => (iphonesOutput.match(/^attached (\S+)$/m) || [])[1]));
  // The trust watcher asks the phone to pair by itself; the page shows what to do.
  await page.locator("#auto-note", { hasText: "Tap Trust on the iPhone." }).waitFor({ timeout: 30000 });
  await iphonesDo("tap " + udid, "tapped " + udid);
  await page.locator("#auto-note", { hasText: "Test iPhone: Wi-Fi ready. You can unplug." }).waitFor({ timeout: 30000 });
  await waitFor("the phone paired, on Wi-Fi and paired for the Wi-Fi tunnel", () =>
    iphonesOutput.includes("\npaired " + udid + "\n") && iphonesOutput.includes("\nwifi " + udid + "\n") &&
    iphonesOutput.includes("\ntunnel-paired " + udid + "\n"));
  await shot("10-iphone-paired");

  await page.click("#tab-setup");
  await page.click("#pair-wifi");
  await page.locator("#toasts .toast.ok", { hasText: "Test iPhone: Wi-Fi ready. You can unplug." }).waitFor({ timeout: 60000 });
  await page.click("#devmode");
  await page.locator("#toasts .toast.ok", {
    hasText: "On the phone: Settings > Privacy & Security > Developer Mode > On, then restart." }).waitFor({ timeout: 60000 });
  await waitFor("the Developer Mode switch shown on the phone", () => iphonesOutput.includes("amfi " + udid + " 0\n"));
  await shot("11-iphone-setup");
  await iphonesDo("detach " + udid, "detached " + udid);
});

test("a trusted iPhone whose Wi-Fi step fails says so instead of asking for Trust again", async () => {
  await page.click("#tab-phones");
  iphones.stdin.write("attach 17.4.1 dialog-nowifi Broken iPhone\n");
  const udid = await waitFor("the second phone", () => (iphonesOutput.match(/^attached (\S+)$/gm) || [])[1]?.split(" ")[1]);
  await page.locator("#auto-note", { hasText: "Tap Trust on the iPhone." }).waitFor({ timeout: 30000 });
  await iphonesDo("tap " + udid, "tapped " + udid);
  const note = page.locator("#auto-note", { hasText: "Broken iPhone: trusted; Wi-Fi set-up failed (" });
  await note.waitFor({ timeout: 30000 });
  assert.match(await note.textContent(), /\)\. Press Set up Wi-Fi on the Set-up tab to try again\.$/);
  await shot("10b-iphone-wifi-failed");
  await iphonesDo("detach " + udid, "detached " + udid);
});

test("a note said again shows once, also after a reload", async () => {
  const text = "Pixel 7: same Wi-Fi as this PC? Connect both to one network.";
  let stamp = 1000;
  await page.route("**/state", async (route) => {
    const reply = await route.fetch();
    const body = await reply.json();
    body.auto = { text, stamp: stamp++ };
    await route.fulfill({ response: reply, json: body });
  });
  try {
    await page.click("#tab-phones");
    const count = async () => (await toastText()).filter((t) => t.startsWith(text)).length;
    await waitFor("the note's toast", async () => (await count()) === 1);
    await waitFor("three more polls", () => stamp >= 1004);
    assert.equal(await count(), 1);
    assert.equal(await page.textContent("#auto-note"), text);
    await page.reload();
    await waitFor("the note after the reload", async () => (await page.textContent("#auto-note")) === text);
    const at = stamp;
    await waitFor("two more polls", () => stamp >= at + 2);
    assert.equal(await count(), 0);
  } finally {
    await page.unroute("**/state");
  }
});

test("a program that stops answering is shown, and cleared when it answers again", async () => {
  await page.click("#tab-phones");
  await page.locator("#links li .state-connected").waitFor();
  app.kill("SIGSTOP");
  try {
    await page.locator("#not-answering", { hasText: "Zelvor is not answering" }).waitFor({ timeout: 20000 });
    assert.doesNotMatch(await page.textContent("#phones-summary"), /connected/);
    await shot("13-not-answering");
  } finally {
    app.kill("SIGCONT");
  }
  await page.locator("#not-answering").waitFor({ state: "hidden", timeout: 20000 });
  await page.locator("#phones-summary", { hasText: "connected" }).waitFor();
  assert.ok(await page.locator("#ended").isHidden());
});

test("Restore gives the phone its real location back and clears the stopped route's progress", async () => {
  // A favourite's Go has ended the earlier route, and a reload has emptied the page's route: run one and
  // stop it.
  await page.click("#tab-route");
  await clickMap(-100, 60);
  await clickMap(100, -60);
  await page.click("#start");
  await waitFor("the route running", async () => {
    if ((await page.locator("#progress-text").textContent()).includes(" of ")) return true;
    const failed = await page.locator("#toasts .toast.error").allTextContents();
    if (failed.length) throw new Error(failed.join(" / "));
    return false;
  });
  await page.click("#stop");
  await waitFor("the stopped route's progress", async () => / of .*\(stopped\)$/.test(await page.locator("#progress-text").textContent()));
  await page.click("#tab-phones");
  await page.click("#restore");
  await waitFor("the restore message", async () => (await toastText()).includes("Real location restored. Check Maps."), 30000);
  assert.ok(adbCalls().some((a) => a.includes("remove-test-provider")));
  await page.click("#tab-route");
  await waitFor("the progress cleared", async () => (await page.locator("#progress-text").textContent()) === "" &&
    (await page.locator("#progress-bar").evaluate((e) => parseFloat(e.style.width))) === 0);
});

test("the page fits the window at three sizes in both themes on every tab, with no script error", async () => {
  const tabs = await page.locator('[role="tab"]').evaluateAll((ts) => ts.map((t) => t.id));
  const theme = await page.getAttribute("html", "data-theme");
  try {
    for (const [width, height] of [[1024, 700], [1366, 768], [1920, 1080]]) {
      await page.setViewportSize({ width, height });
      for (const night of [false, true]) {
        if ((await page.getAttribute("html", "data-theme") === "night") !== night) await page.click("#theme-toggle");
        for (const id of tabs) {
          await page.click("#" + id);
          // The mouse wheel over the panel scrolls the panel at most, never the whole page.
          const panel = await page.locator(".tab.active").boundingBox();
          await page.mouse.move(panel.x + panel.width / 2, panel.y + panel.height - 20);
          await page.mouse.wheel(0, 2000);
          await page.waitForFunction(() => true);
          const seen = await page.evaluate(() => {
            const d = document.scrollingElement;
            return { tall: d.scrollHeight > innerHeight, wide: d.scrollWidth > innerWidth, scrolled: d.scrollTop + d.scrollLeft > 0 };
          });
          assert.deepEqual(seen, { tall: false, wide: false, scrolled: false }, width + "x" + height + " " + id + (night ? " night" : ""));
          if (id === "tab-route" && !night) await shot("14-" + width + "-route");
        }
        await shot("14-" + width + (night ? "-night" : "-day"));
        // The warning colour reads against the panel; the zoom buttons take the theme's colours.
        const colours = await page.evaluate(() => {
          const lum = (c) => {
            const [r, g, b] = c.match(/\d+/g).slice(0, 3).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
            return 0.2126 * r + 0.7152 * g + 0.0722 * b;
          };
          const probe = document.createElement("div");
          document.body.appendChild(probe);
          const css = (v) => { probe.style.color = "var(" + v + ")"; return getComputedStyle(probe).color; };
          const warn = css("--warn"), panel = css("--panel");
          probe.remove();
          const [a, b] = [lum(warn), lum(panel)].sort((x, y) => y - x);
          const zoom = document.querySelector(".leaflet-control-zoom a");
          return { contrast: (a + 0.05) / (b + 0.05), zoom: getComputedStyle(zoom).backgroundColor, panel };
        });
        assert.ok(colours.contrast >= 4.5, "warning contrast " + colours.contrast.toFixed(2));
        assert.equal(colours.zoom, colours.panel, "zoom buttons" + (night ? " at night" : ""));
      }
      // The header's controls reach across the window.
      const quit = await page.locator("#quit").boundingBox();
      assert.ok(width - (quit.x + quit.width) <= 24, width + ": Quit ends " + (width - quit.x - quit.width) + " px from the edge");
    }
  } finally {
    if (await page.getAttribute("html", "data-theme") !== theme) await page.click("#theme-toggle");
    await page.setViewportSize({ width: 1280, height: 800 });
  }
  assert.deepEqual(pageErrors, []);
});

test("Quit asks first; Cancel or Escape changes nothing", async () => {
  const quits = [];
  page.on("request", (r) => { if (new URL(r.url()).pathname === "/quit") quits.push(r.url()); });
  for (const cancel of [() => page.click("#quit-cancel"), () => page.keyboard.press("Escape")]) {
    await page.click("#quit");
    await page.locator("#quit-confirm.show").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), "quit-cancel");
    await shot("08a-quit-confirm");
    await cancel();
    await page.locator("#quit-confirm").waitFor({ state: "hidden" });
  }
  // The page goes on asking a running program for its state.
  await page.waitForResponse((r) => new URL(r.url()).pathname === "/state" && r.ok());
  assert.deepEqual(quits, []);
  assert.equal(app.exitCode, null);
  assert.ok(await page.locator("#ended").isHidden());
});

test("Quit ends the program and the page says so", async () => {
  await page.click("#quit");
  await page.click("#quit-yes");
  await page.locator("#ended.show").waitFor();
  await shot("08-ended");
  const code = await waitFor("the program's end", () => app.exitCode !== null ? { code: app.exitCode } : null, 30000);
  assert.equal(code.code, 0);
});

test("the page ran without script errors", () => {
  assert.deepEqual(pageErrors, []);
});

// The page end to end: a real `zelvor --no-window` with a fake Android phone (the fake adb) and fake iPhones
// behind a fake usbmuxd (fake_iphones, no phone plugged in until a test plugs one), driven through Debian's
// chromium. Nothing leaves this machine: the browser resolves no host names and every request that
// is not for 127.0.0.1 is aborted.
import { test, before, after } from "node:test";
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

test("scan lists the fake phone and connect links it", async () => {
  await page.click("#tab-phones");
  await page.click("#scan");
  const row = page.locator("#devices li", { hasText: "Pixel_7" });
  await row.waitFor();
  await row.locator("input[type=checkbox]").check();
  await page.click("#connect");
  await page.locator("#links li .state-connected").waitFor({ timeout: 20000 });
  await shot("03-phones");
});

test("the Connected list names the phone after a reload, and once a scan finds a name it lacked", async () => {
  const name = page.locator("#links li", { has: page.locator(".state-connected") }).locator(".name");
  for (const [forget, shown] of [[false, "Pixel_7 (USB)"], [true, "Android " + SERIAL + " (USB)"]]) {
    if (forget) await page.evaluate(() => localStorage.clear());
    await page.reload();
    await page.click("#tab-phones");
    await name.filter({ hasText: shown }).waitFor();
  }
  await page.click("#scan");
  await name.filter({ hasText: "Pixel_7 (USB)" }).waitFor();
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
  await page.locator("#favorites li", { hasText: "Fav one" }).locator("button", { hasText: "Remove" }).click();
  await page.locator("#favorites li", { hasText: "No favourites yet." }).waitFor();
  await waitFor("the favourite removed from data.json", () => savedData().favorites.length === 0);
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

test("Restore gives the phone its real location back and clears the stopped route's progress", async () => {
  await page.click("#tab-route");
  assert.match(await page.locator("#progress-text").textContent(), / of .*\(stopped\)$/);
  await page.click("#tab-phones");
  await page.click("#restore");
  await waitFor("the restore message", async () => (await toastText()).includes("Real location restored. Check Maps."), 30000);
  assert.ok(adbCalls().some((a) => a.includes("remove-test-provider")));
  await page.click("#tab-route");
  await waitFor("the progress cleared", async () => (await page.locator("#progress-text").textContent()) === "" &&
    (await page.locator("#progress-bar").evaluate((e) => parseFloat(e.style.width))) === 0);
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

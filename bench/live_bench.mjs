// What the live page costs the simulation: a run as fast as it goes with
// the page open in chromium against the same run without the page. Both
// wall times are navsim's own end line ("... simulated s in W s"); the
// paged run is the one started by the page's Restart, so the page watches
// it from power-up.
//
// usage: node bench/live_bench.mjs NAVSIM NODE_MODULES [RUNS]
import { spawn, spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";

const [navsim, modules, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 3);
const { chromium } = createRequire(path.resolve(modules, "x.js"))("playwright-core");
const chromiumPath = process.env.VNX_CHROMIUM || "/usr/bin/chromium";
const common = ["--quiet", "--console", "/dev/null"];
const wall = (err) => {
  const all = [...err.matchAll(/([\d.]+) simulated s in ([\d.]+) s/g)];
  return all.length ? Number(all[all.length - 1][2]) : NaN;
};

function plain(args) {
  const r = spawnSync(navsim, [...common, ...args], { encoding: "utf8" });
  return wall(r.stderr);
}

async function paged(browser, args) {
  const child = spawn(navsim, ["--serve", "0", "--pace", "max", ...common, ...args], { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  const url = await new Promise((resolve, reject) => {
    child.stderr.on("data", (d) => {
      err += d;
      const m = /live page on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(err);
      if (m) resolve(m[1]);
    });
    child.on("exit", () => reject(new Error(err)));
  });
  const page = await browser.newPage({ viewport: { width: 1400, height: 1100 } });
  await page.goto(url);
  await page.waitForSelector("#summary:not([hidden])", { timeout: 600000 });
  const ends = () => [...err.matchAll(/simulated s in/g)].length;
  const before = ends();
  await page.click("#restart");
  await page.waitForFunction(() => document.getElementById("summary").hidden, null, { timeout: 60000 });
  await page.waitForSelector("#summary:not([hidden])", { timeout: 600000 });
  while (ends() === before) await new Promise((r) => setTimeout(r, 50));
  await page.close();
  child.kill("SIGTERM");
  await new Promise((r) => child.on("exit", r));
  return wall(err);
}

const scenarios = [
  { name: "course, host build", args: [] },
  { name: "two hours holding after the course, host build", args: ["--soak", "--seconds", "7200"] },
  { name: "course, flash image on the emulator", args: ["--target", "arm"] },
];
const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
console.log("| run | without the page | with the page at max pace | ratio |");
console.log("|---|---|---|---|");
for (const s of scenarios) {
  let without = Infinity, withPage = Infinity;
  for (let i = 0; i < runs; ++i) {
    without = Math.min(without, plain(s.args));
    withPage = Math.min(withPage, await paged(browser, s.args));
  }
  console.log(`| ${s.name} | ${without.toFixed(1)} s | ${withPage.toFixed(1)} s | ${(without / withPage).toFixed(2)} |`);
}
await browser.close();

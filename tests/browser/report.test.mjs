// A campaign's report in a real browser: Debian's chromium, headless,
// driven by playwright-core. The page must ask for nothing beyond itself
// and show its plots: success and distance from the legs against each
// swept axis, the distribution of the largest distance from the legs, and
// the worst runs' tracks over their course.
//
// VNX_REPORT: the report.html of a merged campaign (the smoke campaign);
// VNX_NODE_MODULES: where playwright-core is installed; VNX_SCREENSHOT:
// where the page's picture goes; VNX_CHROMIUM: the browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { existsSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const report = process.env.VNX_REPORT;
const chromiumPath = process.env.VNX_CHROMIUM || "/usr/bin/chromium";
const modules = process.env.VNX_NODE_MODULES;
const screenshot = process.env.VNX_SCREENSHOT;

const missing = !existsSync(chromiumPath) ? `no browser at ${chromiumPath}`
  : !modules || !existsSync(path.join(modules, "playwright-core")) ? "playwright-core is not installed"
  : !report || !existsSync(report) ? "no report to open"
  : null;

test("the campaign report shows its plots and loads nothing else", { skip: missing || false, timeout: 60000 }, async () => {
  const { chromium } = createRequire(path.resolve(modules, "x.js"))("playwright-core");
  const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"] });
  try {
    const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    const url = pathToFileURL(report).href;
    const asked = [];
    await page.route("**/*", (route) => {
      const u = route.request().url();
      if (u === url) return route.continue();
      asked.push(u);
      return route.abort();
    });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(url, { waitUntil: "load" });
    assert.deepEqual(asked, [], "the page asked for more than itself");
    assert.deepEqual(errors, []);

    assert.match(await page.textContent("h1"), /Campaign smoke/);
    assert.match(await page.textContent("body"), /12 runs, 12 recorded; 100\.0 % arrived/);
    // Per swept axis (mix, gps-noise, seed): a success chart and a distance chart.
    const titles = await page.$$eval("svg > title", (t) => t.map((x) => x.textContent));
    for (const axis of ["mix", "gps-noise", "seed"]) {
      assert.ok(titles.includes(`success by ${axis}`), `no success plot for ${axis}: ${titles}`);
      assert.ok(titles.includes(`largest distance from the legs by ${axis}`), `no distance plot for ${axis}`);
    }
    assert.ok(titles.includes("largest distance from the legs, every run (m)"));
    // Three mixes, each with a bar as tall as all its runs arriving.
    const bars = await page.$$eval("svg:first-of-type rect.arr", (r) => r.map((x) => x.getBBox().height));
    assert.equal(bars.length, 3 + 1, "three bars and the key's swatch");
    const hist = await page.$$eval("rect.hist title", (t) => t.map((x) => Number(/: (\d+) runs/.exec(x.textContent)[1])));
    assert.equal(hist.reduce((a, b) => a + b, 0), 12, "the histogram holds every run");
    // The worst runs' tracks, drawn over the course's legs.
    const tracks = await page.$$eval("figure", (f) => f.map((x) => ({
      points: x.querySelector("polyline.track").points.numberOfItems,
      waypoints: x.querySelectorAll("circle.wp").length,
      caption: x.querySelector("figcaption").textContent,
    })));
    assert.equal(tracks.length, 4);
    for (const t of tracks) {
      assert.ok(t.points > 600, `a track of ${t.points} points`);
      assert.equal(t.waypoints, 11);
      assert.match(t.caption, /navsim .*--verify/, "its caption gives the replay command");
    }
    if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
  } finally {
    await browser.close();
  }
});

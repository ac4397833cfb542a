// The live page: draws what navsim's event stream says of the run, and
// sends the controls. It keeps the last picture when navsim goes away.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
const $ = (id) => document.getElementById(id);
const CONSOLE_LINES = 400;
const BURSTS_SHOWN = 60;

let run = null;       // the hello of the run shown
let state = null;     // its latest state
let track = [];       // [t, north, west]
let bursts = [];      // [t, direction, value, frames, errors]
let consoleText = "";
let ended = null;
let dirty = false;
let bounds = null;    // of the map, in metres: {minX, maxX, minY, maxY}

function el(name, attrs, parent) {
  const e = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (parent) parent.appendChild(e);
  return e;
}
// Map coordinates: east to the right, north up.
const mx = (p) => -p[1];
const my = (p) => -p[0];

function say(text) {
  const m = $("message");
  m.textContent = text;
  m.hidden = !text;
}

function reset(hello) {
  run = hello;
  state = null;
  track = [];
  bursts = [];
  consoleText = "";
  ended = null;
  bounds = null;
  $("summary").hidden = true;
  $("check").hidden = true;
  $("run-info").textContent = `${hello.source} · ${hello.target === "arm" ? "flash image on the emulator" : "host build"}`;
  const kind = $("fault-kind");
  kind.textContent = "";
  for (const f of hello.faults) {
    const o = document.createElement("option");
    o.value = f.name;
    o.textContent = f.title;
    o.title = f.help;
    kind.appendChild(o);
  }
  showFaultParams();
  $("fault-seconds").max = hello.max_fault_seconds;
  drawWaypoints();
}

// The values of the chosen fault, as the fault table gives them.
function showFaultParams() {
  const box = $("fault-params");
  box.textContent = "";
  const f = hello && hello.faults.find((x) => x.name === $("fault-kind").value);
  if (!f) return;
  for (const p of f.params) {
    const label = document.createElement("label");
    const input = document.createElement("input");
    input.type = "number";
    input.dataset.param = p.name;
    input.min = p.lo;
    input.max = p.hi;
    input.step = "any";
    if (p.value !== null) input.value = p.value;
    label.append(`${p.name} `, input, p.unit && !p.unit.startsWith("(") ? ` ${p.unit}` : "");
    box.appendChild(label);
  }
}

function fit(points) {
  for (const p of points) {
    const x = mx(p), y = my(p);
    if (!bounds) bounds = { minX: x, maxX: x, minY: y, maxY: y };
    bounds.minX = Math.min(bounds.minX, x);
    bounds.maxX = Math.max(bounds.maxX, x);
    bounds.minY = Math.min(bounds.minY, y);
    bounds.maxY = Math.max(bounds.maxY, y);
  }
}

function viewBox() {
  const pad = 0.08 * Math.max(bounds.maxX - bounds.minX, bounds.maxY - bounds.minY, 20);
  const b = [bounds.minX - pad, bounds.minY - pad, bounds.maxX - bounds.minX + 2 * pad, bounds.maxY - bounds.minY + 2 * pad];
  $("map").setAttribute("viewBox", b.join(" "));
  return b;
}

// Whether the last waypoint is the first again: then it is drawn once,
// labelled both.
function courseLoops() {
  const w = run.waypoints;
  return w.length > 1 && w[w.length - 1][0] === w[0][0] && w[w.length - 1][1] === w[0][1];
}

function drawWaypoints() {
  const g = $("waypoints");
  g.textContent = "";
  if (!run.course) return;
  const r = run.radius_north;
  const last = run.waypoints.length - 1, loops = courseLoops();
  fit(run.waypoints.flatMap((p) => [[p[0] + r, p[1] + r], [p[0] - r, p[1] - r]]));
  run.waypoints.forEach((p, i) => {
    if (i === last && loops) return;
    const w = el("g", { class: "wp", "data-index": i }, g);
    el("ellipse", { cx: mx(p), cy: my(p), rx: r * run.west_scale, ry: r, fill: "rgba(31,111,235,0.08)",
                    stroke: "#1f6feb", "stroke-width": 1, "vector-effect": "non-scaling-stroke" }, w);
    el("circle", { cx: mx(p), cy: my(p), r: 1.5, fill: "#1f6feb" }, w);
    const label = i === 0 && loops ? `0 / ${last}` : String(i);
    const t = el("text", { x: mx(p) + r * run.west_scale + 2, y: my(p) - 2, "font-size": 12, fill: "#1f6feb" }, w);
    t.textContent = label;
  });
  $("legs").setAttribute("points", run.waypoints.map((p) => `${mx(p)},${my(p)}`).join(" "));
}

function drawMap() {
  if (!bounds) return;
  const b = viewBox();
  const unit = b[2] / 100;
  for (const t of document.querySelectorAll("#waypoints text")) t.setAttribute("font-size", 2.4 * unit);
  const target = state ? state.index : -1;
  for (const w of document.querySelectorAll("#waypoints .wp")) {
    const i = Number(w.dataset.index);
    const on = i === target || (target === run.waypoints.length - 1 && i === 0 && courseLoops());
    w.querySelector("ellipse").setAttribute("fill", on ? "rgba(217,72,15,0.18)" : "rgba(31,111,235,0.08)");
    w.querySelector("ellipse").setAttribute("stroke", on ? "#d9480f" : "#1f6feb");
    w.querySelector("ellipse").setAttribute("stroke-width", on ? 2.5 : 1);
  }
  $("track").setAttribute("points", track.map((p) => `${mx([p[1], p[2]])},${my([p[1], p[2]])}`).join(" "));
  const v = state && state.vehicle;
  $("vehicle").setAttribute("visibility", v ? "visible" : "hidden");
  if (v) {
    const s = 2.2 * unit;
    $("arrow").setAttribute("d", `M0,${-s} L${0.6 * s},${0.7 * s} L0,${0.35 * s} L${-0.6 * s},${0.7 * s} Z`);
    // Headings grow from north toward west: counterclockwise on the map.
    $("vehicle").setAttribute("transform", `translate(${mx(v)},${my(v)}) rotate(${-v[2]})`);
  }
  drawScale(b);
}

function drawScale(b) {
  const want = b[2] / 5;
  const p = Math.pow(10, Math.floor(Math.log10(want)));
  const len = [5, 2, 1].map((k) => k * p).find((l) => l <= want) || p;
  const x0 = b[0] + b[2] * 0.04, y0 = b[1] + b[3] * 0.95;
  const line = $("scale-line");
  line.setAttribute("x1", x0);
  line.setAttribute("x2", x0 + len);
  line.setAttribute("y1", y0);
  line.setAttribute("y2", y0);
  const t = $("scale-text");
  t.setAttribute("x", x0);
  t.setAttribute("y", y0 - b[3] * 0.015);
  t.setAttribute("font-size", b[2] / 40);
  t.textContent = len >= 1000 ? `${len / 1000} km` : `${len} m`;
}

function fmt(v, unit) {
  return v === null || v === undefined ? "–" : unit ? `${v} ${unit}` : String(v);
}

function drawReport() {
  const r = state && state.report;
  if (!r) return;
  $("report-at").textContent = `at ${r.at.toFixed(1)} s`;
  $("r-position").textContent = `xpt ${fmt(r.x)}, ypt ${fmt(r.y)}`;
  $("r-latlon").textContent = r.lat ? `${r.lat}' N, ${r.lon}' W` : "–";
  $("r-desired").textContent = fmt(r.desired, "°");
  $("r-present").textContent = fmt(r.present, "°");
  $("r-error").textContent = fmt(r.error, "°");
  $("r-turn").textContent = r.turn === null ? "–" : r.turn ? "left (1)" : "right (0)";
  $("r-index").textContent = fmt(r.index);
  $("r-distance").textContent = fmt(r.distance, "units");
  $("r-encoder").textContent = `${fmt(r.encoder)} in 1 s, ${fmt(r.total)} in all`;
  $("r-gps").textContent = `${fmt(r.time)}, ${fmt(r.fix)}, ${fmt(r.satellites)}`;
}

function drawSteering() {
  const last = bursts[bursts.length - 1];
  if (last) {
    const v = last[2] < 0 ? "?" : last[2];
    $("burst-now").textContent = last[1] ? `◀ left ${v}` : `right ${v} ▶`;
  }
  const svg = $("bursts");
  const w = svg.clientWidth || 400, h = 80;
  svg.setAttribute("viewBox", `0 0 ${w} ${h}`);
  svg.textContent = "";
  el("line", { x1: 0, x2: w, y1: h / 2, y2: h / 2, stroke: "#c5ccd4" }, svg);
  const shown = bursts.slice(-BURSTS_SHOWN);
  const bw = w / BURSTS_SHOWN;
  shown.forEach((b, i) => {
    const share = Math.min(Math.max(b[2], 0), 55) / 55;
    const bar = share * (h / 2 - 4);
    // Left turns above the line, right turns below it.
    el("rect", { x: i * bw + 1, width: Math.max(bw - 2, 1), y: b[1] ? h / 2 - bar : h / 2, height: Math.max(bar, 1),
                 fill: b[4] ? "#c92a2a" : b[1] ? "#1f6feb" : "#d9480f" }, svg);
  });
  el("text", { x: 4, y: 12, "font-size": 11, fill: "#6b7785" }, svg).textContent = "left";
  el("text", { x: 4, y: h - 4, "font-size": 11, fill: "#6b7785" }, svg).textContent = "right";
}

function drawPins() {
  const pins = state && state.pins;
  if (!pins) return;
  const svg = $("pins");
  const w = svg.clientWidth || 1000, rows = pins.lines.length, rowH = 30, label = 80;
  svg.setAttribute("viewBox", `0 0 ${w} ${rows * rowH}`);
  svg.textContent = "";
  const span = (pins.to - pins.from) * 1e6 || 1;
  const sx = (us) => label + (us / span) * (w - label - 4);
  pins.lines.forEach((line, k) => {
    const hi = k * rowH + 6, lo = k * rowH + rowH - 6;
    let level = line.v0;
    let d = `M${sx(0)},${level ? hi : lo}`;
    for (const us of line.e) {
      level = !level;
      d += ` H${sx(us).toFixed(1)} V${level ? hi : lo}`;
    }
    d += ` H${sx(span)}`;
    el("path", { d, fill: "none", stroke: ["#69db7c", "#ffd43b", "#ff922b", "#74c0fc", "#e599f7"][k % 5], "stroke-width": 1 }, svg);
    el("text", { x: 4, y: k * rowH + rowH / 2 + 4, "font-size": 12, fill: "#c5ccd4" }, svg).textContent = line.name;
  });
  $("pins-window").textContent = `${pins.from.toFixed(2)} s to ${pins.to.toFixed(2)} s, as the logic trace holds them`;
}

function drawCheck() {
  const c = state && state.check;
  const box = $("check");
  const active = (state && state.active) || [];
  const list = $("active-faults");
  list.textContent = "";
  for (const a of active) {
    const li = document.createElement("li");
    li.textContent = `${a.title} until ${a.until.toFixed(1)} s`;
    list.appendChild(li);
  }
  if (!c) return;
  box.hidden = false;
  const lines = [
    `${c.reports} reports, ${c.power_ups} power-up(s), ${c.restarts} restart(s)`,
    `waypoint index outside the table: ${c.index_out_of_range}`,
    `${c.bursts} steering bursts, ${c.malformed} malformed, ${c.above_max} byte(s) above 55`,
    `${c.positions} positions checked against ${c.gga_sent} GGA sentences sent (${c.gga_corrupted} with flipped bits); oldest ${c.oldest} s`,
    `positions not sent: ${c.not_sent_checksum} through a checksum that held, ${c.not_sent_other} otherwise`,
    `GPS line: ${c.data_bits} data bits, ${c.bits_flipped} flipped, ${c.garbage_bytes} garbage bytes, ${c.bytes_dropped} bytes lost to dropouts`,
  ];
  box.textContent = "";
  const h = document.createElement("div");
  h.className = "verdict " + (c.passed ? "passed" : "failed");
  h.textContent = `Run check: ${c.passed ? "passing so far" : "FAILED"}`;
  box.appendChild(h);
  const ul = document.createElement("ul");
  for (const l of lines) {
    const li = document.createElement("li");
    li.textContent = l;
    ul.appendChild(li);
  }
  box.appendChild(ul);
  if (c.faults.length) {
    const f = document.createElement("div");
    f.className = "page-faults";
    f.textContent = "Switched on from this page: " + c.faults.join("; ");
    box.appendChild(f);
  }
}

function drawHeader() {
  if (!state) return;
  $("sim-time").textContent = `${state.t.toFixed(1)} s`;
  $("sim-time").dataset.t = state.t;
  const set = state.pace === null ? "max" : `${state.pace}×`;
  $("pace").textContent = ended ? `${set}, run ended` : state.paused ? "paused" : `${set} (running at ${state.rate}×)`;
  $("target").textContent = state.done ? `${state.index} (course done)` : String(state.index);
  $("reports").textContent = state.reports;
  $("reports").dataset.n = state.reports;
  $("pause").textContent = state.paused ? "Resume" : "Pause";
  $("pause").classList.toggle("on", state.paused);
  for (const b of document.querySelectorAll("#paces button")) {
    const p = b.dataset.pace === "max" ? null : Number(b.dataset.pace);
    b.classList.toggle("on", p === state.pace);
  }
}

function drawEnd() {
  if (!ended) return;
  $("summary").hidden = false;
  $("summary-title").textContent = ended.summary ? `Course summary (${ended.reason})` : `Run ended: ${ended.reason}`;
  let text = ended.summary || "";
  if (ended.check) text += (text ? "\n" : "") + ended.check;
  if (ended.wall !== undefined) text += `${text ? "\n" : ""}${ended.t} simulated s in ${ended.wall} s of wall time`;
  $("summary-text").textContent = text;
}

function drawConsole() {
  const pre = $("console");
  const atEnd = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
  pre.textContent = consoleText;
  if (atEnd) pre.scrollTop = pre.scrollHeight;
}

function draw() {
  dirty = false;
  if (!run) return;
  drawHeader();
  drawMap();
  drawReport();
  drawSteering();
  drawPins();
  drawCheck();
  drawConsole();
  drawEnd();
}

function changed() {
  if (!dirty) {
    dirty = true;
    requestAnimationFrame(draw);
  }
}

function connect() {
  const events = new EventSource("/events");
  const on = (kind, f) => events.addEventListener(kind, (e) => { f(JSON.parse(e.data)); changed(); });
  on("hello", reset);
  on("add", (a) => {
    track.push(...a.track);
    bursts.push(...a.bursts);
    if (bursts.length > 4 * BURSTS_SHOWN) bursts = bursts.slice(-BURSTS_SHOWN);
    fit(a.track.map((p) => [p[1], p[2]]));
  });
  // The whole track so far, thinned, and the latest bursts: in place of
  // what the adds before it gave.
  on("track", (a) => {
    track = a.track;
    bursts = a.bursts;
    fit(a.track.map((p) => [p[1], p[2]]));
  });
  on("log", (l) => {
    consoleText += l.text;
    const lines = consoleText.split("\n");
    if (lines.length > CONSOLE_LINES) consoleText = lines.slice(-CONSOLE_LINES).join("\n");
  });
  on("state", (s) => {
    state = s;
    if (s.vehicle) fit([s.vehicle]);
  });
  on("end", (e) => { ended = e; });
  events.onopen = () => { $("conn").hidden = true; };
  events.onerror = () => {
    const c = $("conn");
    c.hidden = false;
    c.textContent = "navsim is not answering: what you see is the last picture it sent. Trying again…";
  };
}

async function post(path) {
  try {
    const r = await fetch(path, { method: "POST" });
    say(r.ok ? "" : (await r.text()).replace(/^navsim: /, ""));
  } catch (e) {
    say("navsim is not answering; the control did not reach it");
  }
}

$("pause").addEventListener("click", () => post(state && state.paused ? "/api/resume" : "/api/pause"));
for (const b of document.querySelectorAll("#paces button")) {
  b.addEventListener("click", () => post(`/api/pace?x=${b.dataset.pace}`));
}
$("restart").addEventListener("click", () => post("/api/restart"));
$("fault-form").addEventListener("submit", (e) => {
  e.preventDefault();
  const kind = encodeURIComponent($("fault-kind").value);
  const seconds = encodeURIComponent($("fault-seconds").value);
  let values = "";
  for (const input of document.querySelectorAll("#fault-params input")) {
    if (input.value !== "") values += `&${input.dataset.param}=${encodeURIComponent(input.value)}`;
  }
  post(`/api/fault?kind=${kind}&seconds=${seconds}${values}`);
});
$("fault-kind").addEventListener("change", showFaultParams);
window.addEventListener("resize", changed);
connect();

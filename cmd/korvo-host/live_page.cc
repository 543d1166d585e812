// The metrics endpoint's live page and the figures it draws from: see
// metrics.h.
//
// The page is a constant: everything it shows it fetches from
// /live.json once a second and draws itself, and class names reach the
// document only as text nodes (textContent), never as markup, so a name
// from a policy cannot inject anything.  Rates are made in the browser
// from two readings of a class's byte counter and the host's times of
// those readings, so a fetch that falls between two polls draws nothing
// new rather than a false zero.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "metrics.h"

namespace korvo_host {

namespace {

// A JSON string; '<', '>' and '&' escaped too, so that the text is inert
// wherever it ends up.
void json_str(std::string &o, const std::string &s) {
    // Appends the whole literal, both quotes included, so a caller writes only the key and the
    // colon before it. An empty s gives two quotes with nothing between them, which is still valid
    // JSON.
    o += '"';
    for (char ch : s) {
        // Plain char may be signed. Without the cast a byte of 0x80 or above would be negative,
        // pass the u < 0x20 test and print as something like ffffffc3. With it such bytes reach
        // the last branch and are copied as they are, so UTF-8 names go through unchanged.
        const auto u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            o += '\\';
            o += ch;
        } else if (u < 0x20 || ch == '<' || ch == '>' || ch == '&' || u == 0x7f) {
            char b[8];
            // No value above 0x7f gets here, so the escape is exactly six characters and fits b
            // with its terminator.
            std::snprintf(b, sizeof b, "\\u%04x", u);
            o += b;
        } else {
            o += ch;
        }
    }
    o += '"';
}

// Appends one numeric member. The key is not escaped, so it must be a plain literal. The comma
// follows the member by default, so the last member of an object has to pass false or be written
// some other way.
void json_u64(std::string &o, const char *key, uint64_t v, bool comma = true) {
    char b[64];
    // Quotes, colon, comma, terminator and the 20 digits of the largest uint64_t take 25 of the 64
    // bytes, which leaves 39 for the key; the longest one used here, backlog_packets, has 15. A
    // key that did not fit would be cut off silently and leave broken JSON.
    std::snprintf(b, sizeof b, "\"%s\":%" PRIu64 "%s", key, v, comma ? "," : "");
    o += b;
}

}  // namespace

// Builds the document in one pass, in the order the members appear. The member names are a
// contract with the script in live_page_html(), which reads them by name: renaming one here
// without changing it there leaves the script with undefined values.
std::string format_live_json(const MetricsPage &p) {
    std::string o;
    // An estimate that saves reallocations, not a limit: 10 classes and 2 links reserve 256 + 4000
    // + 320 = 4576 bytes, and longer names just make the string grow.
    o.reserve(256 + p.classes.size() * 400 + p.links.size() * 160);
    o += "{\"version\":";
    json_str(o, p.version);
    char b[64];
    // The fixed text takes 24 bytes of b, which leaves ample room for the number. printf takes its
    // decimal point from the numeric locale and JSON accepts only a dot, so this and polled_s
    // below need a locale that uses one.
    std::snprintf(b, sizeof b, ",\"uptime_s\":%.3f,\"classes\":[", p.uptime_s);
    o += b;
    for (size_t i = 0; i < p.classes.size(); i++) {
        // ClassSample comes from the namespace korvohost, without the underscore, not from the
        // enclosing korvo_host.
        const korvohost::ClassSample &c = p.classes[i];
        // The separator goes before each object but the first, because JSON allows no trailing
        // comma. With no classes the array is simply empty.
        o += i == 0 ? "{" : ",{";
        // The script joins interface and direction with a space, as in "simeth0 out", and keeps
        // one section with its own history for each such pair. Class names therefore need to be
        // distinct only within a pair.
        o += "\"interface\":";
        json_str(o, c.iface);
        o += ",\"direction\":";
        json_str(o, c.direction);
        o += ",\"name\":";
        json_str(o, c.name);
        // A parent that is empty, or that names no class of the same direction, puts the class at
        // the top level of the table. The chart draws a class as a dashed root line only when its
        // parent is empty.
        o += ",\"parent\":";
        json_str(o, c.parent);
        // Carries the commas on both sides, since json_u64() writes none in front of its member.
        o += c.leaf ? ",\"leaf\":true," : ",\"leaf\":false,";
        // The bar in the table is scaled to max_bps, or to rate_bps when max_bps is 0. It turns
        // amber above 1.02 times rate_bps: with a rate of 2000000 that is from just over 2040000
        // bit/s.
        json_u64(o, "rate_bps", c.rate);
        json_u64(o, "max_bps", c.max);
        json_u64(o, "packets", c.packets);
        // Sent as the running total, not as a rate. Growth from 1000000 to 1250000 within one
        // second is drawn as 250000 * 8 = 2 Mbit/s; a total lower than the one before counts as no
        // growth.
        json_u64(o, "bytes", c.bytes);
        json_u64(o, "drops", c.drops);
        json_u64(o, "drop_bytes", c.drop_bytes);
        json_u64(o, "borrows", c.borrows);
        json_u64(o, "backlog_packets", c.qlen);
        json_u64(o, "backlog_bytes", c.qbytes);
        // The time of the reading, not of the request: the script divides by the difference of two
        // such values and skips a reading whose time has not advanced. Six decimals keep
        // microseconds, so 1500000000 ns goes out as 1.500000. The closing brace is part of the
        // format, so this member has to stay last.
        std::snprintf(b, sizeof b, "\"polled_s\":%.6f}", static_cast<double>(c.polled_ns) / 1e9);
        o += b;
    }
    o += "],\"links\":[";
    for (size_t i = 0; i < p.links.size(); i++) {
        const LinkCounters &l = p.links[i];
        o += i == 0 ? "{" : ",{";
        o += "\"name\":";
        json_str(o, l.name);
        o += l.up ? ",\"up\":true," : ",\"up\":false,";
        json_u64(o, "tx_frames", l.tx_frames);
        json_u64(o, "tx_bytes", l.tx_bytes);
        json_u64(o, "rx_frames", l.rx_frames);
        // The last member of the object, hence no comma. One stray comma would make the browser's
        // parser reject the whole document, and the page would report no answer from the host.
        json_u64(o, "rx_bytes", l.rx_bytes, false);
        o += '}';
    }
    o += "]}\n";
    return o;
}

// Returns a string literal: it lives as long as the program, is the same on each call and must not
// be freed. In the script, tick() fetches the figures, update() turns them into rates and a
// history per class, and draw_table() and draw_chart() rebuild their part from that. The next
// fetch is scheduled only after the current one has ended, so requests do not overlap; after a
// failure the last drawing stays and only the status line changes.
const char *live_page_html() {
    return R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>korvo live</title>
<style>
  :root { --fg: #1d2430; --muted: #677083; --line: #d9dde5; --bg: #f6f7f9; --card: #fff; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 14px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif; color: var(--fg);
         background: var(--bg); }
  header { display: flex; align-items: baseline; gap: 16px; padding: 12px 20px; background: var(--card);
           border-bottom: 1px solid var(--line); }
  header h1 { margin: 0; font-size: 18px; }
  header .meta { color: var(--muted); }
  #status.stale { color: #b3261e; font-weight: 600; }
  main { padding: 16px 20px; display: grid; gap: 16px; }
  section.direction { background: var(--card); border: 1px solid var(--line); border-radius: 6px; padding: 12px 16px; }
  section.direction h2 { margin: 0 0 8px; font-size: 16px; }
  .wrap { display: grid; grid-template-columns: 1fr; gap: 8px; }
  .scroll { overflow-x: auto; }
  table { border-collapse: collapse; width: 100%; font-variant-numeric: tabular-nums; }
  th, td { padding: 4px 8px; border-bottom: 1px solid var(--line); text-align: right; white-space: nowrap; }
  th { color: var(--muted); font-weight: 500; font-size: 12px; }
  th:first-child, td:first-child { text-align: left; }
  td.name .swatch { display: inline-block; width: 10px; height: 10px; border-radius: 2px; margin-right: 6px;
                    vertical-align: -1px; }
  td.name .tree { color: var(--muted); white-space: pre; }
  tr.inner td.name { font-weight: 600; }
  .bar { position: relative; display: inline-block; width: 70px; height: 8px; background: #eceff3;
         border-radius: 4px; margin-left: 6px; vertical-align: 0; overflow: hidden; }
  .bar i { position: absolute; left: 0; top: 0; bottom: 0; background: #4c78a8; }
  .bar i.borrowing { background: #f2a541; }
  svg.chart { width: 100%; height: auto; display: block; }
  svg.chart text { font-size: 11px; fill: var(--muted); }
  svg.chart .grid { stroke: var(--line); stroke-width: 1; }
  svg.chart polyline { fill: none; stroke-width: 2; stroke-linejoin: round; }
  svg.chart polyline.root { stroke-width: 1.5; stroke-dasharray: 4 3; }
  .empty { color: var(--muted); }
  footer { padding: 0 20px 16px; color: var(--muted); font-size: 12px; }
</style>
</head>
<body>
<header>
  <h1>korvo live</h1>
  <span class="meta" id="version"></span>
  <span class="meta" id="uptime"></span>
  <span class="meta" id="status">waiting for the first figures</span>
</header>
<main id="directions"><p class="empty" id="none">No shaped direction has classes yet.</p></main>
<footer>Sent rate per class over the last five minutes, from the host's counters read once a second.
  A class's figures include its descendants'. This page only reads; it changes nothing.</footer>
<script>
"use strict";
const WINDOW_S = 300;
const COLORS = ["#4c78a8", "#f58518", "#54a24b", "#e45756", "#72b7b2", "#b279a2", "#eeca3b", "#9d755d",
                "#ff9da6", "#bab0ac", "#2f6f9f", "#8c6d31"];
const NS = "http://www.w3.org/2000/svg";
const dirs = new Map();  // "simeth0 out" -> state of that direction

function el(tag, attrs, text) {
  const e = tag.startsWith("svg:") ? document.createElementNS(NS, tag.slice(4)) : document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}
function mbit(bps) {
  if (bps >= 1e9) return (bps / 1e9).toFixed(2) + " Gbit/s";
  if (bps >= 1e6) return (bps / 1e6).toFixed(2) + " Mbit/s";
  if (bps >= 1e3) return (bps / 1e3).toFixed(1) + " kbit/s";
  return bps.toFixed(0) + " bit/s";
}
function span(s) {
  const d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60);
  return "up " + (d ? d + "d " : "") + (d || h ? h + "h " : "") + m + "m " + Math.floor(s % 60) + "s";
}

// The classes of a direction in tree order, each with its depth.
function tree(classes) {
  const kids = new Map();
  const names = new Set(classes.map(c => c.name));
  for (const c of classes) {
    const p = names.has(c.parent) ? c.parent : "";
    if (!kids.has(p)) kids.set(p, []);
    kids.get(p).push(c);
  }
  const out = [];
  const walk = (p, depth, prefix) => {
    const list = kids.get(p) || [];
    list.forEach((c, i) => {
      const last = i === list.length - 1;
      out.push({c, depth, branch: depth === 0 ? "" : prefix + (last ? "\u2514\u2500 " : "\u251c\u2500 ")});
      if (out.length <= classes.length) walk(c.name, depth + 1, depth === 0 ? "" : prefix + (last ? "   " : "\u2502  "));
    });
  };
  walk("", 0, "");
  return out;
}

function direction(key) {
  let d = dirs.get(key);
  if (d) return d;
  document.getElementById("none")?.remove();
  const sec = el("section", {class: "direction", "data-direction": key});
  sec.append(el("h2", {}, key.replace(" ", " \u2014 ")));
  const wrap = el("div", {class: "wrap"});
  const table = el("table", {class: "classes"});
  const head = el("tr");
  for (const h of ["class", "rate", "max", "sent", "backlog", "drops"]) head.append(el("th", {}, h));
  const thead = el("thead");
  thead.append(head);
  table.append(thead);
  const body = el("tbody");
  table.append(body);
  const svg = el("svg:svg", {class: "chart", viewBox: "0 0 1200 240", role: "img",
                             "aria-label": "sent rate per class, last five minutes"});
  const scroll = el("div", {class: "scroll"});
  scroll.append(table);
  wrap.append(scroll, svg);
  sec.append(wrap);
  document.getElementById("directions").append(sec);
  d = {body, svg, hist: new Map(), colors: new Map()};
  dirs.set(key, d);
  return d;
}

function update(fig) {
  document.getElementById("version").textContent = "version " + fig.version;
  document.getElementById("uptime").textContent = span(fig.uptime_s);
  const by = new Map();
  for (const c of fig.classes) {
    const k = c.interface + " " + c.direction;
    if (!by.has(k)) by.set(k, []);
    by.get(k).push(c);
  }
  for (const [key, classes] of by) {
    const d = direction(key);
    // Rates from the counters' growth between two readings of the host.
    for (const c of classes) {
      let h = d.hist.get(c.name);
      if (!h) { h = {points: [], last: null, rate: 0, drate: 0}; d.hist.set(c.name, h); }
      if (!d.colors.has(c.name)) d.colors.set(c.name, COLORS[d.colors.size % COLORS.length]);
      if (h.last && c.polled_s > h.last.polled_s) {
        const dt = c.polled_s - h.last.polled_s;
        const db = c.bytes >= h.last.bytes ? c.bytes - h.last.bytes : 0;
        const dd = c.drops >= h.last.drops ? c.drops - h.last.drops : 0;
        h.rate = db * 8 / dt;
        h.drate = dd / dt;
        h.points.push([c.polled_s, h.rate]);
      }
      if (!h.last || c.polled_s > h.last.polled_s) h.last = c;
      while (h.points.length && h.points[0][0] < c.polled_s - WINDOW_S) h.points.shift();
    }
    draw_table(d, classes);
    draw_chart(d, classes);
  }
}

function draw_table(d, classes) {
  const rows = [];
  for (const {c, branch} of tree(classes)) {
    const h = d.hist.get(c.name);
    const tr = el("tr", {"data-class": c.name, class: c.leaf ? "leaf" : "inner"});
    const name = el("td", {class: "name"});
    name.append(el("span", {class: "tree"}, branch), el("span", {class: "swatch", style: "background:" + d.colors.get(c.name)}),
                el("span", {class: "class-name"}, c.name));
    const sent = el("td", {class: "sent-rate", "data-bps": String(Math.round(h.rate))}, mbit(h.rate));
    const bar = el("span", {class: "bar", title: "sent rate against the class's max; amber: above its rate (borrowing)"});
    const top = c.max_bps || c.rate_bps;
    const fill = el("i", {class: h.rate > c.rate_bps * 1.02 ? "borrowing" : ""});
    fill.style.width = Math.min(100, top ? 100 * h.rate / top : 0).toFixed(1) + "%";
    bar.append(fill);
    sent.append(bar);
    tr.append(name, el("td", {class: "rate"}, mbit(c.rate_bps)), el("td", {class: "max"}, mbit(c.max_bps)), sent,
              el("td", {class: "backlog"}, c.backlog_packets + " pkt / " + (c.backlog_bytes / 1024).toFixed(1) + " KiB"),
              el("td", {class: "drops"}, h.drate.toFixed(0) + "/s"));
    rows.push(tr);
  }
  d.body.replaceChildren(...rows);
}

function draw_chart(d, classes) {
  const W = 1200, H = 240, L = 96, R = 12, T = 10, B = 24;
  const now = Math.max(...classes.map(c => c.polled_s));
  let top = 0;
  for (const c of classes) for (const p of d.hist.get(c.name).points) top = Math.max(top, p[1]);
  top = top > 0 ? top * 1.1 : 1e6;
  const step = Math.pow(10, Math.floor(Math.log10(top / 4)));
  const tick = [1, 2, 5, 10].map(m => m * step).find(s => top / s <= 5);
  const x = t => L + (W - L - R) * (1 - (now - t) / WINDOW_S);
  const y = v => T + (H - T - B) * (1 - v / top);
  const parts = [];
  for (let v = 0; v <= top; v += tick) {
    parts.push(el("svg:line", {class: "grid", x1: L, x2: W - R, y1: y(v), y2: y(v)}));
    parts.push(el("svg:text", {x: L - 6, y: y(v) + 4, "text-anchor": "end"}, mbit(v)));
  }
  for (let s = 0; s <= WINDOW_S; s += 60) {
    parts.push(el("svg:text", {x: x(now - s), y: H - 6, "text-anchor": s === 0 ? "end" : "middle"},
                  s === 0 ? "now" : "\u2212" + s / 60 + " min"));
  }
  for (const c of classes) {
    const pts = d.hist.get(c.name).points;
    if (!pts.length) continue;
    const line = el("svg:polyline", {class: c.parent === "" ? "root" : "leaf", "data-class": c.name,
      stroke: c.parent === "" ? "#8a93a3" : d.colors.get(c.name),
      points: pts.map(p => x(p[0]).toFixed(1) + "," + y(p[1]).toFixed(1)).join(" ")});
    line.append(el("svg:title", {}, c.name + ": " + mbit(pts[pts.length - 1][1])));
    parts.push(line);
  }
  d.svg.replaceChildren(...parts);
}

let failures = 0;
async function tick() {
  try {
    const r = await fetch("/live.json", {cache: "no-store"});
    if (!r.ok) throw new Error("HTTP " + r.status);
    update(await r.json());
    failures = 0;
    const st = document.getElementById("status");
    st.textContent = "updated " + new Date().toLocaleTimeString();
    st.className = "meta";
  } catch (e) {
    failures++;
    const st = document.getElementById("status");
    st.textContent = "no answer from the host (" + e.message + ")";
    st.className = "meta stale";
  }
  setTimeout(tick, 1000);
}
tick();
</script>
</body>
</html>
)HTML";
}

}  // namespace korvo_host

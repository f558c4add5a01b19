// The monitor's web page: one HTML document with its style and script inline. The script reads
// /api/state every few seconds and draws it with DOM text nodes only (textContent, never
// innerHTML), so agent strings, addresses and model names that peers chose are shown as text
// and never read as markup.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "varnel/monitor.hpp"

namespace varnel::monitor {
namespace {

constexpr std::string_view style = R"css(
:root { --bg:#f6f7f9; --card:#fff; --ink:#1d2430; --muted:#6b7383; --line:#e2e5ea;
        --ok:#1f8f4e; --bad:#c2352b; --warn:#b7791f; --accent:#2b5fb4; }
* { box-sizing:border-box; }
body { margin:0; font:14px/1.45 system-ui,-apple-system,"Segoe UI",sans-serif; background:var(--bg); color:var(--ink); }
header { display:flex; flex-wrap:wrap; align-items:baseline; gap:.5rem 1.5rem; padding:1rem 1.5rem; background:#1d2430; color:#fff; }
header h1 { margin:0; font-size:1.2rem; font-weight:600; }
header .sub { color:#b9c1cf; font-size:.85rem; }
#status { margin-left:auto; font-size:.85rem; }
#status.stale { color:#ffb3ab; }
main { padding:1rem 1.5rem 2rem; display:grid; gap:1rem; }
.totals { display:grid; grid-template-columns:repeat(auto-fill,minmax(140px,1fr)); gap:.75rem; }
.total { background:var(--card); border:1px solid var(--line); border-radius:8px; padding:.6rem .8rem; }
.total .value { font-size:1.5rem; font-weight:600; }
.total .label { color:var(--muted); font-size:.8rem; }
section { background:var(--card); border:1px solid var(--line); border-radius:8px; padding:.8rem 1rem; overflow-x:auto; }
section h2 { margin:0 0 .6rem; font-size:1rem; }
section h3 { margin:.4rem 0; font-size:.95rem; }
table { border-collapse:collapse; width:100%; }
th, td { text-align:left; padding:.3rem .6rem; border-bottom:1px solid var(--line); vertical-align:top; white-space:nowrap; }
th { color:var(--muted); font-weight:500; font-size:.8rem; }
td.wrap { white-space:normal; word-break:break-all; }
.mono { font-family:ui-monospace,SFMono-Regular,Menlo,monospace; font-size:.82rem; }
.pill { display:inline-block; padding:0 .45rem; border-radius:999px; font-size:.75rem; border:1px solid var(--line); }
.ok { color:var(--ok); } .bad { color:var(--bad); } .warn { color:var(--warn); } .muted { color:var(--muted); }
tr.missing td { background:#fdf0ef; }
.empty { color:var(--muted); font-style:italic; }
)css";

constexpr std::string_view script = R"js(
"use strict";
const REFRESH_MS = 3000;
const $ = (id) => document.getElementById(id);

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}
function shortPeer(id) { return id && id.length > 16 ? id.slice(0, 8) + "\u2026" + id.slice(-6) : (id || ""); }
function peerCell(id) { const td = el("td", shortPeer(id), "mono"); if (id) td.title = id; return td; }
function ago(secs, now) {
  if (!secs) return "";
  const d = Math.max(0, now - secs);
  if (d < 60) return d + " s ago";
  if (d < 3600) return Math.floor(d / 60) + " min ago";
  return Math.floor(d / 3600) + " h ago";
}
function clock(secs) { return new Date(secs * 1000).toLocaleTimeString(); }
function duration(secs) {
  const h = Math.floor(secs / 3600), m = Math.floor(secs % 3600 / 60), s = secs % 60;
  return h ? h + " h " + m + " min" : m ? m + " min " + s + " s" : s + " s";
}
function row(cells) { const tr = document.createElement("tr"); for (const c of cells) tr.append(c); return tr; }
function emptyRow(cols, text) { const td = el("td", text, "empty"); td.colSpan = cols; return row([td]); }

function drawTotals(m) {
  const items = [
    ["Known nodes", m.known_nodes], ["Connected", m.connected_nodes],
    ["Connections", m.open_connections], ["Routing table", m.routing_table_peers],
    ["Clusters", m.clusters], ["Shards", m.shards], ["Replicas", m.replicas],
    ["Complete pipelines", m.complete_pipelines], ["DHT lookups", m.lookups],
    ["Uptime", duration(m.uptime_secs)],
  ];
  const box = $("totals");
  box.replaceChildren(...items.map(([label, value]) => {
    const d = el("div", null, "total");
    d.append(el("div", value, "value"), el("div", label, "label"));
    return d;
  }));
}

function drawClusters(clusters, now) {
  const box = $("clusters");
  const names = Object.keys(clusters);
  if (names.length === 0) { box.replaceChildren(el("p", "No shard announcements seen in the DHT yet.", "empty")); return; }
  box.replaceChildren(...names.map((name) => {
    const c = clusters[name];
    const div = el("div", null, "cluster");
    div.dataset.cluster = name;
    const head = el("h3");
    head.append(el("span", name + (c.model_name ? " \u2014 " + c.model_name : "")), " ");
    const complete = el("span", c.is_complete ? "complete" : "incomplete", "pill " + (c.is_complete ? "ok" : "bad"));
    head.append(complete, " ",
      el("span", c.discovered_shards + "/" + (c.expected_shards || "?") + " shards, " + c.total_replicas + " replicas", "muted"));
    div.append(head);
    const table = el("table");
    table.append(row(["Shard", "Layers", "Replicas", "Place", "Best replica", "All replicas"].map((h) => el("th", h))));
    const body = el("tbody");
    const rows = c.shards.map((s) => ({ id: s.shard_id, s }));
    for (const id of c.missing_shards) rows.push({ id, s: null });
    rows.sort((a, b) => a.id - b.id);
    for (const { id, s } of rows) {
      let tr;
      if (s) {
        const place = [s.entry ? "entry" : "", s.exit ? "exit" : ""].filter(Boolean).join(", ");
        const all = el("td", null, "wrap mono");
        s.peers.forEach((p, i) => { const d = el("div", shortPeer(p) + " " + (s.addresses[i] || "")); d.title = p; all.append(d); });
        tr = row([el("td", id), el("td", s.layer_start + "\u2013" + s.layer_end), el("td", s.replicas, s.replicas > 1 ? "ok" : ""),
                  el("td", place), peerCell(s.best_peer), all]);
      } else {
        tr = row([el("td", id), el("td", ""), el("td", "0", "bad"), el("td", ""), el("td", "missing", "bad"), el("td", "")]);
        tr.className = "missing";
      }
      tr.dataset.shard = id;
      body.append(tr);
    }
    table.append(body);
    div.append(table);
    const flags = el("p", null, "muted");
    flags.append(el("span", c.has_entry ? "entry \u2713" : "entry missing", c.has_entry ? "ok" : "bad"), "  \u00b7  ",
                 el("span", c.has_exit ? "exit \u2713" : "exit missing", c.has_exit ? "ok" : "bad"),
                 "  \u00b7  read " + ago(c.updated, now));
    div.append(flags);
    return div;
  }));
}

function drawNodes(nodes, now) {
  const body = $("nodes").querySelector("tbody");
  const list = Object.values(nodes).sort((a, b) => (b.connected - a.connected) || a.peer_id.localeCompare(b.peer_id));
  if (list.length === 0) { body.replaceChildren(emptyRow(9, "No nodes seen yet.")); return; }
  body.replaceChildren(...list.map((n) => {
    const addrs = el("td", null, "wrap mono");
    for (const a of n.addresses) addrs.append(el("div", a));
    const tr = row([
      peerCell(n.peer_id), el("td", n.role || "?"),
      el("td", n.connected ? "yes (" + n.connections + ")" : "no", n.connected ? "ok" : "muted"),
      addrs, el("td", n.agent_version || "", "wrap"),
      el("td", n.pings > 0 ? n.ping_ms.toFixed(2) + " ms" : ""),
      el("td", n.shards_served || ""), el("td", ago(n.first_seen, now)), el("td", ago(n.last_seen, now)),
    ]);
    tr.dataset.peer = n.peer_id;
    return tr;
  }));
}

function drawEvents(events) {
  const body = $("events").querySelector("tbody");
  const recent = events.slice(-30).reverse();
  if (recent.length === 0) { body.replaceChildren(emptyRow(4, "No connection events yet.")); return; }
  body.replaceChildren(...recent.map((e) => row([
    el("td", clock(e.time)), el("td", e.kind, e.kind === "connected" || e.kind === "identified" ? "ok" : "warn"),
    peerCell(e.peer), el("td", e.detail, "wrap"),
  ])));
}

async function refresh() {
  try {
    const response = await fetch("api/state", { cache: "no-store" });
    if (!response.ok) throw new Error("HTTP " + response.status);
    const state = await response.json();
    const now = Math.floor(Date.now() / 1000);
    $("local").textContent = state.local_peer_id;
    drawTotals(state.metrics);
    drawClusters(state.clusters, now);
    drawNodes(state.nodes, now);
    drawEvents(state.events);
    $("status").textContent = "updated " + new Date().toLocaleTimeString();
    $("status").className = "";
    document.body.dataset.revision = state.revision;
    document.body.dataset.refreshes = Number(document.body.dataset.refreshes || 0) + 1;
  } catch (error) {
    $("status").textContent = "monitor unreachable (" + error.message + ")";
    $("status").className = "stale";
  }
}
refresh();
setInterval(refresh, REFRESH_MS);
)js";

constexpr std::string_view body = R"html(<body>
<header>
  <h1>varnel network monitor</h1>
  <span class="sub">monitor peer <span id="local" class="mono"></span></span>
  <span id="status">loading&hellip;</span>
</header>
<main>
  <div id="totals" class="totals"></div>
  <section><h2>Shard pipelines</h2><div id="clusters"></div></section>
  <section>
    <h2>Nodes</h2>
    <table id="nodes"><thead><tr><th>Peer</th><th>Role</th><th>Connected</th><th>Addresses</th>
    <th>Agent</th><th>Ping</th><th>Shards</th><th>First seen</th><th>Last seen</th></tr></thead><tbody></tbody></table>
  </section>
  <section>
    <h2>Recent connection events</h2>
    <table id="events"><thead><tr><th>Time</th><th>Event</th><th>Peer</th><th>Detail</th></tr></thead><tbody></tbody></table>
  </section>
  <noscript><p>The monitor's page needs JavaScript; the same data is at <a href="api/state">api/state</a> and <a href="metrics">metrics</a>.</p></noscript>
</main>
)html";

std::string build_page() {
    return fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>varnel network monitor</title>\n<style>{}</style>\n</head>\n{}"
        "<script>{}</script>\n</body>\n</html>\n",
        style, body, script);
}

// 'sha256-{base64 of the SHA-256 of text}', as a Content-Security-Policy source.
std::string csp_hash(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return fmt::format("'sha256-{}'", reinterpret_cast<const char*>(encoded));
}

}  // namespace

std::string_view page_html() {
    static const std::string page = build_page();
    return page;
}

std::string page_security_policy() {
    return fmt::format(
        "default-src 'none'; script-src {}; style-src {}; connect-src 'self'; img-src 'self'; "
        "base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
        csp_hash(script), csp_hash(style));
}

}  // namespace varnel::monitor

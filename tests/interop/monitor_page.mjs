// Opens the monitor's page in headless Chromium (driven by playwright-core), waits until the
// page has drawn itself from /api/state with at least the expected nodes and shard rows, takes
// a screenshot, and prints one JSON line with what the page shows.
//
// Usage: node monitor_page.mjs CHROMIUM URL SCREENSHOT MIN_NODES MIN_SHARDS
import { chromium } from "playwright-core";

const [executablePath, url, screenshot, minNodes, minShards] = process.argv.slice(2);
// The whole run is bounded: past this the browser is closed and the script fails.
const LIMIT_MS = 80000;
const runningAsRoot = process.getuid?.() === 0;

const browser = await chromium.launch({
  executablePath,
  headless: true,
  // Chromium's sandbox stays on, except as root, where Chromium refuses to start with it.
  chromiumSandbox: !runningAsRoot,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
const problems = [];
const watchdog = setTimeout(async () => {
  console.error("monitor_page.mjs: no result within " + LIMIT_MS + " ms");
  await browser.close().catch(() => {});
  process.exit(2);
}, LIMIT_MS);
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on("pageerror", (error) => problems.push("page error: " + error.message));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push("console error: " + message.text());
  });
  await page.goto(url);
  await page.waitForFunction(
    ([nodes, shards]) =>
      Number(document.body.dataset.refreshes || 0) >= 1 &&
      document.querySelectorAll("#nodes tbody tr[data-peer]").length >= nodes &&
      document.querySelectorAll(".cluster tr[data-shard]").length >= shards &&
      !document.getElementById("status").classList.contains("stale"),
    [Number(minNodes), Number(minShards)],
    { timeout: 30000, polling: 250 });
  // Wait for one more refresh, so the screenshot shows a page that has updated itself (every
  // 3 s; on a loaded machine the browser may take much longer).
  const refreshes = await page.evaluate(() => Number(document.body.dataset.refreshes));
  await page.waitForFunction((r) => Number(document.body.dataset.refreshes) > r, refreshes,
                             { timeout: 25000, polling: 250 });
  await page.screenshot({ path: screenshot, fullPage: true });
  const shown = await page.evaluate(() => ({
    peers: [...document.querySelectorAll("#nodes tbody tr[data-peer]")].map((tr) => tr.dataset.peer),
    roles: [...document.querySelectorAll("#nodes tbody tr[data-peer]")].map((tr) => tr.children[1].textContent),
    clusters: [...document.querySelectorAll(".cluster")].map((div) => ({
      name: div.dataset.cluster,
      heading: div.querySelector("h3").textContent,
      shards: [...div.querySelectorAll("tr[data-shard]")].map((tr) => Number(tr.dataset.shard)),
    })),
    status: document.getElementById("status").textContent,
    // Set only if markup that a peer sent had run.
    injected: window.__injected === true || document.querySelectorAll("img").length > 0,
  }));
  console.log(JSON.stringify({ ...shown, problems }));
} finally {
  clearTimeout(watchdog);
  await browser.close();
}

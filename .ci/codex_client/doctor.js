// Reads `codex doctor --json` on standard input and prints two words: whether
// the configuration loaded ("loaded" or "not-loaded"), and whether it resolves
// to the relay with the API key of auth.json in MODE ("resolves", or what
// differs).
// Usage: node doctor.js MODE BASE_URL < doctor.json
"use strict";
const [mode, baseURL] = process.argv.slice(2);
let text = "";
process.stdin.on("data", (d) => { text += d; });
process.stdin.on("end", () => {
  let report;
  try {
    report = JSON.parse(text);
  } catch {
    console.log("not-loaded no-report");
    return;
  }
  const checks = report.checks ?? {};
  const load = checks["config.load"] ?? {};
  // A warning (settings it ignores, say) still means that it loaded.
  if (load.status !== "ok" && load.status !== "warning") {
    console.log("not-loaded not-loaded");
    return;
  }
  const wrong = [];
  const provider = (load.details ?? {})["model provider"];
  const wanted = mode === "provider" ? "openai_http" : "openai";
  if (provider !== wanted) wrong.push(`provider=${provider}`);
  const reach = (checks["network.provider_reachability"] ?? {}).details ?? {};
  const urls = Object.entries(reach).filter(([k]) => k.endsWith("API inference URL")).map(([, v]) => String(v));
  if (!urls.some((u) => u.startsWith(baseURL + "/"))) wrong.push(`url=${urls.join(",") || "none"}`);
  const auth = (checks["auth.credentials"] ?? {}).details ?? {};
  if (auth["stored auth mode"] !== "api_key") wrong.push(`auth=${auth["stored auth mode"] ?? "none"}`);
  if (auth["auth storage mode"] !== "File") wrong.push(`storage=${auth["auth storage mode"] ?? "none"}`);
  console.log("loaded " + (wrong.length ? wrong.join(";").replace(/\s+/g, "_") : "resolves"));
});

// A real MCP client (the MCP TypeScript SDK) driving `klipso mcp --stdio`, for the tests.
// Usage: node client.mjs <klipso> <client name> <media link> <settings.json> [<meeting folder> <clients>]
// Prints one JSON report of what it saw. Clients run side by side on one data folder meet in
// the meeting folder before the settings change, so that every one has listed its tools first.
import { readdirSync, writeFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";

const [klipso, name, link, settings, meeting, clients] = process.argv.slice(2);
const report = {};
const client = new Client({ name, version: "1.0.0" });
let changed = false;
client.setNotificationHandler(ToolListChangedNotificationSchema, () => {
  changed = true;
});
const transport = new StdioClientTransport({ command: klipso, args: ["mcp", "--stdio"], env: process.env, stderr: "inherit" });
// The SDK gives up on a request after 60 s; a loaded test machine can take longer to download
// and cut frames, and the test's own time limit is the one that should decide.
const slow = { timeout: 600000 };
await client.connect(transport, slow);
report.server = client.getServerVersion();

const tools = await client.listTools(undefined, slow);
report.tools = tools.tools.map((t) => t.name);

const got = await client.callTool({ name: "download", arguments: { url: link } }, undefined, slow);
report.download = got.structuredContent;
report.downloadError = got.isError;
const id = got.structuredContent?.asset_id;

const prompt = await client.getPrompt({ name: "find_clips", arguments: { asset_id: String(id) } }, slow);
report.prompt = prompt.messages[0].content.text;

const share = await client.callTool({ name: "share_video", arguments: { asset_id: id } }, undefined, slow);
report.shareError = share.isError;
report.resources = (await client.listResources(undefined, slow)).resources.map((r) => r.uri);
if (report.resources.length > 0) {
  report.read = (await client.readResource({ uri: report.resources[0] }, slow)).contents[0].text.length;
}
try {
  const cues = await client.readResource({ uri: `klipso://asset/${id}/cues` }, slow);
  report.cues = cues.contents[0].text;
} catch (e) {
  report.cuesError = String(e.message);
}

if (meeting) {
  writeFileSync(`${meeting}/${name}`, "");
  const by = Date.now() + 120000;
  while (readdirSync(meeting).length < Number(clients) && Date.now() < by) await new Promise((r) => setTimeout(r, 50));
}
writeFileSync(settings, JSON.stringify({ toolsOff: ["trim"] }));
const until = Date.now() + 30000;
while (!changed && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
report.changed = changed;
report.after = (await client.listTools(undefined, slow)).tools.length;
await client.close();
process.stdout.write(JSON.stringify(report));

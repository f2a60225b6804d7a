// One whole MCP session through the official TypeScript SDK client and its Streamable HTTP
// transport: initialize (with notifications/initialized), tools/list, tools/call, session end.
//
//   node tests/mcp/client.mjs NPM_FOLDER URL TOKEN
//
// Prints one JSON line with what it saw.
import { createRequire } from "node:module";
import { join } from "node:path";

const [npmFolder, url, token] = process.argv.slice(2);
const require = createRequire(join(npmFolder, "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");

const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "korrin-test-assistant", version: "1.0.0" });
await client.connect(transport);
const sessionId = transport.sessionId;
const server = client.getServerVersion();
const capabilities = client.getServerCapabilities();
const tools = await client.listTools();
const called = await client.callTool({ name: "echo", arguments: { text: "hello \"hub\" \u2028 caf\u00e9" } });
let unknown;
try {
  await client.callTool({ name: "nope", arguments: {} });
} catch (e) {
  unknown = { code: e.code, message: e.message };
}
await transport.terminateSession();
const endedSessionId = transport.sessionId;
await client.close();
console.log(JSON.stringify({ sessionId, endedSessionId: endedSessionId ?? null, server, capabilities, tools, called, unknown }));

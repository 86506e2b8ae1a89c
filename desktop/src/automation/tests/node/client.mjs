// The protocol's own client against the automation server: reads the connection file, initializes,
// lists and validates the tools, and makes a few calls. Prints one JSON object with what it saw.
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import Ajv2020 from "ajv/dist/2020.js";

const connection = JSON.parse(readFileSync(process.argv[2], "utf8"));
const transport = new StreamableHTTPClientTransport(new URL(connection.url), {
  requestInit: { headers: { Authorization: `Bearer ${connection.token}` } },
});
const client = new Client({ name: "quillo-test-agent", version: "1.0.0" });
const out = {};
await client.connect(transport);
out.protocolVersion = transport.protocolVersion ?? null;
out.instructionsBytes = Buffer.byteLength(client.getInstructions() ?? "", "utf8");
out.serverCapabilities = client.getServerCapabilities();

const { tools } = await client.listTools();
out.tools = tools.map((t) => t.name);
const ajv = new Ajv2020({ strict: false });
out.schemaErrors = [];
for (const t of tools) {
  try {
    ajv.compile(t.inputSchema);
  } catch (e) {
    out.schemaErrors.push(`${t.name}: ${e.message}`);
  }
}
const exportSchema = ajv.compile(tools.find((t) => t.name === "export").inputSchema);
out.exportAcceptsGif = exportSchema({ format: "gif" });
out.exportRefusesNullFormat = !exportSchema({ format: null });

const listed = await client.callTool({ name: "list_recordings", arguments: {} });
out.list = JSON.parse(listed.content[0].text);

try {
  await client.callTool({ name: "set_effects", arguments: { output_aspect: "4:3" } });
  out.badAspect = "accepted";
} catch (e) {
  out.badAspect = { code: e.code, message: e.message };
}

// A browser page of another origin is refused even with the token.
const foreign = await fetch(connection.url, {
  method: "POST",
  headers: {
    Authorization: `Bearer ${connection.token}`,
    "Content-Type": "application/json",
    Accept: "application/json, text/event-stream",
    Origin: "https://example.invalid",
  },
  body: JSON.stringify({ jsonrpc: "2.0", id: 9, method: "tools/list" }),
});
out.foreignOriginStatus = foreign.status;
await client.close();
process.stdout.write(JSON.stringify(out) + "\n");

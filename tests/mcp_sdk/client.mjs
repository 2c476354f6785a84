// Connects to the connector with the MCP TypeScript SDK client over one
// transport, lists the tools and runs one search; prints one JSON line.
// Usage: node client.mjs <streamable|sse> <port> <query>
//        node client.mjs notice <port>   (the notice server of a connector that is off:
//                                         connects, reads the instructions, calls the status tool)
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [kind, port, query] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}`;
const transport =
  kind === "sse"
    ? new SSEClientTransport(new URL(`${base}/sse`))
    : new StreamableHTTPClientTransport(new URL(`${base}/mcp`));
const client = new Client({ name: "sdk-probe", version: "1.0.0" });

try {
  await client.connect(transport);
  const { tools } = await client.listTools();
  if (kind === "notice") {
    const status = await client.callTool({ name: "velmorant_drive_status", arguments: {} });
    console.log(
      JSON.stringify({
        server: client.getServerVersion(),
        instructions: client.getInstructions() ?? null,
        tools: tools.map((t) => t.name),
        isError: status.isError ?? false,
        structured: status.structuredContent,
      }),
    );
  } else {
    const result = await client.callTool({ name: "search_memory", arguments: { query, mode: "keyword" } });
    console.log(
      JSON.stringify({
        server: client.getServerVersion(),
        protocol: transport.protocolVersion ?? null,
        tools: tools.map((t) => t.name),
        isError: result.isError ?? false,
        structured: result.structuredContent,
      }),
    );
  }
  await client.close();
  process.exit(0);
} catch (error) {
  console.error(`sdk client failed: ${error?.stack ?? error}`);
  process.exit(1);
}

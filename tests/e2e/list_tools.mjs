// Lists the tools of an MCP server with the official SDK client, for tests in other languages:
//   node list_tools.mjs stdio COMMAND [ARG...]   starts the server as a client would
//   node list_tools.mjs http URL                 connects to a running endpoint
// Prints the tool names as one JSON array; the environment passes to a started server.
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');
const { StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js');

const [kind, target, ...args] = process.argv.slice(2);
const transport = kind === 'http'
  ? new StreamableHTTPClientTransport(new URL(target))
  : new StdioClientTransport({ command: target, args, env: process.env, stderr: 'inherit' });
const client = new Client({ name: 'quorvel-snippet-check', version: '1.0.0' });
await client.connect(transport);
const { tools } = await client.listTools();
console.log(JSON.stringify(tools.map((t) => t.name).sort()));
await client.close();

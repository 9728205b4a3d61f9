// The official MCP TypeScript SDK as the client of both transports: `quorvel mcp` over stdio and
// the HTTP endpoint over streamable HTTP. Both must list the two tools and answer them from the
// fixture day files.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, mkdirSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { skipUnlessReady, sourceDir, buildDir, fixtureDir, scratchDir, copyFixtures, startHttpServer } from './support.mjs';

skipUnlessReady();

const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');
const { StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js');

// What the fixture day files hold: every span with the lines it covers, newest start first.
function fixtureSpans() {
  const spans = [];
  for (const file of readdirSync(fixtureDir).sort()) {
    const records = readFileSync(join(fixtureDir, file), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    records.forEach((r, i) => {
      if (!r.span_start) return;
      const endAt = records.findIndex((e, j) => j >= i && e.span_end === r.span_start.id);
      const last = endAt === -1 ? records.length - 1 : endAt;
      spans.push({
        id: r.span_start.id,
        title: r.span_start.title,
        notes: r.span_start.notes,
        open: endAt === -1,
        start: Date.parse(r.t),
        lines: records.slice(i, last + 1).map((l) => ({ t: l.t, text: l.text })),
      });
    });
  }
  return spans.sort((a, b) => b.start - a.start);
}

function onlyText(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

const utc = (t) => new Date(Date.parse(t)).toISOString();

async function exerciseTools(client) {
  const expected = fixtureSpans();

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ['read_span', 'search_spans']);
  assert.deepEqual(tools[0].inputSchema.required, ['id']);
  assert.deepEqual(Object.keys(tools[1].inputSchema.properties), ['query', 'cursor']);

  const all = await client.callTool({ name: 'search_spans', arguments: {} });
  assert.equal(all.isError, false);
  const page = JSON.parse(onlyText(all));
  assert.deepEqual(Object.keys(page), ['spans', 'next_cursor']);
  assert.equal(page.next_cursor, null);
  assert.deepEqual(
    page.spans.map((s) => [s.id, s.title, s.notes, s.open]),
    expected.map((s) => [s.id, s.title, s.notes, s.open]),
  );

  const byNotes = JSON.parse(onlyText(await client.callTool({ name: 'search_spans', arguments: { query: 'ACME' } })));
  assert.deepEqual(byNotes.spans.map((s) => s.id), expected.filter((s) => /acme/i.test(s.notes)).map((s) => s.id));
  const byTitle = JSON.parse(onlyText(await client.callTool({ name: 'search_spans', arguments: { query: 'ünï' } })));
  assert.deepEqual(byTitle.spans.map((s) => s.title), ['Kickoff Ünïcode']);

  for (const span of expected) {
    const read = await client.callTool({ name: 'read_span', arguments: { id: span.id } });
    assert.equal(read.isError, false);
    const text = onlyText(read);
    assert.ok(text.startsWith('{\n  "span": {\n'), text);
    const body = JSON.parse(text);
    assert.equal(body.span.id, span.id);
    assert.deepEqual(body.lines.map((l) => [utc(l.t), l.text]), span.lines.map((l) => [utc(l.t), l.text]));
  }

  const missing = await client.callTool({ name: 'read_span', arguments: { id: '2031-01-01T000000.000' } });
  assert.equal(missing.isError, true);
  assert.equal(onlyText(missing), 'no span with id 2031-01-01T000000.000');

  const unreadable = await client.callTool({ name: 'read_span', arguments: {} });
  assert.equal(unreadable.isError, true);
  assert.match(onlyText(unreadable), /^failed to deserialize parameters: .*`id`/);

  await assert.rejects(
    client.callTool({ name: 'search_spans', arguments: { cursor: 'not a cursor' } }),
    (e) => e.code === -32603 && /bad cursor: not a cursor/.test(e.message),
  );
  await assert.rejects(client.callTool({ name: 'Read_Span', arguments: {} }), (e) => e.code === -32602);
}

test('stdio: quorvel mcp answers the SDK client from the configured transcripts folder', async () => {
  const scratch = scratchDir();
  after(scratch.remove);
  const transcripts = copyFixtures(join(scratch.dir, 'transcripts'));
  const dataDir = join(scratch.dir, 'data', 'com.orbelmistra.quorvel');
  mkdirSync(dataDir, { recursive: true });
  const config = JSON.parse(readFileSync(join(sourceDir, 'tests', 'fixtures', 'config', 'default.json'), 'utf8'));
  config.transcripts_dir = transcripts;
  writeFileSync(join(dataDir, 'config.json'), JSON.stringify(config, null, 2));

  const transport = new StdioClientTransport({
    command: join(buildDir, 'quorvel'),
    args: ['mcp'],
    env: {
      PATH: process.env.PATH,
      HOME: scratch.dir,
      XDG_DATA_HOME: join(scratch.dir, 'data'),
      XDG_CONFIG_HOME: join(scratch.dir, 'config'),
      // Standard output must stay protocol-only even at the most verbose level.
      QUORVEL_LOG: 'trace',
    },
    stderr: 'pipe',
  });
  const transportErrors = [];
  transport.onerror = (e) => transportErrors.push(e);
  const client = new Client({ name: 'quorvel-e2e', version: '1.2.3' });
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: 'quorvel', version: '0.9.0' });
  assert.match(client.getInstructions(), /^Quorvel meeting spans\./);

  await exerciseTools(client);
  // A message over the limit is refused under its id; the connection goes on.
  await assert.rejects(
    client.callTool({ name: 'search_spans', arguments: { query: 'x'.repeat(2 << 20) } }),
    (e) => e.code === -32600 && /a message may be at most 1 MiB long/.test(e.message),
  );
  const next = await client.callTool({ name: 'search_spans', arguments: { query: 'ACME' } });
  assert.equal(next.isError, false);
  await client.close();
  assert.deepEqual(transportErrors, []);

  const spool = readFileSync(join(dataDir, 'usage-mcp.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(spool[0], { event: 'connected', client: 'quorvel-e2e', version: '1.2.3' });
  assert.ok(spool.slice(1).every((l) => l.event === 'tool'));
  assert.ok(spool.some((l) => l.name === 'search_spans') && spool.some((l) => l.name === 'read_span'));
});

test('streamable HTTP: the endpoint answers the SDK client and ends the session on request', async () => {
  const scratch = scratchDir();
  after(scratch.remove);
  const server = await startHttpServer(copyFixtures(join(scratch.dir, 'transcripts')));
  after(server.stop);

  const transport = new StreamableHTTPClientTransport(new URL(server.url));
  const client = new Client({ name: 'quorvel-e2e', version: '1.2.3' });
  await client.connect(transport);
  assert.ok(transport.sessionId, 'the server names the session');
  assert.equal(client.getServerVersion().name, 'quorvel');

  await exerciseTools(client);

  const sessionId = transport.sessionId;
  await transport.terminateSession();
  await client.close();
  const after404 = await fetch(server.url, {
    method: 'POST',
    headers: {
      'content-type': 'application/json',
      accept: 'application/json, text/event-stream',
      'mcp-session-id': sessionId,
    },
    body: JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'ping' }),
  });
  assert.equal(after404.status, 404);
});

test('streamable HTTP: an older client gets the protocol version it asked for', async () => {
  const scratch = scratchDir();
  after(scratch.remove);
  const server = await startHttpServer(copyFixtures(join(scratch.dir, 'transcripts')));
  after(server.stop);
  const response = await fetch(server.url, {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
    body: JSON.stringify({
      jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'old', version: '0.1' } },
    }),
  });
  assert.equal(response.status, 200);
  const text = await response.text();
  const data = text.split('\n').filter((l) => l.startsWith('data: {')).map((l) => JSON.parse(l.slice(6)));
  assert.equal(data[0].result.protocolVersion, '2025-03-26');
});

assert.ok(existsSync(fixtureDir));

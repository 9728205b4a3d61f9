// The reference server of bench/mcp: search_spans and read_span over a folder of day files, served
// over streamable HTTP by the official MCP TypeScript SDK, as a server written on it would be.
// The spans of a day are kept while its file's size and modification time stay the same, like the
// program's own span index, so that the comparison is about serving, not about re-reading files.
//   node server.mjs <transcripts folder>    prints "listening <port>" once it serves
import { randomUUID } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const folder = process.argv[2];
const dayName = /^(\d{4}-\d{2}-\d{2})\.jsonl$/;

function readLines(day) {
  let text;
  try {
    text = readFileSync(join(folder, `${day}.jsonl`), 'utf8');
  } catch {
    return [];
  }
  const records = [];
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    try {
      records.push(JSON.parse(line));
    } catch {
      // an unreadable line is skipped
    }
  }
  return records;
}

const endOf = (r) => new Date(Date.parse(r.t) + r.d).toISOString();

function spansOf(records) {
  if (records.length === 0) return [];
  const ends = new Map();
  for (const r of records) if (r.span_end) ends.set(r.span_end, endOf(r));
  const dayEnd = endOf(records[records.length - 1]);
  return records
    .filter((r) => r.span_start)
    .map((r) => ({
      id: r.span_start.id,
      title: r.span_start.title,
      ts_start: r.t,
      ts_end: ends.get(r.span_start.id) ?? dayEnd,
      created_at: r.span_start.created_at,
      notes: r.span_start.notes ?? '',
      open: !ends.has(r.span_start.id),
    }));
}

const cache = new Map();
function daySpans(day) {
  let stat;
  try {
    stat = statSync(join(folder, `${day}.jsonl`));
  } catch {
    return [];
  }
  const cached = cache.get(day);
  if (cached && cached.size === stat.size && cached.mtimeMs === stat.mtimeMs) return cached.spans;
  const spans = spansOf(readLines(day));
  cache.set(day, { size: stat.size, mtimeMs: stat.mtimeMs, spans });
  return spans;
}

const listDays = () =>
  readdirSync(folder)
    .map((name) => dayName.exec(name)?.[1])
    .filter(Boolean)
    .sort();

function searchSpans(query, cursor) {
  const needle = (query ?? '').toLowerCase();
  let fromDay = null;
  let fromPos = 0;
  if (cursor != null) {
    const m = /^(\d{4}-\d{2}-\d{2}):\+?(\d+)$/.exec(cursor);
    if (!m) throw new Error(`bad cursor: ${cursor}`);
    [fromDay, fromPos] = [m[1], Number(m[2])];
  }
  const page = [];
  for (const day of listDays().reverse()) {
    if (fromDay && day > fromDay) continue;
    const spans = [...daySpans(day)].sort((a, b) => Date.parse(b.ts_start) - Date.parse(a.ts_start));
    let position = 0;
    const first = day === fromDay ? fromPos : 0;
    for (const span of spans) {
      if (needle && !span.title.toLowerCase().includes(needle) && !span.notes.toLowerCase().includes(needle)) continue;
      if (position++ < first) continue;
      if (page.length >= 20) return { spans: page, next_cursor: `${day}:${position - 1}` };
      page.push(span);
    }
  }
  return { spans: page, next_cursor: null };
}

function readSpan(id) {
  const day = id.slice(0, 10);
  const span = daySpans(day).find((s) => s.id === id);
  if (!span) return null;
  const start = Date.parse(span.ts_start);
  const end = Date.parse(span.ts_end);
  const lines = readLines(day)
    .filter((r) => Date.parse(r.t) >= start && Date.parse(r.t) < end)
    .map((r) => ({ t: r.t, d: r.d, text: r.text }));
  return { span, lines };
}

function newServer() {
  const server = new McpServer({ name: 'reference', version: '1.0.0' });
  server.registerTool(
    'search_spans',
    { description: 'Search spans', inputSchema: { query: z.string().nullish(), cursor: z.string().nullish() } },
    async ({ query, cursor }) => ({
      content: [{ type: 'text', text: JSON.stringify(searchSpans(query, cursor), null, 2) }],
      isError: false,
    }),
  );
  server.registerTool('read_span', { description: 'Read a span', inputSchema: { id: z.string() } }, async ({ id }) => {
    const found = readSpan(id);
    if (!found) return { content: [{ type: 'text', text: `no span with id ${id}` }], isError: true };
    return { content: [{ type: 'text', text: JSON.stringify(found, null, 2) }], isError: false };
  });
  return server;
}

const sessions = new Map();

async function handle(req, res) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : undefined;
  const id = req.headers['mcp-session-id'];
  let transport = id ? sessions.get(id) : undefined;
  if (!transport) {
    if (id || req.method !== 'POST' || !isInitializeRequest(body)) {
      res.writeHead(id ? 404 : 400).end();
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (sid) => sessions.set(sid, transport),
    });
    transport.onclose = () => sessions.delete(transport.sessionId);
    await newServer().connect(transport);
  }
  await transport.handleRequest(req, res, body);
}

const http = createServer((req, res) => {
  handle(req, res).catch((e) => {
    if (!res.headersSent) res.writeHead(500).end(String(e));
  });
});
http.listen(0, '127.0.0.1', () => console.log(`listening ${http.address().port}`));

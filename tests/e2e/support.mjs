// Shared set-up of the process tests: where the build is, the skip rule when the npm peers are
// missing, and the test-only HTTP server over a transcripts folder.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, cpSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const here = dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.QUORVEL_SOURCE_DIR ?? join(here, '..', '..');
export const buildDir = process.env.QUORVEL_BUILD_DIR ?? join(sourceDir, 'build');
export const fixtureDir = join(sourceDir, 'tests', 'fixtures', 'mcp', 'transcripts');

// CTest treats 77 as "skipped"; the reason goes to the log.
export function skipUnlessReady() {
  const missing = [];
  if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'sdk'))) missing.push('tests/e2e/node_modules (run scripts/setup)');
  if (!existsSync(join(buildDir, 'quorvel'))) missing.push(join(buildDir, 'quorvel'));
  if (!existsSync(join(buildDir, 'mcp_http_serve'))) missing.push(join(buildDir, 'mcp_http_serve'));
  if (missing.length > 0) {
    console.log(`SKIPPED: missing ${missing.join(', ')}`);
    process.exit(77);
  }
}

export function scratchDir() {
  const dir = mkdtempSync(join(tmpdir(), 'quorvel-e2e-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// A copy of the fixture day files, so that no run changes the checked-in ones.
export function copyFixtures(into) {
  cpSync(fixtureDir, into, { recursive: true });
  return into;
}

// Starts build/mcp_http_serve on a free port; resolves with its port and a stop function.
export function startHttpServer(folder, extraArgs = []) {
  const child = spawn(join(buildDir, 'mcp_http_serve'), [folder, '0', ...extraArgs], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`mcp_http_serve exited with ${code}`)));
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const line = out.split('\n')[0];
      if (out.includes('\n')) {
        const port = Number(line);
        resolve({
          port,
          url: `http://127.0.0.1:${port}/mcp`,
          stop: () => new Promise((done) => {
            child.removeAllListeners('exit');
            child.on('exit', () => done());
            child.stdin.end();
          }),
        });
      }
    });
  });
}

// Runs the MCP conformance suite's server scenarios that apply to this server against the HTTP
// endpoint. docs/mcp-conformance.md lists the scenarios left out and why.
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { skipUnlessReady, here, scratchDir, startHttpServer } from './support.mjs';

export const scenarios = [
  'server-initialize',
  'ping',
  'tools-list',
  'prompts-list',
  'resources-list',
  'completion-complete',
  'dns-rebinding-protection',
  'server-sse-multiple-streams',
  'server-sse-polling',
];

skipUnlessReady();
const cli = join(here, 'node_modules', '@modelcontextprotocol', 'conformance', 'dist', 'index.js');
const scratch = scratchDir();
const server = await startHttpServer(scratch.dir);
const failed = [];
try {
  for (const scenario of scenarios) {
    // The suite writes its results under the working folder.
    const run = spawnSync(process.execPath, [cli, 'server', '--url', server.url, '--scenario', scenario], {
      cwd: scratch.dir,
      encoding: 'utf8',
      timeout: 60000,
    });
    const summary = (run.stdout.match(/Passed: .*/) ?? ['(no summary)'])[0];
    console.log(`${run.status === 0 ? 'ok  ' : 'FAIL'} ${scenario}: ${summary}`);
    if (run.status !== 0) {
      failed.push(scenario);
      console.log(run.stdout, run.stderr);
    }
  }
} finally {
  await server.stop();
  scratch.remove();
}
console.log(`${scenarios.length - failed.length} passed, ${failed.length} failed`);
process.exit(failed.length === 0 ? 0 : 1);

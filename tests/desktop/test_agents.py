"""An agent session in the real window: the agent of the backend's session tests (an agent on the
official ACP library) runs as a custom agent, started from the composer of a span's panel with
keys typed into the window; its answer, plan and tools show, and the file it wrote is on disk."""
import json
import os
import shlex
import subprocess
import unittest
from datetime import datetime, timedelta

from desktop_session import DONE_FIRST_RUN, WindowTestCase, free_port, wait_for

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SDK_AGENT = os.path.join(SOURCE, "tests", "agents", "sdk_agent")
E2E = os.path.join(SOURCE, "tests", "e2e")
HAS_SDK = all(os.path.isdir(os.path.join(E2E, "node_modules", p)) for p in ("@agentclientprotocol/sdk", "@modelcontextprotocol/sdk"))
ENTER = "\ue007"


@unittest.skipUnless(HAS_SDK, "the test agent needs tests/e2e/node_modules (scripts/setup installs it)")
class AgentSession(WindowTestCase):
    @classmethod
    def prepare(cls):
        cls.mcp_port = free_port()
        cls.work = os.path.join(cls.session.home, "work")
        os.makedirs(cls.work)
        cls.session.write_config({
            **DONE_FIRST_RUN,
            "agents": [{"id": "sdk", "name": "SDK Agent", "command": SDK_AGENT, "args": [],
                        "env": [["QUORVEL_TEST_AGENT_CWD", cls.work]]}],
            "last_agent_id": "sdk", "last_cwd": cls.work, "recent_cwds": [cls.work], "mcp_port": cls.mcp_port,
        })
        now = datetime.now().astimezone()
        start = max(now.replace(hour=0, minute=0, second=1, microsecond=0), now - timedelta(minutes=5))
        day = start.isoformat()[:10]
        span_id = day + "T" + start.strftime("%H%M%S") + ".000"
        folder = os.path.join(cls.session.home, "Documents", "Quorvel")
        os.makedirs(folder)
        with open(os.path.join(folder, day + ".jsonl"), "w") as f:
            f.write(json.dumps({"t": start.isoformat(timespec="seconds"), "d": 2000, "text": "Let us write the notes.",
                                "span_start": {"id": span_id, "title": "Planning", "notes": "",
                                               "created_at": start.isoformat(timespec="seconds")}}) + "\n")
            f.write(json.dumps({"t": (start + timedelta(seconds=5)).isoformat(timespec="seconds"), "d": 2000,
                                "text": "Agreed.", "span_end": span_id}) + "\n")

    def element(self, selector):
        found = self.driver.cmd("POST", "/element", {"using": "css selector", "value": selector})
        return list(found.values())[0]

    def js(self, script):
        return self.driver.execute(script)

    def prompt_on_the_span(self, text):
        """Opens the span's panel and sends `text` to the test agent from its composer."""
        wait_for(lambda: self.js("return !!document.querySelector('[data-act=\"open-span\"]')"), what="the span's box")
        self.driver.cmd("POST", f"/element/{self.element('[data-act=open-span]')}/click", {})
        agent = "return document.querySelector('qv-agent-composer .qv-composer-agent .qv-chip-label')?.textContent"
        wait_for(lambda: self.js(agent) == "SDK Agent", what="the composer's agent")
        draft = self.element('qv-agent-composer [data-field="draft"]')
        self.driver.cmd("POST", f"/element/{draft}/click", {})
        self.driver.cmd("POST", f"/element/{draft}/value", {"text": text + ENTER})

    def test_a_session_runs_from_its_first_prompt_to_a_written_file(self):
        self.prompt_on_the_span("work")
        title = "return document.querySelector('qv-span-panel .qv-session-strip .qv-chip-label')?.textContent"
        wait_for(lambda: self.js(title) == "Agent title", what="the agent's title")
        wait_for(lambda: self.js("return document.querySelector('qv-agent-stream .qv-stream-cursor').hidden"),
                 what="the end of the turn")
        self.assertEqual(self.js("return document.querySelector('qv-agent-stream .qv-stream-answer').textContent"),
                         "Hello\n")
        self.assertEqual(self.js("return document.querySelector('qv-plan-dock .qv-plan-row').textContent"),
                         "write notes")
        self.assertEqual(self.js("return document.querySelector('qv-agent-stream .qv-tools-head').textContent"),
                         "Ran a command, edited a file, created a file")
        with open(os.path.join(self.work, "out.md")) as f:
            self.assertEqual(f.read(), "# notes\n")

    def list_tools(self, *how):
        """The tool names the official MCP client lists, as the given client set-up reaches the server."""
        out = subprocess.run(["node", os.path.join(E2E, "list_tools.mjs"), *how], cwd=E2E, env=self.session.env,
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def test_the_mcp_snippets_start_and_reach_the_real_server(self):
        self.driver.cmd("POST", f"/element/{self.element('.qv-rail-foot [data-act=settings]')}/click", {})
        # The navigation is drawn again once the dialog has its data: its button is looked up afresh.
        shown = "return !document.querySelector('.qv-settings-pane[data-section=mcp]')?.hidden"
        wait_for(lambda: self.js("document.querySelector('[data-nav=mcp]')?.click(); " + shown), what="the MCP page")
        snippet = "return document.querySelector('qv-mcp-connect [data-which=\"%s\"] .qv-snippet-text')?.textContent"
        # The program's own path, once the status has come.
        wait_for(lambda: (self.js(snippet % "local") or "").startswith("claude mcp add quorvel -- /"),
                 what="the Claude Code snippet")
        shell, http = self.js(snippet % "local"), self.js(snippet % "http")
        program = os.path.realpath(os.path.join(os.environ.get("QUORVEL_BUILD_DIR", ""), "quorvel"))
        prefix = "claude mcp add quorvel -- "
        self.assertTrue(shell.startswith(prefix), shell)
        self.assertEqual([os.path.realpath(shlex.split(shell[len(prefix):])[0])] + shlex.split(shell[len(prefix):])[1:],
                         [program, "mcp"])
        self.assertEqual(http, f"claude mcp add --transport http quorvel http://127.0.0.1:{self.mcp_port}/mcp")
        tools = ["read_span", "search_spans"]
        # The command line as a shell runs it, and the JSON as a client that starts the server reads it.
        self.assertEqual(self.list_tools("stdio", "/bin/sh", "-c", shell[len(prefix):]), tools)
        self.driver.execute("[...document.querySelectorAll('.qv-mcp-pill')].find((p) => p.textContent === 'Claude Desktop').click()")
        server = json.loads(self.js(snippet % "local"))["mcpServers"]["quorvel"]
        self.assertEqual(self.list_tools("stdio", server["command"], *server.get("args", [])), tools)
        self.assertEqual(self.list_tools("http", http.split(" ")[-1]), tools)


if __name__ == "__main__":
    unittest.main()

"""An agent session in the real window: the agent of the backend's session tests (an agent on the
official ACP library) runs as a custom agent, started from the composer of a span's panel with
keys typed into the window; its answer, plan and tools show, and the file it wrote is on disk."""
import json
import os
import unittest
from datetime import datetime, timedelta

from desktop_session import DONE_FIRST_RUN, WindowTestCase, wait_for

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SDK_AGENT = os.path.join(SOURCE, "tests", "agents", "sdk_agent")
HAS_SDK = os.path.isdir(os.path.join(SOURCE, "tests", "e2e", "node_modules", "@agentclientprotocol", "sdk"))
ENTER = "\ue007"


@unittest.skipUnless(HAS_SDK, "the test agent needs tests/e2e/node_modules (scripts/setup installs it)")
class AgentSession(WindowTestCase):
    @classmethod
    def prepare(cls):
        cls.work = os.path.join(cls.session.home, "work")
        os.makedirs(cls.work)
        cls.session.write_config({
            **DONE_FIRST_RUN,
            "agents": [{"id": "sdk", "name": "SDK Agent", "command": SDK_AGENT, "args": [],
                        "env": [["QUORVEL_TEST_AGENT_CWD", cls.work]]}],
            "last_agent_id": "sdk", "last_cwd": cls.work, "recent_cwds": [cls.work],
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

    def test_a_session_runs_from_its_first_prompt_to_a_written_file(self):
        wait_for(lambda: self.js("return !!document.querySelector('[data-act=\"open-span\"]')"), what="the span's box")
        self.driver.cmd("POST", f"/element/{self.element('[data-act=open-span]')}/click", {})
        agent = "return document.querySelector('qv-agent-composer .qv-composer-agent .qv-chip-label')?.textContent"
        wait_for(lambda: self.js(agent) == "SDK Agent", what="the composer's agent")
        draft = self.element('qv-agent-composer [data-field="draft"]')
        self.driver.cmd("POST", f"/element/{draft}/click", {})
        self.driver.cmd("POST", f"/element/{draft}/value", {"text": "work" + ENTER})
        title = "return document.querySelector('qv-span-panel .qv-session-strip .qv-chip-label')?.textContent"
        wait_for(lambda: self.js(title) == "Agent title", timeout=60, what="the agent's title")
        wait_for(lambda: self.js("return document.querySelector('qv-agent-stream .qv-stream-cursor').hidden"),
                 timeout=30, what="the end of the turn")
        self.assertEqual(self.js("return document.querySelector('qv-agent-stream .qv-stream-answer').textContent"),
                         "Hello\n")
        self.assertEqual(self.js("return document.querySelector('qv-plan-dock .qv-plan-row').textContent"),
                         "write notes")
        self.assertEqual(self.js("return document.querySelector('qv-agent-stream .qv-tools-head').textContent"),
                         "Ran a command, edited a file, created a file")
        with open(os.path.join(self.work, "out.md")) as f:
            self.assertEqual(f.read(), "# notes\n")


if __name__ == "__main__":
    unittest.main()

"""The document reviewer in the real window: the test agent writes a Markdown file, its Review
action opens it, a suggestion and a comment are typed with keys sent to the window, and the file
is read back from disk. Then another program rewrites the file while the user types: both land.
Then text typed just before the program is told to end is on disk too."""
import os
import re
import signal
import unittest

import test_agents
from desktop_session import wait_for


@unittest.skipUnless(test_agents.HAS_SDK, "the test agent needs tests/e2e/node_modules (scripts/setup installs it)")
class DocumentReview(test_agents.AgentSession):
    # The agent's own tests are AgentSession's; this class runs only its own.
    test_a_session_runs_from_its_first_prompt_to_a_written_file = None
    test_the_mcp_snippets_start_and_reach_the_real_server = None

    def out(self):
        with open(os.path.join(self.work, "out.md")) as f:
            return f.read()

    def caret_at_end(self):
        self.js("""const b = document.querySelector('.qv-doc-body'); b.focus();
                   const w = document.createTreeWalker(b, NodeFilter.SHOW_TEXT); let t = null;
                   for (let n = w.nextNode(); n; n = w.nextNode()) t = n;
                   document.getSelection().collapse(t, t.data.length);""")

    def keys(self, text):
        """Sends keys to the element that has the focus, as a user types them."""
        actions = [a for c in text for a in ({"type": "keyDown", "value": c}, {"type": "keyUp", "value": c})]
        self.driver.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def open_review(self):
        self.prompt_on_the_span("work")
        wait_for(lambda: os.path.exists(os.path.join(self.work, "out.md")), what="the agent's file")
        wait_for(lambda: self.js("return document.querySelector('qv-agent-stream .qv-stream-cursor')?.hidden"),
                 what="the end of the turn")
        self.js("document.querySelector('qv-agent-stream .qv-tools-head').click()")
        self.js("document.querySelector('qv-agent-stream .qv-step .qv-step-head').click()")
        review = self.element('qv-agent-stream [data-act="review-file"]')
        self.driver.cmd("POST", f"/element/{review}/click", {})
        wait_for(lambda: self.js("return document.querySelector('qv-doc-window .qv-doc-body')?.textContent") == "notes",
                 what="the file in the reviewer")

    def test_1_a_suggestion_and_a_comment_are_written_into_the_file(self):
        self.open_review()
        self.caret_at_end()
        self.keys(" today")
        self.js("""const t = document.querySelector('.qv-doc-body h1').firstChild;
                   document.getSelection().setBaseAndExtent(t, 0, t, 5);""")
        wait_for(lambda: self.js("return !document.querySelector('.qv-doc-box').hidden"), what="the comment prompt")
        self.driver.cmd("POST", f"/element/{self.element('[data-act=doc-comment-start]')}/click", {})
        note = self.element('[data-field="doc-comment-note"]')
        self.driver.cmd("POST", f"/element/{note}/value", {"text": "Whose notes?"})
        self.driver.cmd("POST", f"/element/{self.element('[data-act=doc-comment-submit]')}/click", {})
        wait_for(lambda: "{#c1}" in self.out() and "{#s1}" in self.out(), what="the review marks on disk")
        at = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"
        self.assertRegex(self.out(), re.compile(
            r"^# \{==notes==\}\{>>Whose notes\?<<\}\{#c1\}\{\+\+ today\+\+\}\{#s1\}\n\n---\n"
            rf"comments:\n  c1:\n    by: You\n    at: {at}\n"
            rf"suggestions:\n  s1:\n    by: You\n    at: {at}\n$"))

    def test_1b_another_program_writing_the_file_keeps_every_key_where_it_was_typed(self):
        if not self.js("return !!document.querySelector('qv-doc-window')"):
            self.open_review()
        self.caret_at_end()
        before = self.out()
        self.keys(" now")
        # Another program puts a paragraph before the heading, as an agent rewriting the file would,
        # while the typing waits to be written.
        path = os.path.join(self.work, "out.md")
        with open(path + ".other", "w") as f:
            f.write("Intro from elsewhere.\n\n" + before)
        os.replace(path + ".other", path)
        self.keys(" here")

        def heading():
            line = next((l for l in self.out().split("\n") if l.startswith("# ")), "")
            return re.sub(r"\{#[sc]\d+\}", "", line).replace("{++", "").replace("++}", "")
        wait_for(lambda: heading().endswith(" today now here"), what="the typing on disk")
        self.assertTrue(self.out().startswith("Intro from elsewhere.\n\n# "))
        wait_for(lambda: "Intro from elsewhere." in self.js("return document.querySelector('.qv-doc-body').textContent"),
                 what="the other program's paragraph in the window")
        self.assertTrue(self.js("return document.querySelector('.qv-doc-banner').hidden"))
        # The caret stayed after the last key: the next one follows it.
        self.keys("!")
        wait_for(lambda: heading().endswith(" today now here!"), what="the next key on disk")

    def test_2_text_typed_just_before_the_end_is_written_first(self):
        if not self.js("return !!document.querySelector('qv-doc-window')"):
            self.open_review()
        self.caret_at_end()
        self.keys(" and tomorrow")
        pid = self.driver.program_pid()
        self.assertIsNotNone(pid, "the program is not running")
        # Well inside the second the window waits before it writes.
        os.kill(pid, signal.SIGTERM)

        def ended():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().split()[2] == "Z"
            except OSError:
                return True
        wait_for(ended, what="the program's end")
        # The session's window is gone with the program.
        self.driver.id = None
        self.assertIn(" and tomorrow", self.out())


if __name__ == "__main__":
    unittest.main()

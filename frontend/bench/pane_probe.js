// The page side of the transcript pane bench (transcript_pane.bench.ts), evaluated as it is in
// Chromium and in WebKitGTK. It installs window.__bench; every call answers a promise of numbers.
// On the app's page it reaches the models through qv-app's container; on the plain page it draws
// the same lines as plain divs.
(() => {
  const countNodes = (root) => {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_ALL);
    let n = 0;
    while (walker.nextNode()) n++;
    return n;
  };
  const afterPaint = () => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()))));
  /**
   * The whole list selected from the middle of it: the time until the frame after every row is
   * drawn, and the longest frame meanwhile.
   */
  async function selectAll(list) {
    document.getSelection().removeAllRanges();
    list.scrollTop = (list.scrollHeight - list.clientHeight) / 2;
    await afterPaint();
    const t0 = performance.now();
    document.getSelection().selectAllChildren(list);
    let last = t0;
    let longest = 0;
    for (;;) {
      const t = await afterPaint();
      longest = Math.max(longest, t - last);
      last = t;
      if (![...list.querySelectorAll(".qv-rows")].some((c) => c.childElementCount === 0)) break;
    }
    document.getSelection().removeAllRanges();
    await afterPaint();
    return [last - t0, longest];
  }

  /** The intervals between `frames` frames, scrolling `step` px a frame, from `at` (0..1) of the list. */
  async function scroll(list, frames, step, at) {
    list.scrollTop = Math.max(0, (list.scrollHeight - list.clientHeight) * at - (frames * step) / 2);
    await afterPaint();
    const times = [];
    await new Promise((resolve) => {
      const tick = (t) => {
        times.push(t);
        if (times.length > frames) return resolve();
        list.scrollTop += step;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    return times.slice(1).map((t, i) => t - times[i]);
  }

  const app = document.querySelector("qv-app");
  if (!app) {
    const list = document.getElementById("plain");
    window.__bench = {
      async draw() {
        list.replaceChildren();
        await afterPaint();
        const t0 = performance.now();
        let html = "";
        for (const l of window.__LINES__) html += `<div>${l.time} ${l.text}</div>`;
        list.innerHTML = html;
        return (await afterPaint()) - t0;
      },
      scroll: (frames, step, at) => scroll(list, frames, step, at),
      nodes: async () => countNodes(list),
      selectAll: () => selectAll(list),
    };
    return;
  }

  const c = app.container;
  const ui = c.get("UiModel");
  const transcript = c.get("TranscriptModel");
  const pane = document.querySelector("qv-transcript-pane");
  const list = document.querySelector(".qv-transcript-list");
  const loaded = () =>
    new Promise((resolve) => {
      const stop = transcript.linesChanged.subscribe((change) => {
        if (change !== "load") return;
        stop();
        resolve();
      });
    });
  window.__bench = {
    async show(day) {
      const done = loaded();
      ui.gotoDate(day);
      await done;
      return afterPaint();
    },
    /** Opens every fold, outer ones first, and every span box. */
    async unfold() {
      for (;;) {
        const closed = list.querySelector('.qv-chatter[aria-expanded="false"]');
        if (!closed) break;
        closed.click();
      }
      for (const b of list.querySelectorAll('.qv-span-box [data-act="toggle-span"]')) b.click();
      await afterPaint();
      // The pane draws only the rows near the view: the opened lines are those its chunks hold.
      let rows = 0;
      for (const chunk of list.querySelectorAll(".qv-rows")) rows += Number(chunk.dataset.rows);
      return rows;
    },
    /** The opened day drawn from nothing: every row's markup and node made anew. */
    async draw() {
      pane.placed = [];
      list.replaceChildren();
      await afterPaint();
      const t0 = performance.now();
      pane.render();
      return (await afterPaint()) - t0;
    },
    /** Everything folded again, then the closed fold nearest the middle of the list opened. */
    async openFold() {
      pane.expandedChatter.clear();
      pane.expandedSpans.clear();
      pane.render();
      await afterPaint();
      const folds = [...list.querySelectorAll('.qv-chatter[aria-expanded="false"]')];
      const fold = folds[Math.floor(folds.length / 2)];
      const t0 = performance.now();
      fold.click();
      return (await afterPaint()) - t0;
    },
    scroll: (frames, step, at) => scroll(list, frames, step, at),
    nodes: async () => countNodes(list),
    selectAll: () => selectAll(list),
  };
})();

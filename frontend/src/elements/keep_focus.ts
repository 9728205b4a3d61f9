// Markup rebuilt under the focused control would drop the focus to the body, and the keyboard user
// would start again from the top of the window. The rebuild hands it to the new copy instead.

/**
 * Runs `rebuild`; when a control inside `host` had the focus before, the element that `selector`
 * names after it (or, failing that, `fallback`) takes it, without scrolling. `selector` is asked
 * of the focused element before the rebuild; null leaves the focus alone.
 */
export function rebuildKeepingFocus(
  host: Element,
  selector: (focused: Element) => string | null,
  rebuild: () => void,
  fallback: string | null = null,
): void {
  const focused = document.activeElement;
  const wanted = focused && focused !== host && host.contains(focused) ? selector(focused) : null;
  rebuild();
  if (wanted === null) return;
  const now = document.activeElement;
  if (now && now !== document.body && host.contains(now)) return;
  const target = host.querySelector<HTMLElement>(wanted) ?? (fallback ? host.querySelector<HTMLElement>(fallback) : null);
  target?.focus({ preventScroll: true });
}

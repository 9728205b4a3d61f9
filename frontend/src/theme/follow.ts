// The page follows the colour scheme the web view reports; the user's appearance setting reaches
// it through the window, never directly.

import { withViewTransition } from "../core/helpers";

export const DARK_QUERY = "(prefers-color-scheme: dark)";

export function followColorScheme(win: Window = window): () => void {
  const root = win.document.documentElement;
  const query = win.matchMedia(DARK_QUERY);
  const apply = () => root.setAttribute("data-theme", query.matches ? "dark" : "light");
  apply();
  const onChange = () => withViewTransition(apply);
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}

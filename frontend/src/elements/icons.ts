import { escapeAttr } from "../core/markup";

// The page's icons, drawn on a 24-unit grid with a 1.8 stroke and round caps and joins;
// pause and play are filled.

const returnArrow = '<path d="M20 5v6a4 4 0 0 1-4 4H5"/><path d="M9 11l-4 4 4 4"/>';

export const ICONS: Readonly<Record<string, string>> = {
  "arrow-up": '<path d="M12 19V5"/><path d="M6 11l6-6 6 6"/>',
  "arrow-down": '<path d="M12 5v14"/><path d="M6 13l6 6 6-6"/>',
  "chevron-left": '<path d="M15 6l-6 6 6 6"/>',
  "chevron-right": '<path d="M9 6l6 6-6 6"/>',
  "chevron-down": '<path d="M6 9l6 6 6-6"/>',
  folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2.5h8a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
  lock: '<rect x="5" y="11" width="14" height="9" rx="2"/><path d="M8 11V8a4 4 0 0 1 8 0v3"/>',
  calendar:
    '<rect x="4" y="5" width="16" height="15" rx="2"/><path d="M8 3v4M16 3v4M4 10h16"/>' +
    '<circle cx="12" cy="15" r="0.9" fill="currentColor"/>',
  clock: '<circle cx="12" cy="12" r="8.5"/><path d="M12 7.5V12l3 2"/>',
  refresh: '<path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3"/><path d="M19.5 4.5v4h-4"/>',
  transcript: '<path d="M4 6h16M4 10.5h11M4 15h13M4 19.5h9"/>',
  enter: returnArrow,
  reply: returnArrow,
  queue: '<path d="M4 6h11M4 11h11M4 16h7"/><path d="M18 13v6M15 16h6"/>',
  "panel-right": '<rect x="3.5" y="4.5" width="17" height="15" rx="2"/><path d="M14.5 4.5v15"/>',
  pencil: '<path d="M15.5 5.5l3 3L9 18l-4 1 1-4z"/><path d="M13.5 7.5l3 3"/>',
  suggest:
    '<path d="M20 11.5a7.5 6.5 0 0 1-10.7 5.9L4.5 19l1.3-3.6A6.3 6.3 0 0 1 4.5 11.5 7.5 6.5 0 0 1 20 11.5z"/>' +
    '<path d="M13.8 8.2l1.9 1.9-4.4 4.4-2.4.5.5-2.4z"/>',
  eye: '<path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z"/><circle cx="12" cy="12" r="3"/>',
  trash: '<path d="M4 7h16M9.5 7V4.5h5V7"/><path d="M6 7l1 12.5a1.5 1.5 0 0 0 1.5 1.5h7a1.5 1.5 0 0 0 1.5-1.5L18 7"/><path d="M10 11v6M14 11v6"/>',
  pause: '<rect x="6.5" y="5" width="3.5" height="14" rx="1" fill="currentColor"/><rect x="14" y="5" width="3.5" height="14" rx="1" fill="currentColor"/>',
  play: '<path d="M7.5 5.2v13.6a.8.8 0 0 0 1.2.7l11-6.8a.8.8 0 0 0 0-1.4l-11-6.8a.8.8 0 0 0-1.2.7z" fill="currentColor"/>',
  mic: '<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M8.5 21h7"/>',
  "mic-off":
    '<path d="M15 10V6a3 3 0 0 0-5.7-1.3M9 9v2a3 3 0 0 0 4.6 2.5"/>' +
    '<path d="M18.5 11a6.5 6.5 0 0 1-1 3.4M5.5 11a6.5 6.5 0 0 0 9.9 5.5M12 17.5V21M8.5 21h7M4 4l16 16"/>',
  info: '<circle cx="12" cy="12" r="8.5"/><path d="M12 11v5.5"/><circle cx="12" cy="7.8" r="0.9" fill="currentColor"/>',
  sun:
    '<circle cx="12" cy="12" r="4"/>' +
    '<path d="M12 2.5v2M12 19.5v2M2.5 12h2M19.5 12h2M5.3 5.3l1.4 1.4M17.3 17.3l1.4 1.4M5.3 18.7l1.4-1.4M17.3 6.7l1.4-1.4"/>',
  moon: '<path d="M19.5 14.5A8 8 0 0 1 9.5 4.5a8 8 0 1 0 10 10z"/>',
  "sun-moon":
    '<circle cx="8" cy="9" r="2.8"/><path d="M8 3v1.4M8 13.6V15M2 9h1.4M12.6 9H14M3.8 4.8l1 1M11.2 12.2l1 1M3.8 13.2l1-1M11.2 5.8l1-1"/>' +
    '<path d="M21 16.5a5 5 0 0 1-6.5-6.5 5 5 0 1 0 6.5 6.5z"/>',
};

export const ICON_NAMES = Object.keys(ICONS);

/** The icon of that name in the icon frame; an unknown name gives an empty frame. */
export function iconSvg(name: string, extraClass = "", extraAttrs = ""): string {
  const cls = escapeAttr(extraClass ? `qv-icon ${extraClass}` : "qv-icon");
  return (
    `<svg class="${cls}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" ` +
    `stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"${extraAttrs}>${ICONS[name] ?? ""}</svg>`
  );
}

// The icon set: one drawing per stem, stored in the colourings that exist as files, and the
// table of logical names. The files are looked up by name, so a colouring that does not exist
// falls back as the lookup rule says.

const DRAWINGS: Record<string, string> = {
  archive: '<rect x="3" y="4" width="18" height="4" rx="1"/><path d="M5 8v11h14V8M10 12h4"/>',
  "arrow-long-left": '<path d="M21 12H3m5-5-5 5 5 5"/>',
  "caret-group-list": '<path d="m6 9 6 6 6-6"/><path d="M4 4h16M4 20h16"/>',
  "chevron-down-sm": '<path d="m8 10 4 4 4-4"/>',
  "chevron-left-sm": '<path d="m14 8-4 4 4 4"/>',
  close: '<path d="M6 6l12 12M18 6 6 18"/>',
  "cloud-account": '<path d="M7 18h10a4 4 0 0 0 0-8 6 6 0 0 0-11.5 1.5A3.3 3.3 0 0 0 7 18z"/>',
  document: '<path d="M6 3h8l4 4v14H6z"/><path d="M14 3v4h4M9 12h6M9 16h6"/>',
  drafts: '<path d="M4 20h4L19 9l-4-4L4 16z"/>',
  ebook: '<path d="M4 5a2 2 0 0 1 2-2h13v16H6a2 2 0 0 0-2 2z"/><path d="M4 21V5"/>',
  folder: '<path d="M3 6a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z"/>',
  home: '<path d="M3 11 12 4l9 7M5 10v10h14V10"/>',
  image: '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="m3 17 5-5 4 4 3-3 6 6"/>',
  label: '<path d="M3 12V4h8l10 10-8 8z"/><circle cx="7.5" cy="8.5" r="1"/>',
  loading: '<path d="M12 3a9 9 0 1 1-9 9"/>',
  more: '<circle cx="5" cy="12" r="1"/><circle cx="12" cy="12" r="1"/><circle cx="19" cy="12" r="1"/>',
  online: '<circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18"/>',
  "plus-lg": '<path d="M12 4v16M4 12h16"/>',
  "plus-sm": '<path d="M12 7v10M7 12h10"/>',
  relink: '<path d="M10 14a4 4 0 0 0 5.6 0l3-3a4 4 0 0 0-5.6-5.6l-1 1M14 10a4 4 0 0 0-5.6 0l-3 3a4 4 0 0 0 5.6 5.6l1-1"/>',
  search: '<circle cx="11" cy="11" r="6"/><path d="m16 16 4 4"/>',
  sent: '<path d="M3 11 21 3l-8 18-2-8z"/>',
  settings: '<circle cx="12" cy="12" r="3"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9 7 7M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1"/>',
  spam: '<path d="M8 3h8l5 5v8l-5 5H8l-5-5V8z"/><path d="M12 8v5M12 16v.5"/>',
  star: '<path d="m12 3 2.8 5.8 6.2.9-4.5 4.4 1 6.2-5.5-2.9-5.5 2.9 1-6.2L3 9.7l6.2-.9z"/>',
  trash: '<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13"/>',
  email: '<rect x="3" y="5" width="18" height="14" rx="2"/><path d="m3 7 9 6 9-6"/>',
  flag: '<path d="M5 21V4h11l-2 4 2 4H5"/>',
  alert: '<path d="M12 3 2 20h20z"/><path d="M12 10v4M12 17v.5"/>',
  "side-panel-open": '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M9 4v16M14 10l2 2-2 2"/>',
  mark: '<path d="M5 4h4l3 11 3-11h4l-5 16h-4z" stroke="none" fill="COLOR"/>',
};

const COLOURS: Record<string, string> = {
  plain: "#000",
  gray: "#9a9a9a",
  purple: "#4a37b2",
  white: "#fff",
  salmon: "#fc4a4a",
};

function svg(drawing: string, colour: string): string {
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none"` +
    ` stroke="${colour}" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round">` +
    drawing.replace(/COLOR/g, colour) +
    `</svg>`
  );
}

const FOUR = ["plain", "gray", "purple", "white"];
const FILES: Record<string, string> = {};
function add(stem: string, variants: string[], drawing = DRAWINGS[stem]) {
  for (const v of variants) {
    const colour = stem === "alert" && v === "plain" ? "#fc4a4a" : COLOURS[v];
    FILES[v === "plain" ? `icon-${stem}.svg` : `icon-${stem}-${v}.svg`] = svg(drawing, colour);
  }
}
for (const stem of [
  "archive", "arrow-long-left", "caret-group-list", "chevron-down-sm", "chevron-left-sm", "close",
  "cloud-account", "document", "drafts", "ebook", "folder", "home", "image", "label", "loading",
  "more", "online", "plus-lg", "plus-sm", "relink", "search", "sent", "settings", "spam", "star",
]) {
  add(stem, FOUR);
}
add("trash", [...FOUR, "salmon"]);
add("email", ["gray", "purple", "white"]);
FILES["icon-email-gray-1.svg"] = svg(DRAWINGS.email, COLOURS.gray);
add("flag", ["plain", "gray", "white"]);
add("alert", ["plain"]);
add("side-panel-open", ["plain"]);
FILES["logo-vellumark-mark.svg"] = svg(DRAWINGS.mark, COLOURS.purple);
FILES["logo-vellumark-mark-white.svg"] = svg(DRAWINGS.mark, COLOURS.white);
FILES["logo-vellumark-wordmark.svg"] =
  `<svg xmlns="http://www.w3.org/2000/svg" width="120" height="24" viewBox="0 0 120 24">` +
  `<text x="0" y="18" font-size="18" fill="#4a37b2">Vellumark</text></svg>`;

export const ICON_FILES: Readonly<Record<string, string>> = FILES;

export const ICON_NAMES = {
  email: "email",
  folder: "folder",
  settings: "settings",
  flag: "flag",
  add: "plus-sm",
  addLarge: "plus-lg",
  back: "chevron-left-sm",
  dropdown: "chevron-down-sm",
  more: "more",
  close: "close",
  loading: "loading",
  document: "document",
  ebook: "ebook",
  online: "online",
  account: "cloud-account",
  drafts: "drafts",
  sent: "sent",
  trash: "trash",
  trashSalmon: "trash-salmon",
  home: "home",
  label: "label",
  archive: "archive",
  star: "star",
  spam: "spam",
  arrowLongLeft: "arrow-long-left",
  caretGroupList: "caret-group-list",
  alert: "alert",
  search: "search",
  relink: "relink",
  vellumarkMark: "vellumark-mark",
  vellumarkMarkWhite: "vellumark-mark-white",
  sidePanelOpen: "side-panel-open",
} as const;

export type IconName = keyof typeof ICON_NAMES;
export type IconVariant = "gray" | "purple" | "white" | "salmon";

function candidates(stem: string, variant?: string): string[] {
  return variant
    ? [`icon-${stem}-${variant}.svg`, `icon-${stem}.svg`, `logo-${stem}-${variant}.svg`, `logo-${stem}.svg`]
    : [`icon-${stem}.svg`, `logo-${stem}.svg`];
}

/** The drawing for a logical name and colouring, or null when there is none. */
export function resolveIcon(name: string, variant?: string, files: Readonly<Record<string, string>> = FILES): string | null {
  const stem = (ICON_NAMES as Record<string, string>)[name];
  if (!stem) return null;
  for (const file of candidates(stem, variant)) if (files[file]) return files[file];
  if (variant) for (const file of candidates(stem)) if (files[file]) return files[file];
  return null;
}

/** The drawing laid out to fill its box: its first width and height become 100%. */
export function fillBox(markup: string): string {
  return markup.replace(/\swidth="[^"]*"/, ' width="100%"').replace(/\sheight="[^"]*"/, ' height="100%"');
}

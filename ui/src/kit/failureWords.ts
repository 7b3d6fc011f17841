// Failure texts of the backend in the words of the person using the window: what happened and
// what they can do. The backend's own text stays in the log (the backend writes it there) and in
// the page's console; nothing technical is shown.

const extension = (name: string) => {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
};

const KIND: Record<string, string> = {
  pdf: "PDF",
  docx: "Word document",
  xlsx: "spreadsheet",
  xls: "spreadsheet",
  epub: "e-book",
  html: "web page",
  htm: "web page",
  xml: "XML file",
  csv: "table",
  tsv: "table",
};

/** The status of an HTTP reply quoted in a backend text ("HTTP 503", "status 404"), or null. */
function httpStatus(text: string): number | null {
  const m = /\b(?:HTTP|status)[ :]+(\d{3})\b|\berror \((\d{3})\)/i.exec(text);
  return m ? Number(m[1] ?? m[2]) : null;
}

const unreachable = /couldn'?t connect|could not connect|could not resolve|couldn'?t resolve|timed out|timeout|network_error|connection refused|failed to connect/i;

/** Words for a remote failure of a service or a page, or null when the text names none. */
function remoteWords(text: string, what: string): string | null {
  const status = httpStatus(text);
  if (status === 404) return `${what} was not found (it may have been moved or deleted). Check the address, or remove it.`;
  if (status === 401) return `${what} asked for a new sign-in. Reconnect the account in Settings, then try again.`;
  if (status === 403) return `${what} refused access: the account may not allow this. Check its permissions, or reconnect it in Settings.`;
  if (status === 429) return `${what} is receiving too many requests. Wait a few minutes, then try again.`;
  if (status !== null && status >= 500) return `${what} is not answering right now. Try again in a few minutes.`;
  if (unreachable.test(text)) return `${what} could not be reached. Check your internet connection, then try again.`;
  return null;
}

/** Why the build left one item out of the pack, for the list the Output panel shows. */
export function failedItemReason(name: string, reason: string, what = "The source"): string {
  const kind = KIND[extension(name)] ?? "file";
  const r = reason.trim();
  if (/no longer connected/i.test(r)) return r;
  if (/too large|exceeds|larger than/i.test(r)) return "It is larger than Vellumark converts. Untick it, or split it into smaller files.";
  if (/^Unsupported file type|unsupported_file_type|not supported/i.test(r)) return `This kind of ${kind} cannot be converted. Untick it, or save it in another format (for example .xlsx or .pdf).`;
  if (/No extractable text|empty_text_layer|Empty file content/i.test(r)) return `The ${kind} holds no text to convert (a scanned page is only an image). Untick it, or use a copy with text.`;
  if (/Permission denied/i.test(r)) return "Vellumark is not allowed to read it. Check the file's permissions, then build again.";
  if (/File not found|does not exist|no longer in the project/i.test(r)) return "It is no longer there. Untick it, or put it back and build again.";
  if (/dependency/i.test(r)) return `A part Vellumark needs to read this kind of ${kind} is missing. Reinstall Vellumark, then build again.`;
  if (/no supported formats/i.test(r)) return "The book has no format Vellumark reads (EPUB). Convert it to EPUB in your e-book library, then build again.";
  const remote = remoteWords(r, what);
  if (remote) return remote;
  if (/dynamic_js_render_required/i.test(r)) return "The page builds its text in the browser, so there is nothing to read. Save it as HTML and add the file instead.";
  if (/budget/i.test(r)) return `The ${kind} took more time or memory than Vellumark allows for one file. Untick it, or split it.`;
  return `The ${kind} could not be read: it may be damaged or protected. Open it and save a new copy, or untick it.`;
}

/**
 * A failure the page shows (the Output panel, a screen's banner): a known backend text becomes
 * what happened and what to do; any other text is shown as it stands unless it carries technical
 * detail (a reply body, an internal identifier), which is left to the log.
 */
export function failureWords(text: string, service = "The service"): string {
  const t = text.trim();
  if (t === "") return "Something went wrong. Try again.";
  const setting = /\b(VELLUMARK_GOOGLE_CLIENT_ID|VELLUMARK_GOOGLE_REDIRECT_URI|MICROSOFT_APPLICATION_CLIENT_ID)\b/.exec(t);
  if (setting) {
    const provider = setting[1].startsWith("MICROSOFT") ? "Microsoft" : "Google";
    return `This copy of Vellumark was built without its ${provider} sign-in setting (${setting[1]}), so ${provider} accounts cannot be connected. Use a copy built with it, or set ${setting[1]} before starting Vellumark.`;
  }
  if (/ctx id mismatch|did not stabilize|repeated kilnar|navigation .*mismatch/i.test(t))
    return "The context pack changed while it was being exported. Press Download Context again; if it happens again, restart Vellumark.";
  if (/Export cancelled/i.test(t)) return "The export was cancelled.";
  if (/did not finish in time/i.test(t)) return "Building the context took too long. Press Download Context again.";
  if (/Project changed during download/i.test(t)) return "Another project was opened while the context was being built. Open the project again and press Download Context.";
  if (/No space left|ENOSPC|disk full/i.test(t)) return "The disk is full. Free some space, then try again.";
  if (/Permission denied|EACCES|Access is denied/i.test(t)) return "Vellumark is not allowed to write there. Choose another folder, or check its permissions.";
  const remote = remoteWords(t, service);
  if (remote) return remote;
  if (/[{}[\]]|https?:\/\/|\bURL=|[A-Za-z0-9_]{32,}/.test(t)) return `${service} reported a problem. Try again; if it keeps happening, the log has the details.`;
  return t;
}

/** Logs the backend's own text beside the words shown for it. */
export function logFailure(area: string, text: string): void {
  console.warn(`[${area}] ${text}`);
}

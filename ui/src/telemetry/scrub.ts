// What an error report may carry: no local path, file name or mail address leaves the machine.
// Failure texts quote paths ("Path does not exist: \"/home/ada/notes.txt\"") and account
// addresses, so every text of a report passes through here first.

// Messages quote a path between double quotes (with backslash escapes): the whole quoted text,
// spaces included, is the path.
const QUOTED_PATH = /"(?:[A-Za-z]:[\\/]|~[\\/]|\/|file:)(?:[^"\\]|\\.)*"/g;
const MAIL = /[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+/g;
// A file: address, a Windows path, a home-relative path, or an absolute path of two or more
// segments (a lone "/" or "/x" is not worth masking and keeps texts like "and/or" readable).
const FILE_URL = /file:\/\/[^\s"'<>)]*/gi;
const WINDOWS_PATH = /\b[A-Za-z]:[\\/][^\s"'<>|*?]*/g;
const HOME_PATH = /~[\\/][^\s"'<>]*/g;
const UNIX_PATH = /(?<![\w.:/])\/(?:[^\s/"'<>]+\/)+[^\s/"'<>]*/g;
// A bare file name: a word ending in a dot and a short extension of letters and digits that
// holds a letter ("notes.txt", "Q3 report.pdf" keeps "Q3 report" but masks "report.pdf").
const FILE_NAME = /\b[\w-]+(?:\.[\w-]+)*\.(?=[A-Za-z0-9]{1,5}\b)(?=[0-9]*[A-Za-z])[A-Za-z0-9]{1,5}\b/g;

/** The text with addresses, paths and file names replaced by markers. */
export function scrubText(text: string): string {
  return text
    .replace(QUOTED_PATH, '"<path>"')
    .replace(MAIL, "<email>")
    .replace(FILE_URL, "<path>")
    .replace(WINDOWS_PATH, "<path>")
    .replace(HOME_PATH, "<path>")
    .replace(UNIX_PATH, "<path>")
    .replace(FILE_NAME, (name) => (/^\d+(\.\d+)+$/.test(name) ? name : "<file>"));
}

/** Every text inside a value scrubbed; keys are kept, other values pass unchanged. */
export function scrubValue(value: unknown, depth = 0): unknown {
  if (typeof value === "string") return scrubText(value);
  if (depth > 6 || value === null || typeof value !== "object") return value;
  if (Array.isArray(value)) return value.map((v) => scrubValue(v, depth + 1));
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value)) out[k] = scrubValue(v, depth + 1);
  return out;
}

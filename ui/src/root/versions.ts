// Version texts and the document that announces a newer version.

interface ParsedVersion {
  parts: [number, number, number];
  pre: string | null;
}

function parseVersion(text: string): ParsedVersion | null {
  let t = text.trim();
  if (t.startsWith("v") || t.startsWith("V")) t = t.slice(1);
  const plus = t.indexOf("+");
  if (plus >= 0) t = t.slice(0, plus);
  const dash = t.indexOf("-");
  const core = dash >= 0 ? t.slice(0, dash) : t;
  const pre = dash >= 0 ? t.slice(dash + 1) : "";
  const fields = core.split(".");
  const read = (s: string | undefined) => {
    const m = /^\d+/.exec(s ?? "0");
    return m ? Number(m[0]) : NaN;
  };
  const parts: [number, number, number] = [read(fields[0]), read(fields[1]), read(fields[2])];
  if (parts.some((n) => Number.isNaN(n))) return null;
  return { parts, pre: pre === "" ? null : pre };
}

/** Negative when a is older than b, positive when newer, 0 when equal or either is invalid. */
export function compareVersions(a: string, b: string): number {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return 0;
  for (let i = 0; i < 3; i++) if (x.parts[i] !== y.parts[i]) return x.parts[i] < y.parts[i] ? -1 : 1;
  if (x.pre === null && y.pre === null) return 0;
  if (x.pre === null) return 1;
  if (y.pre === null) return -1;
  return Math.sign(x.pre.localeCompare(y.pre, undefined, { numeric: true, sensitivity: "base" }));
}

export interface VersionDocument {
  version: string;
  release_notes: string;
  download_url: string;
}

export function parseVersionDocument(body: unknown): VersionDocument | null {
  if (typeof body !== "object" || body === null || Array.isArray(body)) return null;
  const b = body as Record<string, unknown>;
  const version = typeof b.version === "string" ? b.version.trim() : "";
  const download_url = typeof b.download_url === "string" ? b.download_url.trim() : "";
  const release_notes = typeof b.release_notes === "string" ? b.release_notes : "";
  if (version === "" || download_url === "") return null;
  return { version, release_notes, download_url };
}

/** The offered update, or null when the document is not newer than the running version. */
export function offeredUpdate(body: unknown, ownVersion: string): VersionDocument | null {
  const doc = parseVersionDocument(body);
  if (!doc) return null;
  return compareVersions(doc.version, ownVersion || "0.0.0") > 0 ? doc : null;
}

let pending: Promise<VersionDocument | null> | null = null;

/** One request per run of the page; later calls share its result. */
export function checkForUpdate(
  url: string,
  ownVersion: string,
  fetcher: typeof fetch = (...args) => fetch(...args),
): Promise<VersionDocument | null> {
  if (url === "") return Promise.resolve(null);
  pending ??= (async () => {
    try {
      const response = await fetcher(url, { method: "GET", credentials: "omit", cache: "no-store" });
      if (!response.ok) return null;
      return offeredUpdate(await response.json(), ownVersion);
    } catch {
      return null;
    }
  })();
  return pending;
}

export function resetUpdateCheckForTests(): void {
  pending = null;
}

// Path helpers of the relink: where a project's files were, and where they are now.
import type { PathType } from "../api/types";
import { isUri, normalizeSlashes } from "../selection/items";

const isMac = () => typeof navigator !== "undefined" && /Mac/i.test(navigator.platform ?? "");

export function canonicalPath(path: string): string {
  return normalizeSlashes(path).replace(/\/+$/, "");
}

export function pathKey(path: string, mac = isMac()): string {
  const c = canonicalPath(path);
  return mac ? c.toLowerCase() : c;
}

const segments = (path: string) => path.split("/").filter((s) => s !== "");

export function commonProjectRoot(paths: readonly string[]): string | null {
  const distinct = [
    ...new Set(paths.map(canonicalPath).filter((p) => p !== "" && !isUri(p) && p.startsWith("/"))),
  ];
  if (distinct.length === 0) return null;
  if (distinct.length === 1) {
    const parent = segments(distinct[0]).slice(0, -1);
    return parent.length >= 2 ? "/" + parent.join("/") : null;
  }
  let common = segments(distinct[0]);
  for (const p of distinct.slice(1)) {
    const s = segments(p);
    let i = 0;
    while (i < common.length && i < s.length && common[i] === s[i]) i++;
    common = common.slice(0, i);
  }
  return common.length >= 2 ? "/" + common.join("/") : null;
}

export function remapUnderRoot(path: string, oldRoot: string, newRoot: string): string | null {
  const p = canonicalPath(path);
  const o = canonicalPath(oldRoot);
  const n = canonicalPath(newRoot);
  if (p === "" || o === "" || n === "" || isUri(p) || isUri(o) || isUri(n)) return null;
  if (p === o) return n;
  if (p.startsWith(o + "/")) return n + "/" + p.slice(o.length + 1);
  return null;
}

export function existingPathIndex(reply: readonly PathType[], mac = isMac()): Map<string, string> {
  const index = new Map<string, string>();
  for (const entry of reply) {
    if (!entry.is_file && !entry.is_dir) continue;
    const key = pathKey(entry.path, mac);
    if (!index.has(key)) index.set(key, canonicalPath(entry.path));
  }
  return index;
}

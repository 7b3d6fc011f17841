// The interface builds and tests on a fresh Debian 12, whose own nodejs is 18.20: a locked
// package that asks for a newer Node would break `npm ci` there or fail at run time.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

type Version = [number, number, number];

const parts = (text: string) => text.split(".").map((p) => (/^\d+$/.test(p) ? Number(p) : null));
const compare = (a: Version, b: Version) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2];

/** Whether one comparator of an npm range ("^18.0.0", ">= 14.16", "4.x", "<20") admits `v`. */
function comparatorAdmits(comparator: string, v: Version): boolean {
  const m = /^(>=|<=|>|<|=|\^|~)?v?([\dx*.]+)$/.exec(comparator);
  if (!m) throw new Error(`unread range part ${comparator}`);
  const [major, minor, patch] = parts(m[2]);
  const base: Version = [major ?? 0, minor ?? 0, patch ?? 0];
  const c = compare(v, base);
  switch (m[1]) {
    case ">=":
      return c >= 0;
    case ">":
      return c > 0;
    case "<=":
      return c <= 0;
    case "<":
      return c < 0;
    case "^":
      return c >= 0 && (base[0] > 0 ? v[0] === base[0] : v[0] === 0 && v[1] === base[1]);
    case "~":
      return c >= 0 && v[0] === base[0] && v[1] === base[1];
    default:
      // a bare version or x-range: the parts it names must match
      return (major === null || v[0] === major) && (minor == null || v[1] === minor) && (patch == null || v[2] === patch);
  }
}

function rangeAdmits(range: string, v: Version): boolean {
  return range.split("||").some((set) =>
    set
      .trim()
      .replace(/(>=|<=|>|<|=|\^|~)\s+/g, "$1")
      .split(/\s+/)
      .filter((c) => c !== "" && c !== "*")
      .every((c) => comparatorAdmits(c, v)),
  );
}

describe("Node versions", () => {
  it.each([
    [">=18", true],
    [">= 16", true],
    ["^18.0.0 || >=20.0.0", true],
    ["^10 || ^12 || >=14", true],
    ["4.x || >=6.0.0", true],
    [">=18.20.5", false],
    [">=20", false],
    [">=22.0.0", false],
    ["^20.17.0 || >=22.9.0", false],
    ["^16.0.0", false],
    ["18.x", true],
    [">=14 <18", false],
  ])("the range %s admits 18.20.4: %s", (range, expected) => {
    expect(rangeAdmits(range, [18, 20, 4])).toBe(expected);
  });

  it("every locked package runs on Debian 12's Node 18.20", () => {
    const lock = JSON.parse(readFileSync(new URL("../../package-lock.json", import.meta.url), "utf8")) as {
      packages: Record<string, { version?: string; engines?: { node?: string } | string[] }>;
    };
    const refused = Object.entries(lock.packages)
      .filter(([, p]) => p.engines && !Array.isArray(p.engines) && p.engines.node)
      .filter(([, p]) => !rangeAdmits((p.engines as { node: string }).node, [18, 20, 4]))
      .map(([name, p]) => `${name.replace(/^.*node_modules\//, "")}@${p.version}: ${(p.engines as { node: string }).node}`);
    expect(refused).toEqual([]);
  });
});

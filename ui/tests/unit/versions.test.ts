import { afterEach, describe, expect, it, vi } from "vitest";
import { checkForUpdate, compareVersions, offeredUpdate, resetUpdateCheckForTests } from "../../src/root/versions";
import { formatCount } from "../../src/kit/format";
import { fillBox, resolveIcon } from "../../src/kit/icons";

describe("compareVersions", () => {
  it.each([
    ["1.0.4-beta", "1.0.3", 1],
    ["1.0.3-beta", "1.0.3", -1],
    ["1.0.3+build7", "1.0.3", 0],
    ["not a number", "1.0.3", 0],
    ["V1.1", "1.0.3", 1],
    ["v2", "1.9.9", 1],
    ["1.0.3-beta.2", "1.0.3-beta.10", -1],
    ["1.0.3-BETA", "1.0.3-beta", 0],
    ["1.0.3-", "1.0.3", 0],
    ["1.10.0", "1.9.0", 1],
    ["1.2rc.0", "1.2.0", 0],
  ])("%s against %s", (a, b, sign) => {
    expect(compareVersions(a, b)).toBe(sign);
  });
});

describe("version document", () => {
  afterEach(() => resetUpdateCheckForTests());

  it.each([
    [{ version: " 1.0.4 ", download_url: " https://d/x ", release_notes: 3 }, { version: "1.0.4", download_url: "https://d/x", release_notes: "" }],
    [{ version: "1.0.4" }, null],
    [{ version: "", download_url: "https://d" }, null],
    [{ version: "1.0.3", download_url: "https://d" }, null],
    [["1.0.4"], null],
    ["1.0.4", null],
  ])("offer of %j", (body, expected) => {
    expect(offeredUpdate(body, "1.0.3")).toEqual(expected);
  });

  it("asks once per run, without credentials or cache, and treats failures as no update", async () => {
    const fetcher = vi.fn(async () => new Response(JSON.stringify({ version: "2.0.0", download_url: "https://d" })));
    const first = await checkForUpdate("https://v/doc.json", "1.0.3", fetcher as unknown as typeof fetch);
    const second = await checkForUpdate("https://v/doc.json", "1.0.3", fetcher as unknown as typeof fetch);
    expect(first?.version).toBe("2.0.0");
    expect(second).toBe(first);
    expect(fetcher).toHaveBeenCalledTimes(1);
    expect(fetcher.mock.calls[0]).toEqual(["https://v/doc.json", { method: "GET", credentials: "omit", cache: "no-store" }]);

    resetUpdateCheckForTests();
    const failing = vi.fn(async () => new Response("nope", { status: 500 }));
    expect(await checkForUpdate("https://v", "1.0.3", failing as unknown as typeof fetch)).toBeNull();
    resetUpdateCheckForTests();
    const broken = vi.fn(async () => new Response("{not json"));
    expect(await checkForUpdate("https://v", "1.0.3", broken as unknown as typeof fetch)).toBeNull();
  });

  it("makes no request without an address", async () => {
    const fetcher = vi.fn();
    expect(await checkForUpdate("", "1.0.3", fetcher as unknown as typeof fetch)).toBeNull();
    expect(fetcher).not.toHaveBeenCalled();
  });
});

describe("formatCount", () => {
  it.each([
    [999, "999"], [1000, "1K"], [1001, "1.0K"], [1234, "1.2K"], [1250, "1.3K"], [9999, "10.0K"],
    [999_950, "1000.0K"], [1_000_000, "1M"], [1_250_000, "1.3M"], [12_345_678, "12.3M"], [0, "0"],
  ])("%d -> %s", (n, text) => {
    expect(formatCount(n)).toBe(text);
  });
});

describe("icon lookup", () => {
  const files = {
    "icon-email-gray.svg": "<svg width=\"24\" height=\"24\">gray</svg>",
    "icon-trash-salmon.svg": "<svg>salmon</svg>",
    "icon-flag.svg": "<svg>flag</svg>",
    "logo-vellumark-mark.svg": "<svg>mark</svg>",
  };
  it.each([
    ["email", undefined, null],
    ["email", "gray", "<svg width=\"24\" height=\"24\">gray</svg>"],
    ["email", "purple", null],
    ["trashSalmon", undefined, "<svg>salmon</svg>"],
    ["flag", "purple", "<svg>flag</svg>"],
    ["vellumarkMark", "white", "<svg>mark</svg>"],
    ["nonsense", undefined, null],
  ])("%s/%s", (name, variant, expected) => {
    expect(resolveIcon(name, variant, files)).toBe(expected);
  });
  it("makes the drawing fill its box", () => {
    expect(fillBox('<svg width="24" height="24" viewBox="0 0 24 24"><rect width="3" height="4"/></svg>')).toBe(
      '<svg width="100%" height="100%" viewBox="0 0 24 24"><rect width="3" height="4"/></svg>',
    );
  });
  it("reaches every logical name in the built-in set", () => {
    for (const name of ["email", "folder", "trashSalmon", "sidePanelOpen", "vellumarkMarkWhite", "alert"]) {
      expect(resolveIcon(name, name === "email" ? "gray" : undefined)).not.toBeNull();
    }
    expect(resolveIcon("email")).toBeNull();
  });
});

describe("About version", () => {
  it.each([
    ["the backend's reply", () => Promise.resolve("1.2.0"), "1.2.0"],
    ["an empty reply", () => Promise.resolve(""), "1.0.3"],
    ["a failing command", () => Promise.reject("Command get_app_version not found"), "1.0.3"],
  ])("comes from %s", async (_what, read, shown) => {
    const { aboutVersion } = await import("../../src/root/Dialogs");
    expect(await aboutVersion(read)).toBe(shown);
  });
});

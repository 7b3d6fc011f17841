import { beforeEach, describe, expect, it } from "vitest";
import { holdReplies, installFakeBridge } from "./fakeBridge";
import { ANALYTICS_HOST, ANALYTICS_KEY, ERROR_REPORTING_DSN } from "../../src/config";
import { applySettingsChange, useSettingsStore, type SettingsChange } from "../../src/state/settingsStore";
import { accountState, engineName } from "../../src/settings/SettingsScreen";
import { scrubText } from "../../src/telemetry/scrub";
import {
  aliasAnalyticsUser,
  buildErrorReport,
  captureConversionSucceeded,
  captureEvent,
  captureProjectCreated,
  configureTelemetryForTests,
  failureMessage,
  identifyAnalyticsUser,
  reportError,
  setIdentitySource,
  startAnalytics,
  trackError,
} from "../../src/telemetry/telemetry";

const stored = () => ({
  last_project_id: "p1",
  theme: "system",
  use_local_ai_automatically: false,
  process_summary_for_each_document: false,
  default_local_ai: "ollama",
  consent: {
    include_metadata: true,
    include_notice: false,
    owner_name: "Ada",
    defaults: { training_allowed: false, derivative_use_allowed: false, attribution_required: true, commercial_use_allowed: false, training_scope: "none" },
    overrides: { files: null, email: null, books: null, web: null },
  },
  shortcuts_migrated_from_projects: true,
});

function settingsBackend() {
  let file: Record<string, unknown> = stored();
  const fake = installFakeBridge({
    get_settings: () => structuredClone(file),
    update_settings: (a) => {
      file = structuredClone(a.newSettings as Record<string, unknown>);
      return null;
    },
  });
  return { fake, file: () => file, set: (f: Record<string, unknown>) => (file = f) };
}

const initialSettings = useSettingsStore.getState();
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("settings changes", () => {
  beforeEach(() => useSettingsStore.setState(initialSettings, true));

  it.each<[SettingsChange, string[], unknown[]]>([
    [{ kind: "consentDefault", flag: "training_allowed", value: true }, ["consent", "defaults", "training_allowed"], [true]],
    [{ kind: "consentDefault", flag: "attribution_required", value: false }, ["consent", "defaults", "attribution_required"], [false]],
    [{ kind: "consent", flag: "include_notice", value: true }, ["consent", "include_notice"], [true]],
    [{ kind: "localAiEngine", value: "ollama" }, ["default_local_ai"], ["ollama"]],
  ])("%j changes only its own field", (change, path, [value]) => {
    const before = stored();
    const after = applySettingsChange(before as never, change) as unknown as Record<string, unknown>;
    const expected = structuredClone(before) as Record<string, unknown>;
    let at = expected;
    for (const key of path.slice(0, -1)) at = at[key] as Record<string, unknown>;
    at[path.at(-1) as string] = value;
    expect(after).toEqual(expected);
    expect(before).toEqual(stored());
  });

  it("the summaries switch turns on both settings a build needs for summaries", () => {
    const after = applySettingsChange(stored() as never, { kind: "summaries", value: true });
    expect(after).toMatchObject({ process_summary_for_each_document: true, use_local_ai_automatically: true });
  });

  it("a change is made to a fresh read, so a field written meanwhile survives", async () => {
    const backend = settingsBackend();
    await useSettingsStore.getState().load();
    backend.set({ ...backend.file(), last_project_id: "p2" });
    await useSettingsStore.getState().change({ kind: "consentDefault", flag: "commercial_use_allowed", value: true });
    expect(backend.file()).toMatchObject({ last_project_id: "p2", consent: { owner_name: "Ada", defaults: { commercial_use_allowed: true } } });
    expect(useSettingsStore.getState()).toMatchObject({ error: null, saving: 0 });
  });

  it("changes are written in the order they were made", async () => {
    const backend = settingsBackend();
    await useSettingsStore.getState().load();
    const held = holdReplies(backend.fake, "update_settings");
    const first = useSettingsStore.getState().change({ kind: "consentDefault", flag: "training_allowed", value: true });
    const second = useSettingsStore.getState().change({ kind: "consentDefault", flag: "training_allowed", value: false });
    await settle();
    expect(held.waiting("update_settings")).toHaveLength(1);
    held.release("update_settings");
    await first;
    await settle();
    held.release("update_settings");
    await second;
    expect((backend.file().consent as { defaults: { training_allowed: boolean } }).defaults.training_allowed).toBe(false);
  });

  it("a refused write says so and shows the stored value again", async () => {
    const backend = settingsBackend();
    await useSettingsStore.getState().load();
    backend.fake.handlers.update_settings = () => { throw "Failed to write settings file: disk full"; };
    const pending = useSettingsStore.getState().change({ kind: "consent", flag: "include_metadata", value: false });
    expect((useSettingsStore.getState().settings?.consent as { include_metadata: boolean }).include_metadata).toBe(false);
    await pending;
    const s = useSettingsStore.getState();
    expect(s.error).toBe("Failed to save settings: Failed to write settings file: disk full");
    expect((s.settings?.consent as { include_metadata: boolean }).include_metadata).toBe(true);
  });

  it("the account section's state and the engine names", () => {
    expect(accountState("ready", "authenticated")).toBe("signedIn");
    expect(accountState("ready", "anonymous")).toBe("notSignedIn");
    expect(accountState("error", null)).toBe("notSignedIn");
    expect(accountState("pending", "authenticated")).toBe("loading");
    expect(accountState("ready", null)).toBe("loading");
    expect([engineName("ollama"), engineName("llamafile")]).toEqual(["Ollama", "llamafile"]);
  });
});

describe("analytics and error reports", () => {
  const sent: Array<{ url: string; body: Record<string, unknown>; headers: Record<string, string> }> = [];
  const send = async (url: string, init: RequestInit) => {
    sent.push({ url, body: JSON.parse(String(init.body)), headers: init.headers as Record<string, string> });
    return null;
  };
  const configured = { analyticsKey: "phc_" + "a".repeat(43), analyticsHost: "https://analytics.test", errorDsn: `https://${"0123456789abcdef".repeat(2)}@errors.test/42`, send };
  beforeEach(() => {
    sent.length = 0;
    installFakeBridge({ get_app_version: () => "1.0.3" });
  });

  it("a build without keys sends nothing at all", async () => {
    // the default build configures neither service
    expect([ANALYTICS_KEY, ANALYTICS_HOST, ERROR_REPORTING_DSN]).toEqual(["", "", ""]);
    configureTelemetryForTests({ send });
    setIdentitySource(() => ({ id: "u1", type: "authenticated" }));
    await startAnalytics();
    captureEvent("app_opened");
    captureProjectCreated("p1", []);
    trackError("export", new Error("x"));
    aliasAnalyticsUser("u2", "u1");
    identifyAnalyticsUser();
    reportError(new Error("boom"), { tags: { area: "export" } });
    expect(buildErrorReport(new Error("boom"))).toBeNull();
    expect(sent).toEqual([]);
  });

  it("configured: opened, then initialised with the user identified; a held-back alias applies on load", async () => {
    configureTelemetryForTests(configured);
    setIdentitySource(() => ({ id: "user-2", type: "authenticated" }));
    captureEvent("dropped before load");
    aliasAnalyticsUser("user-2", "anon-1");
    await startAnalytics();
    const events = sent.map((s) => s.body.event);
    expect(events).toEqual(["app_opened", "$create_alias", "$identify", "$identify", "app_initialized"]);
    expect(sent[0].url).toBe("https://analytics.test/capture/");
    expect(sent[1].body).toMatchObject({ distinct_id: "user-2", properties: { alias: "anon-1" } });
    expect(sent[2].body.properties).toMatchObject({ $set: { supabase_user_id: "user-2", is_anonymous: false } });
    expect(sent.at(-1)?.body.properties).toMatchObject({ app: "vellumark", environment: "desktop", version: "1.0.3", $ip: null });
  });

  it("the properties of a completed build and of a failure", async () => {
    configureTelemetryForTests(configured);
    await startAnalytics();
    sent.length = 0;
    captureConversionSucceeded("p1", [
      "/home/ada/notes",
      "email-thread://google/acc/t1",
      "email-thread://microsoft/acc2/t2",
      "cloud://microsoft/acc2/onenote/page%201",
      "web://src-1",
    ]);
    captureConversionSucceeded("  ", ["/x"]);
    trackError("conversion", new Error(("line one\n\t" + "x".repeat(300))));
    trackError("export", "");
    expect(sent.map((s) => s.body.event)).toEqual(["conversion_succeeded", "error_occurred", "error_occurred"]);
    expect(sent[0].body.properties).toMatchObject({
      project_id: "p1",
      context_count: 5,
      source_types: ["files", "email"],
      total_items: 5,
      breakdown: { local_files: 1, google_drive_files: 0, onedrive_files: 1, email_threads: 2, email_messages: 0, online_sources: 1, ebooks: 0 },
    });
    const message = (sent[1].body.properties as { message: string }).message;
    expect(Array.from(message)).toHaveLength(201);
    expect(message.startsWith("line one xxx")).toBe(true);
    expect(message.endsWith("…")).toBe(true);
    expect((sent[2].body.properties as { message: string }).message).toBe("unknown");
    expect(failureMessage({ toString: () => "  a  b " })).toBe("a b");
  });

  it.each([
    ['Path does not exist: "/home/ada/Research/harbour notes/letters.txt"', 'Path does not exist: "<path>"'],
    ["Failed to read C:\\Users\\Ada\\thesis.docx: denied", "Failed to read <path> denied"],
    ["token for ada.lovelace@example.com expired", "token for <email> expired"],
    ["cannot open ~/Documents/Vellumark Library/x.md", "cannot open <path> Library/<file>"],
    ["unsupported file type for report.pdf and Q3.xlsx", "unsupported file type for <file> and <file>"],
    ["Vellumark 1.0.3 and/or file:///tmp/a b", "Vellumark 1.0.3 and/or <path> b"],
  ])("scrubs %j", (text, expected) => {
    expect(scrubText(text)).toBe(expected);
  });

  it("an error report carries the base properties, tags and context, with no path, file name or address", () => {
    configureTelemetryForTests(configured);
    const error = new Error('Failed to export "/home/ada/out/Thesis_context.md" for ada@example.com');
    reportError(error, { tags: { area: "export" }, extra: { project_id: "p1", where: "/home/ada/x/y" }, phase: "auth_bootstrap" });
    expect(sent).toHaveLength(1);
    const [{ url, body, headers }] = sent;
    expect(url).toBe("https://errors.test/api/42/store/");
    expect(headers["X-Sentry-Auth"]).toContain("sentry_key=0123456789abcdef0123456789abcdef");
    expect(body).toMatchObject({
      environment: "development",
      tags: { app: "vellumark", environment: "desktop", area: "export" },
      extra: { app: "vellumark", environment: "desktop", project_id: "p1", where: "<path>", phase: "auth_bootstrap" },
    });
    const text = JSON.stringify(body);
    for (const secret of ["/home/ada", "Thesis_context.md", "ada@example.com"]) expect(text).not.toContain(secret);
  });

  it("tags that are a list or empty are not used; a DSN of the wrong form sends nothing", () => {
    configureTelemetryForTests(configured);
    expect(buildErrorReport("x", { tags: ["a"] })?.tags).toEqual({ app: "vellumark", environment: "desktop" });
    configureTelemetryForTests({ ...configured, errorDsn: "https://short@errors.test/42" });
    reportError(new Error("x"));
    expect(sent).toEqual([]);
  });
});

import { describe, expect, it } from "vitest";
import { installFakeBridge } from "./fakeBridge";
import * as api from "../../src/api/client";

describe("command wrappers", () => {
  it.each([
    ["createProject()", () => api.createProject(), "create_project", {}],
    ["createProject(name)", () => api.createProject("Untitled"), "create_project", { name: "Untitled" }],
    ["listGmailMessages", () => api.listGmailMessages("acc", "INBOX"), "list_gmail_messages", { accountId: "acc", label: "INBOX", omitLabelScoping: false }],
    ["searchMicrosoftMessages", () => api.searchMicrosoftMessages("acc", "f", "q"), "search_microsoft_messages", { accountId: "acc", folderId: "f", searchQuery: "q", pageToken: null }],
    ["listMicrosoftOnenotePagesFlat", () => api.listMicrosoftOnenotePagesFlat("acc"), "list_microsoft_onenote_pages_flat", { accountId: "acc", pageToken: null }],
    ["listMicrosoftMessages", () => api.listMicrosoftMessages("acc", "f"), "list_microsoft_messages", { accountId: "acc", folderId: "f" }],
    ["getConnectedAccounts", () => api.getConnectedAccounts(), "get_connected_accounts", { sessionToken: null }],
    ["vellumarkProject", () => api.vellumarkProject("p"), "vellumark_project", { projectId: "p", enableSummaries: false }],
    ["initiateMicrosoftOAuth", () => api.initiateMicrosoftOAuth(), "initiate_microsoft_oauth", { promptConsent: false }],
    ["storeGoogleOauthTokens", () => api.storeGoogleOauthTokens({ accessToken: "a", refreshToken: "r", expiresIn: 5, scope: "s" }), "store_google_oauth_tokens", { accessToken: "a", refreshToken: "r", expiresIn: 5, scope: "s" }],
    ["updateProject", () => api.updateProject("p", { project_name: "n" }), "update_project", { projectId: "p", updates: { project_name: "n" } }],
  ])("%s", async (_name, call, cmd, args) => {
    const fake = installFakeBridge({ [cmd]: () => null });
    await call();
    expect(fake.calls).toEqual([{ cmd, args }]);
  });

  it("rejects with the backend's text itself, and with the shell's text for commands not built", async () => {
    installFakeBridge({ load_project: () => { throw "Project not found: x"; } });
    await expect(api.loadProject("x")).rejects.toBe("Project not found: x");
    await expect(api.readDirectoryTree("/")).rejects.toBe("Command read_directory_tree not found");
    expect(api.failureText("plain")).toBe("plain");
    expect(api.failureText(new Error("err"))).toBe("err");
    expect(api.alertFailureText({ a: 1 })).toBe('{"a":1}');
  });

  it("says the page must run inside the application when the shell bridge is absent", async () => {
    (globalThis as Record<string, unknown>).window = {};
    await expect(api.getAppVersion()).rejects.toThrow(api.SHELL_UNAVAILABLE_MESSAGE);
  });
});

describe("reply reshaping", () => {
  it("counts cloud items in the build total", () => {
    const scan = { total_items_to_convert: 3, supported_files: 0, email_thread_count: 0, email_message_count: 0, knowledge_count: 0 };
    expect(api.summaryScanEngineItemTotal(scan)).toBe(3);
    expect(api.summaryScanEngineItemTotal({ ...scan, cloud_file_items: 2 })).toBe(5);
  });

  it("turns a thread into list messages with nulls left out", () => {
    const out = api.gmailThreadWireToListMessages({
      messages: [{ id: "m1", thread_id: "t", subject: null, snippet: "hi", attachments: [{ id: null, filename: "a.pdf", mime_type: "application/pdf", size: 9 }] }],
    });
    expect(out).toEqual([{ id: "m1", thread_id: "t", snippet: "hi", label_ids: [], attachments: [{ filename: "a.pdf", mime_type: "application/pdf", size: 9 }] }]);
    expect("subject" in out[0]).toBe(false);
  });
});

// The page's one way to the backend: a generic call and one wrapper per command. Replies and
// failures pass through unchanged; nothing here keeps state, retries or caches.
import type { InvokeArgs } from "../bridge/core";
import type { BackendEvent, UnlistenFn } from "../bridge/event";
import type { OpenDialogOptions } from "../bridge/dialog";
import type {
  DirectoryNode,
  DriveFileList,
  GlobalSettings,
  GmailListMessage,
  GmailThread,
  PathType,
  ProjectMetadata,
  ProjectShortcut,
  SummaryScanResult,
} from "./types";

export const SHELL_UNAVAILABLE_MESSAGE =
  "The application's command interface is not available: this page must run inside the Vellumark application.";

let coreModule: Promise<typeof import("../bridge/core")> | null = null;
function loadCore() {
  coreModule ??= import("../bridge/core");
  return coreModule;
}

/** Drops keys whose value is undefined, so that they are not transmitted at all. */
function args(record: Record<string, unknown>): InvokeArgs {
  const out: InvokeArgs = {};
  for (const [k, v] of Object.entries(record)) if (v !== undefined) out[k] = v;
  return out;
}

export async function invokeCommand<T>(cmd: string, argsObject: InvokeArgs = {}): Promise<T> {
  try {
    const core = await loadCore();
    return await core.invoke<T>(cmd, argsObject);
  } catch (e) {
    if (e instanceof Error && e.message.includes("transformCallback")) {
      throw new Error(SHELL_UNAVAILABLE_MESSAGE);
    }
    throw e;
  }
}

/** Event subscription from any source; resolves to the release function. */
export async function subscribe<T>(
  event: string,
  handler: (e: BackendEvent<T>) => void,
): Promise<UnlistenFn> {
  const { listen } = await import("../bridge/event");
  return listen<T>(event, handler);
}

export async function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  const { open } = await import("../bridge/dialog");
  return open(options);
}

/** The text of a failure: an error's message, anything else its plain text form. */
export function failureText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

/** The text of a failure for a native alert: non-strings that are not errors show as JSON. */
export function alertFailureText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  try {
    const json = JSON.stringify(e);
    if (json !== undefined) return json;
  } catch {
    // not representable as JSON: fall through to the plain text form
  }
  return String(e);
}

export const EXPORT_CONTEXT_USER_CANCELLED_MESSAGE = "Export cancelled by user.";

export const listProjects = () => invokeCommand<ProjectMetadata[]>("list_projects");
export const createProject = (name?: string, root?: { path: string; type: string }) =>
  invokeCommand<ProjectMetadata>(
    "create_project",
    args({ name, rootPath: root?.path, rootType: root?.type }),
  );
export const loadProject = (projectId: string) =>
  invokeCommand<ProjectMetadata>("load_project", { projectId });
export const loadProjectSummary = (projectId: string) =>
  invokeCommand<ProjectMetadata>("load_project_summary", { projectId });
export const updateProject = (projectId: string, updates: Record<string, unknown>) =>
  invokeCommand<ProjectMetadata>("update_project", { projectId, updates });
export const deleteProject = (projectId: string) =>
  invokeCommand<void>("delete_project", { projectId });
export const deleteAllProjects = () => invokeCommand<number>("delete_all_projects");
export const getLastProjectId = () => invokeCommand<string | null>("get_last_project_id");
export const saveLastProjectId = (projectId: string) =>
  invokeCommand<void>("save_last_project_id", { projectId });
export const getGlobalShortcuts = () => invokeCommand<ProjectShortcut[]>("get_global_shortcuts");
export const setGlobalShortcuts = (list: ProjectShortcut[]) =>
  invokeCommand<ProjectShortcut[]>("set_global_shortcuts", { list });
export const vellumarkProject = (projectId: string, enableSummaries?: boolean, forceFull?: boolean) =>
  invokeCommand<void>(
    "vellumark_project",
    args({ projectId, enableSummaries: enableSummaries ?? false, forceFull }),
  );
export const vellumarkSummaryScan = (projectId: string) =>
  invokeCommand<SummaryScanResult>("vellumark_summary_scan", { projectId });
export const exportLLMContext = (projectId: string, savePath: string) =>
  invokeCommand<{ export_dir: string; primary_output_path: string }>("export_llm_context", {
    projectId,
    savePath,
  });
export const exportLlmContextShape = (projectId: string) =>
  invokeCommand<unknown>("export_llm_context_shape", { projectId });
export const revealExportInFinder = (primaryOutputPath: string) =>
  invokeCommand<void>("reveal_export_in_finder", { primaryOutputPath });
export const readDirectoryTree = (rootPath: string) =>
  invokeCommand<DirectoryNode>("read_directory_tree", { rootPath });
export const countDirectorySelectionPreview = (rootPath: string, convertMarkdownSources: boolean) =>
  invokeCommand<unknown>("count_directory_selection_preview", { rootPath, convertMarkdownSources });
export const checkPathTypes = (paths: string[]) =>
  invokeCommand<PathType[]>("check_path_types", { paths });
export const listDirectoryContents = (dirPath: string, showHidden: boolean) =>
  invokeCommand<unknown[]>("list_directory_contents", { dirPath, showHidden });
export const getHomeDirectory = () => invokeCommand<string>("get_home_directory");
export const getSettings = () => invokeCommand<GlobalSettings>("get_settings");
export const updateSettings = (newSettings: GlobalSettings) =>
  invokeCommand<void>("update_settings", { newSettings });
export const getAppVersion = () => invokeCommand<string>("get_app_version");
export const checkForNewFilesInDirectories = (projectId: string) =>
  invokeCommand<boolean>("check_for_new_files_in_directories", { projectId });
export const initiateGoogleOAuth = () => invokeCommand<string>("initiate_google_oauth");
export const consumeGoogleOauthPkceVerifier = (state: string) =>
  invokeCommand<string>("consume_google_oauth_pkce_verifier", { state });
export const storeGoogleOauthTokens = (tokens: {
  accessToken?: string;
  refreshToken?: string | null;
  expiresIn?: number;
  scope?: string;
}) =>
  invokeCommand<unknown>(
    "store_google_oauth_tokens",
    args({
      accessToken: tokens.accessToken,
      refreshToken: tokens.refreshToken,
      expiresIn: tokens.expiresIn,
      scope: tokens.scope,
    }),
  );
export const initiateMicrosoftOAuth = (promptConsent?: boolean) =>
  invokeCommand<string>("initiate_microsoft_oauth", { promptConsent: promptConsent ?? false });
export const handleMicrosoftOAuthCallback = (code: string, state: string) =>
  invokeCommand<unknown>("handle_microsoft_oauth_callback", { code, state });
export const getConnectedAccounts = (sessionToken?: string | null) =>
  invokeCommand<unknown[]>("get_connected_accounts", { sessionToken: sessionToken ?? null });
export const disconnectGoogleAccount = (accountId: string) =>
  invokeCommand<void>("disconnect_google_account", { accountId });
export const disconnectMicrosoftAccount = (accountId: string) =>
  invokeCommand<void>("disconnect_microsoft_account", { accountId });
export const ensureSupabaseOauthListener = () => invokeCommand<void>("ensure_supabase_oauth_listener");
export const openUrl = (url: string) => invokeCommand<void>("open_url", { url });
export const listMicrosoftMailFolders = (accountId: string) =>
  invokeCommand<unknown[]>("list_microsoft_mail_folders", { accountId });
export const getMicrosoftInboxFolder = (accountId: string) =>
  invokeCommand<{ id: string }>("get_microsoft_inbox_folder", { accountId });
export const listMicrosoftMessages = (accountId: string, folderId: string, pageToken?: string) =>
  invokeCommand<unknown>("list_microsoft_messages", args({ accountId, folderId, pageToken }));
export const searchMicrosoftMessages = (
  accountId: string,
  folderId: string,
  searchQuery: string | null,
  pageToken?: string | null,
) =>
  invokeCommand<unknown>("search_microsoft_messages", {
    accountId,
    folderId,
    searchQuery,
    pageToken: pageToken ?? null,
  });
export const getMicrosoftMessage = (accountId: string, messageId: string) =>
  invokeCommand<unknown>("get_microsoft_message", { accountId, messageId });
export const listGmailLabels = (accountId: string) =>
  invokeCommand<unknown[]>("list_gmail_labels", { accountId });
export const listGmailMessages = (
  accountId: string,
  label: string,
  pageToken?: string,
  query?: string,
  omitLabelScoping?: boolean,
) =>
  invokeCommand<unknown>(
    "list_gmail_messages",
    args({ accountId, label, pageToken, query, omitLabelScoping: omitLabelScoping ?? false }),
  );
export const getGmailMessage = (accountId: string, messageId: string) =>
  invokeCommand<unknown>("get_gmail_message", { accountId, messageId });
export const getGmailThread = (accountId: string, threadId: string) =>
  invokeCommand<GmailThread>("get_gmail_thread", { accountId, threadId });
export const listMicrosoftMessagesForConversation = (accountId: string, conversationId: string) =>
  invokeCommand<unknown>("list_microsoft_messages_for_conversation", { accountId, conversationId });
export const listDriveFiles = (accountId: string, folderId: string, query?: string, pageToken?: string) =>
  invokeCommand<DriveFileList>("list_drive_files", args({ accountId, folderId, query, pageToken }));
export const listMicrosoftDriveChildren = (accountId: string, folderId: string, pageToken?: string) =>
  invokeCommand<DriveFileList>("list_microsoft_drive_children", args({ accountId, folderId, pageToken }));
export const listMicrosoftOnenotePagesFlat = (accountId: string, pageToken?: string | null) =>
  invokeCommand<unknown>("list_microsoft_onenote_pages_flat", {
    accountId,
    pageToken: pageToken ?? null,
  });
export const listOnlineSources = (projectId: string) =>
  invokeCommand<unknown[]>("list_online_sources", { projectId });
export const upsertOnlineSource = (projectId: string, url: string) =>
  invokeCommand<unknown>("upsert_online_source", { projectId, url });
export const refreshOnlineSourceMetadata = (projectId: string, sourceId: string) =>
  invokeCommand<unknown>("refresh_online_source_metadata", { projectId, sourceId });
export const detectCalibreLibrary = () => invokeCommand<unknown>("detect_calibre_library");
export const listCalibreBooks = (projectId: string) =>
  invokeCommand<unknown[]>("list_calibre_books", { projectId });
export const detectAdeLibrary = () => invokeCommand<unknown>("detect_ade_library");
export const listEpubBooks = (projectId: string) =>
  invokeCommand<unknown[]>("list_epub_books", { projectId });
export const listEpubOverrides = (projectId: string) =>
  invokeCommand<unknown[]>("list_epub_overrides", { projectId });
export const setEpubOverride = (projectId: string, epubUri: string, overrideFilePath: string) =>
  invokeCommand<void>("set_epub_override", { projectId, epubUri, overrideFilePath });
export const clearEpubOverride = (projectId: string, epubUri: string) =>
  invokeCommand<void>("clear_epub_override", { projectId, epubUri });

/** The number of items a build converts. */
export function summaryScanEngineItemTotal(scan: SummaryScanResult): number {
  return scan.total_items_to_convert + (scan.cloud_file_items ?? 0);
}

/** The message records of the mail list, from a thread reply. */
export function gmailThreadWireToListMessages(thread: GmailThread): GmailListMessage[] {
  const copy = (out: Record<string, unknown>, key: string, value: unknown) => {
    if (value !== null && value !== undefined) out[key] = value;
  };
  return thread.messages.map((m) => {
    const out: Record<string, unknown> = { id: m.id };
    for (const key of ["thread_id", "snippet", "subject", "from", "to", "date", "internal_date"]) {
      copy(out, key, (m as unknown as Record<string, unknown>)[key]);
    }
    out.label_ids = [];
    out.attachments = (m.attachments ?? []).map((a) => {
      const att: Record<string, unknown> = { filename: a.filename, mime_type: a.mime_type };
      copy(att, "id", a.id);
      copy(att, "size", a.size);
      return att;
    });
    return out as unknown as GmailListMessage;
  });
}

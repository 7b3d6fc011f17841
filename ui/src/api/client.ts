// The page's one way to the backend: a generic call and one wrapper per command, typed by the
// command map. Replies and failures pass through unchanged; nothing here keeps state, retries or
// caches.
import type { BackendEvent, UnlistenFn } from "../bridge/event";
import type { OpenDialogOptions } from "../bridge/dialog";
import type { CommandArgs, CommandName, CommandReply } from "./commands";
import type { EventName, Events } from "./events";
import type {
  GlobalSettings,
  GmailAttachment,
  GmailListMessage,
  GmailThreadMessage,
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
function args<T extends object>(record: T): T {
  const out = { ...record };
  for (const key in out) if (out[key] === undefined) delete out[key];
  return out;
}

// A command without arguments may be called with none.
type ArgsParameter<K extends CommandName> = {} extends CommandArgs<K> ? [argsObject?: CommandArgs<K>] : [argsObject: CommandArgs<K>];

export async function invokeCommand<K extends CommandName>(cmd: K, ...rest: ArgsParameter<K>): Promise<CommandReply<K>> {
  const [argsObject = {}] = rest;
  try {
    const core = await loadCore();
    return await core.invoke<CommandReply<K>>(cmd, argsObject);
  } catch (e) {
    if (e instanceof Error && e.message.includes("transformCallback")) {
      throw new Error(SHELL_UNAVAILABLE_MESSAGE);
    }
    throw e;
  }
}

/** Event subscription from any source; resolves to the release function. */
export async function subscribe<E extends EventName>(
  event: E,
  handler: (e: BackendEvent<Events[E]>) => void,
): Promise<UnlistenFn> {
  const { listen } = await import("../bridge/event");
  return listen<Events[E]>(event, handler);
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

export const listProjects = () => invokeCommand("list_projects");
export const createProject = (name?: string, root?: { path: string; type: string }) =>
  invokeCommand("create_project", args({ name, rootPath: root?.path, rootType: root?.type }));
export const loadProject = (projectId: string) => invokeCommand("load_project", { projectId });
export const loadProjectSummary = (projectId: string) => invokeCommand("load_project_summary", { projectId });
export const updateProject = (projectId: string, updates: Record<string, unknown>) =>
  invokeCommand("update_project", { projectId, updates });
export const deleteProject = (projectId: string) => invokeCommand("delete_project", { projectId });
export const deleteAllProjects = () => invokeCommand("delete_all_projects");
export const getLastProjectId = () => invokeCommand("get_last_project_id");
export const saveLastProjectId = (projectId: string) => invokeCommand("save_last_project_id", { projectId });
export const getGlobalShortcuts = () => invokeCommand("get_global_shortcuts");
export const setGlobalShortcuts = (list: ProjectShortcut[]) => invokeCommand("set_global_shortcuts", { list });
export const vellumarkProject = (projectId: string, enableSummaries?: boolean, forceFull?: boolean) =>
  invokeCommand("vellumark_project", args({ projectId, enableSummaries: enableSummaries ?? false, forceFull }));
export const vellumarkSummaryScan = (projectId: string) => invokeCommand("vellumark_summary_scan", { projectId });
export const exportLLMContext = (projectId: string, savePath: string) =>
  invokeCommand("export_llm_context", { projectId, savePath });
export const exportLlmContextShape = (projectId: string) => invokeCommand("export_llm_context_shape", { projectId });
export const revealExportInFinder = (primaryOutputPath: string) =>
  invokeCommand("reveal_export_in_finder", { primaryOutputPath });
export const readDirectoryTree = (rootPath: string) => invokeCommand("read_directory_tree", { rootPath });
export const countDirectorySelectionPreview = (rootPath: string, convertMarkdownSources: boolean) =>
  invokeCommand("count_directory_selection_preview", { rootPath, convertMarkdownSources });
export const checkPathTypes = (paths: string[]) => invokeCommand("check_path_types", { paths });
export const listDirectoryContents = (dirPath: string, showHidden: boolean) =>
  invokeCommand("list_directory_contents", { dirPath, showHidden });
export const getHomeDirectory = () => invokeCommand("get_home_directory");
export const getSettings = () => invokeCommand("get_settings");
export const updateSettings = (newSettings: GlobalSettings) => invokeCommand("update_settings", { newSettings });
export const getAppVersion = () => invokeCommand("get_app_version");
export const checkForNewFilesInDirectories = (projectId: string) =>
  invokeCommand("check_for_new_files_in_directories", { projectId });
export const initiateGoogleOAuth = () => invokeCommand("initiate_google_oauth");
export const consumeGoogleOauthPkceVerifier = (state: string) =>
  invokeCommand("consume_google_oauth_pkce_verifier", { state });
export const storeGoogleOauthTokens = (tokens: CommandArgs<"store_google_oauth_tokens">) =>
  invokeCommand(
    "store_google_oauth_tokens",
    args({
      accessToken: tokens.accessToken,
      refreshToken: tokens.refreshToken,
      expiresIn: tokens.expiresIn,
      scope: tokens.scope,
    }),
  );
export const initiateMicrosoftOAuth = (promptConsent?: boolean) =>
  invokeCommand("initiate_microsoft_oauth", { promptConsent: promptConsent ?? false });
export const handleMicrosoftOAuthCallback = (code: string, state: string) =>
  invokeCommand("handle_microsoft_oauth_callback", { code, state });
export const getConnectedAccounts = (sessionToken?: string | null) =>
  invokeCommand("get_connected_accounts", { sessionToken: sessionToken ?? null });
export const disconnectGoogleAccount = (accountId: string) => invokeCommand("disconnect_google_account", { accountId });
export const disconnectMicrosoftAccount = (accountId: string) =>
  invokeCommand("disconnect_microsoft_account", { accountId });
export const ensureSupabaseOauthListener = () => invokeCommand("ensure_supabase_oauth_listener");
export const openUrl = (url: string) => invokeCommand("open_url", { url });
export const getHostedBackendConfig = () => invokeCommand("get_hosted_backend_config");
export const listMicrosoftMailFolders = (accountId: string) => invokeCommand("list_microsoft_mail_folders", { accountId });
export const getMicrosoftInboxFolder = (accountId: string) => invokeCommand("get_microsoft_inbox_folder", { accountId });
export const listMicrosoftMessages = (accountId: string, folderId: string, pageToken?: string) =>
  invokeCommand("list_microsoft_messages", args({ accountId, folderId, pageToken }));
export const searchMicrosoftMessages = (
  accountId: string,
  folderId: string,
  searchQuery: string | null,
  pageToken?: string | null,
) => invokeCommand("search_microsoft_messages", { accountId, folderId, searchQuery, pageToken: pageToken ?? null });
export const getMicrosoftMessage = (accountId: string, messageId: string) =>
  invokeCommand("get_microsoft_message", { accountId, messageId });
export const listGmailLabels = (accountId: string) => invokeCommand("list_gmail_labels", { accountId });
export const listGmailMessages = (
  accountId: string,
  label: string,
  pageToken?: string,
  query?: string,
  omitLabelScoping?: boolean,
) =>
  invokeCommand(
    "list_gmail_messages",
    args({ accountId, label, pageToken, query, omitLabelScoping: omitLabelScoping ?? false }),
  );
export const getGmailMessage = (accountId: string, messageId: string) =>
  invokeCommand("get_gmail_message", { accountId, messageId });
export const getGmailThread = (accountId: string, threadId: string) =>
  invokeCommand("get_gmail_thread", { accountId, threadId });
export const listMicrosoftMessagesForConversation = (accountId: string, conversationId: string) =>
  invokeCommand("list_microsoft_messages_for_conversation", { accountId, conversationId });
export const listDriveFiles = (accountId: string, folderId: string, query?: string, pageToken?: string) =>
  invokeCommand("list_drive_files", args({ accountId, folderId, query, pageToken }));
export const listMicrosoftDriveChildren = (accountId: string, folderId: string, pageToken?: string) =>
  invokeCommand("list_microsoft_drive_children", args({ accountId, folderId, pageToken }));
export const listMicrosoftOnenotePagesFlat = (accountId: string, pageToken?: string | null) =>
  invokeCommand("list_microsoft_onenote_pages_flat", { accountId, pageToken: pageToken ?? null });
export const listOnlineSources = (projectId: string) => invokeCommand("list_online_sources", { projectId });
export const upsertOnlineSource = (projectId: string, url: string) =>
  invokeCommand("upsert_online_source", { projectId, url });
export const refreshOnlineSourceMetadata = (projectId: string, sourceId: string) =>
  invokeCommand("refresh_online_source_metadata", { projectId, sourceId });
export const detectCalibreLibrary = () => invokeCommand("detect_calibre_library");
export const listCalibreBooks = (projectId: string) => invokeCommand("list_calibre_books", { projectId });
export const detectAdeLibrary = () => invokeCommand("detect_ade_library");
export const listEpubBooks = (projectId: string) => invokeCommand("list_epub_books", { projectId });
export const listEpubOverrides = (projectId: string) => invokeCommand("list_epub_overrides", { projectId });
export const setEpubOverride = (projectId: string, epubUri: string, overrideFilePath: string) =>
  invokeCommand("set_epub_override", { projectId, epubUri, overrideFilePath });
export const clearEpubOverride = (projectId: string, epubUri: string) =>
  invokeCommand("clear_epub_override", { projectId, epubUri });

/** The number of items a build converts. */
export function summaryScanEngineItemTotal(scan: SummaryScanResult): number {
  return scan.total_items_to_convert + (scan.cloud_file_items ?? 0);
}

const present = <T>(value: T | null | undefined): value is T => value !== null && value !== undefined;

/** The message records of the mail list, from a thread reply: keys without a value are left out. */
export function gmailThreadWireToListMessages(thread: {
  messages: ReadonlyArray<Partial<GmailThreadMessage> & { id: string }>;
}): GmailListMessage[] {
  return thread.messages.map((m) => {
    const out: GmailListMessage = { id: m.id, label_ids: [], attachments: [] };
    if (present(m.thread_id)) out.thread_id = m.thread_id;
    if (present(m.snippet)) out.snippet = m.snippet;
    if (present(m.subject)) out.subject = m.subject;
    if (present(m.from)) out.from = m.from;
    if (present(m.to)) out.to = m.to;
    if (present(m.date)) out.date = m.date;
    if (present(m.internal_date)) out.internal_date = m.internal_date;
    out.attachments = (m.attachments ?? []).map((a) => {
      const att: GmailAttachment = { filename: a.filename, mime_type: a.mime_type };
      if (present(a.id)) att.id = a.id;
      if (present(a.size)) att.size = a.size;
      return att;
    });
    return out;
  });
}

// The backend's commands as the page calls them: each name with its arguments (camel-case keys,
// as the command table declares them) and its reply (snake-case keys, as the handlers write them).
// The wrappers in `client.ts` and the generic `invokeCommand` take their types from here only.
import type {
  BookRecord,
  CloudAccount,
  DirectoryEntry,
  DirectoryNode,
  DirectorySelectionPreview,
  DriveFileList,
  EpubOverride,
  ExportResult,
  ExportShape,
  GlobalSettings,
  GmailLabel,
  GmailListMessage,
  GmailThread,
  HostedBackendConfig,
  LibraryStatus,
  MessagePage,
  OneNotePageList,
  OnlineSourceRecord,
  PathType,
  ProjectMetadata,
  ProjectShortcut,
  SummaryScanResult,
} from "./types";

type None = Record<never, never>;
type Project = { projectId: string };
type Account = { accountId: string };

export interface Commands {
  list_projects: { args: None; reply: ProjectMetadata[] };
  create_project: { args: { name?: string; rootPath?: string; rootType?: string }; reply: ProjectMetadata };
  load_project: { args: Project; reply: ProjectMetadata };
  load_project_summary: { args: Project; reply: ProjectMetadata };
  update_project: { args: Project & { updates: Record<string, unknown> }; reply: ProjectMetadata };
  delete_project: { args: Project; reply: void };
  delete_all_projects: { args: None; reply: number };
  get_last_project_id: { args: None; reply: string | null };
  save_last_project_id: { args: Project; reply: void };
  get_global_shortcuts: { args: None; reply: ProjectShortcut[] };
  set_global_shortcuts: { args: { list: ProjectShortcut[] }; reply: ProjectShortcut[] };
  vellumark_project: { args: Project & { enableSummaries?: boolean; forceFull?: boolean }; reply: void };
  vellumark_summary_scan: { args: Project; reply: SummaryScanResult };
  export_llm_context: { args: Project & { savePath?: string }; reply: ExportResult };
  export_llm_context_shape: { args: Project; reply: ExportShape };
  reveal_export_in_finder: { args: { primaryOutputPath: string }; reply: void };
  read_directory_tree: { args: { rootPath: string }; reply: DirectoryNode };
  count_directory_selection_preview: {
    args: { rootPath: string; convertMarkdownSources: boolean };
    reply: DirectorySelectionPreview;
  };
  check_path_types: { args: { paths: string[] }; reply: PathType[] };
  list_directory_contents: { args: { dirPath: string; showHidden?: boolean }; reply: DirectoryEntry[] };
  get_home_directory: { args: None; reply: string };
  get_settings: { args: None; reply: GlobalSettings };
  update_settings: { args: { newSettings: GlobalSettings }; reply: void };
  get_app_version: { args: None; reply: string };
  check_for_new_files_in_directories: { args: Project; reply: boolean };

  initiate_google_oauth: { args: None; reply: string };
  consume_google_oauth_pkce_verifier: { args: { state: string }; reply: string };
  store_google_oauth_tokens: {
    args: { accessToken?: string; refreshToken?: string | null; expiresIn?: number; scope?: string };
    reply: CloudAccount;
  };
  initiate_microsoft_oauth: { args: { promptConsent?: boolean }; reply: string };
  handle_microsoft_oauth_callback: { args: { code: string; state: string }; reply: CloudAccount };
  get_connected_accounts: { args: { sessionToken?: string | null }; reply: CloudAccount[] };
  disconnect_google_account: { args: Account; reply: void };
  disconnect_microsoft_account: { args: Account; reply: void };
  ensure_supabase_oauth_listener: { args: None; reply: void };
  open_url: { args: { url: string }; reply: void };
  get_hosted_backend_config: { args: None; reply: HostedBackendConfig };

  list_gmail_labels: { args: Account; reply: GmailLabel[] };
  list_gmail_messages: {
    args: Account & { label: string; pageToken?: string; query?: string; omitLabelScoping?: boolean };
    reply: MessagePage;
  };
  get_gmail_message: { args: Account & { messageId: string }; reply: GmailListMessage };
  get_gmail_thread: { args: Account & { threadId: string }; reply: GmailThread };
  list_microsoft_mail_folders: { args: Account; reply: GmailLabel[] };
  get_microsoft_inbox_folder: { args: Account; reply: GmailLabel };
  list_microsoft_messages: { args: Account & { folderId: string; pageToken?: string }; reply: MessagePage };
  search_microsoft_messages: {
    args: Account & { folderId: string; searchQuery?: string | null; pageToken?: string | null };
    reply: MessagePage;
  };
  get_microsoft_message: { args: Account & { messageId: string }; reply: GmailListMessage };
  list_microsoft_messages_for_conversation: { args: Account & { conversationId: string }; reply: MessagePage };

  list_drive_files: { args: Account & { folderId?: string; query?: string; pageToken?: string }; reply: DriveFileList };
  list_microsoft_drive_children: { args: Account & { folderId: string; pageToken?: string }; reply: DriveFileList };
  list_microsoft_onenote_pages_flat: { args: Account & { pageToken?: string | null }; reply: OneNotePageList };

  list_online_sources: { args: Project; reply: OnlineSourceRecord[] };
  upsert_online_source: { args: Project & { url: string }; reply: OnlineSourceRecord };
  refresh_online_source_metadata: { args: Project & { sourceId: string }; reply: null };
  detect_calibre_library: { args: None; reply: LibraryStatus };
  list_calibre_books: { args: Project; reply: BookRecord[] };
  detect_ade_library: { args: None; reply: LibraryStatus };
  list_epub_books: { args: Project; reply: BookRecord[] };
  list_epub_overrides: { args: Project; reply: EpubOverride[] };
  set_epub_override: { args: Project & { epubUri: string; overrideFilePath: string }; reply: void };
  clear_epub_override: { args: Project & { epubUri: string }; reply: void };
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]["args"];
export type CommandReply<K extends CommandName> = Commands[K]["reply"];

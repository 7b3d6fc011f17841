// Records the backend sends, as far as the page reads them (snake-case keys, as on the wire).

export interface ProjectMetadata {
  project_id: string;
  project_name: string;
  project_status?: string | null;
  project_root_path?: string | null;
  project_root_type?: string | null;
  project_source_type?: string | null;
  selected_paths?: string[] | null;
  excluded_paths?: string[] | null;
  last_synced_paths?: string[] | null;
  vellumark_status?: string | null;
  last_processed_at?: string | null;
  /** Set on a listed project whose record cannot be read: why. Such a project cannot be opened. */
  damaged_reason?: string | null;
  [key: string]: unknown;
}

export interface ProjectShortcut {
  id: string;
  path: string;
  type: "local" | "drive" | string;
  label?: string | null;
}

export interface SummaryScanResult {
  total_items_to_convert: number;
  supported_files: number;
  cloud_file_items?: number;
  email_thread_count: number;
  email_message_count: number;
  knowledge_count: number;
  export_freshness?: ExportFreshnessScan;
  [key: string]: unknown;
}

export interface ExportFreshnessScan {
  computed?: boolean;
  has_baseline?: boolean;
  modified_files?: number;
  new_files?: number;
  new_emails?: number;
}

/** Where an export went. */
export interface ExportResult {
  export_dir: string;
  primary_output_path: string;
}

/** How an export will be laid out, known before it is written. */
export interface ExportShape {
  part_count: number;
  uses_nav_layout: boolean;
}

export interface DirectoryNode {
  name: string;
  path: string;
  children?: DirectoryNode[] | null;
}

/** A folder entry as the backend lists it. */
export interface DirectoryEntry {
  path: string;
  name: string;
  is_file: boolean;
  is_dir: boolean;
  size: number | null;
  modified: string | null;
  extension: string | null;
}

/** What ticking a folder would add, counted up to a budget. */
export interface DirectorySelectionPreview {
  supported_count: number;
  supported_truncated: boolean;
  entries_visited: number;
  visit_budget_truncated: boolean;
  warn_threshold: number;
}

export interface PathType {
  path: string;
  is_file: boolean;
  is_dir: boolean;
}

export interface GlobalSettings {
  theme?: string | null;
  [key: string]: unknown;
}

/** A connected Google or Microsoft account. */
export interface CloudAccount {
  account_id: string;
  email: string;
  provider: "google" | "microsoft";
  connected_at?: string;
  scopes?: string[];
  microsoft_onenote_ready?: boolean;
}

/** A Gmail label or an Outlook folder: both providers' mailboxes have this one shape. */
export interface GmailLabel {
  id: string;
  name: string;
  well_known_name?: string | null;
}

export interface GmailAttachment {
  id?: string | null;
  filename: string;
  mime_type: string;
  size?: number | null;
}

/**
 * A message of a mailbox listing, of either provider. The backend sends every key, null when
 * unknown; messages taken from a thread leave unknown keys out.
 */
export interface GmailListMessage {
  id: string;
  thread_id?: string | null;
  snippet?: string | null;
  subject?: string | null;
  from?: string | null;
  to?: string | null;
  date?: string | null;
  internal_date?: string | number | null;
  label_ids: string[];
  attachments: GmailAttachment[];
}

/** One page of a mailbox listing or a search. */
export interface MessagePage {
  messages: GmailListMessage[];
  next_page_token?: string | null;
}

export interface GmailThreadMessage {
  id: string;
  thread_id: string | null;
  from: string | null;
  to: string | null;
  cc: string | null;
  subject: string | null;
  date: string | null;
  internal_date: number | null;
  snippet: string | null;
  body: string;
  attachments: GmailAttachment[];
}

export interface GmailThread {
  thread_id: string;
  messages: GmailThreadMessage[];
}

export interface DriveFile {
  id: string;
  name: string;
  mime_type: string;
  size?: string | number | null;
  modified_time?: string | null;
  parents?: string[];
  web_view_link?: string | null;
  icon_link?: string | null;
  thumbnail_link?: string | null;
}

export interface DriveFileList {
  files: DriveFile[];
  next_page_token?: string | null;
  /** Entries of the folder that were left out of the listing. */
  omitted_count?: number;
}

export interface OneNotePage {
  id: string;
  title: string;
  display_label: string;
}

export interface OneNotePageList {
  pages: OneNotePage[];
  next_page_token?: string | null;
}

export interface OnlineSourceRecord {
  id: string;
  url: string;
  normalized_url?: string;
  created_at?: string | null;
  updated_at?: string | null;
  og_title?: string | null;
  og_author?: string | null;
  og_description?: string | null;
  og_image_url?: string | null;
  paywall_status?: string;
  last_fetch_status?: string | null;
  last_error?: string | null;
}

/** Whether a local e-book library was found, and where. */
export interface LibraryStatus {
  available: boolean;
  library_path?: string | null;
  library_fingerprint?: string | null;
  error?: string | null;
}

/** A book of either e-book library: calibre's carry `book_id` and `formats`, the others `epub_id`. */
export interface BookRecord {
  title: string;
  authors?: string | null;
  pubdate?: string | null;
  page_count?: number | null;
  cover_data_url?: string | null;
  library_fingerprint?: string;
  book_id?: number;
  formats?: string[] | null;
  epub_id?: string;
}

/** A book whose text is read from a file the person chose instead of its own. */
export interface EpubOverride {
  epub_uri: string;
  override_file_path: string;
  updated_at: string;
}

/** The hosted service's address and key as the backend holds them; empty when unset. */
export interface HostedBackendConfig {
  url: string;
  publishable_key: string;
}

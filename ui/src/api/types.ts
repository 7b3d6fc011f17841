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
  [key: string]: unknown;
}

export interface DirectoryNode {
  name: string;
  path: string;
  children?: DirectoryNode[] | null;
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

export interface GmailAttachmentWire {
  id?: string | null;
  filename: string;
  mime_type: string;
  size?: number | null;
}

export interface GmailThreadMessageWire {
  id: string;
  thread_id?: string | null;
  snippet?: string | null;
  subject?: string | null;
  from?: string | null;
  to?: string | null;
  date?: string | null;
  internal_date?: string | number | null;
  attachments?: GmailAttachmentWire[] | null;
}

export interface GmailThread {
  id?: string;
  messages: GmailThreadMessageWire[];
}

export interface GmailListMessage {
  id: string;
  thread_id?: string;
  snippet?: string;
  subject?: string;
  from?: string;
  to?: string;
  date?: string;
  internal_date?: string | number;
  label_ids: string[];
  attachments: { id?: string; filename: string; mime_type: string; size?: number }[];
}

export interface DriveFileList {
  files: unknown[];
  next_page_token?: string | null;
}

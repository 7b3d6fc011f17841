// The events the backend pushes to the page, each with its payload as the backend writes it.

/** An item a finished build left out of the pack, and why. */
export interface FailedItemPayload {
  item: string;
  name: string;
  reason: string;
}

export interface Events {
  "sv://progress-stage": { stage: string; message: string };
  "sv://progress-percent": { value: number };
  "sv://progress-file": { current: number; total: number; file?: string };
  "sv://progress-unsupported": { file_name: string; file_type: string; reason: string };
  "sv://progress-easter": { message: string };
  "sv://export-warning": { message: string };
  "vellumark-progress": { project_id: string; message: string };
  /** `failed` is left out when the build left nothing out. */
  "vellumark-complete": { project_id: string; failed?: FailedItemPayload[] };
  "vellumark-error": { project_id: string; error: string };
  "oauth_callback_received": { code: string; state: string; provider: string };
  "oauth_callback_error": { error: string };
  /** Passed on as the sign-in page posted it: read only through its own checks. */
  "supabase_oauth_callback": unknown;
  "deep-link://new-url": string[];
  "about-vellumark": null;
}

export type EventName = keyof Events;

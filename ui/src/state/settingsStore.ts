// The settings that the Settings screen edits. The backend replaces the whole settings record on
// each write, so every change is made to a fresh read and touches only the fields of its control;
// fields written meanwhile by other commands (the last project, the shortcut flag) survive.
// Changes are written one after another, in the order they were made.
import { create } from "zustand";
import * as api from "../api/client";
import type { GlobalSettings } from "../api/types";

export type ConsentFlag = "training_allowed" | "derivative_use_allowed" | "attribution_required" | "commercial_use_allowed";
export type ConsentSwitch = "include_metadata" | "include_notice";

/** One edit of the settings: a pure change of a copy. */
export type SettingsChange =
  | { kind: "consentDefault"; flag: ConsentFlag; value: boolean }
  | { kind: "consent"; flag: ConsentSwitch; value: boolean }
  | { kind: "summaries"; value: boolean }
  | { kind: "localAiEngine"; value: string };

type Json = Record<string, unknown>;
const obj = (v: unknown): Json => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Json) : {});

export function applySettingsChange(settings: GlobalSettings, change: SettingsChange): GlobalSettings {
  const next = structuredClone(settings) as Json;
  switch (change.kind) {
    case "consentDefault": {
      const consent = obj(next.consent);
      consent.defaults = { ...obj(consent.defaults), [change.flag]: change.value };
      next.consent = consent;
      break;
    }
    case "consent":
      next.consent = { ...obj(next.consent), [change.flag]: change.value };
      break;
    case "summaries":
      // A build makes summaries only when both are on: one switch serves both.
      next.process_summary_for_each_document = change.value;
      next.use_local_ai_automatically = change.value;
      break;
    case "localAiEngine":
      next.default_local_ai = change.value;
      break;
  }
  return next as GlobalSettings;
}

export const SAVE_FAILED = "Failed to save settings";
export const LOAD_FAILED = "Failed to load settings";

interface SettingsState {
  settings: GlobalSettings | null;
  status: "idle" | "loading" | "ready" | "error";
  error: string | null;
  saving: number;
  load(): Promise<void>;
  change(change: SettingsChange): Promise<void>;
}

const failure = (prefix: string, e: unknown) => {
  const text = api.failureText(e).trim();
  return text === "" ? prefix : `${prefix}: ${text}`;
};

let queue: Promise<void> = Promise.resolve();

export const useSettingsStore = create<SettingsState>((set, get) => ({
  settings: null,
  status: "idle",
  error: null,
  saving: 0,
  load: async () => {
    set({ status: get().settings ? "ready" : "loading" });
    try {
      const settings = await api.getSettings();
      set({ settings, status: "ready", error: null });
    } catch (e) {
      set({ status: "error", error: failure(LOAD_FAILED, e) });
    }
  },
  change: (change) => {
    // Shown at once; the stored record follows when the write lands.
    const shown = get().settings;
    if (shown) set({ settings: applySettingsChange(shown, change) });
    set((s) => ({ saving: s.saving + 1 }));
    const run = queue.then(async () => {
      let latest: GlobalSettings | null = null;
      try {
        latest = await api.getSettings();
        const next = applySettingsChange(latest, change);
        await api.updateSettings(next);
        set({ settings: next, error: null });
      } catch (e) {
        // what is shown goes back to what is stored
        set({ error: failure(SAVE_FAILED, e), settings: latest ?? shown });
      } finally {
        set((s) => ({ saving: s.saving - 1 }));
      }
    });
    queue = run;
    return run;
  },
}));

// The folder shortcuts shared by every project.
import { create } from "zustand";
import * as api from "../api/client";
import type { ProjectShortcut } from "../api/types";

interface ShortcutState {
  shortcuts: ProjectShortcut[];
  loadGlobalShortcuts(): Promise<void>;
  persistShortcuts(list: ProjectShortcut[]): Promise<void>;
}

export const useShortcutStore = create<ShortcutState>((set) => ({
  shortcuts: [],
  loadGlobalShortcuts: async () => {
    try {
      set({ shortcuts: await api.getGlobalShortcuts() });
    } catch {
      set({ shortcuts: [] });
    }
  },
  persistShortcuts: async (list) => {
    set({ shortcuts: await api.setGlobalShortcuts(list) });
  },
}));

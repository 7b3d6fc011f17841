// The native open dialog: one file or folder, or null when the user cancels.
import { invoke } from "./core";

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
}

export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  Object.freeze(options);
  return invoke<string | string[] | null>("plugin:dialog|open", { options });
}

// The "dark" class on the document root follows the settings' theme, or the system's.
import { getSettings } from "../api/client";

export const THEME_POLL_MS = 2000;

export function startThemeFollower(root: HTMLElement = document.documentElement): () => void {
  let media: MediaQueryList | null = null;
  const onSystemChange = (e: MediaQueryListEvent) => root.classList.toggle("dark", e.matches);
  const followSystem = (on: boolean) => {
    if (on && !media) {
      media = window.matchMedia("(prefers-color-scheme: dark)");
      media.addEventListener("change", onSystemChange);
    } else if (!on && media) {
      media.removeEventListener("change", onSystemChange);
      media = null;
    }
  };
  let stopped = false;
  const apply = async () => {
    try {
      const settings = await getSettings();
      if (stopped) return;
      const theme = typeof settings.theme === "string" && settings.theme !== "" ? settings.theme : "system";
      if (theme === "system") {
        followSystem(true);
        root.classList.toggle("dark", media!.matches);
      } else {
        followSystem(false);
        root.classList.toggle("dark", theme === "dark");
      }
    } catch {
      // unchanged until the next poll
    }
  };
  void apply();
  const timer = setInterval(() => void apply(), THEME_POLL_MS);
  return () => {
    stopped = true;
    clearInterval(timer);
    followSystem(false);
  };
}

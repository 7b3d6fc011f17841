import { useEffect, useState } from "react";
import { invoke } from "./bridge/core";
import { getCurrent, onOpenUrl } from "./bridge/deepLink";
import { listen } from "./bridge/event";

// A first, minimal page: it shows the application version, the links the application received
// and the About notice, all through the backend bridge.
export function App() {
  const [version, setVersion] = useState<string | null>(null);
  const [versionError, setVersionError] = useState<string | null>(null);
  const [links, setLinks] = useState<string[]>([]);
  const [aboutOpen, setAboutOpen] = useState(false);

  useEffect(() => {
    invoke<string>("get_app_version")
      .then(setVersion)
      .catch((e: unknown) => setVersionError(String(e)));
  }, []);

  useEffect(() => {
    let disposed = false;
    const unlisten: Array<() => void> = [];
    getCurrent()
      .then((urls) => {
        if (!disposed && urls) setLinks((prev) => [...urls, ...prev]);
      })
      .catch(() => undefined);
    onOpenUrl((urls) => setLinks((prev) => [...prev, ...urls])).then((u) =>
      disposed ? u() : unlisten.push(u),
    );
    listen<null>("about-vellumark", () => setAboutOpen(true)).then((u) =>
      disposed ? u() : unlisten.push(u),
    );
    return () => {
      disposed = true;
      unlisten.forEach((u) => u());
    };
  }, []);

  return (
    <main style={{ fontFamily: "system-ui, sans-serif", padding: 24 }}>
      <h1>Vellumark</h1>
      <p data-testid="version">
        {version !== null ? `Version ${version}` : versionError ?? "Loading…"}
      </p>
      <section>
        <h2>Links</h2>
        <ul data-testid="deep-links">
          {links.map((url, i) => (
            <li key={`${i}-${url}`}>{url}</li>
          ))}
        </ul>
      </section>
      {aboutOpen && (
        <div role="dialog" aria-label="About Vellumark" data-testid="about">
          <p>Vellumark {version ?? ""}</p>
          <button onClick={() => setAboutOpen(false)}>Close</button>
        </div>
      )}
    </main>
  );
}

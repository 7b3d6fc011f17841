// The reader beside the thread list: the open message's headers, attachments and text.
import type { GmailListMessage } from "../api/types";
import { attachmentSize, displayName, messageTime, senderAddress } from "./model";
import { Paperclip } from "./Paperclip";

export function Reader({ message, opening, loading }: { message: GmailListMessage | null; opening: boolean; loading: boolean }) {
  if (!message && opening) {
    return (
      <article className="vm-email-reader" aria-busy="true" data-testid="email-reader">
        <div className="vm-skeleton" style={{ height: 24, marginBottom: 12 }} />
        <div className="vm-skeleton" style={{ height: 120 }} />
      </article>
    );
  }
  if (!message) {
    return (
      <article className="vm-email-reader" data-testid="email-reader">
        <p>Select a message</p>
        <p>Choose a message from the list to view its contents</p>
      </article>
    );
  }
  const time = messageTime(message);
  const attachments = message.attachments ?? [];
  return (
    <article className="vm-email-reader" data-testid="email-reader">
      {loading && <div className="vm-email-pulse" aria-hidden="true" />}
      <h2>{message.subject || "(No subject)"}</h2>
      <dl>
        <dt>From:</dt>
        <dd>
          <div>{displayName(message.from)}</div>
          <div className="vm-email-subtitle">{senderAddress(message.from)}</div>
        </dd>
        {message.to && (
          <>
            <dt>To:</dt>
            <dd>{message.to}</dd>
          </>
        )}
        <dt>Date:</dt>
        <dd>
          {time
            ? new Date(time).toLocaleString(undefined, { weekday: "long", day: "numeric", month: "long", year: "numeric", hour: "2-digit", minute: "2-digit" })
            : ""}
        </dd>
      </dl>
      {attachments.length > 0 && (
        <section>
          <h3>Attachments ({attachments.length})</h3>
          <ul>
            {attachments.map((a, i) => (
              <li key={a.id ?? i}>
                {a.filename} <Paperclip /> {attachmentSize(a.size)}
              </li>
            ))}
          </ul>
        </section>
      )}
      {/* The body is shown as text: nothing in a message becomes a link the page would follow. */}
      <div className="vm-email-body">{message.snippet ? message.snippet : "(No content available)"}</div>
    </article>
  );
}

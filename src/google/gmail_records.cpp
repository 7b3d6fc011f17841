/*
 * Turns the JSON text of Gmail's replies into records. A Decode specialisation per record type
 * names the keys to take and says which must be there; nested records go through the
 * specialisation of their own type, so a message leads to its payload and on down the tree of
 * parts. The functions at the end start this for a whole reply body. Order matters: a
 * specialisation has to be declared before the first use that would instantiate it, so inner types
 * stand before the types that hold them, and all before the read functions.
 */
#include "google/gmail_records.hpp"

#include "google/reply_reading.hpp"

namespace vellumark::utils::json {

using namespace vellumark::google;

template <> struct Decode<GmailMessageStub> {
  static constexpr std::string_view expected = "struct GmailMessageStub";
  static std::expected<GmailMessageStub, std::string> from(Node n) {
    ObjectReader r(n, expected);
    GmailMessageStub out;
    out.id = r.required<std::string>("id");
    out.thread_id = r.optional<std::string>("threadId");
    // The field reads hand back plain values, not errors. Whether the record counts is settled
    // only here, where the reader is passed along with it, so this call has to come last, after
    // every key has been read.
    return finished(r, std::move(out));
  }
};

template <> struct Decode<GmailListResponse> {
  static constexpr std::string_view expected = "struct GmailListResponse";
  static std::expected<GmailListResponse, std::string> from(Node n) {
    ObjectReader r(n, expected);
    GmailListResponse out;
    // An absent list is kept apart from an empty one; list_gmail_messages answers both with an
    // empty page.
    out.messages = r.optional<std::vector<GmailMessageStub>>("messages");
    out.next_page_token = r.optional<std::string>("nextPageToken");
    return finished(r, std::move(out));
  }
};

// Both keys are required, so one header without a value fails the whole message it belongs to.
template <> struct Decode<GmailHeader> {
  static constexpr std::string_view expected = "struct GmailHeader";
  static std::expected<GmailHeader, std::string> from(Node n) {
    ObjectReader r(n, expected);
    GmailHeader out;
    out.name = r.required<std::string>("name");
    out.value = r.required<std::string>("value");
    return finished(r, std::move(out));
  }
};

template <> struct Decode<GmailBody> {
  static constexpr std::string_view expected = "struct GmailBody";
  static std::expected<GmailBody, std::string> from(Node n) {
    ObjectReader r(n, expected);
    GmailBody out;
    out.size = r.optional<std::int64_t>("size");
    out.attachment_id = r.optional<std::string>("attachmentId");
    // Kept as the text that arrived. Decoding waits until a part is chosen, so bad base64 costs
    // that one part and not the whole reply.
    out.data = r.optional<std::string>("data");
    return finished(r, std::move(out));
  }
};

// Recursive: a part may hold further parts, read by this same specialisation. A part without a
// filename key fails the reply, while an empty name is accepted; for the root payload the key may
// be missing.
template <> struct Decode<GmailPart> {
  static constexpr std::string_view expected = "struct GmailPart";
  static std::expected<GmailPart, std::string> from(Node n) {
    ObjectReader r(n, expected);
    GmailPart out;
    out.part_id = r.optional<std::string>("partId");
    out.mime_type = r.optional<std::string>("mimeType");
    out.filename = r.required<std::string>("filename");
    out.body = r.optional<GmailBody>("body");
    out.parts = r.optional<std::vector<GmailPart>>("parts");
    return finished(r, std::move(out));
  }
};

template <> struct Decode<GmailPayload> {
  static constexpr std::string_view expected = "struct GmailPayload";
  static std::expected<GmailPayload, std::string> from(Node n) {
    ObjectReader r(n, expected);
    GmailPayload out;
    out.headers = r.optional<std::vector<GmailHeader>>("headers");
    out.parts = r.optional<std::vector<GmailPart>>("parts");
    out.mime_type = r.optional<std::string>("mimeType");
    out.filename = r.optional<std::string>("filename");
    out.body = r.optional<GmailBody>("body");
    return finished(r, std::move(out));
  }
};

template <> struct Decode<GmailMessageFull> {
  static constexpr std::string_view expected = "struct GmailMessageFull";
  static std::expected<GmailMessageFull, std::string> from(Node n) {
    ObjectReader r(n, expected);
    GmailMessageFull out;
    out.id = r.required<std::string>("id");
    out.thread_id = r.optional<std::string>("threadId");
    out.snippet = r.optional<std::string>("snippet");
    // Read as a string, so a bare JSON number here is a wrong type and fails the reply. Digits
    // that do not parse are found later, in the mapping, and cost only the date.
    out.internal_date = r.optional<std::string>("internalDate");
    out.label_ids = r.optional<std::vector<std::string>>("labelIds");
    out.payload = r.optional<GmailPayload>("payload");
    return finished(r, std::move(out));
  }
};

template <> struct Decode<GmailThreadResponse> {
  static constexpr std::string_view expected = "struct GmailThreadResponse";
  static std::expected<GmailThreadResponse, std::string> from(Node n) {
    ObjectReader r(n, expected);
    GmailThreadResponse out;
    out.id = r.required<std::string>("id");
    // The messages are part of one reply, so a single unreadable one fails the thread. In a
    // listing, where each message has its own request, it would only be left out.
    out.messages = r.optional<std::vector<GmailMessageFull>>("messages");
    return finished(r, std::move(out));
  }
};

// This record belongs to accounts and is also what list_gmail_labels writes out as JSON, so a
// change of its fields touches both directions.
template <> struct Decode<accounts::GmailLabel> {
  static constexpr std::string_view expected = "struct GmailLabel";
  static std::expected<accounts::GmailLabel, std::string> from(Node n) {
    ObjectReader r(n, expected);
    accounts::GmailLabel out;
    out.id = r.required<std::string>("id");
    out.name = r.required<std::string>("name");
    out.well_known_name = r.optional<std::string>("well_known_name");
    return finished(r, std::move(out));
  }
};

template <> struct Decode<GmailLabelListResponse> {
  static constexpr std::string_view expected = "struct GmailLabelListResponse";
  static std::expected<GmailLabelListResponse, std::string> from(Node n) {
    ObjectReader r(n, expected);
    GmailLabelListResponse out;
    out.labels = r.optional<std::vector<accounts::GmailLabel>>("labels");
    return finished(r, std::move(out));
  }
};

template <> struct Decode<GmailAttachmentResponse> {
  static constexpr std::string_view expected = "struct GmailAttachmentResponse";
  static std::expected<GmailAttachmentResponse, std::string> from(Node n) {
    ObjectReader r(n, expected);
    GmailAttachmentResponse out;
    out.size = r.optional<std::int64_t>("size");
    // Optional to the reader, so a reply without data still decodes; fetch_gmail_attachment_bytes
    // then reports the absence with a message of its own.
    out.data = r.optional<std::string>("data");
    return finished(r, std::move(out));
  }
};

} // namespace vellumark::utils::json

namespace vellumark::google {

// These plain functions are what callers pass to get_record by name, which keeps the Decode
// specialisations private to this source file.
std::expected<GmailListResponse, std::string> read_gmail_list_response(std::string_view body) {
  return read_reply<GmailListResponse>(body);
}
std::expected<GmailMessageFull, std::string> read_gmail_message_full(std::string_view body) {
  return read_reply<GmailMessageFull>(body);
}
std::expected<GmailThreadResponse, std::string> read_gmail_thread_response(std::string_view body) {
  return read_reply<GmailThreadResponse>(body);
}
std::expected<GmailLabelListResponse, std::string>
read_gmail_label_list_response(std::string_view body) {
  return read_reply<GmailLabelListResponse>(body);
}
std::expected<GmailAttachmentResponse, std::string>
read_gmail_attachment_response(std::string_view body) {
  return read_reply<GmailAttachmentResponse>(body);
}

} // namespace vellumark::google

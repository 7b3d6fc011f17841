#pragma once
// Gmail and Drive as the fake remote serves them: a small mailbox (labels, listings by label or
// search, messages, threads, attachments) and a small Drive (files in folders, shared items,
// exports of Google documents, stored content), paged by the fake's own page size. Every request
// must carry the expected bearer token; a failure set for a route or a path answers instead of
// the model. Identifiers are read from the raw path, so an identifier sent unencoded shows as
// extra path segments and is answered 404.

#include "support/fake_remote.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vellumark::testing {

struct GoogleReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
};

class FakeGoogle {
public:
  // Route names, as seen() and fail() take them.
  static constexpr const char* kLabels = "gmail.labels";
  static constexpr const char* kMessages = "gmail.messages";
  static constexpr const char* kMessage = "gmail.message";
  static constexpr const char* kThread = "gmail.thread";
  static constexpr const char* kAttachment = "gmail.attachment";
  static constexpr const char* kFiles = "drive.files";
  static constexpr const char* kFile = "drive.file";
  static constexpr const char* kExport = "drive.export";
  static constexpr const char* kMedia = "drive.media";

  explicit FakeGoogle(FakeRemote& remote) : remote_(remote) {
    remote.server().Get(R"(/gmail/v1/users/me/.*)",
                        [this](const httplib::Request& q, httplib::Response& r) { gmail(q, r); });
    remote.server().Get(R"(/drive/v3/.*)",
                        [this](const httplib::Request& q, httplib::Response& r) { drive(q, r); });
  }
  // Its handlers answer on the remote's server, which outlives it: that server stops first.
  ~FakeGoogle() { remote_.stop(); }
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  std::string token = "access-1";
  std::size_t page_size = 100; // the fake's own; Gmail also honours maxResults below it

  // Gmail.
  nlohmann::json labels = nlohmann::json::object({{"labels", nlohmann::json::array()}});
  std::map<std::string, nlohmann::json> messages;                         // id -> full message
  std::map<std::string, std::vector<std::string>> mailboxes;              // label -> message ids
  std::map<std::string, std::vector<std::string>> searches;               // query -> message ids
  std::map<std::string, nlohmann::json> threads;                          // id -> thread reply
  std::map<std::pair<std::string, std::string>, std::string> attachments; // -> reply body

  // Drive.
  std::vector<nlohmann::json> files; // file resources; "parents" places them in folders
  std::set<std::string> shared;      // ids of files shared with the user
  std::map<std::pair<std::string, std::string>, std::string> exports; // (id, type) -> bytes
  std::map<std::string, std::string> media;                           // id -> bytes

  // A reply given instead of the model's, for a route name or one decoded path.
  void fail(const std::string& route_or_path, GoogleReply reply) {
    std::lock_guard lock(mutex_);
    failures_[route_or_path] = std::move(reply);
  }

  std::vector<SeenRequest> seen(const std::string& route) const { return remote_.seen(route); }

  // The token text of the n-th page (from offset), with characters that must be encoded.
  static std::string page_token(std::size_t offset) { return "p+" + std::to_string(offset) + "/="; }

private:
  static std::vector<std::string> raw_segments(const httplib::Request& req) {
    const std::string path = req.target.substr(0, req.target.find('?'));
    std::vector<std::string> out;
    std::size_t start = 1;
    while (start <= path.size()) {
      const auto slash = path.find('/', start);
      const auto end = slash == std::string::npos ? path.size() : slash;
      out.push_back(httplib::detail::decode_url(path.substr(start, end - start), false));
      start = end + 1;
    }
    return out;
  }

  static void answer(httplib::Response& res, const GoogleReply& reply) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers)
      res.set_header(name, value);
    res.set_content(reply.body, reply.content_type);
  }

  static GoogleReply json_reply(const nlohmann::json& value) { return {200, value.dump(), {}}; }
  static GoogleReply not_found() {
    return {404, R"({"error":{"code":404,"message":"Requested entity was not found."}})", {}};
  }

  // Records the request; a failure or a wrong token answers it. True when the model should.
  bool admit(const std::string& route, const std::vector<std::string>& segments,
             const httplib::Request& req, httplib::Response& res) {
    remote_.note(route, req);
    std::string decoded;
    for (const auto& s : segments)
      decoded += "/" + s;
    std::optional<GoogleReply> failure;
    {
      std::lock_guard lock(mutex_);
      for (const auto& key : {route, decoded}) {
        if (auto it = failures_.find(key); it != failures_.end()) {
          failure = it->second;
          break;
        }
      }
    }
    if (failure) {
      answer(res, *failure);
      return false;
    }
    if (req.get_header_value("Authorization") != "Bearer " + token) {
      answer(res, {401, R"({"error":{"code":401,"message":"Invalid Credentials"}})", {}});
      return false;
    }
    return true;
  }

  // One page of `items` from the request's page token.
  template <class Item>
  std::pair<std::vector<Item>, std::optional<std::string>>
  page_of(const std::vector<Item>& items, const httplib::Request& req, std::size_t size) {
    std::size_t offset = 0;
    if (req.has_param("pageToken")) {
      const std::string t = req.get_param_value("pageToken");
      for (std::size_t o = 0; o <= items.size(); ++o) {
        if (page_token(o) == t)
          offset = o;
      }
    }
    const std::size_t end = std::min(items.size(), offset + size);
    std::vector<Item> page(items.begin() + static_cast<long>(std::min(offset, items.size())),
                           items.begin() + static_cast<long>(end));
    std::optional<std::string> next;
    if (end < items.size())
      next = page_token(end);
    return {std::move(page), next};
  }

  static nlohmann::json metadata_only(nlohmann::json message) {
    if (message.contains("payload") && message["payload"].is_object()) {
      message["payload"].erase("parts");
      message["payload"].erase("body");
    }
    return message;
  }

  void gmail(const httplib::Request& req, httplib::Response& res) {
    const auto seg = raw_segments(req); // gmail v1 users me ...
    const std::vector<std::string> rest(seg.begin() + 4, seg.end());
    if (rest.size() == 1 && rest[0] == "labels") {
      if (admit(kLabels, seg, req, res))
        answer(res, json_reply(labels));
      return;
    }
    if (rest.size() == 1 && rest[0] == "messages") {
      if (!admit(kMessages, seg, req, res))
        return;
      std::vector<std::string> ids;
      if (req.has_param("labelIds"))
        ids = mailboxes[req.get_param_value("labelIds")];
      else
        ids = searches[req.get_param_value("q")];
      std::size_t size = page_size;
      if (req.has_param("maxResults"))
        size = std::min<std::size_t>(size, std::stoul(req.get_param_value("maxResults")));
      auto [page, next] = page_of(ids, req, size);
      nlohmann::json out = nlohmann::json::object();
      if (!page.empty()) {
        out["messages"] = nlohmann::json::array();
        for (const auto& id : page)
          out["messages"].push_back({{"id", id}, {"threadId", "t-" + id}});
      }
      if (next)
        out["nextPageToken"] = *next;
      answer(res, json_reply(out));
      return;
    }
    if (rest.size() == 2 && rest[0] == "messages") {
      if (!admit(kMessage, seg, req, res))
        return;
      auto it = messages.find(rest[1]);
      if (it == messages.end())
        return answer(res, not_found());
      answer(res, json_reply(req.get_param_value("format") == "metadata" ? metadata_only(it->second)
                                                                         : it->second));
      return;
    }
    if (rest.size() == 2 && rest[0] == "threads") {
      if (!admit(kThread, seg, req, res))
        return;
      auto it = threads.find(rest[1]);
      return answer(res, it == threads.end() ? not_found() : json_reply(it->second));
    }
    if (rest.size() == 4 && rest[0] == "messages" && rest[2] == "attachments") {
      if (!admit(kAttachment, seg, req, res))
        return;
      auto it = attachments.find({rest[1], rest[3]});
      return answer(res, it == attachments.end() ? not_found() : GoogleReply{200, it->second, {}});
    }
    remote_.note("gmail.unknown", req);
    answer(res, not_found());
  }

  // The folder of "'x' in parents and trashed = false", unescaped; nothing for other queries.
  static std::optional<std::string> folder_of(const std::string& q) {
    const std::string tail = " in parents and trashed = false";
    if (q.size() < tail.size() + 2 || q.front() != '\'' ||
        q.compare(q.size() - tail.size(), tail.size(), tail) != 0)
      return std::nullopt;
    const std::string quoted = q.substr(1, q.size() - tail.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
      if (quoted[i] == '\\' && i + 1 < quoted.size())
        ++i;
      else if (quoted[i] == '\'')
        return std::nullopt; // the literal ended early
      out.push_back(quoted[i]);
    }
    return out;
  }

  void drive(const httplib::Request& req, httplib::Response& res) {
    const auto seg = raw_segments(req); // drive v3 files ...
    if (seg.size() == 3 && seg[2] == "files") {
      if (!admit(kFiles, seg, req, res))
        return;
      const std::string q = req.get_param_value("q");
      std::vector<nlohmann::json> matching;
      const auto folder = folder_of(q);
      for (const auto& f : files) {
        const bool in_folder =
            folder && f.contains("parents") &&
            std::find(f["parents"].begin(), f["parents"].end(), *folder) != f["parents"].end();
        const bool is_shared = q == "sharedWithMe = true and trashed = false" &&
                               shared.count(f["id"].get<std::string>());
        if (in_folder || is_shared || (!folder && !is_shared && q.find("name contains") == 0))
          matching.push_back(f);
      }
      auto [page, next] = page_of(matching, req, page_size);
      nlohmann::json out = {{"files", page}};
      if (next)
        out["nextPageToken"] = *next;
      answer(res, json_reply(out));
      return;
    }
    if (seg.size() == 4 && seg[2] == "files") {
      const bool content = req.get_param_value("alt") == "media";
      if (!admit(content ? kMedia : kFile, seg, req, res))
        return;
      if (content) {
        auto it = media.find(seg[3]);
        return answer(res, it == media.end()
                               ? not_found()
                               : GoogleReply{200, it->second, {}, "application/octet-stream"});
      }
      for (const auto& f : files) {
        if (f["id"] == seg[3])
          return answer(res, json_reply(f));
      }
      return answer(res, not_found());
    }
    if (seg.size() == 5 && seg[2] == "files" && seg[4] == "export") {
      if (!admit(kExport, seg, req, res))
        return;
      auto it = exports.find({seg[3], req.get_param_value("mimeType")});
      return answer(res, it == exports.end()
                             ? not_found()
                             : GoogleReply{200, it->second, {}, req.get_param_value("mimeType")});
    }
    remote_.note("drive.unknown", req);
    answer(res, not_found());
  }

  FakeRemote& remote_;
  std::mutex mutex_;
  std::map<std::string, GoogleReply> failures_;
};

} // namespace vellumark::testing

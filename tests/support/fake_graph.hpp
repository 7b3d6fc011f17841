#pragma once
// A stand-in for Microsoft Graph on a free port of 127.0.0.1. Every GET is recorded with its raw
// path (percent-encoding as sent), query and headers, and answered from the replies set for that
// raw path: the queued ones first, then the default, else 404. "{base}" in a reply body or
// redirect target becomes the server's own address, so next-page links lead back to it.

#include "support/http_server.hpp"

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vellumark::testing {

using GraphReply = FakeReply;

struct GraphSeen {
  std::string path; // raw, before the "?"
  std::string query;
  std::map<std::string, std::string> headers; // names in lower case
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FakeGraph {
public:
  FakeGraph() {
    server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      GraphSeen seen;
      const auto q = req.target.find('?');
      seen.path = req.target.substr(0, q);
      if (q != std::string::npos)
        seen.query = req.target.substr(q + 1);
      seen.headers = lower_case_headers(req.headers);
      GraphReply reply;
      bool held = false;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(seen);
        reply = replies_.next(seen.path);
        held = held_.contains(seen.path);
      }
      if (held) {
        // The status goes out at once; the body trickles until the client goes away.
        res.status = reply.status;
        res.set_chunked_content_provider("text/plain", [start = std::chrono::steady_clock::now()](
                                                           std::size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (std::chrono::steady_clock::now() - start > std::chrono::minutes(2)) {
            sink.done();
            return true;
          }
          return sink.write(".", 1);
        });
        return;
      }
      res.status = reply.status;
      if (!reply.location.empty())
        res.set_header("Location", expand(reply.location));
      res.set_content(expand(reply.body), reply.content_type);
    });
    server_.start();
  }

  void reply(const std::string& path, GraphReply r) {
    std::lock_guard lock(mutex_);
    replies_.set_default(path, std::move(r));
  }
  // Replies to the path with its reply's status and a body that does not end while the client
  // listens (for at most two minutes).
  void hold_open(const std::string& path) {
    std::lock_guard lock(mutex_);
    held_.insert(path);
  }
  void queue(const std::string& path, GraphReply r) {
    std::lock_guard lock(mutex_);
    replies_.queue(path, std::move(r));
  }

  std::vector<GraphSeen> seen() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<GraphSeen> seen(const std::string& path) const {
    std::vector<GraphSeen> out;
    for (auto& r : seen())
      if (r.path == path)
        out.push_back(r);
    return out;
  }
  std::size_t total() const { return seen().size(); }

  std::string base() const { return server_.base(); }
  int port() const { return server_.port(); }

private:
  std::string expand(std::string text) const {
    const std::string mark = "{base}";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
      text.replace(at, mark.size(), base());
    return text;
  }

  mutable std::mutex mutex_;
  ReplyBook replies_;
  std::set<std::string> held_;
  std::vector<GraphSeen> requests_;
  // Last, so that it stops, and no handler runs, before what the handlers use is destroyed.
  TestHttpServer server_;
};

} // namespace vellumark::testing

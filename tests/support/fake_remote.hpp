#pragma once
// One stand-in for every remote service that sign-in and the API clients talk to, on a free port
// of 127.0.0.1: Google's authorization, People and hosted-backend functions, Microsoft identity's
// authorize and token endpoints, and Graph. Each route answers what the test set for it (a
// queue of replies, then its default) and records every request it saw. Later clients add their
// routes with route().

#include "support/http_server.hpp"

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vellumark::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string query; // as received, after the "?"
  std::string body;
  std::map<std::string, std::string> headers; // names in lower case
  std::string target;                         // path and query exactly as sent, undecoded
};

class FakeRemote {
public:
  // Paths of the routes the sign-in code uses.
  static constexpr const char* kPeople = "/v1/people/me";
  static constexpr const char* kGoogleRefresh = "/functions/v1/google-oauth-token-refresh";
  static constexpr const char* kMicrosoftToken = "/common/oauth2/v2.0/token";
  static constexpr const char* kGraphMe = "/v1.0/me";
  static constexpr const char* kGoogleAuthorize = "/o/oauth2/v2/auth";
  static constexpr const char* kMicrosoftAuthorize = "/common/oauth2/v2.0/authorize";

  FakeRemote() {
    for (const char* path : {kPeople, kGraphMe})
      route("GET", path);
    for (const char* path : {kGoogleRefresh, kMicrosoftToken})
      route("POST", path);
    // The browser's leg: consent is given at once and the browser sent to the redirect address
    // with a code and the state it brought.
    for (const char* path : {kGoogleAuthorize, kMicrosoftAuthorize}) {
      server_.server().Get(path, [this, path](const httplib::Request& req, httplib::Response& res) {
        record(path, req);
        const std::string sep =
            req.get_param_value("redirect_uri").find('?') == std::string::npos ? "?" : "&";
        res.status = 302;
        res.set_header("Location", req.get_param_value("redirect_uri") + sep +
                                       "code=" + authorization_code +
                                       "&state=" + req.get_param_value("state"));
      });
    }
    server_.start();
  }

  // Adds a route that answers from its replies (method "GET" or "POST").
  void route(const std::string& method, const std::string& path) {
    auto handler = [this, path](const httplib::Request& req, httplib::Response& res) {
      record(path, req);
      FakeReply reply = next(path, req);
      res.status = reply.status;
      if (!reply.location.empty())
        res.set_header("Location", reply.location);
      res.set_content(reply.body, reply.content_type);
    };
    if (method == "GET")
      server_.server().Get(path, handler);
    else
      server_.server().Post(path, handler);
  }

  // Replies of one route: the queued ones first, in order, then the default for every later one.
  void reply(const std::string& path, FakeReply r) {
    std::lock_guard lock(mutex_);
    replies_.set_default(path, std::move(r));
  }
  void queue(const std::string& path, FakeReply r) {
    std::lock_guard lock(mutex_);
    replies_.queue(path, std::move(r));
  }
  // Runs before a route answers (for a reply that depends on the moment it is asked).
  void before(const std::string& path, std::function<void(const SeenRequest&)> hook) {
    std::lock_guard lock(mutex_);
    hooks_[path] = std::move(hook);
  }

  std::vector<SeenRequest> seen(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<SeenRequest> out;
    for (const auto& r : requests_) {
      if (r.path == path)
        out.push_back(r);
    }
    return out;
  }
  std::size_t count(const std::string& path) const { return seen(path).size(); }
  std::size_t total() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

  // Stops the server and waits for every handler; the fakes that answer on it stop it when they go.
  void stop() { server_.stop(); }
  std::string base() const { return server_.base(); }
  int port() const { return server_.port(); }

  std::string authorization_code = "fake-authorization-code";

  // For routes that answer from a model rather than a queue (tests/support/fake_google.hpp):
  // the server, and the record every route keeps.
  httplib::Server& server() { return server_.server(); }
  void note(const std::string& path, const httplib::Request& req) { record(path, req); }

private:
  void record(const std::string& path, const httplib::Request& req) {
    SeenRequest seen{req.method, path, {}, req.body, lower_case_headers(req.headers), req.target};
    const auto q = req.target.find('?');
    if (q != std::string::npos)
      seen.query = req.target.substr(q + 1);
    std::function<void(const SeenRequest&)> hook;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
      if (auto it = hooks_.find(path); it != hooks_.end())
        hook = it->second;
    }
    if (hook)
      hook(seen);
  }

  FakeReply next(const std::string& path, const httplib::Request&) {
    std::lock_guard lock(mutex_);
    return replies_.next(path);
  }

  mutable std::mutex mutex_;
  ReplyBook replies_;
  std::map<std::string, std::function<void(const SeenRequest&)>> hooks_;
  std::vector<SeenRequest> requests_;
  // Last, so that it stops, and no handler runs, before what the handlers use is destroyed.
  TestHttpServer server_;
};

} // namespace vellumark::testing

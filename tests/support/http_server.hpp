#pragma once
// A real HTTP server on 127.0.0.1 for tests of the network clients: register handlers on
// server(), then start(). Handlers that must stall call stall(), which returns when the test
// ends (or after the given limit), so a stalled request never holds up the suite.

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace vellumark::testing {

class TestHttpServer {
public:
  TestHttpServer() = default;
  ~TestHttpServer() { stop(); }
  // Once stopped, no handler runs again.
  void stop() {
    release();
    server_.stop();
    if (thread_.joinable())
      thread_.join();
  }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  httplib::Server& server() { return server_; }

  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

  void stall(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [this] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

  // Requests seen by the handlers that count them.
  std::atomic<int> hits{0};

private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

// What a fake service answers a request with.
struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location = {}; // sent as "Location" when set
};

// The replies a fake service keeps for each path: the queued ones first, in order, then the
// default for every later one, else 404. The fake that holds it guards it with its own lock.
class ReplyBook {
public:
  void set_default(const std::string& path, FakeReply r) { defaults_[path] = std::move(r); }
  void queue(const std::string& path, FakeReply r) { queued_[path].push_back(std::move(r)); }
  FakeReply next(const std::string& path) {
    if (auto it = queued_.find(path); it != queued_.end() && !it->second.empty()) {
      FakeReply r = std::move(it->second.front());
      it->second.pop_front();
      return r;
    }
    if (auto it = defaults_.find(path); it != defaults_.end())
      return it->second;
    return FakeReply{404, "no reply set for " + path, "text/plain"};
  }

private:
  std::map<std::string, FakeReply> defaults_;
  std::map<std::string, std::deque<FakeReply>> queued_;
};

// A request's headers by their names in lower case.
inline std::map<std::string, std::string> lower_case_headers(const httplib::Headers& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    std::string lower = name;
    for (auto& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out[lower] = value;
  }
  return out;
}

// A socket bound to a port of the system's choosing on 127.0.0.1, not listening, and its port.
inline std::pair<int, int> bound_loopback_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

// A port on 127.0.0.1 that was free a moment ago (bound, then closed again), for a listener of
// the code under test that must bind a port of its own choosing.
inline int free_port() {
  const auto [fd, port] = bound_loopback_socket();
  ::close(fd);
  return port;
}

// A port on 127.0.0.1 where nothing listens: a socket is bound to it and never listens, so a
// connection is refused, and it stays bound while the test program runs, so that no server of a
// test running beside it can be given the port in the meantime.
inline int closed_port() { return bound_loopback_socket().second; }

} // namespace vellumark::testing

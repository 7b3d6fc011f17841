#include "accounts/callback_listener.hpp"

#include "accounts/callback_pages.hpp"
#include "accounts/oauth_flows.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/percent_decode.hpp"
#include "utils/text.hpp"
#include "utils/work_pool.hpp"
#include "utils/work_pool_loop.hpp"

#include <asio/bind_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

namespace vellumark::accounts {

namespace {

constexpr std::size_t kReadChunk = 2048;
// Tested after a chunk is added and found incomplete, so the buffer can reach at most one chunk
// more than this.
constexpr std::size_t kRequestCap = 262'144;
// How long one turn of a read waits before it looks again whether the listener is stopping.
constexpr int kPollSliceMs = 200;

// No Content-Length here: the body ends where the connection closes, which happens once the
// request has been handled.
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
    "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>";
constexpr std::string_view kBadJson =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n\r\nbad json";
// The 11 is the byte count of {"ok":true}; change both together.
constexpr std::string_view kCompletionOk =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "
    "11\r\n\r\n{\"ok\":true}";
constexpr std::string_view kWrongHost =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nwrong host";
constexpr std::string_view kForeignOrigin =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nforeign origin";
constexpr std::string_view kNotJson =
    "HTTP/1.1 415 Unsupported Media Type\r\nContent-Type: text/plain\r\n\r\n"
    "expected application/json";

// Owns a descriptor and closes it once; a copy would close it a second time, when the number may
// already belong to another file.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0)
      ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

using LoopStrand = asio::strand<asio::thread_pool::executor_type>;

// Waits for connections on the pool's own loop: its handlers run one at a time, on a pool
// thread, only when a connection is waiting or the listener closes.
struct Accepting {
  // On success the acceptor owns `fd`. If assign throws, the descriptor is still the caller's to
  // close.
  Accepting(LoopStrand s, int fd) : strand(std::move(s)), acceptor(strand) {
    acceptor.assign(asio::ip::tcp::v4(), fd);
  }
  // Must stay declared before the acceptor, which is constructed from it.
  LoopStrand strand;
  asio::ip::tcp::acceptor acceptor;
};

// What the accept loop and the connections share. It outlives the listener's static state, so
// work still on the pool at exit sees `stopping` and ends.
struct Live {
  std::unique_ptr<Accepting> accepting; // none for a connection served on its own
  std::uint16_t port = 0;
  std::chrono::milliseconds read_timeout{};
  handler::AppHandle* app = nullptr;
  // Atomic because pool threads read it without taking the state's mutex.
  std::atomic<bool> stopping{false};
};

// Stops waiting for connections: the pending wait ends, and the pool can end.
void close_acceptor(const std::shared_ptr<Live>& live) {
  // The acceptor must not be used from two threads at once, so the close is queued on its strand.
  // The captured pointer keeps the object alive until then.
  asio::post(live->accepting->strand, [live] {
    std::error_code ignored;
    live->accepting->acceptor.close(ignored);
  });
}

struct ListenerState {
  ListenerState() { (void)utils::file_work_pool(); } // the pool must outlive this state
  ~ListenerState() {
    std::lock_guard lock(mutex);
    if (live) {
      // Reads in progress see the flag within one poll slice; closing the acceptor ends the
      // pending wait.
      live->stopping = true;
      close_acceptor(live);
    }
  }
  std::mutex mutex;
  bool started = false;
  ListenerSettings settings;
  std::shared_ptr<Live> live;
};

ListenerState& state() {
  static ListenerState s;
  return s;
}

// Repeats after partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead of a
// SIGPIPE that would end the process; on such an error the remaining bytes are dropped.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string own_origin(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}", port);
}

// Reads one request, up to the end of its declared body; an error text when the peer stalls,
// sends too much or the socket fails.
std::expected<std::string, std::string> read_http_request(int fd, const Live& live) {
  std::string buffer;
  // One deadline for the whole request: arriving bytes do not extend it, so a peer that sends
  // slowly cannot hold the pool thread for longer.
  const auto deadline = std::chrono::steady_clock::now() + live.read_timeout;
  char chunk[kReadChunk];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::unexpected(std::string("timed out"));
    if (live.stopping)
      return std::unexpected(std::string("listener stopping"));
    pollfd p{fd, POLLIN, 0};
    // Waits for the shorter of the time left and one slice: with 50 ms left it waits 50, with 5000
    // left it waits 200. The time left is positive here, which matters because a negative timeout
    // would make poll wait without end.
    const int ready =
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kPollSliceMs)));
    if (ready < 0 && errno != EINTR)
      return std::unexpected(std::string(std::strerror(errno)));
    // The slice passed or a signal came; go round to test the deadline and the stop flag again.
    if (ready <= 0)
      continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // The peer has finished sending, so what came is returned even if it is short of the declared
    // length. An empty result is answered with 404 by the caller.
    if (n == 0)
      return utils::lossy_utf8(buffer);
    buffer.append(chunk, static_cast<std::size_t>(n));
    // A chunk can end inside a multi-byte character, which makes the buffer invalid for the
    // moment; the next chunk completes it.
    if (utils::is_valid_utf8(buffer)) {
      if (const auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
        const std::size_t head_end = end + 4;
        // A missing or unreadable length counts as 0, so a plain GET is complete at its blank
        // line.
        const std::uint64_t length =
            detail::parse_content_length(std::string_view(buffer).substr(0, head_end)).value_or(0);
        // Subtracting from the buffer size avoids the overflow that adding a huge declared length
        // could cause. With a head of 100 bytes and a length of 20, 110 bytes are not enough; at
        // 130 the first 120 are returned and the rest is dropped.
        if (length <= buffer.size() - head_end)
          return utils::lossy_utf8(buffer.substr(0, head_end + length));
      }
    }
    if (buffer.size() > kRequestCap)
      return std::unexpected(std::string("request too large"));
  }
}

std::string first_line(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r'))
    line.remove_suffix(1);
  return std::string(line);
}

// The value of the first head line with this name (ASCII case ignored), trimmed.
std::optional<std::string> header_value(std::string_view request, std::string_view name) {
  const auto head_end = request.find("\r\n\r\n");
  // Without a blank line head_end is npos and the whole request is taken as the head.
  std::string_view head = request.substr(0, head_end);
  bool first = true;
  for (auto line : utils::split(head, '\n')) {
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    // The request line is skipped because a colon in its target could make it look like a header.
    if (first) {
      first = false;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
      continue;
    if (utils::ascii_lower(utils::trim(line.substr(0, colon))) == utils::ascii_lower(name))
      return std::string(utils::trim(line.substr(colon + 1)));
  }
  return std::nullopt;
}

std::string percent_decode_value(std::string_view raw) {
  std::string decoded = utils::percent_decode_bytes(raw);
  // The value goes into JSON, which must be UTF-8, so "%FF" is kept as written instead of becoming
  // a lone byte.
  if (!utils::is_valid_utf8(decoded))
    return std::string(raw);
  return decoded;
}

void emit(handler::AppHandle* app, std::string_view event, const nlohmann::json& payload) {
  // A connection served through serve_connection has no application to tell.
  if (app == nullptr)
    return;
  try {
    app->emit(event, payload);
  } catch (...) {
    // A page that cannot be told is no reason to drop the connection.
  }
}

bool is_json_media_type(std::string_view value) {
  // Parameters are cut off first, so "application/json; charset=utf-8" matches.
  const std::string_view type = utils::trim(value.substr(0, value.find(';')));
  return utils::ascii_lower(type) == "application/json";
}

// Takes code and state from the query, answers the browser, and emits the code only if the state
// belongs to a pending sign-in.
void serve_microsoft_callback(int fd, std::string_view request, handler::AppHandle* app) {
  std::optional<std::string> code;
  std::optional<std::string> state;
  if (const auto q = request.find('?'); q != std::string_view::npos) {
    std::string_view rest = request.substr(q + 1);
    std::size_t end = 0;
    // The query ends at the blank before the HTTP version: "GET /callback?code=a&state=b HTTP/1.1"
    // leaves "code=a&state=b".
    while (end < rest.size() && utils::unicode_whitespace_length(rest, end) == 0)
      ++end;
    for (auto piece : utils::split(rest.substr(0, end), '&')) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos)
        continue;
      const std::string_view key = piece.substr(0, eq);
      // If a key is repeated, its last value is kept.
      if (key == "code")
        code = percent_decode_value(piece.substr(eq + 1));
      else if (key == "state")
        state = percent_decode_value(piece.substr(eq + 1));
    }
  }
  if (!code || !state) {
    utils::log_warn("microsoft-oauth", "callback missing code/state");
    write_all(fd, http_html_response(400, "Bad Request",
                                     render_oauth_callback_page(
                                         true, "Missing code or state in the callback URL.")));
    // Only a sign-in this application started is told about a broken return.
    if (any_provider_flow_pending(OAuthProvider::Microsoft))
      emit(app, "oauth_callback_error", {{"error", "Missing code or state in callback"}});
    return;
  }
  // The state ties the return to one pending sign-in. Without a match the code is dropped and the
  // page hears nothing.
  if (!provider_flow_pending(OAuthProvider::Microsoft, *state)) {
    utils::log_warn("microsoft-oauth", "callback for no pending sign-in ignored");
    write_all(fd, http_html_response(
                      400, "Bad Request",
                      render_oauth_callback_page(
                          true, "No sign-in started in Vellumark is waiting for this callback.")));
    return;
  }
  utils::log_raw("[vellumark][oauth] Microsoft callback received");
  write_all(fd, http_html_response(200, "OK", render_oauth_callback_page(false, std::nullopt)));
  emit(app, "oauth_callback_received",
       {{"code", *code}, {"provider", "microsoft"}, {"state", *state}});
}

// Serves one request and leaves closing the socket to the caller. The Host and Origin checks come
// before the routes, so they hold for all of them.
void handle_oauth_1420_connection(int fd, const Live& live) {
  auto request = read_http_request(fd, live);
  if (!request) {
    utils::log_error("oauth-1420", "read request: " + request.error());
    return;
  }
  const std::string line = first_line(*request);
  const auto words = utils::split_whitespace(line);
  if (words.size() < 2) {
    write_all(fd, kNotFound);
    return;
  }
  // The match is exact, port included: a missing Host or "localhost" is refused. This turns away
  // requests that reached the loopback address under another host name.
  if (header_value(*request, "Host") != fmt::format("127.0.0.1:{}", live.port)) {
    write_all(fd, kWrongHost);
    return;
  }
  // A missing Origin is accepted, since browsers leave it out of ordinary navigation; one that is
  // present must be this listener's own.
  if (auto origin = header_value(*request, "Origin"); origin && *origin != own_origin(live.port)) {
    write_all(fd, kForeignOrigin);
    return;
  }
  const std::string_view method = words[0];
  const std::string_view target = words[1];
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string_view query =
      target.find('?') == std::string_view::npos ? "" : target.substr(target.find('?') + 1);

  if (method == "GET" && path == "/supabase/callback") {
    const auto params = detail::parse_query_params(query);
    // A code in the query is emitted at once, with an empty state if none came. Without a code the
    // browser gets the bridge page and no event is sent here.
    if (auto code = params.find("code"); code != params.end()) {
      const auto state = params.find("state");
      emit(live.app, "supabase_oauth_callback",
           {{"code", code->second},
            {"kind", "pkce"},
            {"state", state == params.end() ? std::string() : state->second}});
      write_all(fd, http_html_response(200, "OK", render_oauth_callback_page(false, std::nullopt)));
    } else {
      write_all(fd, http_html_response(200, "OK", render_supabase_bridge_page(live.port)));
    }
    return;
  }
  if (method == "POST" && path == "/supabase/callback/complete") {
    const auto type = header_value(*request, "Content-Type");
    // HTML forms cannot send this media type, and a script on another origin needs a preflight to
    // do so, so requiring it keeps foreign pages from posting here.
    if (!type || !is_json_media_type(*type)) {
      write_all(fd, kNotJson);
      return;
    }
    auto parsed = utils::json::parse_strict(detail::extract_http_body(*request));
    if (!parsed) {
      utils::log_warn("supabase-oauth",
                      "invalid JSON on /supabase/callback/complete: " + parsed.error());
      write_all(fd, kBadJson);
      return;
    }
    emit(live.app, "supabase_oauth_callback", nlohmann::json(*parsed));
    write_all(fd, kCompletionOk);
    return;
  }
  if (detail::is_microsoft_oauth_callback_get(*request)) {
    serve_microsoft_callback(fd, *request, live.app);
    return;
  }
  write_all(fd, kNotFound);
}

// Tells errors that concern one connection or a passing shortage, after which accepting goes on,
// from those that end the listener.
bool transient_accept_error(int e) {
  switch (e) {
  case EINTR:
  case EAGAIN:
  case ECONNABORTED:
  case EPROTO:
  // Descriptors run out for a while and come back as other files and connections close.
  case EMFILE:
  case ENFILE:
  case ENOBUFS:
  case ENOMEM:
  case EPERM:
  case ENETDOWN:
  case ENOPROTOOPT:
  case EHOSTDOWN:
  case ENONET:
  case EHOSTUNREACH:
  case EOPNOTSUPP:
  case ENETUNREACH:
    return true;
  default:
    return false;
  }
}

// The loop ended for good: the next ensure binds again.
void end_listener(const std::shared_ptr<Live>& live) {
  ListenerState& s = state();
  std::lock_guard lock(s.mutex);
  // The comparison keeps a late failure of an old loop from clearing a newer listener.
  if (s.live == live) {
    s.started = false;
    s.live.reset();
  }
}

// The accept loop ended for good, with the reason: the next ensure binds again.
void fail_listener(const std::shared_ptr<Live>& live, int failure) {
  utils::log_raw(fmt::format("[microsoft-oauth] accept error: {}", std::strerror(failure)));
  utils::log_error("microsoft-oauth",
                   fmt::format("error accepting connection: {}", std::strerror(failure)));
  std::error_code ignored;
  // Closed before the state is cleared, so the port is free by the time another call may bind it.
  // This has to run on the strand.
  live->accepting->acceptor.close(ignored);
  end_listener(live);
}

// Declared ahead because it and accept_ready start each other: a wait leads to one accept, which
// leads to the next wait.
void wait_for_connection(std::shared_ptr<Live> live);

// On the listener's strand, when a connection waits (or the wait failed).
void accept_ready(const std::shared_ptr<Live>& live, const std::error_code& waited) {
  // Both tests are needed: a wait may have completed just before the stop, or been cancelled by
  // the close. Returning without a new wait lets go of this handler's hold on the Live object.
  if (live->stopping || waited == asio::error::operation_aborted)
    return;
  if (waited) {
    fail_listener(live, waited.value());
    return;
  }
  // The listening socket is non-blocking, so a connection that vanished since the wait gives
  // EAGAIN instead of blocking a pool thread. SOCK_CLOEXEC keeps the new socket out of programs
  // started later.
  const int conn =
      ::accept4(live->accepting->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (conn >= 0) {
    // A separate job, so that a slow peer does not hold up the strand. The holder inside it closes
    // the socket even if the handler throws.
    utils::file_work_pool().post([live, conn] {
      Fd owned(conn);
      handle_oauth_1420_connection(conn, *live);
    });
  } else if (!transient_accept_error(errno)) {
    fail_listener(live, errno);
    return;
  } else if (errno != EAGAIN && errno != EINTR) {
    // EAGAIN and EINTR are routine and stay out of the log.
    utils::log_raw(fmt::format("[microsoft-oauth] accept error: {}", std::strerror(errno)));
  }
  // A wait completes only once, so it has to be started again.
  wait_for_connection(live);
}

void wait_for_connection(std::shared_ptr<Live> live) {
  // The reference is taken before `live` is moved into the handler, which then keeps the object
  // alive until the wait ends.
  Accepting& accepting = *live->accepting;
  accepting.acceptor.async_wait(
      asio::ip::tcp::acceptor::wait_read,
      asio::bind_executor(accepting.strand, [live = std::move(live)](const std::error_code& ec) {
        accept_ready(live, ec);
      }));
}

std::expected<int, std::string> bind_listener(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return std::unexpected(std::string(std::strerror(errno)));
  // Lets the port be bound again while old connections on it are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Loopback only, so other machines cannot connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (e == EADDRINUSE) {
      return std::unexpected(fmt::format(
          "Microsoft OAuth requires TCP port {} on 127.0.0.1 for the callback server, but it is "
          "already in use. Ensure the Vite dev server uses a different port (see vite.config "
          "`server.port`) so {} is free for OAuth. Underlying error: {} (os error {})",
          port, port, std::strerror(e), e));
    }
    return std::unexpected(fmt::format("Failed to bind Microsoft OAuth callback on 127.0.0.1:{}: "
                                       "{} (os error {})",
                                       port, std::strerror(e), e));
  }
  return fd;
}

} // namespace

ListenerSettings listener_settings() {
  ListenerState& s = state();
  std::lock_guard lock(s.mutex);
  return s.settings;
}

void set_listener_settings(ListenerSettings settings) {
  ListenerState& s = state();
  std::lock_guard lock(s.mutex);
  // A running listener keeps the port and timeout it copied at its start, so set these before it
  // is ensured.
  s.settings = settings;
}

std::string microsoft_redirect_uri() {
  return fmt::format("http://127.0.0.1:{}/callback", listener_settings().port);
}

std::expected<void, std::string> ensure_microsoft_callback_listener(handler::AppHandle& app) {
  ListenerState& s = state();
  // Held for the whole call so that two callers cannot both bind. The mutex is not recursive, so
  // the settings are read directly here; listener_settings() would deadlock.
  std::lock_guard lock(s.mutex);
  if (s.started)
    return {};
  auto fd = bind_listener(s.settings.port);
  if (!fd)
    return std::unexpected(fd.error());
  auto live = std::make_shared<Live>();
  try {
    // If this throws, the acceptor has not taken over the descriptor, and the handler below closes
    // it.
    live->accepting = std::make_unique<Accepting>(
        asio::make_strand(utils::WorkPoolLoop::executor(utils::file_work_pool())), *fd);
  } catch (const std::system_error& e) {
    ::close(*fd);
    return std::unexpected(fmt::format("Failed to listen for the Microsoft OAuth callback: {}",
                                       e.what()));
  }
  live->port = s.settings.port;
  live->read_timeout = s.settings.read_timeout;
  // Kept as a plain pointer, so the application handle must outlive the listener and its
  // connections.
  live->app = &app;
  s.live = live;
  s.started = true;
  utils::log_raw("[Microsoft OAuth] Listening on " + own_origin(s.settings.port));
  // Posted so that the acceptor is used on its strand from the first wait on. An early failure has
  // to wait for the mutex and so finds the state already set.
  asio::post(live->accepting->strand, [live] { wait_for_connection(live); });
  return {};
}

std::expected<nlohmann::ordered_json, std::string>
ensure_supabase_oauth_listener(const handler::NoArgs&, handler::AppHandle& app) {
  // Both providers return to the same listener, so this shares its port and its started flag;
  // success is a JSON null.
  if (auto ok = ensure_microsoft_callback_listener(app); !ok)
    return std::unexpected(ok.error());
  return nlohmann::ordered_json(nullptr);
}

namespace detail {

std::optional<std::uint64_t> parse_content_length(std::string_view head) {
  for (auto line : utils::split(head, '\n')) {
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    // 15 is the length of "content-length:". The first line with that name decides, even if its
    // value cannot be read.
    if (line.size() < 15 || utils::ascii_lower(line.substr(0, 15)) != "content-length:")
      continue;
    std::string_view value = line.substr(15);
    value = utils::trim(value.substr(0, value.find(':')));
    // from_chars accepts no plus sign, so one is removed by hand.
    if (value.starts_with('+'))
      value.remove_prefix(1);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The digits must fill the value: "12abc", an empty value and a number beyond 64 bits all give
    // none.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size())
      return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::string extract_http_body(std::string_view request) {
  const auto at = request.find("\r\n\r\n");
  if (at == std::string_view::npos)
    return {};
  return std::string(utils::trim(request.substr(at + 4)));
}

std::map<std::string, std::string> parse_query_params(std::string_view query) {
  std::map<std::string, std::string> out;
  for (auto piece : utils::split(query, '&')) {
    const auto eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos)
      continue;
    // A later duplicate wins: "a=1&a=2" gives 2. "a=" is kept with an empty value, while a bare
    // "a" was skipped above.
    out[std::string(piece.substr(0, eq))] = percent_decode_value(piece.substr(eq + 1));
  }
  return out;
}

bool is_microsoft_oauth_callback_get(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  const bool cr = line.ends_with('\r');
  if (cr)
    line.remove_suffix(1);
  // The character after the path is part of the test, so "/callbacks" does not match. A line with
  // no HTTP version counts only if it ended in a carriage return.
  return line.starts_with("GET /callback?") || line.starts_with("GET /callback HTTP") ||
         (cr && line == "GET /callback");
}

void serve_connection(int fd, std::uint16_t port) {
  // Has no acceptor, so it must not reach close_acceptor or fail_listener. The descriptor stays
  // the caller's to close.
  Live live;
  live.port = port;
  live.read_timeout = listener_settings().read_timeout;
  handle_oauth_1420_connection(fd, live);
}

void break_listener_for_tests() {
  ListenerState& s = state();
  std::lock_guard lock(s.mutex);
  // Posted, not called: fail_listener closes the acceptor, which belongs to the strand, and then
  // takes the mutex held here.
  if (const auto live = s.live)
    asio::post(live->accepting->strand, [live] { fail_listener(live, EINVAL); });
}

bool listener_started() {
  ListenerState& s = state();
  std::lock_guard lock(s.mutex);
  return s.started;
}

} // namespace detail

} // namespace vellumark::accounts

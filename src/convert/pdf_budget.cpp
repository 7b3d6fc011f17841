/*
 * Runs a PDF conversion in a forked child under memory and time budgets, so that a runaway or
 * aborting document ends the child and not the calling process. The child sets its own limits,
 * converts the file, writes the result as JSON into a pipe and leaves with an exit code. The
 * parent drains the pipe while watching the clock and the child's private memory, kills the child
 * when a budget is passed, then reaps it. It turns its own verdict, the signal or the exit code
 * into a ConvertFileResult. The warm-up has to come before the fork, because the child inherits
 * the library state as it stands.
 */
#include "convert/pdf_budget.hpp"

#include "convert/pdf.hpp"
#include "convert/pdf_poppler.hpp"
#include "utils/fs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellumark::core {

namespace {

using nlohmann::json;

// Exit codes of the child besides 0 (a result was written).
constexpr int kExitMemory = 86;
constexpr int kExitFailure = 87;

// ---- the result across the pipe ----

json yields_to_json(const std::optional<PdfPageAccounting>& a) {
  // An absent accounting travels as JSON null, which keeps it distinct from one with an empty page
  // list.
  if (!a)
    return nullptr;
  json pages = json::array();
  // Each page is a bare array without keys, so the order here and the indices in yields_from_json
  // have to change together.
  for (const auto& y : a->pages) {
    pages.push_back({y.non_whitespace_chars, y.content_bytes, y.page_number, y.indirect_filter,
                     y.decode_failure});
  }
  return {
      {"pages", std::move(pages)}, {"total", a->total_pages}, {"repaired", a->repaired_streams}};
}

std::optional<PdfPageAccounting> yields_from_json(const json& j) {
  if (j.is_null())
    return std::nullopt;
  // The at() and get() calls throw on a missing key or a wrong type, so a malformed message never
  // yields a half-filled accounting.
  PdfPageAccounting a;
  for (const auto& p : j.at("pages")) {
    PdfPageYield y;
    y.non_whitespace_chars = p.at(0).get<std::uint64_t>();
    y.content_bytes = p.at(1).get<std::uint64_t>();
    y.page_number = p.at(2).get<std::uint32_t>();
    y.indirect_filter = p.at(3).get<bool>();
    y.decode_failure = p.at(4).get<bool>();
    a.pages.push_back(y);
  }
  a.total_pages = j.at("total").get<std::uint64_t>();
  a.repaired_streams = j.at("repaired").get<std::uint64_t>();
  return a;
}

// Null stands for "no value" in both directions: an issue that is set but empty arrives as an
// empty string, an unset one as nullopt.
template <typename T> json optional_to_json(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}
template <typename T> std::optional<T> optional_from_json(const json& j) {
  return j.is_null() ? std::nullopt : std::optional<T>(j.get<T>());
}

// Packs the result into one line of JSON. Sections and redactions are positional arrays that
// result_from_wire reads by index, so a new field must be added at the same position in both
// functions.
std::string result_to_wire(const ConvertFileResult& r) {
  json sections = json::array();
  for (const auto& s : r.sections) {
    sections.push_back({s.section_id, s.file_id, s.author_id, s.section_hash,
                        optional_to_json(s.file_version), s.section_index, s.char_start, s.char_end,
                        s.token_estimate});
  }
  json redactions = json::array();
  for (const auto& e : r.redactions)
    redactions.push_back({e.original_value, e.replacement_value, e.rule_id, e.offset});
  json outcome = std::visit(
      [](const auto& o) -> json {
        using T = std::decay_t<decltype(o)>;
        json j = {{"warnings", o.warnings}};
        // A failed outcome has no markdown or accounting, and only partial and failed ones have a
        // reason and a code. The reader must therefore ask only for the keys that belong to the
        // status.
        if constexpr (std::is_same_v<T, OutcomeFailed>) {
          j["reason"] = o.reason;
          j["code"] = static_cast<int>(o.code);
        } else {
          j["markdown"] = o.markdown;
          j["accounting"] = yields_to_json(o.page_accounting);
          if constexpr (std::is_same_v<T, OutcomePartial>) {
            j["reason"] = o.reason;
            j["code"] = static_cast<int>(o.code);
          }
        }
        return j;
      },
      r.outcome);
  // The status is the position of the alternative in the variant. Reordering the alternatives
  // changes its meaning, and the switch in result_from_wire has to follow: 0 is success, 1
  // partial, anything else is read as failed.
  outcome["status"] = static_cast<int>(r.outcome.index());
  const json j = {{"markdown", r.markdown},
                  {"sections", std::move(sections)},
                  {"redactions", std::move(redactions)},
                  {"issue", optional_to_json(r.conversion_issue)},
                  {"outcome", std::move(outcome)}};
  // Text that is not valid UTF-8 is carried with replacement characters rather than lost.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Rebuilds the result in the parent. Empty or cut-off input makes the parser throw, and the caller
// turns any exception from here into an ordinary extraction failure.
ConvertFileResult result_from_wire(std::string_view wire) {
  const json j = json::parse(wire);
  ConvertFileResult r;
  r.markdown = j.at("markdown").get<std::string>();
  for (const auto& s : j.at("sections")) {
    DaemonSection d;
    d.section_id = s.at(0).get<std::string>();
    d.file_id = s.at(1).get<std::string>();
    d.author_id = s.at(2).get<std::string>();
    d.section_hash = s.at(3).get<std::string>();
    d.file_version = optional_from_json<std::uint32_t>(s.at(4));
    d.section_index = s.at(5).get<std::uint32_t>();
    d.char_start = s.at(6).get<std::uint32_t>();
    d.char_end = s.at(7).get<std::uint32_t>();
    d.token_estimate = s.at(8).get<std::uint32_t>();
    r.sections.push_back(std::move(d));
  }
  for (const auto& e : j.at("redactions")) {
    r.redactions.push_back(RedactionEntry{e.at(0).get<std::string>(), e.at(1).get<std::string>(),
                                          e.at(2).get<std::string>(), e.at(3).get<std::int32_t>()});
  }
  r.conversion_issue = optional_from_json<std::string>(j.at("issue"));
  const json& o = j.at("outcome");
  auto warnings = o.at("warnings").get<std::vector<std::string>>();
  // Deferred in a lambda because a success message has no "code" key, and at() would throw if it
  // were looked up before the status is known.
  auto code = [&] { return static_cast<ConversionErrorCode>(o.at("code").get<int>()); };
  switch (o.at("status").get<int>()) {
  case 0:
    r.outcome = OutcomeSuccess{o.at("markdown").get<std::string>(), std::move(warnings),
                               yields_from_json(o.at("accounting"))};
    break;
  case 1:
    r.outcome = OutcomePartial{o.at("markdown").get<std::string>(), std::move(warnings),
                               o.at("reason").get<std::string>(),
                               yields_from_json(o.at("accounting")), code()};
    break;
  default:
    r.outcome = OutcomeFailed{o.at("reason").get<std::string>(), std::move(warnings), code()};
  }
  return r;
}

// ---- the child ----

std::atomic<bool> g_out_of_memory{false};

// Installed as the new-handler. It has to throw, since operator new calls a handler that returns
// again and again. The flag outlives the exception, so a bad_alloc that is caught inside the
// converter still counts as running out of memory.
void note_out_of_memory() {
  g_out_of_memory.store(true);
  throw std::bad_alloc();
}

// The process's address space in bytes; only calls that are safe in a signal handler.
std::uint64_t address_space_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  char text[64];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  std::uint64_t pages = 0;
  // The first number in statm is the total program size in pages. Parsing stops at the space after
  // it: with 4096-byte pages, "5000 812 ..." gives 5000 * 4096 = 20,480,000 bytes. A failed read
  // leaves n negative and the result 0.
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
    pages = pages * 10 + static_cast<std::uint64_t>(text[i] - '0');
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Set in the child before the abort handler is installed, because on_abort compares against it.
std::uint64_t g_address_space_limit = 0;

// The extraction library aborts when an allocation fails. An abort with the address space at
// its limit, or after a failed allocation, is that, and is reported as the memory budget; any
// other stays an abort.
void on_abort(int) {
  // The allocation that failed was never added to the address space, so the size at the abort lies
  // below the limit. Being within 32 MiB of it is taken as having reached it.
  constexpr std::uint64_t kSlack = std::uint64_t{32} << 20;
  // An allocation that failed before (its exception may have ended in an abort) says the same.
  if (g_out_of_memory.load() || address_space_bytes() + kSlack >= g_address_space_limit)
    ::_exit(kExitMemory);
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);
}

// A pipe may accept only part of the data per call, so the loop drops what was written and goes on
// with the rest. An interrupted call is repeated; any other error gives false.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

[[noreturn]] void run_child(int fd, const std::filesystem::path& path, const ConvertArgs& args,
                            const ConversionBudget& budget) {
  // Only this thread exists here: nothing may wait for the parent's workers, and leaving runs
  // no destructors or exit handlers of the parent's state. The descriptors of the parent (among
  // them the pipes of other conversions) are not this child's to hold.
  if (fd > 3)
    ::close_range(3, static_cast<unsigned>(fd - 1), 0);
  ::close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
  // RLIMIT_AS counts everything mapped, including what the fork inherited, so the budget is added
  // to the present size: with 300 MB already mapped and a budget of 512 MB the limit is 812 MB.
  g_address_space_limit = address_space_bytes() + budget.memory_bytes;
  const rlimit memory{g_address_space_limit, g_address_space_limit};
  ::setrlimit(RLIMIT_AS, &memory);
  ::signal(SIGABRT, &on_abort);
  // The cast drops fractions of a second and the 2 more than makes up for it: 1500 ms gives 1 + 2
  // = 3 s of CPU time. The parent's wall-clock deadline therefore normally comes first.
  const auto seconds = static_cast<rlim_t>(
      std::chrono::duration_cast<std::chrono::seconds>(budget.time).count() + 2);
  const rlimit cpu{seconds, seconds};
  ::setrlimit(RLIMIT_CPU, &cpu);
  std::set_new_handler(&note_out_of_memory);
  // Failure is the starting value, so a write that breaks off leaves with kExitFailure and the
  // parent does not try to read a partial message.
  int code = kExitFailure;
  try {
    const ConvertFileResult r = convert_pdf_file_to_result(path, args);
    // Checked even though a result came back: the converter may have swallowed a failed allocation
    // and returned something incomplete, which is dropped in favour of the memory verdict.
    if (g_out_of_memory.load())
      code = kExitMemory;
    else if (write_all(fd, result_to_wire(r)))
      code = 0;
  } catch (const std::bad_alloc&) {
    code = kExitMemory;
  } catch (...) {
    // A failed allocation can surface as some other exception type, so the flag decides here as
    // well.
    code = g_out_of_memory.load() ? kExitMemory : kExitFailure;
  }
  ::_exit(code);
}

// A tiny document read once in this process before the first child is made, so that every
// one-time set-up of the libraries (their globals, caches and function-local statics) is done
// by then and no child inherits one half done by another thread.
constexpr std::string_view kWarmUpPdf =
    "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
    "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
    "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources "
    "<< /Font << /F1 5 0 R >> >> >> endobj\n"
    "4 0 obj << /Length 44 >> stream\nBT /F1 12 Tf 20 100 Td (warm up text) Tj ET\nendstream "
    "endobj\n5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj\n"
    "trailer << /Root 1 0 R >>\n%%EOF\n";

// Callers that arrive together wait until the first has finished, so none of them forks during the
// set-up. An early return in the lambda still counts as done and is not tried again, while an
// exception leaves the flag open for the next caller.
void warm_up_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_pdf_text_extractor();
    std::error_code ec;
    std::string name =
        (std::filesystem::temp_directory_path(ec) / "vellumark-pdf-warm-up-XXXXXX").string();
    // mkstemp writes the chosen name over the six X characters in place, so afterwards `name` is
    // the real path used for the conversion and the unlink.
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
      return;
    const bool written = write_all(fd, kWarmUpPdf);
    ::close(fd);
    if (written) {
      // The result is also serialised and thrown away, so that the code path the child takes after
      // converting has run once too.
      ConvertArgs args;
      args.profile = "llm_full";
      (void)result_to_wire(convert_pdf_file_to_result(name, args));
    }
    ::unlink(name.c_str());
  });
}

// ---- the parent ----

// Memory the child holds that is not shared with this process: what it added since the fork.
// An allocator that keeps freed memory mapped lets a child grow without growing its address
// space, so the address-space limit alone is not the budget.
std::uint64_t private_bytes_of(pid_t pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/smaps_rollup", pid).c_str(), "re");
  if (f == nullptr)
    return 0;
  std::uint64_t kb = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long value = 0;
    // Sums the two private counters, given in kB: 100 clean and 900 dirty make 1000 * 1024 =
    // 1,024,000 bytes. Pages still shared with the parent since the fork are left out. If the file
    // cannot be opened the function returns 0, which counts as within budget.
    if (std::sscanf(line, "Private_Clean: %llu kB", &value) == 1 ||
        std::sscanf(line, "Private_Dirty: %llu kB", &value) == 1)
      kb += value;
  }
  std::fclose(f);
  return kb * 1024;
}

ConvertFileResult stopped_result(const std::filesystem::path& path, const ConvertArgs& args,
                                 std::string issue, std::string reason) {
  ConvertFileResult r;
  // The body has to be built first: the section is made from the finished markdown, and `reason`
  // is moved away into the outcome below.
  r.markdown = failure_body(path, ConversionErrorCode::PdfExtractionFailed, reason, "unknown.pdf");
  r.sections = build_single_section(args, r.markdown);
  r.conversion_issue = std::move(issue);
  r.outcome = OutcomeFailed{std::move(reason), {}, ConversionErrorCode::PdfExtractionFailed};
  return r;
}

// Rounds down to whole units of 2^20 bytes, so 1,572,864 bytes reads "1 MB".
std::string megabytes(std::uint64_t bytes) {
  return fmt::format("{} MB", bytes >> 20);
}

std::string seconds_text(std::chrono::milliseconds t) {
  // Whole seconds are shown without a decimal: 2000 ms gives "2 s", 1500 ms gives "1.5 s".
  return t.count() % 1000 == 0 ? fmt::format("{} s", t.count() / 1000)
                               : fmt::format("{:.1f} s", static_cast<double>(t.count()) / 1000.0);
}

} // namespace

ConvertFileResult convert_pdf_file_within_budget(const std::filesystem::path& path,
                                                 const ConvertArgs& args,
                                                 const ConversionBudget& budget) {
  warm_up_once();
  const auto time_out = [&] {
    return stopped_result(path, args, "pdf_time_budget_exceeded",
                          fmt::format("PDF conversion took longer than its time budget of {} and "
                                      "was stopped. The file may be crafted to decompress or "
                                      "loop without end.",
                                      seconds_text(budget.time)));
  };
  const auto out_of_memory = [&] {
    return stopped_result(path, args, "pdf_memory_budget_exceeded",
                          fmt::format("PDF conversion needed more than its memory budget of {} "
                                      "and was stopped. The file may be crafted to decompress "
                                      "without end.",
                                      megabytes(budget.memory_bytes)));
  };

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return stopped_result(path, args, "pdf_extraction_failed",
                          fmt::format("PDF conversion could not start: {}", std::strerror(errno)));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved before the close calls, which may overwrite errno.
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return stopped_result(path, args, "pdf_extraction_failed",
                          fmt::format("PDF conversion could not start: {}", std::strerror(error)));
  }
  if (pid == 0) {
    ::close(fds[0]);
    // Never returns, so everything below runs in the parent only. The parent must close its own
    // copy of the write end, or the read below would never see the end of the data.
    run_child(fds[1], path, args, budget);
  }
  ::close(fds[1]);

  const auto deadline = std::chrono::steady_clock::now() + budget.time;
  std::string wire;
  bool timed_out = false;
  bool over_memory = false;
  char buffer[1 << 16];
  // Reading has to go on while the child runs: a result larger than the pipe's buffer blocks the
  // child's write until the parent takes data out. Both budgets are checked again before each
  // wait.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (private_bytes_of(pid) > budget.memory_bytes) {
      over_memory = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most 20 ms, so that memory is sampled regularly even when the child writes nothing,
    // and less when the deadline is nearer.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 20)));
    if (ready < 0 && errno != EINTR)
      break;
    // Nothing to read yet, or a signal interrupted the wait: go round and check the budgets again.
    if (ready <= 0)
      continue;
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    // Zero means the write end is closed, which happens when the child ends, whether it finished
    // or crashed. The exit status below tells which.
    if (n <= 0)
      break;
    wire.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out || over_memory)
    ::kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child on every path, killed or not, so that no zombie stays behind. Until then its
  // pid cannot be reused, which keeps the /proc lookup and the kill aimed at the right process.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  // The parent's own verdicts come before the status, because a child it killed would otherwise be
  // reported as stopped unexpectedly by a signal.
  if (over_memory)
    return out_of_memory();
  if (timed_out)
    return time_out();
  if (WIFSIGNALED(status)) {
    if (WTERMSIG(status) == SIGXCPU)
      return time_out();
    return stopped_result(
        path, args, "pdf_extraction_failed",
        fmt::format("PDF conversion stopped unexpectedly (signal {}). The file may be corrupted "
                    "or need more than the memory budget of {}.",
                    WTERMSIG(status), megabytes(budget.memory_bytes)));
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailure;
  if (code == kExitMemory)
    return out_of_memory();
  if (code == 0) {
    try {
      // Exit code 0 says the whole message was written. Should it still not parse, the exception
      // is dropped and the general failure below is returned.
      return result_from_wire(wire);
    } catch (...) {
    }
  }
  return stopped_result(path, args, "pdf_extraction_failed",
                        "PDF extraction failed. The file may be encrypted, corrupted, or use an "
                        "unsupported encoding.");
}

} // namespace vellumark::core

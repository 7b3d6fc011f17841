#include "convert/sandbox/conversion_budget.hpp"

#include "convert/office/docx.hpp"
#include "convert/office/xlsx.hpp"
#include "convert/pdf/pdf.hpp"
#include "convert/pdf/pdf_poppler.hpp"
#include "convert/text/local.hpp"
#include "convert/web/epub.hpp"
#include "convert/web/html.hpp"
#include "convert/web/libxml_init.hpp"
#include "convert/web/xml.hpp"
#include "utils/concurrency.hpp"
#include "utils/fs.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellumark::convert {

namespace {

using nlohmann::json;

// Exit codes of the child besides 0 (a result was written).
constexpr int kExitMemory = 86;
constexpr int kExitFailure = 87;

// ---- the result across the pipe ----
//
// The child writes the length of what follows (8 bytes), the result's Markdown, then everything
// else as JSON, then the lengths of the Markdown and of the JSON (8 bytes each). The parent
// reads it all into one string and keeps its head as the Markdown, so a large document is held
// once, byte for byte as the converter wrote it.

json yields_to_json(const std::optional<PdfPageAccounting>& a) {
  if (!a)
    return nullptr;
  json pages = json::array();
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

template <typename T> json optional_to_json(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}
template <typename T> std::optional<T> optional_from_json(const json& j) {
  return j.is_null() ? std::nullopt : std::optional<T>(j.get<T>());
}

void append_length(std::string& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

std::uint64_t read_length(std::string_view in) {
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i)
    n = (n << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  return n;
}

json result_fields_to_json(const ConvertFileResult& r) {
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
      [&](const auto& o) -> json {
        using T = std::decay_t<decltype(o)>;
        json j = {{"warnings", o.warnings}};
        if constexpr (std::is_same_v<T, OutcomeFailed>) {
          j["reason"] = o.reason;
          j["code"] = static_cast<int>(o.code);
        } else {
          // The outcome's copy of the Markdown crosses only when it differs.
          if (o.markdown != r.markdown)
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
  outcome["status"] = static_cast<int>(r.outcome.index());
  return {{"sections", std::move(sections)},
          {"redactions", std::move(redactions)},
          {"issue", optional_to_json(r.conversion_issue)},
          {"outcome", std::move(outcome)}};
}

// Everything but the Markdown, as JSON. Text that is not valid UTF-8 in these fields is carried
// with replacement characters rather than lost.
std::string fields_text(const std::expected<ConvertFileResult, std::string>& converted) {
  const json fields =
      converted ? result_fields_to_json(*converted) : json{{"error", converted.error()}};
  return fields.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool write_all(int fd, std::string_view data);

bool write_result(int fd, const std::expected<ConvertFileResult, std::string>& converted) {
  const std::string_view markdown = converted ? std::string_view(converted->markdown) : "";
  const std::string tail = fields_text(converted);
  std::string head;
  append_length(head, markdown.size() + tail.size() + 16);
  std::string lengths;
  append_length(lengths, markdown.size());
  append_length(lengths, tail.size());
  return write_all(fd, head) && write_all(fd, markdown) && write_all(fd, tail) &&
         write_all(fd, lengths);
}

// `wire` is what followed the leading length; its head becomes the result's Markdown.
std::expected<ConvertFileResult, std::string> from_wire(std::string wire) {
  if (wire.size() < 16)
    throw std::runtime_error("short result");
  const std::uint64_t markdown_size = read_length(std::string_view(wire).substr(wire.size() - 16));
  const std::uint64_t tail_size = read_length(std::string_view(wire).substr(wire.size() - 8));
  if (markdown_size + tail_size + 16 != wire.size())
    throw std::runtime_error("inconsistent result");
  const json j = json::parse(std::string_view(wire).substr(markdown_size, tail_size));
  if (j.contains("error"))
    return std::unexpected(j.at("error").get<std::string>());
  ConvertFileResult r;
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
  wire.resize(static_cast<std::size_t>(markdown_size));
  r.markdown = std::move(wire);
  const json& o = j.at("outcome");
  auto warnings = o.at("warnings").get<std::vector<std::string>>();
  auto code = [&] { return static_cast<ConversionErrorCode>(o.at("code").get<int>()); };
  auto markdown = [&] {
    return o.contains("markdown") ? o.at("markdown").get<std::string>() : r.markdown;
  };
  switch (o.at("status").get<int>()) {
  case 0:
    r.outcome =
        OutcomeSuccess{markdown(), std::move(warnings), yields_from_json(o.at("accounting"))};
    break;
  case 1:
    r.outcome = OutcomePartial{markdown(), std::move(warnings), o.at("reason").get<std::string>(),
                               yields_from_json(o.at("accounting")), code()};
    break;
  default:
    r.outcome = OutcomeFailed{o.at("reason").get<std::string>(), std::move(warnings), code()};
  }
  return r;
}

// ---- the child ----

std::atomic<bool> g_out_of_memory{false};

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
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
    pages = pages * 10 + static_cast<std::uint64_t>(text[i] - '0');
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::uint64_t g_address_space_limit = 0;

// The sum of the kB values of the lines of a /proc file that begin with one of `keys`, in bytes;
// raw reads only, as the child's allocator and stdio may be in the state another thread of the
// parent left them in at the fork.
std::uint64_t proc_kilobytes(const char* file, std::initializer_list<std::string_view> keys) {
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  char text[4096];
  std::size_t used = 0;
  for (ssize_t n; used < sizeof text && (n = ::read(fd, text + used, sizeof text - used)) != 0;) {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::uint64_t kb = 0;
  std::string_view rest(text, used);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    for (const std::string_view key : keys) {
      if (!line.starts_with(key))
        continue;
      std::uint64_t value = 0;
      for (const char c : line.substr(key.size()))
        if (c >= '0' && c <= '9')
          value = value * 10 + static_cast<std::uint64_t>(c - '0');
      kb += value;
    }
  }
  return kb * 1024;
}

// The bytes of the pages a process faulted in, from its /proc/<pid>/stat file: a child counts from
// zero at its fork. Every page it adds, new or its own copy of one it shared, is one fault.
std::uint64_t faulted_bytes(const char* stat) {
  const int fd = ::open(stat, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0)
    return 0;
  // The minor faults are the eighth field after the name, which ends at the last ')'.
  const std::string_view line(text, static_cast<std::size_t>(n));
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string_view::npos)
    return 0;
  std::string_view rest = line.substr(name_end + 1);
  for (int field = 0; field < 7; ++field) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    rest.remove_prefix(std::min(rest.find(' '), rest.size()));
  }
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  std::uint64_t faults = 0;
  for (std::size_t i = 0; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i)
    faults = faults * 10 + static_cast<std::uint64_t>(rest[i] - '0');
  return faults * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// What a child added: how far its resident memory rose above what the fork left it, or the memory
// only it holds but no more than it faulted in, whichever is more. The rise counts no page the
// parent writes meanwhile (the child keeps its old copy) and no page freed and taken again (it is
// a peak, not a sum), and it still counts what the child freed before its end, but not the
// shared pages it copied. Those are the memory only it holds, capped by its faults: held alone
// would count each page the parent writes while the child runs, faulted alone memory it freed
// and took again. Memory that the parent freed and still maps costs no address space when the
// child reuses it, so the address-space limit alone does not hold the budget after the
// application did earlier work.
std::uint64_t child_use(std::uint64_t held, std::uint64_t faulted, std::uint64_t risen) {
  return std::max(risen, std::min(held, faulted));
}

std::uint64_t g_resident_at_start = 0;
void start_measuring_own_use() {
  // "5" starts the peak of resident memory again from the present.
  if (const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC); fd >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(fd, "5", 1);
    ::close(fd);
  }
  g_resident_at_start = proc_kilobytes("/proc/self/status", {"VmRSS:"});
}
std::uint64_t own_use() {
  const std::uint64_t peak = proc_kilobytes("/proc/self/status", {"VmHWM:"});
  const std::uint64_t risen = peak > g_resident_at_start ? peak - g_resident_at_start : 0;
  return child_use(proc_kilobytes("/proc/self/smaps_rollup", {"Private_Clean:", "Private_Dirty:"}),
                   faulted_bytes("/proc/self/stat"), risen);
}

// The extraction library aborts when an allocation fails. An abort with the address space at
// its limit, or after a failed allocation, is that, and is reported as the memory budget; any
// other stays an abort.
void on_abort(int) {
  constexpr std::uint64_t kSlack = std::uint64_t{32} << 20;
  // An allocation that failed before (its exception may have ended in an abort) says the same.
  if (g_out_of_memory.load() || address_space_bytes() + kSlack >= g_address_space_limit)
    ::_exit(kExitMemory);
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);
}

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

[[noreturn]] void run_child(int fd, const Conversion& convert, std::uint64_t memory_bytes,
                            std::chrono::milliseconds time) {
  // Only this thread exists here: nothing may wait for the parent's workers, and leaving runs
  // no destructors or exit handlers of the parent's state. The descriptors of the parent (among
  // them the pipes of other conversions) are not this child's to hold.
  if (fd > 3)
    ::close_range(3, static_cast<unsigned>(fd - 1), 0);
  ::close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
  g_address_space_limit = address_space_bytes() + memory_bytes;
  const rlimit memory{g_address_space_limit, g_address_space_limit};
  ::setrlimit(RLIMIT_AS, &memory);
  ::signal(SIGABRT, &on_abort);
  const auto seconds =
      static_cast<rlim_t>(std::chrono::duration_cast<std::chrono::seconds>(time).count() + 2);
  const rlimit cpu{seconds, seconds};
  ::setrlimit(RLIMIT_CPU, &cpu);
  std::set_new_handler(&note_out_of_memory);
  start_measuring_own_use();
  int code = kExitFailure;
  try {
    const auto converted = convert();
    if (g_out_of_memory.load() || own_use() > memory_bytes)
      code = kExitMemory;
    else if (write_result(fd, converted))
      code = 0;
  } catch (const std::bad_alloc&) {
    code = kExitMemory;
  } catch (...) {
    code = g_out_of_memory.load() ? kExitMemory : kExitFailure;
  }
  ::_exit(code);
}

// Tiny documents converted once in this process before the first child is made, so that every
// one-time set-up of the libraries and converters (their globals, caches, compiled patterns and
// function-local statics) is done by then and no child inherits one half done by another
// thread. The containers are not real ones: their converters' own set-up happens in the child.
constexpr std::string_view kWarmUpPdf =
    "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
    "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
    "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources "
    "<< /Font << /F1 5 0 R >> >> >> endobj\n"
    "4 0 obj << /Length 44 >> stream\nBT /F1 12 Tf 20 100 Td (warm up text) Tj ET\nendstream "
    "endobj\n5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj\n"
    "trailer << /Root 1 0 R >>\n%%EOF\n";

void warm_up(std::string_view extension, std::string_view bytes,
             ConvertFileResult (*convert)(const std::filesystem::path&, const ConvertArgs&)) {
  std::error_code ec;
  std::string name =
      (std::filesystem::temp_directory_path(ec) / "vellumark-warm-up-XXXXXX").string();
  name += extension;
  const int fd = ::mkstemps(name.data(), static_cast<int>(extension.size()));
  if (fd < 0)
    return;
  const bool written = write_all(fd, bytes);
  ::close(fd);
  if (written) {
    ConvertArgs args;
    args.profile = "llm_full";
    args.file_id = "warm-up";
    args.author_id = "warm-up";
    (void)fields_text(convert(name, args));
  }
  ::unlink(name.c_str());
}

template <auto Convert>
ConvertFileResult converted_or_empty(const std::filesystem::path& path, const ConvertArgs& args) {
  auto r = Convert(path, args);
  return r ? std::move(*r) : ConvertFileResult{};
}

void warm_up_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_pdf_text_extractor();
    ensure_libxml_initialised();
    warm_up(".pdf", kWarmUpPdf, &convert_pdf_file_to_result);
    warm_up(".docx", "not a document", &convert_docx_file_to_result);
    warm_up(".xlsx", "not a workbook", &convert_xlsx_file_to_result);
    warm_up(".epub", "not a book", &convert_epub_file_to_result);
    warm_up(".txt", "Warm up text.\n", &converted_or_empty<convert_local_file_to_result>);
    warm_up(".csv", "a,b\n1,2\n", &converted_or_empty<convert_local_file_to_result>);
    warm_up(".html", "<html><head><title>T</title></head><body><p>Warm up text.</p></body></html>",
            &converted_or_empty<convert_html_file_to_result>);
    warm_up(".xml", "<?xml version=\"1.0\"?><note><p>Warm up text.</p></note>",
            &converted_or_empty<convert_xml_file_to_result>);
  });
}

// ---- the parent ----

// Whether the child added more than `budget` (see `child_use`; the rise of its resident memory is
// the child's own to measure, at its end). The memory only it holds is read first: it is the
// larger figure, and seldom over.
bool child_over(pid_t pid, std::uint64_t budget) {
  const std::uint64_t held = proc_kilobytes(fmt::format("/proc/{}/smaps_rollup", pid).c_str(),
                                            {"Private_Clean:", "Private_Dirty:"});
  return held > budget &&
         child_use(held, faulted_bytes(fmt::format("/proc/{}/stat", pid).c_str()), 0) > budget;
}

// Children that may run at once. Each holds a share of the memory budget, so that together
// they hold no more than one child with the whole budget would.
constexpr unsigned kChildSlots = 4;

utils::WeightedSlots& child_slots() {
  static utils::WeightedSlots slots(kChildSlots);
  return slots;
}

enum class ChildEnd { Result, OverTime, OverMemory, Signal, Failure, CouldNotStart, Cancelled };

struct ChildRun {
  ChildEnd end = ChildEnd::Failure;
  std::expected<ConvertFileResult, std::string> converted;
  int signal = 0;
  std::string error;
  std::chrono::milliseconds elapsed{0};
};

ChildRun run_in_child(const Conversion& convert, unsigned slots, std::uint64_t memory_bytes,
                      std::chrono::milliseconds time) {
  const utils::WeightedSlots::Held held(child_slots(), slots);

  ChildRun run;
  const auto started = std::chrono::steady_clock::now();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.end = ChildEnd::CouldNotStart;
    run.error = std::strerror(errno);
    return run;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    run.end = ChildEnd::CouldNotStart;
    run.error = std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return run;
  }
  if (pid == 0) {
    ::close(fds[0]);
    run_child(fds[1], convert, memory_bytes, time);
  }
  ::close(fds[1]);

  const auto deadline = started + time;
  // The length that leads the result, then the result itself, read in place.
  std::string head;
  std::string wire;
  std::uint64_t expected_size = 0;
  bool timed_out = false;
  bool over_memory = false;
  bool too_long = false;
  bool cancelled = false;
  constexpr auto kMemoryCheckInterval = std::chrono::milliseconds(20);
  auto next_memory_check = started + kMemoryCheckInterval;
  char buffer[1 << 16];
  for (;;) {
    if (conversions_cancelled().load(std::memory_order_relaxed)) {
      cancelled = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // Reading the child's memory walks its mappings: it is looked at every 20 ms, so a short
    // conversion (most pages) pays nothing for it; the address-space limit holds meanwhile.
    if (const auto now = std::chrono::steady_clock::now(); now >= next_memory_check) {
      next_memory_check = now + kMemoryCheckInterval;
      if (child_over(pid, memory_bytes)) {
        over_memory = true;
        break;
      }
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 20)));
    if (ready < 0 && errno != EINTR)
      break;
    if (ready <= 0)
      continue;
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    std::string_view got(buffer, static_cast<std::size_t>(n));
    if (head.size() < 8) {
      const std::size_t take = std::min<std::size_t>(8 - head.size(), got.size());
      head.append(got.substr(0, take));
      got.remove_prefix(take);
      if (head.size() == 8) {
        expected_size = read_length(head);
        if (expected_size > wire.max_size()) {
          too_long = true;
          break;
        }
        wire.reserve(static_cast<std::size_t>(expected_size));
      }
    }
    if (wire.size() + got.size() > expected_size) {
      too_long = true;
      break;
    }
    wire.append(got);
  }
  ::close(fds[0]);
  if (timed_out || over_memory || too_long || cancelled)
    ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);

  if (cancelled) {
    run.end = ChildEnd::Cancelled;
    return run;
  }
  if (over_memory) {
    run.end = ChildEnd::OverMemory;
    return run;
  }
  if (timed_out) {
    run.end = ChildEnd::OverTime;
    return run;
  }
  if (!too_long && WIFSIGNALED(status)) {
    run.end = WTERMSIG(status) == SIGXCPU ? ChildEnd::OverTime : ChildEnd::Signal;
    run.signal = WTERMSIG(status);
    return run;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailure;
  if (code == kExitMemory) {
    run.end = ChildEnd::OverMemory;
    return run;
  }
  if (code == 0 && !too_long && head.size() == 8 && wire.size() == expected_size) {
    try {
      run.converted = from_wire(std::move(wire));
      run.end = ChildEnd::Result;
    } catch (...) {
    }
  }
  return run;
}

// What the budget's reasons call a kind of document, and how its failures read.
struct Kind {
  std::string_view issue;         // the head of "{issue}_time_budget_exceeded"
  std::string_view label;         // "PDF conversion took longer ..."
  ConversionErrorCode code;       // of a failed result
  std::string_view default_name;  // the failure body's file name when the path's is not UTF-8
  std::string_view failed_issue;  // the issue of a conversion that stopped without a result
  std::string_view failed_reason; // and its reason
};

// "csv" or "tsv" for a table of the text route, else nothing.
std::optional<std::string> table_extension(const std::filesystem::path& path) {
  auto ext = utils::extension_utf8(path);
  if (!ext)
    return std::nullopt;
  std::string lower = utils::ascii_lower(*ext);
  if (lower != "csv" && lower != "tsv")
    return std::nullopt;
  return lower;
}

Kind kind_of(LocalRoute route, const std::filesystem::path& path) {
  constexpr std::string_view kCorrupted =
      "conversion failed. The file may be corrupted or use an unsupported structure.";
  switch (route) {
  case LocalRoute::Pdf:
    return {"pdf",
            "PDF",
            ConversionErrorCode::PdfExtractionFailed,
            "unknown.pdf",
            "pdf_extraction_failed",
            "PDF extraction failed. The file may be encrypted, corrupted, or use an unsupported "
            "encoding."};
  case LocalRoute::Docx:
    return {"docx",         "DOCX",         ConversionErrorCode::CorruptDocument,
            "unknown.docx", "corrupt_docx", kCorrupted};
  case LocalRoute::Xlsx:
    return {"xlsx",         "XLSX",          ConversionErrorCode::CorruptDocument,
            "unknown.xlsx", "corrupt_excel", kCorrupted};
  case LocalRoute::Epub:
    return {"epub",         "EPUB",         ConversionErrorCode::CorruptDocument,
            "unknown.epub", "corrupt_epub", kCorrupted};
  case LocalRoute::Html:
    return {"html", "HTML", ConversionErrorCode::CorruptDocument, "unknown", "", kCorrupted};
  case LocalRoute::Xml:
    return {"xml",     "XML", ConversionErrorCode::CorruptDocument, "unknown", "xml_parse_error",
            kCorrupted};
  default:
    if (const auto table = table_extension(path)) {
      return {*table == "csv" ? "csv" : "tsv",
              *table == "csv" ? "CSV" : "TSV",
              ConversionErrorCode::CorruptDocument,
              "unknown",
              "",
              kCorrupted};
    }
    return {"text", "Text", ConversionErrorCode::CorruptDocument, "unknown", "", kCorrupted};
  }
}

ConvertFileResult stopped_result(const Kind& kind, const std::filesystem::path& path,
                                 const ConvertArgs& args, std::string issue, std::string reason,
                                 utils::FailureKind issue_kind = utils::FailureKind::Other) {
  ConvertFileResult r;
  r.markdown = failure_body(path, kind.code, reason, kind.default_name);
  r.sections = build_single_section(args, r.markdown);
  if (!issue.empty())
    r.conversion_issue = std::move(issue);
  r.issue_kind = issue_kind;
  r.outcome = OutcomeFailed{std::move(reason), {}, kind.code};
  return r;
}

std::string megabytes(std::uint64_t bytes) {
  return bytes >= (std::uint64_t{1} << 20) ? fmt::format("{} MB", bytes >> 20)
                                           : fmt::format("{} KB", bytes >> 10);
}

std::string seconds_text(std::chrono::milliseconds t) {
  return t.count() % 1000 == 0 ? fmt::format("{} s", t.count() / 1000)
                               : fmt::format("{:.1f} s", static_cast<double>(t.count()) / 1000.0);
}

std::mutex& default_budget_mutex() {
  static std::mutex m;
  return m;
}

ConversionBudget& default_budget() {
  static ConversionBudget budget;
  return budget;
}

} // namespace

std::atomic<bool>& conversions_cancelled() {
  static std::atomic<bool> flag{false};
  return flag;
}

ConversionBudget default_conversion_budget() {
  std::lock_guard lock(default_budget_mutex());
  return default_budget();
}

void set_default_conversion_budget(const ConversionBudget& budget) {
  std::lock_guard lock(default_budget_mutex());
  default_budget() = budget;
}

bool converts_within_budget(const std::filesystem::path& path) {
  switch (classify_local_route(path)) {
  case LocalRoute::Text:
    return table_extension(path).has_value();
  case LocalRoute::Unsupported:
    return false;
  default:
    return true;
  }
}

std::expected<ConvertFileResult, std::string>
convert_within_budget(LocalRoute route, const std::filesystem::path& path, const ConvertArgs& args,
                      const Conversion& convert, const ConversionBudget& budget) {
  warm_up_once();
  const Kind kind = kind_of(route, path);
  ChildRun run = run_in_child(convert, 1, budget.memory_bytes / kChildSlots, budget.time);
  if (run.end == ChildEnd::OverMemory) {
    const auto left = budget.time - run.elapsed;
    if (left.count() > 0)
      run = run_in_child(convert, kChildSlots, budget.memory_bytes, left);
    else
      run.end = ChildEnd::OverTime;
  }

  switch (run.end) {
  case ChildEnd::Result:
    return std::move(run.converted);
  case ChildEnd::OverTime:
    return stopped_result(kind, path, args, fmt::format("{}_time_budget_exceeded", kind.issue),
                          fmt::format("{} conversion took longer than its time budget of {} and "
                                      "was stopped. The file may be crafted to decompress or "
                                      "loop without end.",
                                      kind.label, seconds_text(budget.time)),
                          utils::FailureKind::OverTime);
  case ChildEnd::OverMemory:
    return stopped_result(kind, path, args, fmt::format("{}_memory_budget_exceeded", kind.issue),
                          fmt::format("{} conversion needed more than its memory budget of {} "
                                      "and was stopped. The file may be crafted to decompress "
                                      "without end.",
                                      kind.label, megabytes(budget.memory_bytes)));
  case ChildEnd::Cancelled:
    return stopped_result(kind, path, args, "conversion_cancelled",
                          fmt::format("{} conversion was cancelled.", kind.label));
  case ChildEnd::CouldNotStart:
    return stopped_result(kind, path, args, std::string(kind.failed_issue),
                          fmt::format("{} conversion could not start: {}", kind.label, run.error));
  case ChildEnd::Signal:
    return stopped_result(
        kind, path, args, std::string(kind.failed_issue),
        fmt::format("{} conversion stopped unexpectedly (signal {}). The file may be corrupted "
                    "or need more than the memory budget of {}.",
                    kind.label, run.signal, megabytes(budget.memory_bytes)));
  case ChildEnd::Failure:
    break;
  }
  return stopped_result(kind, path, args, std::string(kind.failed_issue),
                        route == LocalRoute::Pdf
                            ? std::string(kind.failed_reason)
                            : fmt::format("{} {}", kind.label, kind.failed_reason));
}

} // namespace vellumark::convert
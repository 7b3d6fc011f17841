// Side-by-side run of the PDF converter and pdftotext over a folder of PDFs.
//
//   pdf_bench [folder or file] [rounds]   (default: Debian's R manuals from r-doc-pdf, 3 rounds)
//
// Each conversion runs in its own child process so that its wall time and peak resident memory
// are its own; pdftotext runs the same way on the same file, alternating with it. The best time
// of the rounds counts, which keeps the noise of a shared machine out of the ratio. Prints one
// line per file, the totals and the ratio of the two times.

#include "convert/pdf/pdf.hpp"
#include "convert/pdf/pdf_poppler.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

template <typename Child> Run run_in_child(Child&& child) {
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0)
    return {};
  if (pid == 0)
    _exit(child());
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid)
    return {};
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.peak_kib = usage.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

Run convert(const fs::path& pdf) {
  return run_in_child([&] {
    vellumark::convert::ConvertArgs args;
    args.profile = "llm_full";
    const auto result = vellumark::convert::convert_pdf_file_to_result(pdf, args);
    return result.markdown.empty() ? 1 : 0;
  });
}

Run pdftotext(const fs::path& pdf) {
  return run_in_child([&] {
    const std::string in = pdf.string();
    execl("/usr/bin/pdftotext", "pdftotext", "-q", in.c_str(), "/dev/null",
          static_cast<char*>(nullptr));
    return 127;
  });
}

} // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? argv[1] : "/usr/share/R/doc/manual";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_regular_file(folder, ec))
    files.push_back(folder);
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".pdf")
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    fmt::print(stderr, "no PDF files in {}\n", folder.string());
    return 1;
  }
  // Set up the extractor before forking so that no child pays for it.
  vellumark::convert::init_pdf_text_extractor();

  fmt::print("{:<16} {:>10} {:>10} {:>10} {:>7} {:>10} {:>10}\n", "file", "bytes", "ours s",
             "pdftotext", "ratio", "ours MiB", "p2t MiB");
  double ours_total = 0, theirs_total = 0;
  long ours_peak = 0, largest_peak = 0;
  std::uintmax_t largest = 0;
  bool all_ok = true;
  for (const auto& pdf : files) {
    const auto size = fs::file_size(pdf, ec);
    Run ours, theirs;
    for (int round = 0; round < rounds; ++round) {
      const Run a = convert(pdf);
      const Run b = pdftotext(pdf);
      if (round == 0 || a.seconds < ours.seconds)
        ours = a;
      if (round == 0 || b.seconds < theirs.seconds)
        theirs = b;
      ours.ok = ours.ok && a.ok;
      theirs.ok = theirs.ok && b.ok;
    }
    ours_total += ours.seconds;
    theirs_total += theirs.seconds;
    ours_peak = std::max(ours_peak, ours.peak_kib);
    if (size >= largest) {
      largest = size;
      largest_peak = ours.peak_kib;
    }
    fmt::print("{:<16} {:>10} {:>10.3f} {:>10.3f} {:>7.2f} {:>10.1f} {:>10.1f}\n",
               pdf.filename().string(), size, ours.seconds, theirs.seconds,
               theirs.seconds > 0 ? ours.seconds / theirs.seconds : 0.0, ours.peak_kib / 1024.0,
               theirs.peak_kib / 1024.0);
  }
  fmt::print("total: ours {:.3f} s, pdftotext {:.3f} s, ratio {:.2f} (target <= 1.5)\n", ours_total,
             theirs_total, theirs_total > 0 ? ours_total / theirs_total : 0.0);
  fmt::print("peak memory: {:.1f} MiB on the largest file, {:.1f} MiB overall (target < 500)\n",
             largest_peak / 1024.0, ours_peak / 1024.0);
  return all_ok ? 0 : 1;
}

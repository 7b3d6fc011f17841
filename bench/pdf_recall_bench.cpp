// Word recall of the PDF converter against pdftotext, file by file.
//
//   pdf_recall_bench [--lines N] [--print] file-or-folder...
//
// Recall is the share of pdftotext's words (case folded, punctuation at their edges dropped,
// counted with their repeats) that our Markdown body also holds. With --lines, the first N
// lines of both texts are printed side by side under each file, to see the reading order.
// Bidirectional controls do not count as parts of words. --print writes our whole text.

#include "convert/pdf/pdf.hpp"
#include "convert/pdf/pdf_poppler.hpp"
#include "utils/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string pdftotext_of(const fs::path& pdf) {
  std::string command = "pdftotext -q -enc UTF-8 '";
  // A single quote cannot be escaped inside a single-quoted shell string, so the string is closed,
  // an escaped quote added and the string reopened: it's.pdf becomes 'it'\''s.pdf'.
  for (const char c : pdf.string()) {
    if (c == '\'')
      command += "'\\''";
    else
      command += c;
  }
  // The dash sends the text to standard output, where the pipe reads it; error messages are
  // dropped so that they do not mix with the report.
  command += "' - 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
      out.append(buffer, n);
    pclose(p);
  }
  return out;
}

// The text without the bidirectional controls that pdftotext puts around right-to-left lines.
std::string without_bidi_controls(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // The loop has no increment of its own: decoding moves i past the character, while start keeps
    // its first byte so that the original bytes are copied unchanged.
    const char32_t cp = vellumark::utils::decode_utf8_at(text, i);
    if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E ||
        cp == 0x200F)
      continue;
    out.append(text.substr(start, i - start));
  }
  return out;
}

// Both texts go through this function, so the same rules shape the keys on each side. For example,
// "(River, river" gives river a count of 2.
std::map<std::string, long> word_counts(std::string_view raw) {
  std::map<std::string, long> counts;
  const std::string text = without_bidi_controls(raw);
  for (const auto piece : vellumark::utils::split_whitespace(text)) {
    std::string_view w = piece;
    // Only the edges are trimmed: "don't" stays whole and "e.g.," becomes "e.g". The casts matter
    // because ispunct and tolower are undefined for negative char values, which UTF-8 bytes can
    // be.
    while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.front())))
      w.remove_prefix(1);
    while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.back())))
      w.remove_suffix(1);
    // A piece made of punctuation alone, such as a table rule or a dash, counts for neither text.
    if (w.empty())
      continue;
    std::string key(w);
    for (char& c : key)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ++counts[key];
  }
  return counts;
}

// Blank lines are skipped and do not count towards n, so differences in spacing do not push the
// two columns apart.
std::vector<std::string> first_lines(std::string_view text, std::size_t n) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (out.size() < n && start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then lands beyond it and
    // stops the loop.
    if (end == std::string_view::npos)
      end = text.size();
    const auto line = vellumark::utils::trim(text.substr(start, end - start));
    if (!line.empty())
      out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

std::string cut(const std::string& s, std::size_t width) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only first bytes are counted and a
    // character is never split. With width 3, "abcd" stops at d and gives "abc".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == width)
      break;
    out += s[i];
  }
  // After a cut, chars is width + 1, so the comparison also keeps the unsigned subtraction from
  // wrapping round.
  return out + std::string(width > chars ? width - chars : 0, ' ');
}

} // namespace

int main(int argc, char** argv) {
  std::size_t lines = 0;
  bool print = false;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--print") {
      print = true;
      continue;
    }
    if (arg == "--lines" && i + 1 < argc) {
      lines = std::stoul(argv[++i]);
      continue;
    }
    std::error_code ec;
    // Folders are read one level deep and filtered by extension; a path that is not a folder is
    // taken as it stands.
    if (fs::is_directory(arg, ec)) {
      for (const auto& entry : fs::directory_iterator(arg, ec)) {
        if (entry.path().extension() == ".pdf")
          files.push_back(entry.path());
      }
    } else {
      files.emplace_back(arg);
    }
  }
  // Directory order is unspecified, so sorting keeps the report's order the same between runs.
  std::sort(files.begin(), files.end());
  vellumark::convert::init_pdf_text_extractor();

  long found_total = 0, peer_total = 0;
  for (const auto& pdf : files) {
    vellumark::convert::ConvertArgs args;
    args.profile = "llm_body";
    const auto ours = vellumark::convert::convert_pdf_file_to_result(pdf, args).markdown;
    const auto peer = pdftotext_of(pdf);
    const auto ours_words = word_counts(ours);
    long found = 0, total = 0;
    // Only pdftotext's words are walked, so extra words in our Markdown do not lower the recall.
    for (const auto& [word, n] : word_counts(peer)) {
      total += n;
      const auto it = ours_words.find(word);
      // The smaller count is credited: if pdftotext has a word 3 times and we have it twice, 2 of
      // 3 are found; if we have it 5 times, 3 of 3.
      found += it == ours_words.end() ? 0 : std::min(n, it->second);
    }
    found_total += found;
    peer_total += total;
    fmt::print("{:<40} recall {:.3f} ({} of {} words)\n", pdf.filename().string(),
               total > 0 ? static_cast<double>(found) / static_cast<double>(total) : 1.0, found,
               total);
    if (print)
      fmt::print("{}\n", ours);
    if (lines > 0) {
      const auto a = first_lines(ours, lines), b = first_lines(peer, lines);
      // The shorter side is filled with empty cells, which cut() pads to 70 so that the bar stays
      // in line.
      for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        fmt::print("  {} | {}\n", cut(i < a.size() ? a[i] : "", 70),
                   cut(i < b.size() ? b[i] : "", 70));
      }
    }
  }
  // This weighs files by their words and is no mean of their recalls: 90 of 100 and 10 of 20 give
  // 0.833, not 0.700.
  fmt::print("all: recall {:.3f} ({} of {} words)\n",
             peer_total > 0 ? static_cast<double>(found_total) / static_cast<double>(peer_total)
                            : 1.0,
             found_total, peer_total);
  return 0;
}

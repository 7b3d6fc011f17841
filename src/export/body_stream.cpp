#include "export/body_stream.hpp"

#include "export/bundle.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/work_pool.hpp"

#include <algorithm>
#include <iterator>

namespace vellumark::export_ {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeclarationOpening = "\n\n[id: ctx_";

enum class Cut { Yes, No, Unknown };

// Whether a window may end at `at`, the bracket of a "[id: ctx_" that follows a blank line: a
// declaration begins there, and the blank line before it does not end another declaration, so
// the windows on either side find the declarations the whole body holds, and a unit that ends
// at the cut loses only the blank line, which no count or summary reads. Unknown while the
// declaration runs past the text.
Cut cut_at(std::string_view text, std::size_t at) {
  if (at >= 3 && text[at - 3] == ']')
    return Cut::No;
  std::size_t i = at + kDeclarationOpening.size() - 2;
  const std::size_t digits_from = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9')
    ++i;
  constexpr std::string_view kClose = "]\n\n";
  if (i + kClose.size() > text.size())
    return Cut::Unknown;
  return i - digits_from >= 3 && text.substr(i, kClose.size()) == kClose ? Cut::Yes : Cut::No;
}

// The body as it comes, in documents: the corpus markers are taken out as the text arrives, the
// result goes to the spool, and it is handed on in windows cut at declarations.
class BodyStreamer {
public:
  BodyStreamer(ExportBody& out, const ExportBodyOptions& options) : out_(out), options_(options) {}

  void add_document(std::string_view text) {
    take(text);
    if (text.empty() || text.back() != '\n')
      take("\n");
    take("\n");
    advance(false);
  }

  void finish() { advance(true); }

private:
  void take(std::string_view raw) {
    buffer_ += raw;
    final_ = remove_corpus_markers_from(buffer_, final_);
  }

  void advance(bool end) {
    if (end)
      final_ = buffer_.size();
    out_.spool.append(std::string_view(buffer_).substr(spooled_, final_ - spooled_));
    spooled_ = final_;
    find_cuts();
    while (cut_ > 0 && cut_ >= options_.window_bytes) {
      const std::size_t cut = cut_;
      take_window(std::string_view(buffer_).substr(0, cut));
      buffer_.erase(0, cut);
      base_ += cut;
      final_ -= cut;
      spooled_ -= cut;
      searched_ = searched_ > cut ? searched_ - cut : 0;
      cut_ = 0;
      out_.cuts.push_back(base_);
    }
    if (end && !buffer_.empty()) {
      take_window(buffer_);
      base_ += buffer_.size();
      buffer_.clear();
      final_ = spooled_ = searched_ = 0;
    }
    if (end)
      out_.size = base_;
  }

  void find_cuts() {
    const std::string_view text = std::string_view(buffer_).substr(0, final_);
    while (true) {
      const std::size_t p = text.find(kDeclarationOpening, searched_);
      if (p == std::string_view::npos) {
        const std::size_t keep = kDeclarationOpening.size() - 1;
        searched_ = std::max(searched_, text.size() > keep ? text.size() - keep : 0);
        return;
      }
      const std::size_t bracket = p + 2;
      const Cut cut = cut_at(text, bracket);
      if (cut == Cut::Unknown) {
        searched_ = p;
        return;
      }
      if (cut == Cut::Yes) {
        out_.spool.mark_scan_start(base_ + bracket);
        cut_ = bracket;
      }
      searched_ = p + 1;
    }
  }

  void take_window(std::string_view window) {
    out_.ctx_indexed = out_.ctx_indexed || window.find(export_::kCtxMarker) != std::string::npos;
    out_.has_image_only_pdf =
        out_.has_image_only_pdf || window.find(export_::kImageOnlyPdfMarker) != std::string::npos;
    const auto first_after = [&](std::optional<std::uint64_t>& found, std::string_view what) {
      if (found)
        return;
      if (const std::size_t at = window.find(what); at != std::string_view::npos)
        found = base_ + at + what.size();
    };
    first_after(out_.after_front_matter, kFallbackAfterFrontMatter);
    first_after(out_.after_content_heading, kFallbackContentHeading);
    if (!options_.read_units)
      return;
    // Every document was checked as UTF-8 when read, and a window starts at an ASCII bracket.
    const auto units = ordered_ctx_embedded_units(window, true);
    auto readings = read_embedded_units(units, options_.include_summaries);
    std::move(readings.begin(), readings.end(), std::back_inserter(out_.units));
  }

  ExportBody& out_;
  const ExportBodyOptions& options_;
  std::string buffer_;       // the body from base_ on
  std::uint64_t base_ = 0;   // body offset of buffer_[0]
  std::size_t final_ = 0;    // buffer_[0, final_) holds no marker left to take out
  std::size_t spooled_ = 0;  // buffer_[0, spooled_) is in the spool
  std::size_t searched_ = 0; // cuts before this were looked at
  std::size_t cut_ = 0;      // the last cut found in buffer_, 0 for none
};

} // namespace

// In place: what is kept only moves towards the front, and the search goes on in text that has
// not been moved yet.
std::size_t remove_corpus_markers_from(std::string& text, std::size_t from) {
  constexpr std::string_view marker = export_::kCorpusMarker;
  std::size_t resume = from;
  if (std::size_t at = text.find(marker, from); at != std::string::npos) {
    std::size_t kept = at;
    std::size_t next_from = at + marker.size();
    while (true) {
      resume = kept;
      const std::size_t next = text.find(marker, next_from);
      const std::size_t end = next == std::string::npos ? text.size() : next;
      std::copy(text.begin() + static_cast<std::ptrdiff_t>(next_from),
                text.begin() + static_cast<std::ptrdiff_t>(end),
                text.begin() + static_cast<std::ptrdiff_t>(kept));
      kept += end - next_from;
      if (next == std::string::npos)
        break;
      next_from = next + marker.size();
    }
    text.resize(kept);
  }
  const std::size_t open_tail = marker.size() - 1;
  return std::max(resume, text.size() > open_tail ? text.size() - open_tail : 0);
}

std::expected<void, std::string> ExportBody::append_part(std::size_t i, std::string& out) const {
  if (auto read = parts.read_part(spool, i, out); !read)
    return std::unexpected("Failed to read the combined body: " + read.error());
  return {};
}

std::expected<std::string, std::string> ExportBody::part_text(std::size_t i) const {
  std::string out;
  out.reserve(parts.part_size(i));
  if (auto read = append_part(i, out); !read)
    return std::unexpected(read.error());
  return out;
}

std::expected<std::vector<StructuralSectionInput>, std::string> ExportBody::structural_fallback(
    const std::optional<pack::ContextPackNavigationV1>& navigation) const {
  const std::uint64_t region = after_front_matter      ? *after_front_matter
                               : after_content_heading ? *after_content_heading
                                                       : 0;
  std::vector<StructuralSectionInput> out;
  std::string window;
  auto cut = std::upper_bound(cuts.begin(), cuts.end(), region);
  for (std::uint64_t from = region; from < size;) {
    const std::uint64_t to = cut == cuts.end() ? size : *cut++;
    window.clear();
    if (auto read = spool.read(from, static_cast<std::size_t>(to - from), window); !read)
      return std::unexpected("Failed to read the combined body: " + read.error());
    auto sections = structural_fallback_of_region(window, navigation, true);
    std::move(sections.begin(), sections.end(), std::back_inserter(out));
    from = to;
  }
  return out;
}

std::expected<ExportBody, std::string> read_export_body(const std::vector<fs::path>& documents,
                                                        const fs::path& spool_folder,
                                                        const ExportBodyOptions& options) {
  auto spool = pack::BodySpool::open(spool_folder);
  if (!spool)
    return std::unexpected("Failed to read the combined body: " + spool.error());
  ExportBody body{.spool = std::move(*spool)};
  BodyStreamer streamer(body, options);
  // Files are read and checked side by side, a batch of a few at a time, and taken in order; the
  // first that fails, in order, ends the body. The next batch is read while one is taken, so the
  // reading never waits for the taking nor the taking for the reading: two batches are held.
  const unsigned threads = std::min(4u, utils::file_work_threads());
  using Batch = std::vector<std::expected<std::string, std::string>>;
  // A batch ends at its first document that cannot be read.
  const auto read_batch = [&documents, threads](std::size_t first) {
    Batch texts;
    utils::ordered_map(
        std::min<std::size_t>(threads, documents.size() - first), threads,
        [&](std::size_t i) { return store::read_utf8_file(documents[first + i]); },
        [&](std::size_t, std::expected<std::string, std::string> text) {
          texts.push_back(std::move(text));
          return texts.back().has_value();
        });
    return texts;
  };
  std::optional<std::string> failure;
  utils::Task<Batch> next;
  for (std::size_t first = 0; first < documents.size() && !failure; first += threads) {
    Batch texts = next.valid() ? next.get() : read_batch(first);
    if (first + threads < documents.size())
      next =
          utils::start_task([&read_batch, first, threads] { return read_batch(first + threads); });
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (!texts[i]) {
        utils::log_error("export",
                         "Failed to read " +
                             utils::debug_quote(utils::lossy_utf8(documents[first + i].native())) +
                             ": " + texts[i].error());
        failure = "Failed to read file: " + texts[i].error();
        break;
      }
      streamer.add_document(*texts[i]);
    }
  }
  if (failure)
    return std::unexpected(std::move(*failure));
  streamer.finish();
  auto parts =
      pack::pack_spooled_body(body.spool, pack::kPackTargetBytes, pack::kPackHardLimitBytes);
  if (!parts)
    return std::unexpected("Failed to read the combined body: " + parts.error());
  body.parts = std::move(*parts);
  return body;
}

} // namespace vellumark::export_
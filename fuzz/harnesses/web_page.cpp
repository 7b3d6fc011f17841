// What a web source reads from outside: the address a person enters, and the fetched page's Open
// Graph metadata with its image made absolute against the page. The first byte picks.
#include "sources/online_sources.hpp"
#include "support.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace vellumark::sources;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = vellumark::fuzz::pick(data, size);
  if (!in)
    return 0;
  const std::string_view text = in->rest;
  if (in->choice % 2 == 0) {
    (void)normalize_source_url(text);
    return 0;
  }
  for (const auto key : {"og:title", "og:description", "author", "article:author"})
    (void)extract_meta_content(text, key);
  if (auto image = extract_meta_content(text, "og:image"))
    (void)resolve_og_image("https://example.org/a/b/page.html?q=1", *image);
  // The page's own address may come from the page too (a redirect or a canonical link).
  const auto split = text.find('\n');
  if (split != std::string_view::npos)
    (void)resolve_og_image(text.substr(0, split), text.substr(split + 1));
  return 0;
}

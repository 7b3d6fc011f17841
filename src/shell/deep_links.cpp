#include "shell/deep_links.hpp"

#include "utils/text.hpp"

#include <boost/url/parse.hpp>

namespace vellumark::shell {

std::vector<std::string> vellumark_links(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    auto url = boost::urls::parse_uri(arg);
    if (!url)
      continue;
    const std::string scheme = utils::ascii_lower(url->scheme());
    if (scheme != "vellumark")
      continue;
    // The serialised form differs from the argument only in the case of its scheme.
    out.push_back(scheme + std::string(url->buffer().substr(url->scheme().size())));
  }
  return out;
}

} // namespace vellumark::shell

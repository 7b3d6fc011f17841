#pragma once
// Which arguments of a later launch are links for the page.

#include <string>
#include <vector>

namespace vellumark::shell {

// The arguments that parse as absolute URLs of the "vellumark" scheme, in order, each as its
// serialised text (the scheme lower-cased). The program path and plain file paths are dropped.
std::vector<std::string> vellumark_links(const std::vector<std::string>& args);

} // namespace vellumark::shell

// An export document's front matter: the split from its body, the YAML reader and the mapping of
// the record.
#include "export/front_matter.hpp"
#include "utils/yaml.hpp"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vellumark::utils::read_single_yaml_document(text);
  const auto split = vellumark::export_::split_v3_frontmatter_yaml_and_body(text);
  (void)vellumark::export_::parse_export_v3_frontmatter_yaml(split ? split->first : text);
  return 0;
}

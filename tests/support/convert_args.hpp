#pragma once
// The arguments most converter tests convert with: the full profile, front matter and all.

#include "convert/types.hpp"

namespace vellumark::testing {

inline convert::ConvertArgs full() {
  convert::ConvertArgs a;
  a.profile = "llm_full";
  return a;
}

} // namespace vellumark::testing

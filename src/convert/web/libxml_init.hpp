#pragma once
// libxml2 must be initialised once, before threads use it; every converter that parses XML calls
// this first.

namespace vellumark::convert {

void ensure_libxml_initialised();

} // namespace vellumark::convert
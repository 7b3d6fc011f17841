/*
 * Initialises libxml2 once: a function-local static makes concurrent first callers wait for it.
 */
#include "convert/web/libxml_init.hpp"

#include <libxml/parser.h>

namespace vellumark::convert {

void ensure_libxml_initialised() {
  static const bool initialised = [] {
    xmlInitParser();
    return true;
  }();
  (void)initialised;
}

} // namespace vellumark::convert

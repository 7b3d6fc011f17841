#pragma once
// Buffers of tens of megabytes that are filled once: backed by 2 MiB pages they take one page
// fault for every 2 MiB instead of one for every 4 KiB, which was most of the time spent filling
// them.

#include <cstddef>

namespace vellumark::utils {

// Asks the system to back the whole 2 MiB pages inside [data, data + size) with huge pages
// before they are first written. Does nothing for buffers under a few megabytes, or where the
// system does not offer it.
void advise_huge_pages(void* data, std::size_t size) noexcept;

} // namespace vellumark::utils

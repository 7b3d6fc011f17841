#pragma once
// The command workers and the file-work threads each allocate from a heap of their own. Such a
// heap grows by exactly what a request lacks, one change of the address space's protection at a
// time, and every change takes the lock that page faults on all other threads wait for: a build
// made about fifteen thousand of them, and waiting for that lock was a tenth of its CPU time.

namespace vellumark::utils {

// Lets each heap grow in steps of several megabytes, and serves blocks of up to 1 MiB from the
// heaps instead of mapping each one apart. Applies to the whole process; calling it again does
// nothing more. Does nothing where the C library offers no such settings.
void tune_allocator() noexcept;

} // namespace vellumark::utils

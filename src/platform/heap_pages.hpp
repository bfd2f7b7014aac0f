#pragma once
// Huge pages for a process's heap: a daemon that loads a large memory fills some hundred MB of
// heap at its start, and on huge pages it takes about half the page faults' time to do so.
#include <optional>
#include <string>
#include <string_view>

namespace talvoreen::heap_pages {

// The allocator's settings (GLIBC_TUNABLES) that ask for huge pages and a heap that grows in
// steps wide enough for them, given the current ones (whose own choices stand); nullopt when
// they already name both.
std::optional<std::string> tunables_with_huge_pages(std::optional<std::string_view> current);

// Called first in main, before any thread: starts the program once more (the same process, file
// and arguments, argv[0] kept, so its name stays) with the allocator set to huge pages, which the allocator reads only at a start.
// The started program puts GLIBC_TUNABLES back as it found it, so that its own children get the
// environment it was given. Does nothing where the allocator has no such setting, or when the
// program cannot be started again.
void start_with_huge_pages(char** argv);

}  // namespace talvoreen::heap_pages

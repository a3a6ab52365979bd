// Reading a directory through the system-call seam (getdents64), for the
// lock directories of an emulator's sharing protocol and for /proc. Not
// installed.
#pragma once

#include <dirent.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "syscalls_internal.h"

namespace zarn::detail {

// Calls `visit(name, type)` for every entry of the directory open on
// `descriptor` but "." and "..", in the order the kernel gives them, until
// it returns false. `type` is the entry's DT_ value (DT_UNKNOWN where the
// file system does not say). Returns 0, or the errno of a failed read.
template <typename Visit>
int forEachDirectoryEntry(int descriptor, Visit visit) {
  alignas(struct dirent64) char buffer[8192];
  for (;;) {
    const ssize_t got =
        retryInterrupted([&] { return systemCalls().getdents(descriptor, buffer, sizeof buffer); });
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (!visit(name, entry->d_type)) return 0;
    }
  }
}

}  // namespace zarn::detail

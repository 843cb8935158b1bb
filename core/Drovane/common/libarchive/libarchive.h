#pragma once

// libarchive, opened on first use instead of linked: it and the libraries it
// brings (libxml2 with ICU, liblzma, libbz2, libacl) cost every core about a
// MiB of resident memory, and only the updaters and rule bundles read
// archives. Call through Lib(): the functions keep their names.

#include <archive.h>
#include <archive_entry.h>

#include "common/error/error.h"

namespace drovane::libarchive {

#define DROVANE_LIBARCHIVE_FUNCTIONS(X)                                                                          \
  X(archive_entry_filetype) X(archive_entry_hardlink) X(archive_entry_mtime) X(archive_entry_mtime_is_set)     \
  X(archive_entry_mtime_nsec) X(archive_entry_pathname) X(archive_entry_perm) X(archive_entry_size)            \
  X(archive_entry_size_is_set) X(archive_entry_symlink) X(archive_errno) X(archive_error_string)               \
  X(archive_read_close) X(archive_read_data) X(archive_read_data_skip) X(archive_read_free) X(archive_read_new) \
  X(archive_read_next_header) X(archive_read_open_filename) X(archive_read_open_memory)                        \
  X(archive_read_support_filter_gzip) X(archive_read_support_format_7zip) X(archive_read_support_format_raw)    \
  X(archive_read_support_format_tar) X(archive_read_support_format_zip)

struct Functions {
#define DROVANE_LIBARCHIVE_POINTER(f) decltype(&::f) f = nullptr;
  DROVANE_LIBARCHIVE_FUNCTIONS(DROVANE_LIBARCHIVE_POINTER)
#undef DROVANE_LIBARCHIVE_POINTER
};

// The library's functions, or why it cannot be opened (the same answer for
// the process's life).
Result<const Functions*> Lib();

// The functions, once Lib() has answered with them: an entry point checks
// Lib() before its first call, and every later one follows from a handle.
inline const Functions& A() { return **Lib(); }

}  // namespace drovane::libarchive

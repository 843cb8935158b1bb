/*
 * Describes archive entries as plain values and turns a list of them into zip or tar.gz bytes with
 * libarchive's writer. MakeArchive keeps the given order and hands names and link targets to the
 * writer unchecked, so tests can ask for paths that an unpacker has to refuse.
 */
#pragma once

// Archives built in memory for the updater's tests, hostile ones included.

#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

namespace drovane::updater::testing {

// kind decides which fields count: content is stored only for 'f', and link only for 'l' and 'h'.
struct Entry {
  std::string name;
  std::string content;      // files
  unsigned mode = 0644;     // permission bits as stored
  char kind = 'f';          // 'f' file, 'd' directory, 'l' symbolic link, 'h' hard link
  std::string link;         // the link's target
};

inline Entry File(std::string name, std::string content, unsigned mode = 0644) {
  return Entry{std::move(name), std::move(content), mode, 'f', {}};
}
inline Entry Dir(std::string name, unsigned mode = 0777) { return Entry{std::move(name), {}, mode, 'd', {}}; }
inline Entry Link(std::string name, std::string target) { return Entry{std::move(name), {}, 0777, 'l', std::move(target)}; }
inline Entry HardLink(std::string name, std::string target) {
  return Entry{std::move(name), {}, 0644, 'h', std::move(target)};
}

enum class Kind { Zip, TarGz };

inline std::string MakeArchive(Kind kind, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  if (kind == Kind::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // The output buffer has a fixed 16 MiB, and the finished archive has to fit in it.
  std::vector<char> buf(16 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    switch (e.kind) {
      case 'd': archive_entry_set_filetype(en, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(en, AE_IFREG);
        // The entry keeps the regular file type; the link target is what marks it as a hard link.
        archive_entry_set_hardlink(en, e.link.c_str());
        break;
      default:
        archive_entry_set_filetype(en, AE_IFREG);
        // The size belongs to the header, which is written before the data.
        archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
    }
    archive_entry_set_perm(en, e.mode);
    archive_write_header(a, en);
    if (e.kind == 'f' && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing flushes the compressor and the archive's trailer, so used is final only after this.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

}  // namespace drovane::updater::testing

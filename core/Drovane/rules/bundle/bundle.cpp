/*
 * Finds one entry in the rule bundle by walking the 7z archive's headers from the start, and hands
 * it out as a readable file. Open counts each handle it creates; the handle then goes either to
 * the returned file, whose Close or destructor frees it, or to FreeArchive when the search fails.
 * The read position lives in the archive handle, so every open file has a handle of its own and
 * reads its entry forward.
 */
#include "rules/bundle/bundle.h"

#include <atomic>

#include "common/libarchive/libarchive.h"
#include "constant/path/path.h"

namespace drovane::rules::bundle {

namespace {

// Relaxed order is enough: this is a bare count that guards no other data.
std::atomic<int> g_open{0};

using libarchive::A;

// Must run before the handle is freed, because the library's error text belongs to it.
Error ArchiveError(struct archive* a, std::string_view fallback) {
  const char* text = A().archive_error_string(a);
  const int err = A().archive_errno(a);
  if (text != nullptr && *text != '\0') return Error::FromErrno(err, text);
  return Error::New(std::string(fallback));
}

// Frees an archive handle and keeps the count of open handles.
Status FreeArchive(struct archive* a) {
  // A close failure is recorded first, since archive_read_free destroys the handle; freeing and
  // counting down happen either way.
  Error err;
  if (A().archive_read_close(a) != ARCHIVE_OK) err = ArchiveError(a, "close archive");
  A().archive_read_free(a);
  g_open.fetch_sub(1, std::memory_order_relaxed);
  if (err) return Fail(err);
  return {};
}

// Strips each leading "./", so "././rules/a.yaml" and "rules/a.yaml" compare equal. The result
// still points into the caller's text.
std::string_view CleanName(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  return name;
}

class file final : public resource::File {
 public:
  file(struct archive* a, resource::FileInfo info) : archive_(a), info_(std::move(info)) {}
  ~file() override { (void)Close(); }

  Result<std::size_t> Read(std::span<std::uint8_t> p) override {
    if (archive_ == nullptr) return Fail(Error::New("read " + info_.name + ": file already closed"));
    // Answered here because a 0 from the library is taken below as the end of the entry.
    if (p.empty()) return std::size_t{0};
    const la_ssize_t n = A().archive_read_data(archive_, p.data(), p.size());
    if (n < 0) return Fail(ArchiveError(archive_, "read archive entry"));
    if (n == 0) return Fail(kEOF);
    return static_cast<std::size_t>(n);
  }

  Result<resource::FileInfo> Stat() const override { return info_; }

  // The entry needs no closing of its own in the archive library; the
  // archive handle goes with it.
  Status Close() override {
    if (archive_ == nullptr) return {};
    struct archive* a = archive_;
    // Cleared before the handle is freed, so a second Close, or the destructor after Close, finds
    // null and does nothing.
    archive_ = nullptr;
    Error entryErr;
    if (A().archive_read_data_skip(a) != ARCHIVE_OK) entryErr = ArchiveError(a, "close archive entry");
    auto st = FreeArchive(a);
    Error archiveErr = st ? Error() : st.error();
    if (entryErr && archiveErr) {
      return Fail(Error::Wrap(entryErr.text() + "\n" + archiveErr.text(), {entryErr, archiveErr}));
    }
    if (entryErr) return Fail(entryErr);
    if (archiveErr) return Fail(archiveErr);
    return {};
  }

 private:
  struct archive* archive_;
  resource::FileInfo info_;
};

}  // namespace

Result<resource::FilePtr> Open(std::string_view path) {
  const std::string archivePath = constant::Path().BundleMRS();

  // The library table behind A() is used only after this check has passed.
  if (auto lib = libarchive::Lib(); !lib) return Fail(Errorf("open bundle file error: {}", lib.error()));
  struct archive* a = A().archive_read_new();
  if (a == nullptr) return Fail(Errorf("open bundle file error: {}", Error::FromErrno(ENOMEM)));
  g_open.fetch_add(1, std::memory_order_relaxed);
  A().archive_read_support_format_7zip(a);
  if (A().archive_read_open_filename(a, archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    Error cause = ArchiveError(a, "open " + archivePath);
    (void)FreeArchive(a);
    return Fail(Errorf("open bundle file error: {}", cause));
  }

  const std::string_view want = CleanName(path);
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = A().archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry, so only worse results end the search.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      Error cause = ArchiveError(a, "read archive");
      (void)FreeArchive(a);
      return Fail(Errorf("open path in bundle file error: {}", cause));
    }
    const char* name = A().archive_entry_pathname(entry);
    // An empty wanted path skips every entry and so ends in the not-found error below.
    if (name == nullptr || want.empty() || CleanName(name) != want) continue;
    resource::FileInfo info;
    // The last path part only: "rules/set.yaml" gives "set.yaml", and a name without a slash is
    // kept whole.
    info.name = std::string(want.substr(want.rfind('/') == std::string_view::npos ? 0 : want.rfind('/') + 1));
    info.size = A().archive_entry_size_is_set(entry) ? A().archive_entry_size(entry) : 0;
    info.isDir = A().archive_entry_filetype(entry) == AE_IFDIR;
    if (A().archive_entry_mtime_is_set(entry)) {
      info.modTime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(A().archive_entry_mtime(entry)) +
              std::chrono::nanoseconds(A().archive_entry_mtime_nsec(entry))));
    }
    // The handle now belongs to the file, so this is the one exit after opening that does not free
    // it.
    return resource::FilePtr(std::make_unique<file>(a, std::move(info)));
  }
  (void)FreeArchive(a);
  return Fail(Errorf("open path in bundle file error: {}",
                     Error::FromErrno(ENOENT, "open " + std::string(path) + ": file does not exist")));
}

resource::Opener MakeBundleFile(std::string pathInBundle) {
  if (pathInBundle.empty()) return {};
  return [path = std::move(pathInBundle)] { return Open(path); };
}

int OpenArchives() noexcept { return g_open.load(std::memory_order_relaxed); }

}  // namespace drovane::rules::bundle

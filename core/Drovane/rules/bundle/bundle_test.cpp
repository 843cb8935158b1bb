/*
 * Exercises the bundle opener on archives written into a temporary home directory, to which the
 * path settings point while a test runs. Each test writes the archive it needs, opens entries
 * through the public functions and compares content, file details or error prefixes. The count of
 * open handles is checked along the way and again in teardown, so a handle left behind on a
 * success or failure path fails the test.
 */
#include "rules/bundle/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "constant/path/path.h"

namespace drovane::rules::bundle {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::string content;
};

// Writes a 7z archive of the entries with the archive library.
void Write7z(const std::string& path, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_7zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // A fixed time, so that the test can compare the modification time from Stat exactly.
    archive_entry_set_mtime(entry, 1700000000, 0);
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    ASSERT_EQ(archive_write_data(a, e.content.data(), e.content.size()), static_cast<la_ssize_t>(e.content.size()));
    archive_entry_free(entry);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// Reads until the first error; one other than kEOF fails the test, and what was read so far is
// still returned.
std::string ReadAll(resource::File& f) {
  std::string out;
  std::uint8_t buf[7];  // small, so the content comes in several reads
  for (;;) {
    auto n = f.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().is(kEOF)) << n.error().text();
      break;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bundle-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // The home directory is a process-wide setting, so the old one is kept for teardown.
    oldHome_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_);
  }
  void TearDown() override {
    constant::Path().SetHomeDir(oldHome_);
    fs::remove_all(home_);
    EXPECT_EQ(OpenArchives(), 0);
  }

  std::string home_;
  std::string oldHome_;
};

TEST_F(BundleTest, EmptyPathGivesNoOpener) { EXPECT_FALSE(MakeBundleFile("")); }

TEST_F(BundleTest, OpensEntryAndClosesArchive) {
  const std::string yaml = "payload:\n  - '+.example.com'\n  - 'example.org'\n";
  // The wanted entry comes second, so Open has to pass over another one first.
  Write7z(home_ + "/BundleMRS.7z", {{"rules/other.yaml", "payload:\n  - 'x'\n"}, {"rules/set.yaml", yaml}});
  auto opener = MakeBundleFile("rules/set.yaml");
  ASSERT_TRUE(opener);
  for (int round = 0; round < 2; ++round) {  // every call opens afresh
    auto f = opener();
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(OpenArchives(), 1);
    auto info = (*f)->Stat();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "set.yaml");
    EXPECT_EQ(info->size, static_cast<std::int64_t>(yaml.size()));
    EXPECT_EQ(info->modTime, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
    EXPECT_EQ(ReadAll(**f), yaml);
    EXPECT_TRUE((*f)->Close());
    EXPECT_EQ(OpenArchives(), 0);
    EXPECT_TRUE((*f)->Close());  // a second close does nothing
    // Read tests for a closed file before it tests for an empty buffer, so even an empty read
    // fails here.
    EXPECT_FALSE((*f)->Read(std::span<std::uint8_t>()));
  }
}

TEST_F(BundleTest, ArchiveNameIgnoresCaseAndDestroyingReleases) {
  Write7z(home_ + "/bundlemrs.7Z", {{"a.txt", "+.a.com\n"}});
  {
    // Nothing calls Close; leaving the block destroys the file, and its destructor frees the
    // handle.
    auto f = Open("a.txt");
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(OpenArchives(), 1);
  }
  EXPECT_EQ(OpenArchives(), 0);
}

TEST_F(BundleTest, Failures) {
  {
    // The home directory holds no archive yet, so opening the bundle itself is what fails.
    auto f = Open("rules/set.yaml");
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().text().starts_with("open bundle file error: ")) << f.error().text();
    EXPECT_EQ(OpenArchives(), 0);
  }
  Write7z(home_ + "/BundleMRS.7z", {{"rules/set.yaml", "payload:\n"}});
  // Entries are compared by whole path, so "set.yaml" does not find "rules/set.yaml".
  for (const char* missing : {"rules/none.yaml", "set.yaml", ""}) {
    auto f = Open(missing);
    ASSERT_FALSE(f) << missing;
    EXPECT_TRUE(f.error().text().starts_with("open path in bundle file error: ")) << f.error().text();
    EXPECT_EQ(OpenArchives(), 0);
  }
  // Not a 7z archive.
  fs::remove(home_ + "/BundleMRS.7z");
  {
    // The library recognises the format while opening, so plain text gives the bundle error and
    // not the entry error.
    FILE* out = std::fopen((home_ + "/BundleMRS.7z").c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("this is not an archive at all, just text", out);
    std::fclose(out);
  }
  auto f = Open("rules/set.yaml");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().text().starts_with("open bundle file error: ")) << f.error().text();
  EXPECT_EQ(OpenArchives(), 0);
}

}  // namespace
}  // namespace drovane::rules::bundle

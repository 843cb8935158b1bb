#pragma once

// The rule bundle: BundleMRS.7z in the home directory, an archive of rule-set
// files from which a provider takes its first content ("path-in-bundle")
// while its own file does not exist yet.

#include <string>
#include <string_view>

#include "common/error/error.h"
#include "component/resource/file.h"

namespace drovane::rules::bundle {

// An opener that opens pathInBundle at each call; none (empty) when the path
// is empty.
resource::Opener MakeBundleFile(std::string pathInBundle);

// Opens one entry of the bundle. The file owns its own archive handle until
// it is closed (or destroyed). Errors: "open bundle file error: <cause>"
// when the archive cannot be opened, "open path in bundle file error:
// <cause>" when the entry cannot be found in it. Blocking.
Result<resource::FilePtr> Open(std::string_view path);

// Archive handles currently open, for tests.
int OpenArchives() noexcept;

}  // namespace drovane::rules::bundle

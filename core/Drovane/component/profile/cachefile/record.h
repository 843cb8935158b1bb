#pragma once

// MessagePack forms of the records kept in the "etag" and "storage" buckets:
// maps with string keys in a fixed order, byte strings as bin and times as
// the standard timestamp extension (type -1) in its smallest form.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "component/profile/cachefile/cachefile.h"

namespace drovane::cachefile {

// {"Hash": bin 16, "ETag": str, "Time": timestamp}
std::string EncodeEtagWithHash(const EtagWithHash& record);
// Fills out field by field; on an error the fields decoded before it stay.
Error DecodeEtagWithHash(std::string_view bytes, EtagWithHash& out);

// {"Data": bin, "Time": timestamp}
std::string EncodeStorageData(std::string_view data, TimePoint time);
Error DecodeStorageData(std::string_view bytes, StorageData& out);

// What trimming the storage area needs of an entry: the data is only looked
// at, not copied.
struct StorageHead {
  std::size_t DataLen = 0;
  TimePoint Time{};
};
Error DecodeStorageHead(std::string_view bytes, StorageHead& out);

// The timestamp extension alone (with its header), for tests of the forms.
std::string EncodeTimestamp(TimePoint time);

}  // namespace drovane::cachefile

/*
 * Opens the shared library on the first call to Lib() and looks up each function of the header's
 * list by name, ending with either a filled table or the first error.
 */
#include "common/libarchive/libarchive.h"

#include <dlfcn.h>

#include <string>

namespace drovane::libarchive {

namespace {

constexpr const char* kSoname = "libarchive.so.13";

struct Loaded {
  Functions fns;
  std::string error;  // empty once opened
};

Loaded Open() {
  Loaded l;
  // Stays open for the process's life.
  void* h = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    l.error = std::string("cannot load ") + kSoname + ": " + (e ? e : "unknown error");
    return l;
  }
// Only the first missing symbol is reported; later ones find the error already set.
#define DROVANE_LIBARCHIVE_LOAD(f)                                       \
  l.fns.f = reinterpret_cast<decltype(&::f)>(::dlsym(h, #f));            \
  if (!l.fns.f && l.error.empty()) l.error = std::string(kSoname) + " lacks " #f;
  DROVANE_LIBARCHIVE_FUNCTIONS(DROVANE_LIBARCHIVE_LOAD)
#undef DROVANE_LIBARCHIVE_LOAD
  return l;
}

}  // namespace

Result<const Functions*> Lib() {
  // A local static is initialised once, even when several threads make the first call together.
  static const Loaded l = Open();
  if (!l.error.empty()) return Fail(Error::New(l.error));
  return &l.fns;
}

}  // namespace drovane::libarchive

#pragma once

#include <dlfcn.h>

#include <QString>
#include <mutex>

namespace kalvento {

// A shared library opened on its first use rather than at the process's
// start: for what the first screen never needs, whose mapping and
// relocations (its own dependencies' too) every start would pay for. Safe to
// use from any thread; the library stays open for the process's life.
class LazyLibrary {
 public:
  explicit LazyLibrary(const char* soname) : soname_(soname) {}

  // The symbol, or none when the library or the symbol is missing (error()
  // then says which).
  template <class Fn>
  Fn function(const char* name) {
    std::call_once(opened_, [this] {
      handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
      if (!handle_) error_ = QString::fromUtf8(::dlerror());
    });
    if (!handle_) return nullptr;
    void* found = ::dlsym(handle_, name);
    if (!found) {
      std::lock_guard lock(error_lock_);
      error_ = QLatin1String(soname_) + QStringLiteral(" lacks ") + QLatin1String(name);
    }
    return reinterpret_cast<Fn>(found);
  }

  QString error() {
    std::lock_guard lock(error_lock_);
    return error_;
  }

 private:
  const char* soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;
  std::mutex error_lock_;
  QString error_;
};

}  // namespace kalvento

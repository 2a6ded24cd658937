// Shared libraries loaded at run time: the part of the platform seam for a
// library the daemon may use but must not need, such as the NVIDIA driver's
// management library. Nothing is linked; a machine without the library
// still starts and simply goes without.
#pragma once

#include <string>

#include "internal/platform/platform.h"

namespace devudize::platform {

// A loaded library; unloaded by the destructor, so every symbol taken from
// it is valid only while the object lives. Move-only. Loading and lookups
// may come from any thread.
class SharedLibrary {
 public:
  // Loads `nameOrPath`.
  //
  // POSIX: dlopen with RTLD_NOW | RTLD_LOCAL. A bare name goes through the
  // dynamic loader's search (LD_LIBRARY_PATH, the cache, the system
  // directories), which never includes the current directory.
  //
  // Windows: LoadLibraryExW with explicit search flags. A bare name is
  // looked for in the system directory only; a path must be a full one and
  // is loaded from there, its own dependencies looked for beside it and in
  // the system directory. Neither the current directory nor the
  // executable's is ever searched, so a planted DLL is not picked up; a
  // relative path is refused.
  //
  // Fails with "<nameOrPath>: <the loader's reason>".
  static Outcome<SharedLibrary> open(const std::string& nameOrPath);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The address of the exported symbol `name`; nullptr when the library
  // does not export it.
  void* symbol(const char* name) const;

  // The exported function `name` as a pointer of type F (a function pointer
  // type the caller declares to match the library's prototype); nullptr when
  // it is not exported.
  template <typename F>
  F function(const char* name) const {
    return reinterpret_cast<F>(symbol(name));
  }

  const std::string& name() const { return name_; }

 private:
  SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void close();
  void* handle_ = nullptr;
  std::string name_;
};

}  // namespace devudize::platform

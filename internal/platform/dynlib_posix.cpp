// POSIX half of dynlib.h: dlopen and dlsym.
#include <dlfcn.h>

#include "internal/platform/dynlib.h"

namespace devudize::platform {

Outcome<SharedLibrary> SharedLibrary::open(const std::string& nameOrPath) {
  void* handle = ::dlopen(nameOrPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror's text is per thread and already names the file, as in
    // "libx.so.1: cannot open shared object file: No such file or directory".
    const char* why = ::dlerror();
    std::string text = why != nullptr ? why : "cannot be loaded";
    if (text.rfind(nameOrPath, 0) != 0) text = nameOrPath + ": " + text;
    return std::unexpected(std::move(text));
  }
  return SharedLibrary(handle, nameOrPath);
}

void* SharedLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return ::dlsym(handle_, name);
}

void SharedLibrary::close() {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace devudize::platform

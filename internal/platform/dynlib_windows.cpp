// Windows half of dynlib.h: LoadLibraryExW with explicit search flags, and
// GetProcAddress.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string_view>

#include "internal/platform/dynlib.h"
#include "internal/platform/windows_text.h"

namespace devudize::platform {
namespace {

bool hasSeparator(std::string_view s) { return s.find_first_of("\\/") != std::string_view::npos; }

// "C:\..." or "C:/...", or a UNC path "\\server\share\...".
bool isFullPath(std::string_view s) {
  if (s.size() >= 3 && s[1] == ':' && (s[2] == '\\' || s[2] == '/')) return true;
  return s.size() >= 2 && (s[0] == '\\' || s[0] == '/') && (s[1] == '\\' || s[1] == '/');
}

}  // namespace

Outcome<SharedLibrary> SharedLibrary::open(const std::string& nameOrPath) {
  DWORD flags = 0;
  std::string target = nameOrPath;
  if (!hasSeparator(nameOrPath)) {
    // A bare name: the system directory only. The default search would try
    // the executable's directory and the current one first.
    flags = LOAD_LIBRARY_SEARCH_SYSTEM32;
  } else if (isFullPath(nameOrPath)) {
    // The library's own directory serves its dependencies; DLL_LOAD_DIR
    // requires a full path, and one with backslashes.
    flags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    for (char& c : target) {
      if (c == '/') c = '\\';
    }
  } else {
    return std::unexpected(nameOrPath + ": not a full path");
  }
  // No "cannot find" dialog box when a dependency is missing: a service has
  // nobody to click it away.
  DWORD oldMode = 0;
  const bool modeSet = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode) != 0;
  HMODULE module = ::LoadLibraryExW(widen(target).c_str(), nullptr, flags);
  const DWORD err = ::GetLastError();
  if (modeSet) ::SetThreadErrorMode(oldMode, nullptr);
  if (module == nullptr) return std::unexpected(nameOrPath + ": " + errorText(err));
  return SharedLibrary(reinterpret_cast<void*>(module), nameOrPath);
}

void* SharedLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void SharedLibrary::close() {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

}  // namespace devudize::platform

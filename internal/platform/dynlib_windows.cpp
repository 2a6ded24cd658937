// Windows half of dynlib.h: LoadLibraryExW with explicit search flags, and
// GetProcAddress.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string_view>

#include "internal/platform/dynlib.h"

namespace devudize::platform {
namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's message for an error code, in the form the rest of the seam
// uses: lower-case first letter, no trailing period or line break.
std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? narrow(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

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

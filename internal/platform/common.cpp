// The parts of the platform seam that need no OS call.
#include "internal/platform/platform.h"

#include <cstdint>
#include <random>
#include <vector>

#include "internal/platform/clean_path.h"
#include "internal/platform/threads.h"

namespace devudize::platform {

// Never destroyed: a detached thread may start another one while the
// process exits.
std::shared_mutex& threadStarts() {
  static auto* const mu = new std::shared_mutex;
  return *mu;
}

std::string cleanPath(std::string_view path, char sep, bool windows) {
  if (path.empty()) return "";
  auto isSep = [&](char c) { return c == sep || (windows && c == '/'); };
  std::string volume;
  size_t i = 0;
  if (windows && path.size() >= 2 && path[1] == ':') {
    volume = std::string(path.substr(0, 2));
    i = 2;
  }
  const bool rooted = i < path.size() && isSep(path[i]);
  std::vector<std::string> parts;
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && !isSep(path[j])) ++j;
    std::string part(path.substr(i, j - i));
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = volume;
  if (rooted) out.push_back(sep);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(sep);
    out += parts[k];
  }
  return out.empty() ? std::string(".") : out;
}

std::string randomTempName(const std::string& prefix) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  const std::uint64_t r = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  std::string name = prefix;
  for (int i = 60; i >= 0; i -= 4) name += kHex[(r >> i) & 0xf];
  return name;
}

WriteFile::WriteFile(WriteFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

WriteFile& WriteFile::operator=(WriteFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

WriteFile::~WriteFile() { close(); }

}  // namespace devudize::platform

// The parts of the platform seam that need no OS call.
#include "internal/platform/platform.h"

namespace devudize::platform {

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

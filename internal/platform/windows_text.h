// Text helpers the Windows files of the platform seam share (windows.cpp
// defines them); nothing outside internal/platform includes this.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace devudize::platform {

// UTF-8 to UTF-16 and back.
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);
// The system's message for an error code, lower-case first letter, without
// the trailing period and line break.
std::string errorText(DWORD code);

}  // namespace devudize::platform

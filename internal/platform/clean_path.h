// Lexical path cleaning shared by the platform files.
#pragma once

#include <string>
#include <string_view>

namespace devudize::platform {

// The shortest lexical form of `path`: empty and "." elements dropped, ".."
// folded where it can be, `sep` between elements, "." for nothing. With
// `windows`, "/" also separates and a leading volume ("C:") is kept.
std::string cleanPath(std::string_view path, char sep, bool windows);

// `prefix` followed by 16 random lower-case hex digits: a temporary file's
// name, fresh at each call.
std::string randomTempName(const std::string& prefix);

}  // namespace devudize::platform

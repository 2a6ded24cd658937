// Text forms shared by the log and the option parser.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace devudize::base {

// A string in double quotes with backslash escapes, the "%q" form: quote and
// backslash escaped, \a \b \f \n \r \t \v for those controls, other
// non-printable characters as \xNN (bytes below 0x80 and invalid UTF-8),
// \uNNNN or \UNNNNNNNN; printable characters, non-ASCII included, as they
// are.
std::string quote(std::string_view s);

// A field of an untrusted peer made safe for one log line: escaped like
// quote() but without the quotes and leaving quote and backslash alone, so
// ordinary text prints as it is while a line break prints as \n and cannot
// forge a line; cut to at most `cap` bytes, then "…".
std::string untrusted(std::string_view s, size_t cap = 256);

// A limit as a log line names it: "30 s" in whole seconds, else "1500 ms"
// (tests shorten limits below a second).
std::string durationWords(std::chrono::milliseconds d);

// A list in its "%v" form: the elements separated by single spaces inside
// square brackets ("[]" when empty).
std::string listForm(const std::vector<std::string>& items);

// The comma-separated items of `s`, each trimmed of blanks (spaces, tabs,
// line ends); empty items are left out.
std::vector<std::string> splitList(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len.
// An invalid or truncated sequence gives -1 with len 1.
int decodeRune(std::string_view s, size_t i, size_t& len);

// Appends the UTF-8 encoding of a code point.
void appendRune(std::string& out, int cp);

}  // namespace devudize::base

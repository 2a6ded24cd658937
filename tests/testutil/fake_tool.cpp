// The Windows stand-in for command-line tools in tests (see
// testutil::writeFakeTool): copied under the tool's name, it reads what to do
// from files beside itself named after it: <exe>.out (printed exactly),
// <exe>.code (its exit status) and <exe>.args (the expected arguments, one a
// line; any other list exits 9). With <exe>.hold beside it, it does nothing
// but stay alive for ten minutes (or until killed): Wine ends its services
// once no other program of the prefix runs, so a test of a service holds
// one of these for as long as the service is to live.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

static std::string slurp(const std::string& path, bool* found = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (found != nullptr) *found = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int main(int argc, char** argv) {
  const std::string self = argv[0];
  bool hold = false;
  (void)slurp(self + ".hold", &hold);
  if (hold) {
    ::Sleep(10 * 60 * 1000);
    return 0;
  }
  bool hasArgs = false;
  const std::string expected = slurp(self + ".args", &hasArgs);
  if (hasArgs) {
    std::string got;
    for (int i = 1; i < argc; ++i) got += (i > 1 ? "\n" : "") + std::string(argv[i]);
    if (got != expected) return 9;
  }
  std::fputs("noise on standard error\n", stderr);
  // Bytes as given: a test that wants CRLF line ends writes them.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  const std::string out = slurp(self + ".out");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  int code = 0;
  std::istringstream(slurp(self + ".code")) >> code;
  return code;
}

// The Windows stand-in for command-line tools in tests (see
// testutil::writeFakeTool): copied under the tool's name, it reads what to do
// from files beside itself named after it: <exe>.out (printed exactly),
// <exe>.code (its exit status) and <exe>.args (the expected arguments, one a
// line; any other list exits 9). <exe>.alt, when there, answers a second
// kind of call: its first line is a prefix, and a call whose first argument
// starts with it prints the rest of that file in place of <exe>.out. With
// <exe>.hold beside it, it writes its process id to <exe>.pid and does
// nothing but stay alive for ten minutes (or until killed): Wine ends its services
// once no other program of the prefix runs, so a test of a service holds
// one of these for as long as the service is to live. With <exe>.hang it
// prints as usual, then starts a copy of itself that inherits its standard
// output and only sleeps, writes that copy's process id to <exe>.pid, and
// sleeps too: a wedged tool whose output never ends, and a grandchild a
// test can look for once the tool has been killed.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

static std::string slurp(const std::string& path, bool* found = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (found != nullptr) *found = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The argument that makes the copy started by a hanging tool only sleep.
static const char kLinger[] = "--fake-tool-linger";

// Starts a copy of this program that holds the standard handles; returns
// its process id, 0 when it could not be started.
static DWORD startLingeringCopy() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return 0;
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" --fake-tool-linger";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 0;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == kLinger) {
    ::Sleep(10 * 60 * 1000);
    return 0;
  }
  const std::string self = argv[0];
  bool hold = false;
  (void)slurp(self + ".hold", &hold);
  if (hold) {
    {
      std::ofstream(self + ".pid.tmp", std::ios::trunc) << ::GetCurrentProcessId() << "\n";
    }
    ::MoveFileExA((self + ".pid.tmp").c_str(), (self + ".pid").c_str(), MOVEFILE_REPLACE_EXISTING);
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
  std::string out = slurp(self + ".out");
  bool hasAlt = false;
  const std::string alt = slurp(self + ".alt", &hasAlt);
  if (const size_t eol = alt.find('\n'); hasAlt && eol != std::string::npos && argc > 1 &&
                                           std::string_view(argv[1]).starts_with(std::string_view(alt).substr(0, eol))) {
    out = alt.substr(eol + 1);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  bool hang = false;
  (void)slurp(self + ".hang", &hang);
  if (hang) {
    const DWORD pid = startLingeringCopy();
    {
      std::ofstream(self + ".pid.tmp", std::ios::trunc) << pid << "\n";
    }
    // Whole or not at all for the reader: it may find the tool killed.
    ::MoveFileExA((self + ".pid.tmp").c_str(), (self + ".pid").c_str(), MOVEFILE_REPLACE_EXISTING);
    ::Sleep(10 * 60 * 1000);
  }
  int code = 0;
  std::istringstream(slurp(self + ".code")) >> code;
  return code;
}

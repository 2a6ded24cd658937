// A machine of the AI tier whose GPU the stand-in NVML reads: one 24 GiB
// GPU that a stand-in nvidia-smi on a private PATH detects, a figures file
// the test rewrites for the stand-in NVML, and the Ollama stand-in.
//
// GPUMemory::unified makes it GB10-like: nvidia-smi gives the memory as
// "[N/A]" (telemetry's memory.used and memory.total too), and the figures
// file is to give the device addressing=2 (ATS) and no memory figures.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "tests/e2e/local_dispatcher.h"
#include "tests/testutil/testutil.h"
#include "tools/standin-ollama/standin.h"

namespace devudize::e2e {

enum class GPUMemory { own, unified };

class NvmlMachine {
 public:
  // `uuid` is the GPU's; the stand-in's generations take `generateSeconds`.
  NvmlMachine(const std::string& uuid, double generateSeconds = 0, GPUMemory memory = GPUMemory::own)
      : ollama({.port = 0, .pullSeconds = 0, .generateSeconds = generateSeconds}) {
    std::filesystem::create_directories(dir / "bin");
    if (memory == GPUMemory::unified) {
      testutil::writeScript(dir / "bin" / "nvidia-smi",
                            "case \"$1\" in\n"
                            "  --query-gpu=uuid,*) echo '" + uuid + ", 30, [N/A], [N/A], 48, 31.50, 2418, [N/A]' ;;\n"
                            "  *) echo '0, NVIDIA GB10, [N/A], 580.95.05, " + uuid + "' ;;\n"
                            "esac\n");
    } else {
      testutil::writeScript(dir / "bin" / "nvidia-smi",
                            "echo '0, NVIDIA GeForce RTX 4090, 24576, 550.54, " + uuid + "'\n");
    }
    started = ollama.start().has_value();
  }
  ~NvmlMachine() { ollama.stop(); }

  // Puts the stand-in NVML's answer in place whole.
  void figures(const std::string& text) const { replaceFile(figuresFile(), text); }
  std::filesystem::path figuresFile() const { return dir / "nvml.txt"; }

  // The daemon's environment: the GPU sampled every second, the status
  // endpoint on a free port, and `extra`.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra) const {
    extra.emplace("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    extra.emplace("LOCALAPPDATA", dir.path().string());
    extra.emplace("TANDREL_OLLAMA", ollama.url());
    extra.emplace("LD_LIBRARY_PATH", built::kFakeNvmlDir);
    extra.emplace("FAKE_NVML_FILE", figuresFile().string());
    extra.emplace("DEVUDIZE_TELEMETRY_INTERVAL", "1");
    extra.emplace("DEVUDIZE_STATUS_ADDR", "127.0.0.1:0");
    return extra;
  }

  testutil::TempDir dir;
  standin::Standin ollama;
  bool started = false;
};

}  // namespace devudize::e2e

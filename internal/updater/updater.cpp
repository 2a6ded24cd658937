#include "internal/updater/updater.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <optional>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/quote.h"
#include "internal/base/metrics.h"
#include "internal/updater/signature.h"

namespace devudize::updater {

// ------------------------------------------------------------------ Sha256

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view chunk) { EVP_DigestUpdate(ctx_->md, chunk.data(), chunk.size()); }

std::string Sha256::hexDigest() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->md, sum, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 0x0f];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 d;
  d.update(data);
  return d.hexDigest();
}

// ----------------------------------------------------------------- Updater

namespace {

// "64 KiB", "1 GiB": a size limit as the log states it.
std::string sizeWords(std::uint64_t bytes) {
  if (bytes >= (1u << 30) && bytes % (1u << 30) == 0) return fmt::format("{} GiB", bytes >> 30);
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

// Temporary files sit beside the target as "<target>.new.<16 hex digits>",
// one name per download, so daemons that share an executable never write,
// check or rename each other's files. Earlier builds used "<target>.new".
std::string tempPrefix(const std::string& target) { return target + ".new."; }

// Removes what earlier runs left behind: temporaries that no live download
// (of this process or another) holds. Best effort.
void removeStaleTemps(const std::string& target) {
  const platform::PathParts parts = platform::splitPath(target);
  auto names = platform::listDir(parts.dir);
  if (!names) return;
  const std::string legacy = parts.base + ".new";
  for (const auto& name : *names) {
    if (name == legacy || name.starts_with(legacy + ".")) platform::removeIfUnheld(platform::joinPath(parts.dir, name));
  }
}

// The running executable's file, links resolved.
base::Result<std::string> targetPath(const Seams& seams) {
  auto exe = seams.executablePath();
  if (!exe) return base::fail(base::wrap("executable path", exe.error()));
  auto resolved = platform::evalSymlinks(*exe);
  if (!resolved) return base::fail(base::wrap("eval symlinks", resolved.error()));
  return std::move(*resolved);
}

}  // namespace

std::shared_ptr<Updater> Updater::New(std::string dispatcherURL, std::string currentVersion, std::string binaryName,
                                      base::Clock::duration checkInterval, Seams seams, std::string releaseKey) {
  return std::make_shared<Updater>(std::move(dispatcherURL), std::move(currentVersion), std::move(binaryName),
                                   checkInterval, std::move(seams), std::move(releaseKey));
}

Updater::Updater(std::string dispatcherURL, std::string currentVersion, std::string binaryName,
                 base::Clock::duration checkInterval, Seams seams, std::string releaseKey)
    : DispatcherURL(std::move(dispatcherURL)),
      CurrentVersion(std::move(currentVersion)),
      BinaryName(std::move(binaryName)),
      CheckInterval(checkInterval),
      ReleaseKey(std::move(releaseKey)),
      seams_(std::move(seams)),
      versionClient_(base::http::Options{.timeout = seams_.versionTimeout}),
      downloadClient_(base::http::Options{.lowSpeedBytes = seams_.lowSpeedBytes, .lowSpeedTime = seams_.lowSpeedTime}) {}

void Updater::Run(std::stop_token token) {
  // A download that a crash or a kill cut short leaves its temporary file;
  // the next start clears it away.
  if (auto target = targetPath(seams_)) removeStaleTemps(*target);
  checkAndUpdate();
  base::Ticker ticker(CheckInterval);
  while (ticker.wait(token)) checkAndUpdate();
}

void Updater::checkAndUpdate() {
  auto latest = fetchLatest();
  auto& figures = base::metrics::daemon();
  if (!latest) {
    figures.updateFailed.add();
    figures.updaterError.log("[updater] version check failed: " + latest.error().message);
    return;
  }
  if (latest->Version == CurrentVersion) {
    figures.updateCurrent.add();
    return;
  }
  // Before anything of the announcement is believed or even logged: an
  // unsigned one may come from whoever took over the dispatcher, and its
  // changelog is theirs to write.
  if (!ReleaseKey.empty()) {
    if (auto signedByPool = verifyRelease(ReleaseKey, *latest, platform::osName(), platform::archName(), BinaryName);
        !signedByPool) {
      figures.updateRefused.add();
      figures.updaterError.log(
          fmt::format("[updater] release {} refused: {}", base::untrusted(latest->Version),
                      signedByPool.error().message));
      return;
    }
  }
  base::logf("[updater] new version available: {} → {} ({})", CurrentVersion, base::untrusted(latest->Version),
             base::untrusted(latest->Changelog));
  if (auto st = download(*latest); !st) {
    figures.updateFailed.add();
    // The error may quote the announced URL, which is the announcer's text.
    figures.updaterError.log("[updater] download failed: " + base::untrusted(st.error().message, 1024));
    return;
  }
  figures.updateInstalled.add();
  if (seams_.holdRestart) seams_.holdRestart();
  base::logf("[updater] updated to {} — restarting", base::untrusted(latest->Version));
  reexec();
}

base::Result<VersionInfo> Updater::fetchLatest() {
  // The values go in as they are: the dispatcher knows these names and none
  // of them needs escaping.
  const std::string url = fmt::format("{}/v1/version?os={}&arch={}&binary={}", DispatcherURL, platform::osName(),
                                      platform::archName(), BinaryName);
  // Not bound to the root context: a stop waits for the check to end.
  auto resp = versionClient_.send(base::http::Request{.method = "GET", .url = url}, std::stop_token{});
  if (!resp) return base::fail(resp.error());
  if (resp->status != 200) return base::fail(fmt::format("version endpoint: {}", resp->status));
  if (resp->readError) return base::fail(*resp->readError);
  return decodeVersionInfo(resp->body, !ReleaseKey.empty());
}

base::Result<VersionInfo> decodeVersionInfo(std::string_view body, bool withSignature) {
  VersionInfo info;
  std::vector<base::json::Field> fields = {
      {"version", &info.Version},
      {"download_url", &info.DownloadURL},
      {"sha256", &info.SHA256},
      {"changelog", &info.Changelog},
  };
  // Without a key the member is not read at all, so an answer that carries
  // one, of whatever type, decodes exactly as it always did.
  if (withSignature) fields.emplace_back("signature", &info.Signature);
  auto decoded = base::json::decodeFirst(body, fields);
  if (!decoded) return base::fail(decoded.error());
  return info;
}

base::Status Updater::download(const VersionInfo& info) {
  // The temporary file is opened when the first byte of the body arrives
  // (or once the exchange is over, for an empty body), so a request that
  // never reached the peer reports the client's error and leaves no file.
  std::string target;
  std::string temp;
  std::optional<platform::WriteFile> file;
  std::optional<base::Error> openError;
  Sha256 digest;

  auto open = [&]() -> base::Status {
    auto resolved = targetPath(seams_);
    if (!resolved) return base::fail(resolved.error());
    target = std::move(*resolved);
    removeStaleTemps(target);
    // A fresh file of our own: never one a stale link points through, and
    // never one another daemon sharing this executable is writing.
    auto f = platform::WriteFile::createTemp(tempPrefix(target), 0755);
    if (!f) return base::fail(base::wrap("create temp", f.error()));
    temp = f->path();
    file.emplace(std::move(*f));
    return {};
  };
  auto discard = [&] {
    if (!file) return;
    file->close();
    platform::removeFile(temp);
  };

  std::uint64_t received = 0;
  const base::http::Sink sink = [&](std::string_view chunk) -> base::Status {
    received += chunk.size();
    if (received > seams_.maxReleaseBytes) {
      return base::fail(fmt::format("release exceeds the {} limit", sizeWords(seams_.maxReleaseBytes)));
    }
    if (!file) {
      if (auto st = open(); !st) {
        openError = st.error();
        return st;
      }
    }
    // File first, then digest: what is hashed is what was written.
    if (auto w = file->write(chunk); !w) return base::fail(w.error());
    digest.update(chunk);
    if (seams_.reached && received == chunk.size()) seams_.reached("downloading");
    return {};
  };

  // The status is not looked at: an error page is refused by its digest.
  auto resp = downloadClient_.stream(base::http::Request{.method = "GET", .url = info.DownloadURL}, std::stop_token{},
                                     sink);
  if (openError) return base::fail(*openError);
  if (!resp) {
    discard();
    return base::fail(resp.error());
  }
  if (resp->readError) {
    discard();
    return base::fail(base::wrap("download", *resp->readError));
  }
  if (!file) {
    if (auto st = open(); !st) return st;
  }
  // On disk before it can be renamed over the executable: a crash or power
  // loss right after the rename must not leave an empty daemon behind.
  if (auto synced = file->sync(); !synced) {
    discard();
    return base::fail(base::wrap("download", synced.error()));
  }
  // The file stays open, and so held, until it has been renamed: no other
  // daemon's clean-up can take it away between the check and the rename.
  if (info.SHA256.empty()) {
    discard();
    return base::fail("release announcement carries no SHA-256 digest");
  }
  const std::string got = digest.hexDigest();
  if (got != info.SHA256) {
    discard();
    return base::fail(fmt::format("checksum mismatch: want {} got {}", info.SHA256, got));
  }
  if (seams_.reached) seams_.reached("verified");
  if (auto r = platform::replaceExecutable(temp, target); !r) {
    discard();
    return base::fail(base::wrap("rename", r.error()));
  }
  file->close();  // a failure to close is not looked at
  if (seams_.reached) seams_.reached("renamed");
  return {};
}

void Updater::reexec() {
  // The path as the platform reports it, not resolved here; the file
  // behind it is the one just renamed into place.
  auto exe = seams_.executablePath();
  if (!exe) {
    base::logf("[updater] reexec: {} — exiting for service manager to restart", exe.error());
    seams_.exitProcess(0);
    return;
  }
  // Same arguments and environment: the configuration comes from them.
  const std::string err = seams_.execReplace(*exe, platform::args(), platform::environment());
  base::logf("[updater] exec failed: {} — exiting for service manager to restart", err);
  seams_.exitProcess(0);
}

}  // namespace devudize::updater

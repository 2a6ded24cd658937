#include "internal/updater/signature.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>

namespace devudize::updater {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string releaseMessage(std::string_view version, std::string_view os, std::string_view arch,
                           std::string_view binary, std::string_view sha256) {
  return fmt::format("devudize release\n{}\n{}\n{}\n{}\n{}", version, os, arch, binary, sha256);
}

base::Result<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return base::fail("base64 length not a multiple of 4");
  std::size_t pad = 0;
  if (text.ends_with("==")) {
    pad = 2;
  } else if (text.ends_with("=")) {
    pad = 1;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Characters of this group that carry data; "=" anywhere else is not
    // in the alphabet and fails below.
    const std::size_t data = i + 4 == text.size() ? 4 - pad : 4;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int v = 0;
      if (j < data) {
        v = base64Value(text[i + j]);
        if (v < 0) return base::fail(fmt::format("base64: bad character at offset {}", i + j));
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // A padded group must leave the bits it does not use at zero, or two
    // texts would decode to the same bytes.
    if ((data == 2 && (group & 0xffff) != 0) || (data == 3 && (group & 0xff) != 0)) {
      return base::fail("base64: non-zero bits after the last byte");
    }
    out += static_cast<char>(group >> 16);
    if (data >= 3) out += static_cast<char>((group >> 8) & 0xff);
    if (data == 4) out += static_cast<char>(group & 0xff);
  }
  return out;
}

base::Status verifyRelease(std::string_view releaseKey, const VersionInfo& info, std::string_view os,
                           std::string_view arch, std::string_view binary) {
  // The build checks the key's form; this only keeps a bad one from ever
  // letting a release through.
  auto key = decodeBase64(releaseKey);
  PKey pkey;
  if (key && key->size() == kKeyBytes) {
    pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(*key), key->size()));
  }
  if (!pkey) {
    ERR_clear_error();
    return base::fail("release key is not an Ed25519 public key in base64");
  }

  if (info.Signature.empty()) return base::fail("no signature");
  auto sig = decodeBase64(info.Signature);
  if (!sig) return base::fail("signature is not base64");
  if (sig->size() != kSignatureBytes) {
    return base::fail(fmt::format("signature is {} bytes, want {}", sig->size(), kSignatureBytes));
  }
  // The fields are joined by line feeds; one inside a field could make two
  // different releases share a message.
  for (std::string_view field : {std::string_view(info.Version), os, arch, binary, std::string_view(info.SHA256)}) {
    if (field.find('\n') != std::string_view::npos) return base::fail("a signed field holds a line feed");
  }

  const std::string message = releaseMessage(info.Version, os, arch, binary, info.SHA256);
  MdCtx ctx(EVP_MD_CTX_new());
  const bool good = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), bytes(*sig), sig->size(), bytes(message), message.size()) == 1;
  // A failed check may leave entries on this thread's OpenSSL error queue,
  // where the HTTP client's TLS layer would later take them for its own.
  ERR_clear_error();
  if (!good) return base::fail("signature does not verify against the release key");
  return {};
}

}  // namespace devudize::updater

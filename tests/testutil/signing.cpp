/*
 * Makes an Ed25519 key pair with OpenSSL for tests, signs and verifies messages with it, and
 * exports the public half as base64 and the private half as PEM. The key is generated once in the
 * constructor and only read afterwards. Failures of key generation, signing or export throw,
 * whereas a signature that does not verify yields false.
 */
#include "tests/testutil/signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>
#include <vector>

namespace devudize::testutil {

// Sole owner of the OpenSSL key; freeing a null pointer is harmless, so a failed generation
// unwinds cleanly.
struct SigningKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

std::string base64(std::string_view bytes) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock writes but
  // does not count: 32 bytes need 4 * 11 + 1 = 45, and n is 44.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

SigningKey::SigningKey() : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key_->pkey) throw std::runtime_error("Ed25519 key generation failed");
}

// Defined here because destroying the unique_ptr needs the complete Key.
SigningKey::~SigningKey() = default;

std::string SigningKey::publicBase64() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key_->pkey, raw, &len) != 1 || len != sizeof raw) {
    throw std::runtime_error("Ed25519 public key not available");
  }
  return base64(std::string_view(reinterpret_cast<const char*>(raw), len));
}

std::string SigningKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 hashes internally, so the digest must be null and the message goes through in one
  // call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
          1) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return base64(std::string_view(reinterpret_cast<const char*>(sig), len));
}

bool SigningKey::verifies(std::string_view message, std::string_view signatureBase64) const {
  std::vector<unsigned char> sig(signatureBase64.size());
  int n = EVP_DecodeBlock(sig.data(), reinterpret_cast<const unsigned char*>(signatureBase64.data()),
                          static_cast<int>(signatureBase64.size()));
  // Input that is not valid base64, such as a length not divisible by four, counts as a failed
  // verification. For a 64-byte signature, 88 characters decode to 66, and the two padding signs
  // bring n back to 64.
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (auto it = signatureBase64.rbegin(); it != signatureBase64.rend() && *it == '='; ++it) --n;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), static_cast<size_t>(n),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string SigningKey::privatePEM() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_->pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("PEM encoding failed");
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO, so it is copied out before the BIO is freed on return.
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace devudize::testutil

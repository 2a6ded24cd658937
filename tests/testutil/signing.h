// Ed25519 keys for tests that sign releases the way a pool's offline release
// key does, so the updater and devdispatcher can be driven with a key that
// is trusted and one that is not.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace devudize::testutil {

// Standard base64 with padding, no line breaks.
std::string base64(std::string_view bytes);

// A fresh Ed25519 key pair.
class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The 32 raw bytes of the public key in base64: the form of the
  // DEVUDIZE_RELEASE_PUBKEY build setting.
  std::string publicBase64() const;
  // base64 of the 64-byte signature over `message`.
  std::string sign(std::string_view message) const;
  // Whether `signatureBase64` is this key's signature over `message`.
  bool verifies(std::string_view message, std::string_view signatureBase64) const;
  // The private key as PKCS#8 PEM, as `openssl genpkey -algorithm ed25519`
  // writes it.
  std::string privatePEM() const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

}  // namespace devudize::testutil

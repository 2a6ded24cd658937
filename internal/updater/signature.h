// Release signatures: the check that lets a pool's offline key, rather than
// whoever answers the version endpoint, decide which executable the daemon
// installs.
//
// A build with a release key (the DEVUDIZE_RELEASE_PUBKEY setting) installs a
// release only when its announcement carries "signature": the base64 of an
// Ed25519 signature, by that key, over the UTF-8 text
//
//   devudize release\n<version>\n<os>\n<arch>\n<binary>\n<sha256>
//
// with no line feed at the end. The os, arch and binary are the daemon's own
// (what it asked for), so a signature made for another platform's build or
// another executable cannot be replayed for this one; the sha256 is the
// announced digest that the download is then held to, so the signature
// covers the bytes installed without the daemon holding them first.
// download_url and changelog are not covered: where the bytes come from does
// not matter once their digest is signed, and the changelog is only shown.
//
// Versions are not ordered, so a release that was once signed stays
// installable: an old, signed release can be announced again.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/updater/updater.h"

namespace devudize::updater {

// The text a release signature is made over (see above).
std::string releaseMessage(std::string_view version, std::string_view os, std::string_view arch,
                           std::string_view binary, std::string_view sha256);

// Checks `info.Signature` against `releaseKey` (the 32 raw bytes of an
// Ed25519 public key in base64) for a release of `binary` on `os`/`arch`.
// The error is the reason the release is refused: "no signature",
// "signature is not base64", "signature is N bytes, want 64", "signature
// does not verify against the release key", or a field that holds a line
// feed, which would make the message ambiguous. A key that is not 32 bytes
// of base64 refuses every release.
base::Status verifyRelease(std::string_view releaseKey, const VersionInfo& info, std::string_view os,
                           std::string_view arch, std::string_view binary);

// Decodes standard base64 (RFC 4648 section 4) strictly: the alphabet
// A-Z a-z 0-9 + /, padded with "=" to a multiple of four characters, no
// blanks or line breaks, and unused bits of the last character zero, so
// every byte string has exactly one accepted form.
base::Result<std::string> decodeBase64(std::string_view text);

}  // namespace devudize::updater

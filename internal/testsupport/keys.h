// Signing keys and signatures made by the openssl command line, for tests
// that check the project's signature code against an independent
// implementation (certificates are made in memory, pki.h).
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "absl/strings/escaping.h"
#include "gtest/gtest.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::testsupport {

// Standard base64 with padding. (Abseil's string_view here is its own
// type, not std::string_view.)
inline std::string Base64(std::string_view bytes) {
  return absl::Base64Escape(absl::string_view(bytes.data(), bytes.size()));
}

// A key pair made by openssl in a private directory.
class OpensslKey {
 public:
  // kind: "ed25519", "p256" or "p384"; `name` tells keys of one kind apart
  // in the same directory.
  OpensslKey(const TempDir& dir, const std::string& kind, const std::string& name = "")
      : dir_(dir), kind_(kind), name_(kind + name) {
    const std::string pem = dir_.File(name_ + ".pem");
    if (kind == "ed25519") {
      Sh("openssl genpkey -algorithm ed25519 -out " + pem + " 2>/dev/null");
    } else {
      const std::string curve = kind == "p256" ? "P-256" : "P-384";
      Sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve + " -out " + pem +
         " 2>/dev/null");
    }
    Sh("openssl pkey -in " + pem + " -pubout -outform DER -out " + dir_.File(name_ + ".der"));
    Sh("openssl pkey -in " + pem + " -pubout -out " + dir_.File(name_ + ".pub.pem"));
    spki_ = ReadBytes(dir_.File(name_ + ".der"));
  }

  // The DER SubjectPublicKeyInfo and its base64.
  [[nodiscard]] const std::string& spki() const { return spki_; }
  [[nodiscard]] std::string SpkiBase64() const { return Base64(spki_); }
  // The raw 32-byte Ed25519 key (the tail of its SubjectPublicKeyInfo).
  [[nodiscard]] std::string RawBase64() const { return Base64(spki_.substr(spki_.size() - 32)); }
  // The OpenSSH line's base64 field, converted by ssh-keygen (ECDSA only:
  // ssh-keygen cannot import Ed25519 keys from PKCS#8).
  [[nodiscard]] std::string SshBase64() const {
    std::istringstream line(Sh("ssh-keygen -i -m PKCS8 -f " + dir_.File(name_ + ".pub.pem")));
    std::string type, b64;
    line >> type >> b64;
    return b64;
  }

  // openssl's signature over `payload`: pure Ed25519, or ECDSA with SHA-256
  // as DER.
  [[nodiscard]] std::string Sign(std::string_view payload) const {
    const std::string in = dir_.File("payload-" + std::to_string(counter_));
    const std::string out = dir_.File("sig-" + std::to_string(counter_++));
    WriteBytes(in, payload);
    const std::string pem = dir_.File(name_ + ".pem");
    if (kind_ == "ed25519") {
      Sh("openssl pkeyutl -sign -rawin -inkey " + pem + " -in " + in + " -out " + out);
    } else {
      Sh("openssl dgst -sha256 -sign " + pem + " -out " + out + " " + in);
    }
    return ReadBytes(out);
  }

 private:
  const TempDir& dir_;
  std::string kind_;
  std::string name_;
  std::string spki_;
  mutable int counter_ = 0;
};

}  // namespace morlend::testsupport

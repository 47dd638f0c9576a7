// Sets of trusted keys and the signer-line file format.
//
// A signers file is plain text, one key per line:
//   <algorithm> <base64 key> <key-id> [<backend>]
// Lines are numbered from 1, counting every line. Each line is stripped of
// surrounding white space; empty lines and lines starting with "#" are
// skipped; no comment may follow content. Key ids are unique in a file. A
// line, with its line feed, fits in 1 MiB. One bad line rejects the file.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/signing/signing.h"

namespace morlend::signing {

inline constexpr char kTrustedSignersPath[] = "/etc/morlend/trusted-signers";
// What LoadSignersFrom appends to the source of a file that does not exist.
inline constexpr char kAbsentSuffix[] = " (absent)";
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;
inline constexpr size_t kInitialLineBuffer = size_t{64} << 10;

inline const base::Error ErrNoTrustedSigners =
    base::NewSentinel("signing: no trusted signers configured");
inline const base::Error ErrNoSignerVerified =
    base::NewSentinel("signing: no trusted signer produced this signature");

// An immutable list of keys in file order and a label of where it came
// from. A default-constructed set is absent: it has no keys and its source
// is "none". Copies share the list.
class SignerSet {
 public:
  SignerSet() = default;
  SignerSet(std::string source, std::vector<PublicKey> keys);

  [[nodiscard]] bool Absent() const { return !keys_; }
  [[nodiscard]] bool Empty() const { return Len() == 0; }
  [[nodiscard]] size_t Len() const { return keys_ ? keys_->size() : 0; }
  [[nodiscard]] std::string Source() const { return keys_ ? source_ : "none"; }
  [[nodiscard]] std::vector<PublicKey> Keys() const {
    return keys_ ? *keys_ : std::vector<PublicKey>{};
  }

  // The first key in file order that verifies `signature` over `payload`.
  // Errors wrap ErrNoTrustedSigners ("... (SOURCE)") for an absent or empty
  // set and ErrNoSignerVerified ("... (N key(s) from SOURCE)") otherwise.
  [[nodiscard]] base::Result<PublicKey> Verify(std::string_view payload,
                                               std::string_view signature) const;

  // The digest of the sorted texts "<algorithm> <encoded> <key-id>": the
  // same for any order of lines and any backend fields.
  [[nodiscard]] base::Result<std::string> Digest() const;

 private:
  std::string source_;
  std::shared_ptr<const std::vector<PublicKey>> keys_;
};

// A source of bytes: Read fills up to `buf.size()` bytes and returns how
// many, 0 at the end of the input.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  [[nodiscard]] virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

// Parses signer lines from `in`; `source` names the input in messages:
//   "signing: SOURCE:3: expected \"<algorithm> <base64 key> <key-id>\", got
//   2 field(s)", "signing: SOURCE:3: too many fields; ...",
//   "signing: SOURCE:3: <ParsePublicKey error>",
//   "signing: SOURCE:5: key-id \"a\" is already used on line 3; ...",
//   "signing: reading SOURCE: <read error or over-long line>".
[[nodiscard]] base::Result<SignerSet> ParseSigners(ByteReader& in, std::string_view source);
[[nodiscard]] base::Result<SignerSet> ParseSigners(std::string_view text, std::string_view source);

// A set and, when loading failed, why. On failure the set is empty (not
// absent) and its source is the path. Not a Result: callers use the empty
// set, and its source, even when loading failed.
struct LoadedSigners {
  SignerSet set;
  std::optional<base::Error> error;
};

// The signers in the file at `path`. A missing file gives an empty set
// whose source is "PATH (absent)" and no error; another open failure gives
// "signing: opening PATH: ..."; otherwise ParseSigners of the file.
[[nodiscard]] LoadedSigners LoadSignersFrom(const std::string& path);

// LoadSignersFrom(kTrustedSignersPath).
[[nodiscard]] LoadedSigners LoadTrustedSigners();

}  // namespace morlend::signing

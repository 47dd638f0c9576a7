/*
 * Reads signer lines into SignerSet values and checks signatures against them. LoadSignersFrom
 * wraps an opened file in FdReader, and ParseSigners over text wraps it in StringReader. Either
 * reader feeds LineScanner, which ParseSigners drains line by line, parsing each key with
 * ParsePublicKey and stopping at the first bad line. The resulting SignerSet keeps its keys behind
 * a shared pointer to a const vector, so copies share one list and Verify and Digest only read it.
 */
#include "internal/signing/signers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/canonical/digest.h"

namespace morlend::signing {

SignerSet::SignerSet(std::string source, std::vector<PublicKey> keys)
    : source_(std::move(source)),
      keys_(std::make_shared<const std::vector<PublicKey>>(std::move(keys))) {}

base::Result<PublicKey> SignerSet::Verify(std::string_view payload,
                                          std::string_view signature) const {
  // Absent and empty sets both fail here. Source reads "none" for a default-constructed set and
  // the parse source otherwise, e.g. "(f)" for a set parsed only from comments.
  if (Empty()) return base::Failf("%w (%s)", ErrNoTrustedSigners, Source());
  // Keys are tried in file order and the first that verifies is returned. When one key appears on
  // two lines, the earlier line's key-id and backend are the ones reported.
  for (const PublicKey& key : *keys_) {
    if (key.Verify(payload, signature)) return key;
  }
  // Len counts every key tried, giving e.g. "(3 key(s) from file)".
  return base::Failf("%w (%d key(s) from %s)", ErrNoSignerVerified, Len(), Source());
}

base::Result<std::string> SignerSet::Digest() const {
  std::vector<std::string> texts;
  // An absent set has a null keys_ and digests an empty list, so it matches a set parsed from
  // comments only.
  if (keys_) {
    texts.reserve(keys_->size());
    for (const PublicKey& k : *keys_)
      texts.push_back(k.algorithm + " " + k.encoded + " " + k.key_id);
  }
  std::sort(texts.begin(), texts.end());
  return canonical::Digest(texts);
}

namespace {

class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string_view text) : text_(text) {}
  // Copies as much as fits and consumes it. Once text_ is empty every call returns 0, which
  // LineScanner takes as the end of input. The viewed text must outlive the reader.
  base::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), text_.size());
    std::memcpy(buf.data(), text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

class FdReader : public ByteReader {
 public:
  FdReader(int fd, const std::string& path) : fd_(fd), path_(path) {}
  // Retries reads interrupted by a signal; any other errno becomes a PathError naming the file.
  // Short reads are returned as they are, and LineScanner calls again until it gets 0.
  base::Result<size_t> Read(std::span<char> buf) override {
    while (true) {
      const ssize_t n = read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(base::PathError("read", path_, errno));
    }
  }

 private:
  int fd_;
  // A reference, so the path passed in must outlive the reader; LoadSignersFrom keeps it alive for
  // the whole parse.
  const std::string& path_;
};

// Hands out lines (without their line feed) from a reader, refusing any
// line that with its line feed exceeds kMaxLineBytes. The buffer starts at
// kInitialLineBuffer and grows only as far as a long line needs.
class LineScanner {
 public:
  explicit LineScanner(ByteReader& in) : in_(in) { buf_.reserve(kInitialLineBuffer); }

  // The next line, std::nullopt at the end of the input.
  base::Result<std::optional<std::string_view>> Next() {
    while (true) {
      // Searches only bytes not yet known to be free of line feeds, so each byte is scanned once
      // even when a long line arrives over many reads.
      const size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        // Counts the line feed. With kMaxLineBytes = 1048576, a 1048575-byte line plus its feed
        // gives 1048576 and passes, while a 1048576-byte line plus its feed gives 1048577 and is
        // refused.
        if (nl + 1 - start_ > kMaxLineBytes) return tooLong();
        // The view points into buf_ and is valid only until the next call, which may erase or
        // resize buf_. Callers must copy what they keep.
        std::string_view line(buf_.data() + start_, nl - start_);
        start_ = scanned_ = nl + 1;
        ++line_;
        return line;
      }
      scanned_ = buf_.size();
      // A final line without a line feed may use the whole limit; one byte
      // more is only known to be too much once it has arrived.
      if (buf_.size() - start_ > kMaxLineBytes) return tooLong();
      if (eof_) {
        // Only reached with nothing pending, so a trailing line feed does not produce an extra
        // empty line.
        if (start_ == buf_.size()) return std::optional<std::string_view>();
        std::string_view line(buf_.data() + start_, buf_.size() - start_);
        start_ = scanned_ = buf_.size();
        ++line_;
        return line;
      }
      TRY(fill());
    }
  }

  // The number of the line Next returned last, counting from 1.
  [[nodiscard]] int line_number() const { return line_; }

 private:
  std::unexpected<base::Error> tooLong() const {
    // line_ + 1 because the offending line has not been counted yet.
    return base::Failf("line %d is longer than %d bytes", line_ + 1, kMaxLineBytes);
  }

  base::Result<void> fill() {
    // Drop the lines already handed out; the pending one moves to the front.
    buf_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    // Reads at least kInitialLineBuffer, or as much again as is pending so a long line doubles the
    // buffer, but never lets it pass kMaxLineBytes + 1. For example, with 100 KiB pending it asks
    // for 100 KiB more. That one byte over the limit lets Next tell an over-long final line from
    // one that fits exactly. want stays at least 1 because Next refuses pending text over the
    // limit before calling fill.
    const size_t want =
        std::min(std::max(kInitialLineBuffer, buf_.size()), kMaxLineBytes + 1 - buf_.size());
    const size_t old = buf_.size();
    buf_.resize(old + want);
    auto n = in_.Read(std::span<char>(buf_.data() + old, want));
    // Shrinks back to the bytes actually read, also when Read fails, so buf_ never keeps the
    // unread tail.
    buf_.resize(old + (n ? *n : 0));
    if (!n) return base::Fail(n.error());
    // A zero-byte read ends the input; Next then hands out any pending bytes as a final line.
    if (*n == 0) eof_ = true;
    return {};
  }

  ByteReader& in_;
  std::string buf_;
  size_t start_ = 0;    // where the pending line begins
  size_t scanned_ = 0;  // [start_, scanned_) holds no line feed
  bool eof_ = false;
  int line_ = 0;
};

}  // namespace

base::Result<SignerSet> ParseSigners(ByteReader& in, std::string_view source) {
  LineScanner scanner(in);
  std::vector<PublicKey> keys;
  // Maps each key-id to the line that first used it. std::less<> lets find take a string_view
  // without building a string.
  std::map<std::string, int, std::less<>> first_line;
  while (true) {
    auto next = scanner.Next();
    if (!next) return base::Failf("signing: reading %s: %w", source, next.error());
    if (!next->has_value()) break;
    const int n = scanner.line_number();
    // Trimming first means an indented "#" still starts a comment, while a "#" after content is
    // ordinary field text.
    const std::string_view line = base::TrimUnicodeSpace(**next);
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string_view> fields = base::SplitUnicodeFields(line);
    if (fields.size() < 3) {
      return base::Failf(
          "signing: %s:%d: expected \"<algorithm> <base64 key> <key-id>\", got %d field(s)", source,
          n, fields.size());
    }
    // A fourth field is the backend. A fifth has no meaning, so "ed25519 KEY a b #c" is refused
    // rather than reading "#c" as a comment.
    if (fields.size() > 4) {
      return base::Failf("signing: %s:%d: too many fields; a key-id may not contain spaces", source,
                         n);
    }
    // The key is checked before the key-id, so a line with both a bad key and a repeated id
    // reports the key error.
    auto key = ParsePublicKey(fields[0], fields[1]);
    if (!key) return base::Failf("signing: %s:%d: %w", source, n, key.error());
    const std::string_view id = fields[2];
    if (auto it = first_line.find(id); it != first_line.end()) {
      return base::Failf(
          "signing: %s:%d: key-id %q is already used on line %d; the audit log identifies "
          "signers by this field, so it must be unique",
          source, n, id, it->second);
    }
    first_line.emplace(std::string(id), n);
    // encoded keeps the base64 text exactly as written, which Digest relies on.
    keys.push_back(PublicKey{.algorithm = std::string(fields[0]),
                             .key_id = std::string(id),
                             .backend = fields.size() == 4 ? std::string(fields[3]) : "",
                             .key = std::move(*key),
                             .encoded = std::string(fields[1])});
  }
  // A file of only comments gives a set that is empty but not absent.
  return SignerSet(std::string(source), std::move(keys));
}

base::Result<SignerSet> ParseSigners(std::string_view text, std::string_view source) {
  StringReader in(text);
  return ParseSigners(in, source);
}

LoadedSigners LoadSignersFrom(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of child processes, and O_NOCTTY stops a terminal device
  // from becoming the controlling terminal.
  auto fd = base::Open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (!fd) {
    // A missing file is not an error; the suffix on the source shows that the file was absent.
    if (base::Is(fd.error(), base::ErrNotExist)) {
      return LoadedSigners{SignerSet(path + kAbsentSuffix, {}), std::nullopt};
    }
    return LoadedSigners{SignerSet(path, {}),
                         base::Errorf("signing: opening %s: %w", path, fd.error())};
  }
  // A directory opens successfully, so it reaches ParseSigners and fails there with a reading
  // error.
  FdReader in(fd->get(), path);
  auto set = ParseSigners(in, path);
  // Keys parsed before the bad line are dropped, and the set is empty with the plain path as
  // source.
  if (!set) return LoadedSigners{SignerSet(path, {}), std::move(set).error()};
  return LoadedSigners{std::move(*set), std::nullopt};
}

LoadedSigners LoadTrustedSigners() { return LoadSignersFrom(kTrustedSignersPath); }

}  // namespace morlend::signing

// Files and directories for tests and benchmarks: reading and writing
// whole files, and a private temporary directory removed with everything
// in it. Header-only and free of GoogleTest.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "internal/testsupport/poll_until.h"

namespace morlend::testsupport {

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A fresh directory under the temporary directory, removed with everything
// in it (even after a test took its write permission away).
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "morlend-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    // A peer that is still ending (a dbus-daemon removing its socket) can
    // take a file away while the tree is removed, which stops remove_all
    // half-way; further passes remove the rest.
    (void)PollUntil(
        [&] {
          std::filesystem::remove_all(path_, ec);
          return !std::filesystem::exists(path_, ec) && !ec;
        },
        std::chrono::seconds(1), std::chrono::milliseconds(10));
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `text` to `name` below the directory, creating the directories
  // between, gives it `mode`, and returns its path.
  std::string Write(const std::string& name, std::string_view text,
                    std::filesystem::perms mode = std::filesystem::perms(0644)) const {
    const std::string p = File(name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    WriteBytes(p, text);
    std::filesystem::permissions(p, mode);
    return p;
  }

 private:
  std::string path_;
};

// The names of the entries of `dir`, sorted; none when it cannot be listed.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The source tree, from MORLEND_SOURCE_DIR (which CTest sets for every
// test), else the working directory.
inline std::string SourceDir() {
  const char* src = ::getenv("MORLEND_SOURCE_DIR");
  return src != nullptr ? src : ".";
}

// A file of the source tree, e.g. "internal/testsupport/testdata/lifeline.py".
inline std::string SourcePath(const std::string& relative) { return SourceDir() + "/" + relative; }

}  // namespace morlend::testsupport

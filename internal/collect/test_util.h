// Helpers shared by this package's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "internal/base/file.h"
#include "internal/testsupport/testsupport.h"

namespace morlend::collect::testing {

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  ASSERT_TRUE(out) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// An executable /bin/sh script at `dir`/`name`; returns its path.
inline std::string WriteScript(const std::string& dir, const std::string& name,
                               const std::string& body) {
  std::string path = dir + "/" + name;
  WriteFile(path, "#!/bin/sh\n" + body, 0755);
  return path;
}

// The path of a file under testdata/: below MORLEND_SOURCE_DIR when the test
// runs under CTest, else beside this header, so a test binary run by hand
// finds its fixtures too.
inline std::string FixturePath(const std::string& name) {
  if (const char* root = getenv("MORLEND_SOURCE_DIR")) {
    return std::string(root) + "/internal/collect/testdata/" + name;
  }
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/testdata/" + name;
}

// The contents of a file under testdata/.
inline std::string Fixture(const std::string& name) {
  std::string path = FixturePath(name);
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text ? *text : std::string();
}

}  // namespace morlend::collect::testing

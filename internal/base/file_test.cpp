#include "internal/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "internal/testsupport/testsupport.h"

namespace morlend::base {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  testsupport::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(ReadFileTest, ReadsWholeFileUpToTheLimit) {
  const std::string data(200000, 'x');
  const std::string path = Write("f", data + std::string("\0end", 4));
  auto got = ReadFile(path);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, data + std::string("\0end", 4));

  auto exact = ReadFile(path, data.size() + 4);
  ASSERT_TRUE(exact.has_value());
  auto over = ReadFile(path, data.size() + 3);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "read " + path + ": file is larger than 200003 bytes");
}

TEST_F(ReadFileTest, ErrorsNameTheOperationAndPath) {
  auto missing = ReadFile(dir_ + "/absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/absent: no such file or directory");

  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), "read " + dir_ + ": is a directory");

  // A FIFO with no writer, or a device, is refused at once instead of
  // blocking the reader.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    const testsupport::ChildOutput got = testsupport::RunInChild([&path](int fd) {
      ::alarm(10);  // a reader that blocks fails the test instead of hanging it
      auto read = ReadFile(path, 1 << 20);
      return testsupport::WriteAll(fd, read ? "read" : read.error().Message()) ? 0 : 1;
    });
    EXPECT_EQ(got.status, 0) << path;
    EXPECT_EQ(got.text, "read " + path + ": not a regular file");
  }
}

}  // namespace
}  // namespace morlend::base

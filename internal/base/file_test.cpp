#include "internal/base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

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

TEST(WriteAllTest, FillsANonBlockingPipeAndNamesFailures) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  // Many times the pipe's buffer: the writer must wait for the reader
  // instead of giving up when the pipe is full.
  const std::string data(1 << 20, 'w');
  std::string got;
  std::thread drain([&] {
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(reader.get(), buf, sizeof buf);
      if (n == 0) return;
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      if (n < 0) ::usleep(1000);
    }
  });
  const Result<void> wrote = WriteAll(writer.get(), data, "pipe");
  writer.Reset();
  drain.join();
  EXPECT_TRUE(wrote.has_value());
  EXPECT_EQ(got.size(), data.size());

  const Result<void> bad = WriteAll(reader.get(), "x", "the read end");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "write the read end: bad file descriptor");
  const Errno* err = As<Errno>(bad.error());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->value, EBADF);
}

TEST_F(ReadFileTest, ConfinedDirStaysBelowItsRoot) {
  ASSERT_EQ(::mkdir((dir_ + "/root").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ + "/root/sub").c_str(), 0700), 0);
  Write("outside", "secret");
  Write("root/sub/inside", "data");
  ASSERT_EQ(::symlink("sub/inside", (dir_ + "/root/near").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/outside").c_str(), (dir_ + "/root/absolute").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (dir_ + "/root/up").c_str()), 0);

  const ConfinedDir root(dir_ + "/root");
  for (const std::string rel : {"sub/inside", "near", "sub/../sub/inside"}) {
    auto got = root.Read(rel, 100);
    ASSERT_TRUE(got.has_value()) << rel << ": " << got.error().Message();
    EXPECT_EQ(*got, "data");
  }
  for (const std::string rel : {"../outside", "absolute", "up", "/etc/hostname"}) {
    auto got = root.Read(rel, 100);
    ASSERT_FALSE(got.has_value()) << rel;
    EXPECT_EQ(got.error().Message(),
              "open " + dir_ + "/root/" + rel + ": invalid cross-device link")
        << rel;
  }
  auto big = root.Read("sub/inside", 3);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(),
            "read " + dir_ + "/root/sub/inside: file is larger than 3 bytes");
  auto missing = root.Read("sub/absent", 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));

  const ConfinedDir gone(dir_ + "/no-such-root");
  auto none = gone.Read("x", 100);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrNotExist));
  EXPECT_EQ(none.error().Message(), "open " + dir_ + "/no-such-root/x: no such file or directory");
}

}  // namespace
}  // namespace morlend::base

#include "core/storage/file_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace storage {
namespace file_io_test {

// A file of `size` bytes, read with a bound: its whole text up to the bound, and one byte more
// for a larger one, however the reads come.
TEST(BoundedRead, StopsOneBytePastTheLimit) {
  struct Case {
    std::size_t size;
    std::size_t limit;
    std::size_t read;
  } cases[] = {
      {0, 0, 0},    {0, 10, 0},        {10, 10, 10},       {11, 10, 11},
      {1, 0, 1},    {100000, 10, 11},  {100000, 99999, 100000}, {100000, 200000, 100000},
  };
  for (const Case &c : cases) {
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::string text(c.size, 'x');
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
    ASSERT_EQ(std::fflush(file), 0);
    ASSERT_EQ(::lseek(::fileno(file), 0, SEEK_SET), 0);
    auto read = read_all(::fileno(file), c.limit);
    std::fclose(file);
    ASSERT_TRUE(read.ok()) << c.size << " " << c.limit;
    EXPECT_EQ(read->size(), c.read) << c.size << " " << c.limit;
  }
}

// A pipe's text arrives in pieces; a descriptor that cannot be read is an error, not a text.
TEST(BoundedRead, ReadsPiecesAndReportsAFailedRead) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "abc", 3), 3);
  ASSERT_EQ(::write(ends[1], "def", 3), 3);
  ::close(ends[1]);
  auto read = read_all(ends[0], 5);
  ::close(ends[0]);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "abcdef");

  const int unreadable = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(unreadable, 0);
  EXPECT_FALSE(read_all(unreadable, 5).ok());
  ::close(unreadable);
}

} // namespace file_io_test
} // namespace storage

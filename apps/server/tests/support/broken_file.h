#pragma once
// Makes I/O on a real descriptor fail on demand: while a BrokenFile lives, the descriptor points
// at /dev/null opened the other way round (reads fail on a write-only file, writes on a read-only
// one); the file it named comes back when the object goes.

#include <fcntl.h>
#include <unistd.h>

namespace terminal_host::test {

class BrokenFile {
public:
  enum class Fail { Reads, Writes };
  BrokenFile(int fd, Fail fail) : fd_(fd), saved_(::fcntl(fd, F_DUPFD_CLOEXEC, 3)) {
    const int other =
        ::open("/dev/null", (fail == Fail::Reads ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    ::dup3(other, fd_, O_CLOEXEC);
    ::close(other);
  }
  ~BrokenFile() {
    ::dup3(saved_, fd_, O_CLOEXEC);
    ::close(saved_);
  }
  BrokenFile(const BrokenFile &) = delete;
  BrokenFile &operator=(const BrokenFile &) = delete;

private:
  int fd_;
  int saved_;
};

} // namespace terminal_host::test

// calloverdine-server: the terminal host daemon.
#include <cstdio>

int main(int argc, char** argv) {
  std::puts("calloverdine-server 0.1: the daemon is not built yet; it will keep shells in "
            "pseudo-terminals and serve them over QUIC.");
  return 0;
}

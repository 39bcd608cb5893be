// calloverdine-server: the terminal host daemon.
#include "apps/server/gateway/web_server/gateway_starts.h"
#include "apps/server/terminal_host/daemon/program.h"

// Passes the gateway's starts to the daemon; its return value becomes the exit status.
int main(int argc, char **argv) {
  return terminal_host::daemon::program_main(argc, argv, gateway::web_server::gateway_starts());
}

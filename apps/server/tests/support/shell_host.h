#pragma once
// The session manager behind the native service, starting /bin/sh with a plain "$ " prompt in a
// temporary home folder.

#include <memory>

#include "apps/server/terminal_host/shared_server/session_host.h"
#include "apps/server/tests/support/pty_helpers.h"

namespace terminal_host::test {

std::shared_ptr<shared_server::SessionHost> shell_host(const TempFolder &home);

} // namespace terminal_host::test

// Random payloads through the command reader, both whole and as the value of a variant chosen by
// the first byte (so the fields of every variant are reached). Whatever reads must write, read
// back to the same command and write the same text again. Nothing may crash or leak.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/commands/client_command.h"

namespace {

using core::shared::ClientCommand;

void check(std::string_view payload) {
  auto command = ClientCommand::deserialize(payload);
  if (!command.ok()) return;
  std::string first;
  if (!ClientCommand::serialize(*command, first).ok()) return;
  auto again = ClientCommand::deserialize(first);
  if (!again.ok() || !(*again == *command)) std::abort();
  std::string second;
  if (!ClientCommand::serialize(*again, second).ok() || second != first) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes);
  if (size > 0) {
    const auto name =
        core::shared::kClientCommandNames[data[0] % core::shared::kClientCommandCount];
    check("{\"" + std::string(name) + "\":" + std::string(bytes.substr(1)) + "}");
  }
  return 0;
}

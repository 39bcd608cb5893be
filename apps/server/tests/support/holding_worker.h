#pragma once
// A repository worker that serves jobs as the host's do; for the job named "large" it holds
// `megabytes` of memory of its own, written, when it answers (and a moment before), so the pool
// will not keep it.

#include <filesystem>
#include <fstream>

namespace host_test {

inline std::filesystem::path holding_worker(const std::filesystem::path &folder, int megabytes) {
  const std::filesystem::path script = folder / "holding-worker";
  std::ofstream(script) << "#!/usr/bin/perl\n"
                           "$| = 1;\n"
                           "my $held;\n"
                           "while (defined(my $header = <STDIN>)) {\n"
                           "  my $body = <STDIN>;\n"
                           "  if ($header =~ /\"large\"/) {\n"
                           "    $held = 'x' x (" << megabytes << " << 20);\n"
                           "    select(undef, undef, undef, 0.3);\n"
                           "  }\n"
                           "  print \"{\\\"done\\\":{}}\\n\";\n"
                           "}\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

} // namespace host_test

/*
 * Checks how facts about the host are gathered, first the parsers on fixed text and folders, then
 * collect() as a whole. In the parser tests an optional without a value means the input was
 * refused, which is kept apart from an empty list, meaning nothing was found. The Collect tests
 * run the coroutine through run_on_loop with a one-thread pool for blocking work; two of them use
 * ProbePaths to point it at fake programs and a fake DRM folder. The last one uses the default
 * paths, so its result depends on the Linux machine it runs on.
 */
#include "apps/server/terminal_host/host_info/collect.h"
#include "apps/server/terminal_host/host_info/probe.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "apps/server/tests/support/fake_tools.h"

namespace terminal_host::host_info {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using host_test::FakeTools;
using host_test::run_on_loop;

TEST(NvidiaText, Lines) {
  // Covers a CRLF ending, a blank line and stray spaces around fields; a field of "[N/A]" becomes
  // no value instead of failing the line.
  const auto gpus = nvidia_gpus("NVIDIA RTX 4090, 24576, 550.54\r\n\n Tesla T4 , [N/A], [N/A]\n");
  ASSERT_TRUE(gpus);
  ASSERT_EQ(gpus->size(), 2u);
  // Memory is given in MiB and kept in bytes: 24576 * 1048576 = 25769803776.
  EXPECT_EQ((*gpus)[0], (Gpu{"NVIDIA", "NVIDIA RTX 4090", 25769803776ull, "550.54", {"cuda"}}));
  EXPECT_EQ((*gpus)[1], (Gpu{"NVIDIA", "Tesla T4", std::nullopt, std::nullopt, {"cuda"}}));
  // Blank text is a machine without such GPUs: an empty list, not a refusal.
  EXPECT_EQ(nvidia_gpus("\n\n"), std::vector<Gpu>{});
  // One line with too few fields refuses the whole text.
  EXPECT_FALSE(nvidia_gpus("only, two\n"));
  std::string many;
  // 33 lines are one more than the parser takes.
  for (int i = 0; i < 33; ++i)
    many += "GPU, 1, 1\n";
  EXPECT_FALSE(nvidia_gpus(many));
  // Each line is 10 bytes long, so dropping the first 10 leaves exactly 32 lines, which are
  // accepted.
  EXPECT_EQ(nvidia_gpus(many.substr(10))->size(), 32u);
}

// A fake DRM class folder: card<N>/device/{vendor,device,mem_info_vram_total}.
struct FakeDrm {
  // Used here only for its temporary folder; no program is added to it.
  FakeTools dir;
  // An absent vendor or vram leaves that file out altogether, which the reader must tell apart
  // from a file with unusable content.
  void card(const std::string &name, std::optional<std::string> vendor, std::string device,
            std::optional<std::string> vram = {}) {
    const fs::path d = dir.folder() / name / "device";
    fs::create_directories(d);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // anything reads it.
    if (vendor) std::ofstream(d / "vendor") << *vendor;
    std::ofstream(d / "device") << device;
    if (vram) std::ofstream(d / "mem_info_vram_total") << *vram;
  }
};

TEST(DrmListing, CardsSortedByVendorThenModel) {
  FakeDrm drm;
  // Added in the order Intel, AMD, NVIDIA, so the expected order can't come from the card numbers.
  drm.card("card0", "0x8086\n", "0x46a6\n");
  drm.card("card1", "0x1002\n", "0x73bf\n", "17163091968\n");
  // A memory size of 0 is reported as no size, as checked below.
  drm.card("card2", "0x10de\n", "0x2684\n", "0\n");
  // Connectors, render nodes and a bare "card" without a number are not cards: six folders give
  // three GPUs.
  drm.card("card0-DP-1", "0x8086\n", "0x1\n");
  drm.card("renderD128", "0x8086\n", "0x2\n");
  drm.card("card", "0x8086\n", "0x3\n");
  const auto gpus = linux_gpus(drm.dir.folder());
  ASSERT_TRUE(gpus);
  ASSERT_EQ(gpus->size(), 3u);
  // The model is the device id as text, with the file's newline removed.
  EXPECT_EQ((*gpus)[0], (Gpu{"AMD", "0x73bf", 17163091968ull, std::nullopt, {}}));
  EXPECT_EQ((*gpus)[1], (Gpu{"Intel", "0x46a6", std::nullopt, std::nullopt, {}}));
  EXPECT_EQ((*gpus)[2].vendor, "NVIDIA");
  EXPECT_FALSE((*gpus)[2].memory_bytes);
  // A card without a vendor file fails the whole listing rather than being skipped, as does a
  // missing folder.
  drm.card("card3", std::nullopt, "0x1");
  EXPECT_FALSE(linux_gpus(drm.dir.folder()));
  EXPECT_FALSE(linux_gpus(drm.dir.folder() / "missing"));
}

TEST(PythonPackages, Output) {
  EXPECT_EQ(python_packages("[]"), std::vector<SoftwareItem>{});
  // Entries may be objects or [name, version] pairs. Versions are trimmed and the result is sorted
  // by name, so numpy comes before torch.
  EXPECT_EQ(python_packages(R"( [{"name":"torch","version":"2.1"},["numpy","1.26\n"]] )"),
            (std::vector<SoftwareItem>{{"numpy", "1.26"}, {"torch", "2.1"}}));
  // When a name is repeated, the later version wins.
  EXPECT_EQ(python_packages(R"([{"name":"torch","version":"1"},{"name":"torch","version":"2"}])"),
            (std::vector<SoftwareItem>{{"torch", "2"}}));
  // Same shape as the accepted entries above, so it is the name alone that is refused, and the
  // whole list with it.
  EXPECT_FALSE(python_packages(R"([{"name":"scipy","version":"1"}])"));
  EXPECT_FALSE(python_packages(
      R"([["jax","1"],["jax","1"],["jax","1"],["jax","1"],["jax","1"],["jax","1"],["jax","1"]])"));
  EXPECT_FALSE(python_packages("not json"));
  // Text after a complete JSON value is refused too.
  EXPECT_FALSE(python_packages("[] x"));
}

// What the system interpreter prints for `script`, run as the probe runs it but without its time
// limit (a loaded test machine may start Python slowly).
std::optional<std::string> run_system_python(const std::string &script) {
  // Holds the script file and must live until the program has ended, which pclose below waits for.
  FakeTools dir;
  std::ofstream(dir.folder() / "probe.py") << script;
  const std::string command = "/usr/bin/python3 -I -S " + (dir.folder() / "probe.py").string();
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  // fread gives 0 at the end of the output or on an error; both end the loop.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.append(buffer, n);
  // pclose returns the wait status, so a nonzero exit code and a death by signal both drop
  // whatever was printed.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

TEST(PythonPackages, TheScriptSearchesTheSystemPackages) {
  // Isolated and without the site module, the script still reads Debian's package folders.
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no system python3";
  const auto printed = run_system_python(std::string(kPythonPackageScript));
  ASSERT_TRUE(printed);
  // Only the form of the output is checked: the machine may have none of the packages.
  EXPECT_TRUE(python_packages(*printed)) << *printed;
  // The same script telling where it looked.
  std::string paths_script(kPythonPackageScript);
  // This line must stand in the script word for word. If it changes there, find gives npos and
  // replace throws std::out_of_range.
  const std::string_view last = "print(json.dumps(items))";
  paths_script.replace(paths_script.find(last), last.size(), "print(json.dumps(paths))");
  const auto searched = run_system_python(paths_script);
  ASSERT_TRUE(searched);
  if (fs::exists("/usr/lib/python3/dist-packages")) {
    // The quotes are part of the search, so only the exact folder matches and not a longer path
    // containing it.
    EXPECT_NE(searched->find("\"/usr/lib/python3/dist-packages\""), std::string::npos) << *searched;
  }
}

TEST(FileSystemOf, KindAndSizes) {
  // On Linux this is a tmpfs mount, which gives the test a kind that is known beforehand.
  const auto shm = filesystem_of("/dev/shm");
  ASSERT_TRUE(shm);
  EXPECT_EQ(shm->kind, "tmpfs");
  EXPECT_TRUE(shm->total_bytes);
  EXPECT_EQ(shm->read_only, false);
  EXPECT_FALSE(filesystem_of("/no/such/folder"));
  // The explicit length of 6 keeps the NUL inside the string. Handed on as a C string it would
  // read as "/tmp", which exists, so the NUL itself must be refused.
  EXPECT_FALSE(filesystem_of(std::string("/tmp\0x", 6)));
}

TEST(Collect, FakeToolsOnThePathAreProbed) {
  FakeTools tools;
  tools.add("nvidia-smi", "echo 'Fake GPU, 1024, 1.0'");
  tools.add("python3", R"(echo '[{"name":"numpy","version":"9.9"}]')");
  tools.add("git", "exit 0");
  // Not executable, so curl must be missing from the tools below.
  tools.add_plain("curl", "");
  FakeDrm drm;
  // This card is also covered by the fake nvidia-smi. Two GPUs are expected, not three: the
  // nvidia-smi entry takes the place of the NVIDIA card in the DRM folder, and the Intel card is
  // added.
  drm.card("card0", "0x10de\n", "0x2684\n");
  drm.card("card1", "0x8086\n", "0x46a6\n");
  asio::thread_pool blocking(1);
  // The relative entry must be passed over. The only other folder holds the fakes, so tools of the
  // real system can't show up in the result.
  const ProbePaths paths{.search_path = "relative:" + tools.folder().string(),
                         .drm = drm.dir.folder()};
  const HostInfo info = run_on_loop(collect(blocking.get_executor(), std::nullopt, paths));
  EXPECT_GT(info.collected_at_ms, 0u);
  EXPECT_FALSE(info.filesystem);
  // The order is neither the one they were added in nor alphabetical; the comparison pins it.
  EXPECT_EQ(info.software.tools,
            (std::vector<SoftwareItem>{{"python3", {}}, {"git", {}}, {"nvidia-smi", {}}}));
  EXPECT_EQ(info.software.python_packages, (std::vector<SoftwareItem>{{"numpy", "9.9"}}));
  ASSERT_TRUE(info.gpus);
  ASSERT_EQ(info.gpus->size(), 2u);
  EXPECT_EQ((*info.gpus)[0].model, "Fake GPU");
  EXPECT_EQ((*info.gpus)[0].memory_bytes, 1024ull * 1024 * 1024);
  EXPECT_EQ((*info.gpus)[1].vendor, "Intel");
  // Lets work already given to the pool finish; the destructor alone would stop the pool first.
  blocking.join();
}

TEST(Collect, MissingToolsAnswerAbsentAtOnce) {
  FakeTools empty;
  asio::thread_pool blocking(1);
  // Neither nvidia-smi nor the DRM folder exists, so the GPUs are unknown, which is no value
  // rather than an empty list.
  const ProbePaths paths{.search_path = empty.folder().string(), .drm = empty.folder() / "none"};
  const HostInfo info = run_on_loop(collect(blocking.get_executor(), "/tmp", paths));
  EXPECT_FALSE(info.gpus);
  // Tools are different: finding none is a plain empty list, while the packages below have no
  // value without a python3 to ask.
  EXPECT_TRUE(info.software.tools.empty());
  EXPECT_FALSE(info.software.python_packages);
  EXPECT_TRUE(info.filesystem);
  blocking.join();
}

TEST(Collect, ThisMachineIsDescribedWhole) {
  asio::thread_pool blocking(1);
  const HostInfo info = run_on_loop(collect(blocking.get_executor(), "/tmp"));
  EXPECT_EQ(info.os.family, "linux");
  // Holds only where the tests run on this architecture.
  EXPECT_EQ(info.os.architecture, "x86_64");
  // From here on only the presence of values is checked, since they differ between machines.
  EXPECT_TRUE(info.os.name);
  EXPECT_TRUE(info.cpu.model);
  EXPECT_TRUE(info.cpu.logical_cores);
  EXPECT_TRUE(info.cpu.available_parallelism);
  EXPECT_TRUE(info.memory.total_bytes);
  EXPECT_TRUE(info.memory.available_bytes);
  EXPECT_TRUE(info.filesystem);
  blocking.join();
}

} // namespace
} // namespace terminal_host::host_info

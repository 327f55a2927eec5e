// Runs a fuzz target over files, without the fuzzing engine, so that its corpus is an ordinary
// test with any compiler. Arguments: files, or directories whose regular files are all run,
// in name order. An input that runs for more than kSecondsPerInput fails the run, so that a
// target that hangs fails within seconds rather than at the test's time limit.

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace telemetry::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kSecondsPerInput = 10;

// Async-signal-safe: the input's name has been written already.
extern "C" void onOvertime(int) {
  constexpr char kMessage[] = "the input above ran for too long: the target hangs\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  ::_exit(1);
}

// The files that `argument` names; empty when there are none or it cannot be read.
std::vector<fs::path> inputsNamed(const fs::path& argument) {
  std::error_code ec;
  if (!fs::is_directory(argument, ec)) {
    if (fs::is_regular_file(argument, ec)) return {argument};
    return {};
  }
  std::vector<fs::path> inputs;
  for (const fs::directory_entry& entry : fs::directory_iterator(argument, ec)) {
    if (entry.is_regular_file(ec)) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

// Runs the target on the bytes of `input`, held in a heap block of exactly their size so that
// the sanitizers see any read past the end, as they do under the fuzzing engine.
bool replay(const fs::path& input) {
  std::ifstream file(input, std::ios::binary);
  if (!file) return false;
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  auto block = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), block.get());
  ::alarm(kSecondsPerInput);
  LLVMFuzzerTestOneInput(block.get(), bytes.size());
  ::alarm(0);
  return true;
}

}  // namespace
}  // namespace telemetry::fuzz

int main(int argc, char** argv) {
  using namespace telemetry::fuzz;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
    return 2;
  }
  std::signal(SIGALRM, onOvertime);
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::vector<std::filesystem::path> inputs = inputsNamed(argv[i]);
    // A corpus that went missing must not pass as an empty one.
    if (inputs.empty()) {
      std::fprintf(stderr, "no inputs in %s\n", argv[i]);
      return 1;
    }
    for (const std::filesystem::path& input : inputs) {
      // Named first, so that a failing input is known whatever way the target stops.
      std::fprintf(stderr, "replaying %s\n", input.c_str());
      if (!replay(input)) {
        std::fprintf(stderr, "cannot read %s\n", input.c_str());
        return 1;
      }
      ++replayed;
    }
  }
  std::printf("replayed %zu inputs\n", replayed);
  return 0;
}

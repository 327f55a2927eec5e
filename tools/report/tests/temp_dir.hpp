#pragma once

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace telemetry::log_report::testing_support {

// "Client" lines of the connections `from` to `to`, each of a model of its own.
inline std::string clientLines(int from, int to) {
  std::string lines;
  for (int i = from; i <= to; ++i) {
    lines += "2026/12/21 09:38:12 INFO Client iphash=" + std::to_string(i) +
             " version=1.4.2 model=m" + std::to_string(i) + "\n";
  }
  return lines;
}

// Appends `text` to the file at `path`, as a writer of a log does.
inline void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// A directory of its own for one test, removed with all it holds.
class TempDir {
 public:
  TempDir() {
    std::string name =
        (std::filesystem::temp_directory_path() / "telemetry-report-XXXXXX").string();
    // mkdtemp replaces the trailing Xs inside name itself, so the path is taken only after the
    // call.
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~TempDir() {
    // With an error code remove_all reports failure without throwing filesystem_error, which would
    // end the program from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would delete the same directory a second time, while the other object still used it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(std::string_view name) const { return (path_ / name).string(); }

  std::string write(std::string_view name, std::string_view content) const {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }

  // Writes `content` gzip-compressed, as `members` gzip members one after the other.
  std::string writeGzip(std::string_view name, std::string_view content, int members = 1) const {
    std::string joined;
    // Each member holds the whole content, so "ab" with 3 members decompresses to "ababab".
    for (int i = 0; i < members; ++i) {
      const std::string member = path(std::string(name) + ".member");
      gzFile file = ::gzopen(member.c_str(), "wb");
      ::gzwrite(file, content.data(), static_cast<unsigned>(content.size()));
      ::gzclose(file);
      // Read only after gzclose, which writes out the remaining compressed data and the gzip
      // trailer.
      std::ifstream in(member, std::ios::binary);
      joined.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return write(name, joined);
  }

 private:
  std::filesystem::path path_;
};

// Bytes come back unchanged; a file that can't be opened gives an empty string, just as an empty
// file does.
inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace telemetry::log_report::testing_support

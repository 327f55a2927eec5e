#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telemetry::e2e {

inline constexpr unsigned short kPort = 9999;

// Whether this build, and so the service beside it, runs under a sanitizer (GCC says so with
// its own macros, clang through __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kSanitized =
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool kSanitized = false;
#endif

// One reply as read off the wire.
struct HttpReply {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  // The value of the one field named `name` (exact case); nullopt when absent.
  std::optional<std::string> field(std::string_view name) const;
  // The field names in the order they came.
  std::vector<std::string> fieldNames() const;
};

// What the working directory holds as "version.txt".
struct VersionFile {
  enum Kind { kFile, kMissing, kDirectory } kind = kFile;
  std::string content;
};

// How the service is started.
struct Launch {
  bool wait_until_serving = true;
  std::optional<unsigned long> open_files;       // RLIMIT_NOFILE, soft and hard
  std::optional<unsigned long> open_files_hard = {};  // the hard one, where it is to differ
  // Standard error: a file in the working directory (-1), closed (-2), or this descriptor.
  int standard_error = -1;
  const char* binary = TELEMETRY_BINARY;      // the service's executable
  bool standard_input_output_closed = false;  // or both as this process has them
};

// The real service binary, started in a temporary working directory with its standard error
// going to a file there unless told otherwise, and no other descriptor than the three
// standard ones. Killed and cleaned up when destroyed.
class Service {
 public:
  explicit Service(const VersionFile& version_file, const Launch& launch = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Standard error so far, line by line, each line's time prefix checked and removed.
  std::vector<std::string> logLines() const;
  // Standard error so far, as it is.
  std::string log() const;
  // Waits until the log holds `count` lines; false on time-out.
  bool waitForLogLines(std::size_t count) const;
  // Waits for the process to end by itself; returns its wait status, nullopt on time-out.
  std::optional<int> waitForExit(std::chrono::seconds timeout = std::chrono::seconds(10));
  bool running();
  // Sends `signal_number` to the process; returns kill(2)'s result.
  int signal(int signal_number);
  // The resident memory of the process, in KiB.
  long residentKiB() const;
  pid_t pid() const { return pid_; }
  // How many descriptors the process holds open.
  std::size_t openDescriptors() const;
  // What each of them is, "N -> target" a line, for a failure's message.
  std::string descriptorTargets() const;

 private:
  std::filesystem::path directory_;
  pid_t pid_ = -1;
};

// A plain TCP client of the service on loopback.
class Client {
 public:
  explicit Client(bool ipv6 = false);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes);
  // Sends what fits without waiting; returns how many bytes went.
  std::size_t sendSome(std::string_view bytes);
  // Reads one whole reply; the body by its Content-Length, none for a reply to HEAD.
  HttpReply readReply(bool head = false);
  // Reads until the service closes the connection; returns what came.
  std::string readToEnd();
  // True when the service has closed the connection (after any bytes still buffered).
  bool closedByPeer();
  // Nothing arrives within `wait`: the connection is open and silent.
  bool silentFor(std::chrono::milliseconds wait);
  void shutdownWrite();
  // Ends the connection with a reset instead of an orderly close.
  void reset();
  // The client's own address text as the service writes peer addresses.
  std::string localAddressText() const;

 private:
  bool fill(std::chrono::milliseconds timeout);

  int fd_ = -1;
  std::string pending_;
};

// Whether a new connection gets an answer to OPTIONS /v1 within `wait`.
bool connectsAndAnswers(std::chrono::milliseconds wait);

// A whole request with the given method, target and extra header lines (each ending "\r\n").

std::string request(std::string_view method, std::string_view target,
                    std::string_view extra_fields = "", std::string_view body = "");

// Whether `text` has the shape `shape`, where '#' stands for a digit, '@' for an ASCII letter
// and any other character for itself.
bool hasShape(std::string_view text, std::string_view shape);

// 32-bit FNV-1a, computed independently of the service.
std::uint32_t fnv1a(std::string_view text);

}  // namespace telemetry::e2e

// Tries the service against hostile clients, one shape of attack at a time, each on a service
// of its own in a memory group of its own, and prints a markdown table per limit of how the
// service fared against its targets, marked:
//
//   build/release/bench/hostile_mix [--binary PATH] [--limits 64,128,256] [--cgroup v1,v2]
//       [--shapes A,B,...] [--count SHAPE=N,...] [--rate 50] [--connect-rate 4000] [--hold 6]
//   build/release/bench/hostile_mix --no-group --nofile 1024 [...]
//   build/release/bench/hostile_mix --list
//
// Run it as root: it makes memory groups and network namespaces, so it needs no
// tests/e2e/isolated around it. PATH defaults to the service of its own build. For each shape
// it enters a fresh network namespace, makes a memory group with the limit as a child of its
// own group, and starts the service there in a temporary directory (a version.txt, the log in
// a file), its open-file limit, soft and hard, at --nofile (default: as high as this process's
// hard limit). While fresh reports go at a steady rate (a new connection each), the attackers,
// spread over a few processes, connect, run their errand and hold on; those of a group that
// leaves midway close or reset half-way through the hold; then all close, and the service's
// descriptors and RSS are sampled until they are back near the start. With --no-group the
// service runs in this process's own group. A row takes from a few seconds to half a minute;
// progress goes to standard error. Exits 0 when every shape ran (whatever the service did), 1
// when one could not be run, 2 on a usage error.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/hostile_clients.hpp"
#include "bench/hostile_shapes.hpp"
#include "bench/memory_group.hpp"

namespace telemetry::bench {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kMiB = 1024 * 1024;

// The targets, and what counts as back near the start.
constexpr double kMostOfLimit = 0.75;
constexpr auto kMostP99 = 50ms;
constexpr auto kSlow = 1s;
constexpr auto kBackWithin = 1s;
constexpr long kNearDescriptors = 16;
constexpr long kNearResidentKiB = 8 * 1024;

constexpr auto kProbeTimeout = 5s;
constexpr auto kStartLimit = 10s;
// Between samples: the peak RSS of a service about to be killed is seen only by sampling often.
constexpr auto kLook = 10ms;
constexpr auto kDescriptorsLook = 100ms;  // during the attack
constexpr auto kRecoveryLook = 20ms;      // once the attackers have gone
// Probes run at least this long after the attackers leave, for "answered after leaving".
constexpr auto kProbedAfterLeaving = 1500ms;

std::atomic<bool> interrupted{false};

std::string withCommas(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (int at = int(digits.size()) - 3; at > 0; at -= 3) digits.insert(std::size_t(at), ",");
  return digits;
}

// Enters a network namespace of its own, with loopback up, for this thread and every process
// and thread that it starts from now on.
bool enterFreshNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) ::close(fd);
  return up;
}

// A temporary working directory with a version.txt; removed with what it holds.
class WorkingDirectory {
 public:
  WorkingDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hostile-mix-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
    std::ofstream(path_ / "version.txt") << "1.4.2\n";
  }
  ~WorkingDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path log() const { return path_ / "service.log"; }

 private:
  std::filesystem::path path_;
};

// The service, started in `directory` (its log in a file there) and in `group` if any, with
// its open-file limit at `open_files`; killed when destroyed, and killed too if we die first.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& binary, const WorkingDirectory& directory,
                 const MemoryGroup* group, unsigned long open_files) {
    const std::string processes = group ? group->processesFile() : "";
    const std::string log = directory.log().string();
    const std::string dir = directory.path().string();
    const rlimit limit{.rlim_cur = open_files, .rlim_max = open_files};
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char own[24];
    const int own_size = std::snprintf(own, sizeof own, "%d", int(::getpid()));
    const int join = processes.empty() ? -1 : ::open(processes.c_str(), O_WRONLY);
    const bool joined =
        processes.empty() || (join >= 0 && ::write(join, own, own_size) == own_size);
    const int null = ::open("/dev/null", O_RDWR);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!joined || null < 0 || err < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0 ||
        ::chdir(dir.c_str()) != 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 ||
        ::dup2(err, 2) < 0) {
      ::_exit(126);
    }
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ~ServiceProcess() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (ended_ || pid_ <= 0) return false;
    ended_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
    return !ended_;
  }
  // How it ended, once it has: "killed by SIGKILL", "exited with status 0".
  std::string end() const {
    if (WIFSIGNALED(status_)) return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(status_));
    return "exited with status " + std::to_string(WEXITSTATUS(status_));
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
};

struct ProcessSample {
  long resident_kib = -1;
  long peak_resident_kib = -1;  // VmHWM
  long descriptors = -1;
};

// The resident memory of process `pid`, now and at its peak.
void readMemory(pid_t pid, ProcessSample& sample) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) sample.resident_kib = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) sample.peak_resident_kib = std::stol(line.substr(6));
  }
}

// The descriptors that process `pid` holds; -1 when they cannot be read.
long descriptorsOf(pid_t pid) {
  std::error_code ec;
  long count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++count;
  }
  return ec ? -1 : count;
}

// The times this network namespace's listen queues overflowed and connections were dropped
// for it, from the kernel's TcpExt counters.
std::uint64_t listenDrops() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream name_in(names), value_in(values);
    std::uint64_t drops = 0;
    for (std::string name, value; name_in >> name && value_in >> value;) {
      if (name == "ListenDrops") drops = std::stoull(value);
    }
    return drops;
  }
  return 0;
}

struct Mode {
  std::string title{};                    // for the table's heading
  std::optional<CgroupVersion> cgroup{};  // none: this process's own group
  std::string parent{};                   // the group the memory groups are made in
  std::size_t limit_bytes = 0;
  unsigned long open_files = 0;
};

// The fresh reports of one stretch of the run.
struct ProbeFigures {
  std::size_t sent = 0;
  std::size_t failed = 0;  // not answered with 200 within the probe's time-out
  std::size_t slow = 0;    // answered with 200, but after more than kSlow
  double p50_ms = -1, p99_ms = -1;
};

struct Row {
  std::string shape;
  std::string failure;  // why the shape could not be run
  Tally tally;
  std::string service_end;  // empty while the service lived
  double died_after_s = 0;  // into the attack
  ProcessSample start, end;
  long peak_resident_kib = 0;
  long peak_descriptors = 0;
  long descriptors_after_leaving = -1;  // 1 s after the attackers (or the leavers) left
  std::optional<GroupFigures> group;
  ProbeFigures during, gathering, holding;
  std::uint64_t listen_drops = 0;        // connections the listen queue had no room for
  double answered_after_leaving_s = -1;  // the first 200 to a report sent after they left
  std::size_t sent_after_leaving = 0;
  double back_near_s = -1;  // descriptors and RSS near the start, after all had gone
};

double quantileMs(std::vector<double> ms, double q) {
  if (ms.empty()) return -1;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size())))];
}

ProbeFigures figuresOf(const std::vector<Probe>& probes, Clock::time_point from,
                       Clock::time_point until) {
  ProbeFigures figures;
  std::vector<double> answered_ms;
  for (const Probe& p : probes) {
    if (p.start < from || p.start >= until) continue;
    ++figures.sent;
    if (!p.ok) {
      ++figures.failed;
      continue;
    }
    if (p.took > kSlow) ++figures.slow;
    answered_ms.push_back(double(p.took.count()) / 1000);
  }
  figures.p50_ms = quantileMs(answered_ms, 0.50);
  figures.p99_ms = quantileMs(answered_ms, 0.99);
  return figures;
}

// Seconds from `left` until a report sent after it was first answered with 200, before
// `until`; -1 if none was.
double answeredAfter(const std::vector<Probe>& probes, Clock::time_point left,
                     Clock::time_point until, std::size_t& sent) {
  std::optional<Clock::duration> first;
  for (const Probe& p : probes) {
    if (p.start < left || p.start >= until) continue;
    ++sent;
    const auto answered = p.start + p.took;
    if (p.ok && answered < until) {
      first = std::min(first.value_or(answered - left), answered - left);
    }
  }
  return first ? Seconds(*first).count() : -1;
}

struct Options {
  std::string binary = TELEMETRY_BINARY;
  std::vector<unsigned> limits_mib{64, 128, 256};
  std::vector<std::string> cgroups{"v1", "v2"};
  bool no_group = false;
  unsigned long open_files = 0;  // 0: the hard limit of this process
  std::vector<std::string> shapes;
  std::vector<std::string> counts;
  double rate = 50;
  double connect_rate = 4000;
  double hold_s = 6;
  double gather_s = 60;
  double recovery_s = 10;
  bool list = false;
};

class Run {
 public:
  Run(const Options& options, const Mode& mode, const Shape& shape)
      : options_(options), mode_(mode), shape_(shape) {
    row_.shape = shape.name;
  }

  Row go() {
    if (!enterFreshNetwork()) return failed("cannot make a network namespace");
    WorkingDirectory directory;
    if (directory.path().empty()) return failed("cannot make a temporary directory");
    std::optional<MemoryGroup> group;
    if (mode_.cgroup) {
      static int made = 0;
      group.emplace(*mode_.cgroup, mode_.parent,
                    "hostile-mix-" + std::to_string(::getpid()) + "-" + std::to_string(++made),
                    mode_.limit_bytes);
      if (!group->made()) return failed(group->failure());
    }
    ServiceProcess service(options_.binary, directory, group ? &*group : nullptr, mode_.open_files);
    if (!awaitServing(kStartLimit)) {
      return failed("the service did not serve within 10 s" +
                    (service.running() ? "" : ": " + service.end()));
    }
    std::this_thread::sleep_for(300ms);
    readMemory(service.pid(), row_.start);
    row_.start.descriptors = descriptorsOf(service.pid());
    row_.peak_resident_kib = row_.start.peak_resident_kib;
    row_.peak_descriptors = row_.start.descriptors;
    attack(service);
    if (interrupted) return failed("interrupted");
    if (group) row_.group = group->figures();
    return row_;
  }

 private:
  Row failed(std::string why) {
    row_.failure = std::move(why);
    return row_;
  }

  // Samples the service; false once it has ended.
  bool look(ServiceProcess& service) {
    if (!service.running()) {
      if (row_.service_end.empty()) {
        row_.service_end = service.end();
        row_.died_after_s = Seconds(Clock::now() - attack_start_).count();
      }
      return false;
    }
    ProcessSample& s = row_.end;
    readMemory(service.pid(), s);
    row_.peak_resident_kib = std::max(row_.peak_resident_kib, s.peak_resident_kib);
    const auto now = Clock::now();
    if (now - descriptors_counted_ < descriptors_every_) return true;
    descriptors_counted_ = now;
    s.descriptors = descriptorsOf(service.pid());
    row_.peak_descriptors = std::max(row_.peak_descriptors, s.descriptors);
    if (left_ && row_.descriptors_after_leaving < 0 && now >= *left_ + 1s) {
      row_.descriptors_after_leaving = s.descriptors;
    }
    return true;
  }

  bool nearStart() const {
    return row_.end.descriptors <= row_.start.descriptors + kNearDescriptors &&
           row_.end.resident_kib <= row_.start.resident_kib + kNearResidentKiB;
  }

  void attack(ServiceProcess& service) {
    // The attackers' processes are forked before the prober's thread starts.
    AttackerProcesses attackers(shape_.groups, options_.connect_rate);
    Prober prober(options_.rate, kProbeTimeout);
    attackers.go();
    attack_start_ = Clock::now();
    const auto gather_end = attack_start_ + Seconds(options_.gather_s);
    while (!interrupted && look(service) && !attackers.settled() && Clock::now() < gather_end) {
      std::this_thread::sleep_for(kLook);
    }
    std::fprintf(stderr, "  gathered in %.1f s: %s\n",
                 Seconds(Clock::now() - attack_start_).count(), attackers.tally().text().c_str());
    const auto hold_start = Clock::now();
    const auto midway = hold_start + Seconds(options_.hold_s / 2);
    const auto hold_end = hold_start + Seconds(options_.hold_s);
    while (!interrupted && look(service) && Clock::now() < hold_end) {
      std::this_thread::sleep_for(kLook);
      if (!left_ && attackers.hasMidwayLeavers() && Clock::now() >= midway) {
        attackers.leaveMidway();
        left_ = Clock::now();
      }
    }
    row_.tally = attackers.disperse();
    const auto dispersed = Clock::now();
    if (!left_) left_ = dispersed;
    descriptors_every_ = kRecoveryLook;
    const auto recovery_end = dispersed + Seconds(options_.recovery_s);
    while (!interrupted && look(service) && Clock::now() < recovery_end) {
      if (row_.back_near_s < 0 && nearStart()) {
        row_.back_near_s = Seconds(Clock::now() - dispersed).count();
      }
      if (row_.back_near_s >= 0 && Clock::now() >= *left_ + kProbedAfterLeaving &&
          row_.descriptors_after_leaving >= 0) {
        break;
      }
      std::this_thread::sleep_for(kRecoveryLook);
    }
    const std::vector<Probe> probes = prober.finish();
    row_.during = figuresOf(probes, attack_start_, dispersed);
    row_.gathering = figuresOf(probes, attack_start_, hold_start);
    row_.holding = figuresOf(probes, hold_start, dispersed);
    row_.listen_drops = listenDrops();
    // Leavers that go midway are judged before the rest go too.
    const auto judged_until = *left_ < dispersed ? dispersed : Clock::time_point::max();
    row_.answered_after_leaving_s =
        answeredAfter(probes, *left_, judged_until, row_.sent_after_leaving);
  }

  const Options& options_;
  const Mode& mode_;
  const Shape& shape_;
  Row row_;
  Clock::time_point attack_start_;
  std::optional<Clock::time_point> left_;
  // Counting descriptors takes a while when there are thousands; memory is read every look.
  Clock::duration descriptors_every_ = kDescriptorsLook;
  Clock::time_point descriptors_counted_{};
};

template <typename... Values>
std::string printed(const char* format, Values... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

std::string mib(double kib) { return printed("%.1f MiB", kib / 1024); }

const char* mark(bool met) { return met ? "✓" : "✗"; }

std::string msText(double ms) { return printed(ms < 10 ? "%.2f" : "%.0f", ms); }

std::string count(long n) { return n < 0 ? "-" : withCommas(std::uint64_t(n)); }

void printHeading(const Mode& mode) {
  std::printf("\n### %s\n\n", mode.title.c_str());
  std::printf(
      "| shape | service | peak RSS (VmHWM), of the limit | group: failcnt / max usage | fresh "
      "reports p50 / p99: gathering; holding | failed / over 1 s, of | answered after leaving | "
      "descriptors: start / peak / 1 s after leaving / end | RSS start / end | back near the start "
      "| "
      "clients |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
}

std::string serviceCell(const Row& row) {
  if (row.service_end.empty()) return std::string("alive ") + mark(true);
  const bool oom = row.group && row.group->oom_kills > 0;
  return row.service_end + (oom ? " (OOM)" : "") +
         printed(" %.1f s into the attack ", row.died_after_s) + mark(false);
}

// A killed service's last sample is only a floor of its peak.
std::string peakCell(const Mode& mode, const Row& row) {
  const bool alive = row.service_end.empty();
  std::string cell = (alive ? "" : "≥ ") + mib(double(row.peak_resident_kib));
  if (mode.limit_bytes == 0) return cell;
  const double share = double(row.peak_resident_kib) * 1024 / double(mode.limit_bytes);
  return cell + printed(", %.0f%% ", share * 100) + mark(alive && share <= kMostOfLimit);
}

std::string groupCell(const Row& row) {
  if (!row.group) return "";
  return withCommas(row.group->limit_hits) + " / " + mib(double(row.group->peak_bytes) / 1024) +
         " (" + mib(double(row.group->cache_bytes) / 1024) + " page cache at the end)";
}

std::string latencies(const ProbeFigures& f) {
  return f.p99_ms < 0 ? "none answered" : msText(f.p50_ms) + " / " + msText(f.p99_ms) + " ms";
}

std::string freshCell(const Row& row) {
  const ProbeFigures& d = row.during;
  const bool met =
      d.failed == 0 && d.slow == 0 && d.p99_ms >= 0 && d.p99_ms <= double(kMostP99.count());
  return latencies(row.gathering) + "; " + latencies(row.holding) + " " + mark(met);
}

std::string afterCell(const Row& row) {
  if (!row.service_end.empty()) return "-";
  if (row.answered_after_leaving_s < 0) {
    return "none of " + std::to_string(row.sent_after_leaving) + " sent " + mark(false);
  }
  return printed("%.2f s ", row.answered_after_leaving_s) +
         mark(row.answered_after_leaving_s <= Seconds(kBackWithin).count());
}

std::string backCell(const Row& row) {
  if (!row.service_end.empty()) return "-";
  if (row.back_near_s < 0) return std::string("not within the run ") + mark(false);
  return printed("%.2f s ", row.back_near_s) +
         mark(row.back_near_s <= Seconds(kBackWithin).count());
}

void printRow(const Mode& mode, const Row& row) {
  if (!row.failure.empty()) {
    std::printf("| %s | not run: %s | | | | | | | | | |\n", row.shape.c_str(), row.failure.c_str());
    std::fflush(stdout);
    return;
  }
  const bool alive = row.service_end.empty();
  const ProbeFigures& d = row.during;
  const std::string cells[] = {
      row.shape,
      serviceCell(row),
      peakCell(mode, row),
      groupCell(row),
      freshCell(row),
      printed("%zu / %zu of %zu", d.failed, d.slow, d.sent),
      afterCell(row),
      count(row.start.descriptors) + " / " + count(row.peak_descriptors) + " / " +
          count(row.descriptors_after_leaving) + " / " + (alive ? count(row.end.descriptors) : "-"),
      mib(double(row.start.resident_kib)) + " / " +
          (alive ? mib(double(row.end.resident_kib)) : "-"),
      backCell(row),
      row.tally.text() + (row.listen_drops > 0 ? "; the listen queue dropped " +
                                                     withCommas(row.listen_drops) + " handshakes"
                                               : ""),
  };
  std::string line = "|";
  for (const std::string& cell : cells) line += " " + cell + " |";
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void printLegend(const std::vector<Shape>& shapes) {
  std::printf(
      "\nTargets (✓ met, ✗ missed): never killed; peak RSS at most %.0f%% of the limit; fresh "
      "reports (a new connection each) all answered with 200 within %lld s, p99 at most %lld "
      "ms, while the attack lasts; answered again within %lld s of the attackers leaving (for "
      "the waiters, of the leavers leaving, before the rest leave too), and descriptors and RSS "
      "back within %ld and %ld "
      "MiB of the start within %lld s of all having gone. The group's failcnt counts the "
      "times its usage met the limit, page cache (the log's) included.\n\nShapes:\n",
      kMostOfLimit * 100, (long long)Seconds(kSlow).count(), (long long)kMostP99.count(),
      (long long)Seconds(kBackWithin).count(), kNearDescriptors, kNearResidentKiB / 1024,
      (long long)Seconds(kBackWithin).count());
  for (const Shape& s : shapes) {
    std::printf("- `%s` (%s clients): %s\n", s.name.c_str(), withCommas(s.clients()).c_str(),
                s.what.c_str());
  }
}

std::optional<std::vector<Shape>> chosenShapes(const Options& options) {
  std::vector<Shape> every = everyShape();
  std::vector<Shape> chosen;
  if (options.shapes.empty()) chosen = every;
  for (const std::string& name : options.shapes) {
    const auto found =
        std::find_if(every.begin(), every.end(), [&](const Shape& s) { return s.name == name; });
    if (found == every.end()) {
      std::fprintf(stderr, "hostile_mix: no shape %s (see --list)\n", name.c_str());
      return std::nullopt;
    }
    chosen.push_back(*found);
  }
  for (const std::string& count : options.counts) {
    const std::size_t equals = count.find('=');
    const std::string name = count.substr(0, equals);
    const auto found =
        std::find_if(chosen.begin(), chosen.end(), [&](const Shape& s) { return s.name == name; });
    const long clients = equals == std::string::npos ? 0 : std::atol(count.c_str() + equals + 1);
    if (found == chosen.end() || clients <= 0) {
      std::fprintf(stderr, "hostile_mix: --count %s names no chosen shape or no count\n",
                   count.c_str());
      return std::nullopt;
    }
    *found = scaled(*found, std::size_t(clients));
  }
  return chosen;
}

std::vector<Mode> chosenModes(const Options& options) {
  std::vector<Mode> modes;
  const std::string descriptors = withCommas(options.open_files) + " descriptors";
  if (options.no_group) {
    modes.push_back({.title = "No memory group, " + descriptors, .open_files = options.open_files});
    return modes;
  }
  for (const std::string& name : options.cgroups) {
    const CgroupVersion version = name == "v2" ? CgroupVersion::kV2 : CgroupVersion::kV1;
    const OwnGroup own = ownMemoryGroup(version);
    if (own.directory.empty()) {
      std::printf("cgroup %s: not measured, %s.\n", name.c_str(), own.absent.c_str());
      continue;
    }
    for (const unsigned limit : options.limits_mib) {
      modes.push_back({.title = std::to_string(limit) + " MiB memory group (cgroup " + name +
                                "), " + descriptors,
                       .cgroup = version,
                       .parent = own.directory,
                       .limit_bytes = std::size_t(limit) * kMiB,
                       .open_files = options.open_files});
    }
  }
  return modes;
}

// Sets this process's soft open-file limit to its hard one, first raising the hard one to
// `at_least` where needed, which takes the privilege to; returns the limit, 0 on failure.
rlim_t raiseOwnOpenFileLimit(rlim_t at_least) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_max = std::max(limit.rlim_max, at_least);
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_max : 0;
}

void addOptions(CLI::App& app, Options& options) {
  app.add_option("--binary", options.binary, "The service's executable")->check(CLI::ExistingFile);
  app.add_option("--limits", options.limits_mib, "Memory limits of the groups, in MiB")
      ->delimiter(',');
  app.add_option("--cgroup", options.cgroups,
                 "Cgroup versions to make groups in, where the machine has memory groups")
      ->delimiter(',')
      ->check(CLI::IsMember({"v1", "v2"}));
  app.add_flag("--no-group", options.no_group,
               "No memory group: the service runs in this process's own group");
  app.add_option("--nofile", options.open_files, "The service's open-file limit, soft and hard")
      ->check(CLI::Range(64ul, 1ul << 30));
  app.add_option("--shapes", options.shapes, "Shapes of attack to run (default: all; --list)")
      ->delimiter(',');
  app.add_option("--count", options.counts,
                 "SHAPE=N: N clients in all for SHAPE, its groups scaled alike")
      ->delimiter(',');
  app.add_option("--rate", options.rate, "Fresh reports a second")->check(CLI::Range(1.0, 1000.0));
  app.add_option("--connect-rate", options.connect_rate,
                 "Attackers' connections started a second, at most")
      ->check(CLI::Range(10.0, 1e6));
  app.add_option("--hold", options.hold_s, "Seconds the attackers hold on once gathered")
      ->check(CLI::Range(1.0, 600.0));
  app.add_option("--gather", options.gather_s, "Seconds at most for the attackers to gather")
      ->check(CLI::Range(1.0, 600.0));
  app.add_option("--recovery", options.recovery_s,
                 "Seconds at most to wait, once all have gone, for the service to come back")
      ->check(CLI::Range(1.0, 600.0));
  app.add_flag("--list", options.list, "List the shapes and their clients, and exit");
}

void onInterrupt(int) { interrupted = true; }

}  // namespace
}  // namespace telemetry::bench

int main(int argc, char** argv) {
  using namespace telemetry::bench;
  CLI::App app("Tries the service against hostile clients in memory groups");
  Options options;
  addOptions(app, options);
  CLI11_PARSE(app, argc, argv);
  const std::optional<std::vector<Shape>> shapes = chosenShapes(options);
  if (!shapes) return 2;
  if (options.list) {
    printLegend(*shapes);
    return 0;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "hostile_mix: run it as root: it makes memory groups and namespaces\n");
    return 2;
  }
  // Each attacker process holds its share of the largest shape, and the service what it is
  // given; by default as much as this process may have.
  std::size_t most = 0;
  for (const Shape& s : *shapes) most = std::max(most, s.clients());
  const rlim_t wanted = std::max<rlim_t>(options.open_files, most / kAttackerProcesses + 1024);
  const rlim_t limit = raiseOwnOpenFileLimit(wanted);
  if (limit == 0) {
    std::fprintf(stderr, "hostile_mix: cannot raise the open-file limit to %llu\n",
                 (unsigned long long)wanted);
    return 2;
  }
  if (options.open_files == 0) options.open_files = limit;
  options.binary = std::filesystem::absolute(options.binary).string();
  ::signal(SIGINT, onInterrupt);
  ::signal(SIGTERM, onInterrupt);
  ::signal(SIGPIPE, SIG_IGN);
  bool all_ran = true;
  for (const Mode& mode : chosenModes(options)) {
    printHeading(mode);
    for (const Shape& shape : *shapes) {
      if (interrupted) return 1;
      std::fprintf(stderr, "hostile_mix: %s: %s, %s clients\n", mode.title.c_str(),
                   shape.name.c_str(), withCommas(shape.clients()).c_str());
      const Row row = Run(options, mode, shape).go();
      printRow(mode, row);
      all_ran = all_ran && row.failure.empty();
    }
  }
  printLegend(*shapes);
  return all_ran ? 0 : 1;
}

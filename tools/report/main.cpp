// telemetry-report: reads the service's log and sums up the reports it holds.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/cgroup_bounds.hpp"
#include "telemetry/version_file.hpp"
#include "tools/report/alerts.hpp"
#include "tools/report/follow.hpp"
#include "tools/report/formats.hpp"
#include "tools/report/input_file.hpp"
#include "tools/report/memory_bound.hpp"
#include "tools/report/output_file.hpp"
#include "tools/report/progress.hpp"
#include "tools/report/report_filter.hpp"
#include "tools/report/report_view.hpp"
#include "tools/report/scan.hpp"

namespace telemetry::log_report {
namespace {

// The text is a compile-time constant, so the number of malformed lines listed stands in it as the
// mark @LISTED@, which description() swaps for Summary::kMaxListed. Keep exactly one such mark
// when rewording: one replacement is made.
constexpr std::string_view kDescription =
    "Reads the telemetry service's log and sums up its \"Client\" records: reports in all, by "
    "version and by model, how many are outdated, how many connections they came over, and "
    "reports by hour or day with the share of each version in each of them: how fast the "
    "fleet moves to the latest version.\n\n"
    "FILE is a log as the service writes it, plain or gzip-compressed, or - for standard input "
    "(the default), read once from where it stands. Lines of many replicas may be mixed, and so "
    "may lines as container runtimes keep them (CRI and Docker json-file) and as kubectl logs "
    "(--prefix, --timestamps), Docker Compose and the journal (journalctl -u telemetry) give "
    "them. Other records are counted and skipped; malformed lines are counted, and the first "
    "@LISTED@ listed on standard error by file and line number, then how many more there "
    "are.\n\n"
    "\"connections\" counts distinct iphash values: connections, not clients. The service "
    "hashes the peer's address with its port, so one installation reports over many "
    "connections, and many installations may share one address.";

// Builds the help text at run time so that the number it names follows Summary::kMaxListed. The
// result of find goes straight to replace, so a text without the mark would make std::string throw
// std::out_of_range before any option is read.
std::string description() {
  std::string text(kDescription);
  const std::string_view mark = "@LISTED@";
  text.replace(text.find(mark), mark.size(), std::to_string(Summary::kMaxListed));
  return text;
}

// What the counts take at most unless told: the distinct texts of a few million reports.
constexpr std::uint64_t kDefaultMemory = 256 << 20;

// What the command line asked for, filled in by CLI11 through references to these fields. An empty
// optional means the option was not given, which matters where zero has its own meaning: an empty
// `top` takes each output's default, while 0 shows every row.
struct Options {
  std::vector<std::string> files{"-"};
  std::optional<std::string> latest;
  std::optional<std::string> version_file;
  std::string by = "day";
  bool csv = false;
  bool json = false;
  bool jsonl = false;
  std::optional<std::string> html;
  std::optional<std::string> prometheus;
  unsigned jobs = processCpuBudget();
  bool quiet = false;
  std::optional<std::size_t> top;
  std::optional<std::size_t> adoption;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::string> match_version;
  std::optional<std::string> match_model;
  double max_malformed = 0.5;
  bool keep_going = false;
  bool follow = false;
  double interval = 15;
  std::uint64_t memory = kDefaultMemory;
  std::optional<double> alert_outdated;
  std::optional<std::string> alert_silent;
  std::optional<std::string> against;
};

// The exit statuses besides 0 (success) and 2 (wrong use).
constexpr int kFailed = 1;  // an input or an output could not be read or written
constexpr int kWrongUse = 2;
// Ranks between the other two: run() returns kFailed first when an input or output failed, then
// this one, and kAlert after both.
constexpr int kMostlyMalformed = 3;  // no report among malformed lines, or too many malformed
constexpr int kAlert = 4;            // an alert's threshold was passed

// The options that choose which reports count.
void addFilterOptions(CLI::App& app, Options& options) {
  // A CLI11 check returns an empty string to accept a value and a message to refuse it. As the
  // bounds pass through here during parsing, later code may dereference readTimeBound(text)
  // without testing it again.
  const auto time_bound = [](const std::string& text) {
    return readTimeBound(text) ? std::string() : "not YYYY/MM/DD[ HH:MM[:SS]] nor a span: " + text;
  };
  app.add_option("--since", options.since,
                 "Count the reports from TIME on: YYYY/MM/DD[ HH:MM[:SS]] in the log's local "
                 "time, or a span before the last record of the plain files read, such as 24h "
                 "or 7d (s, m, h, d); under --follow, a span is a window that moves on with "
                 "the last record read, an hour at a time")
      ->type_name("TIME")
      ->check(time_bound);
  app.add_option("--until", options.until, "Count the reports before TIME, written as for --since")
      ->type_name("TIME")
      ->check(time_bound);
  app.add_option("--against", options.against,
                 "Also count the same range of time SPAN earlier, and show it beside (not in "
                 "the Prometheus file): this week against last is --since 7d --against 7d")
      ->type_name("SPAN")
      ->check([](const std::string& text) {
        // A bound holds either a point in time (`at`) or a span (`before`). A date such as
        // 2024/05/01 is readable but has no `before`, so it is refused here, and setAgainst can
        // rely on the span being there.
        const std::optional<TimeBound> bound = readTimeBound(text);
        return bound && bound->before ? std::string() : "not a span such as 7d: " + text;
      });
  app.add_option("--match-version", options.match_version,
                 "Count only the reports of this version, byte for byte")
      ->type_name("TEXT");
  app.add_option("--match-model", options.match_model,
                 "Count only the reports of this model, byte for byte")
      ->type_name("TEXT");
}

// The thresholds that end a run with status 4.
void addAlertOptions(CLI::App& app, Options& options) {
  // That this option needs either of two others is checked in run(), before any input is opened.
  app.add_option("--alert-outdated", options.alert_outdated,
                 "Exit with status 4 (after writing every output, each of which says so) when "
                 "more than this share of the last period's reports (--by) is outdated; needs "
                 "--latest or --version-file")
      ->type_name("SHARE")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--alert-silent", options.alert_silent,
                 "Exit with status 4 (after writing every output, each of which says so) when "
                 "the last record read is older than SPAN by the clock (s, m, h, d), or when no "
                 "record was read: a log gone stale or silent")
      ->type_name("SPAN")
      ->check([](const std::string& text) {
        // Accepts spans and refuses dates, so that alertRulesOf finds `before` set.
        const std::optional<TimeBound> bound = readTimeBound(text);
        return bound && bound->before ? std::string() : "not a span such as 30m or 2h: " + text;
      });
}

// The options of how the run goes and ends.
void addRunOptions(CLI::App& app, Options& options) {
  app.add_flag("-f,--follow", options.follow,
               "Read the files to their end, then follow them as they grow, across rotations "
               "(renamed or truncated), in bounded memory, waiting for a file not made yet; "
               "rewrite the --html and --prometheus files every --interval seconds (the page "
               "then reloads itself as often), and end on SIGINT or SIGTERM after writing "
               "every output once more");
  // The lower limit also keeps the wait from becoming zero when runFollowing turns seconds into
  // whole milliseconds: 0.05 gives 50.
  app.add_option("--interval", options.interval, "Seconds between the outputs of --follow")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.05, 86400.0))
      ->capture_default_str();
  // AsSizeValue(false) takes K, M and G as powers of 1024, so 256M is 268435456, the value of
  // kDefaultMemory. The default shown in the help is a separate text: change both together.
  app.add_option("--memory", options.memory,
                 "Count versions, models and connections exactly while their tables fit in "
                 "SIZE (K, M or G bytes); past it, those that grew large are estimated in "
                 "bounded form, and every output says how much a count may be over and that "
                 "connections are estimated (relative standard error 0.81%)")
      ->type_name("SIZE")
      ->transform(CLI::AsSizeValue(false))
      ->default_str("256M");
  app.add_flag("-q,--quiet", options.quiet, "Write nothing on standard output");
  // The share itself is still allowed: mostlyMalformed compares with a strict greater-than.
  app.add_option("--max-malformed", options.max_malformed,
                 "Exit with status 3 (after writing every output) when more than this share of "
                 "the lines is malformed, or when no report was read and malformed lines were")
      ->type_name("SHARE")
      ->check(CLI::Range(0.0, 1.0))
      ->capture_default_str();
  app.add_flag("-k,--keep-going", options.keep_going,
               "Report an input that cannot be opened or read and go on with the others (the "
               "exit status is still 1)");
}

// Binds each option to a field of `options` by reference, so `options` must live at least until
// the parse is over. Rules that CLI11 checks or exclusions can express are set here; those that
// depend on several options or on files are left to run().
void addOptions(CLI::App& app, Options& options) {
  app.add_option("FILE", options.files, "Logs to read (default: standard input)")
      ->type_name("FILE");
  // Kept so that --version-file can exclude it. With both ruled out at once, run() can let the
  // file's content replace `latest` without losing a value that the user gave.
  auto* latest = app.add_option("--latest", options.latest,
                                "The latest version: reports of any other are outdated")
                     ->type_name("VERSION");
  app.add_option("--version-file", options.version_file,
                 "Read the latest version from FILE as the service reads version.txt: its "
                 "content less its final byte")
      ->type_name("FILE")
      ->excludes(latest);
  app.add_option("--by", options.by, "Reports per hour or per day (the log's local time)")
      ->check(CLI::IsMember({"hour", "day"}))
      ->capture_default_str();
  auto* csv = app.add_flag("--csv", options.csv,
                           "Write CSV instead of the table. A text that a spreadsheet would take "
                           "for a formula (beginning with =, +, -, @, a tab or a carriage return) "
                           "gets a leading ' in its cell; --json keeps every text exact");
  // The exclusions between --csv, --json and --jsonl cover every pair, so at most one of the three
  // flags is set and the order in which writeOutputs tests them does not matter.
  auto* json =
      app.add_flag("--json", options.json, "Write JSON instead of the table")->excludes(csv);
  app.add_flag("--jsonl", options.jsonl,
               "Write JSON Lines instead of the table, for log stacks: one object a line, its "
               "\"row\" saying what it is (totals, version, model, period, period_version)")
      ->excludes(csv)
      ->excludes(json);
  app.add_option("--html", options.html,
                 "Also write one self-contained HTML page with charts to FILE (- for standard "
                 "output), saying when it was made")
      ->type_name("FILE");
  app.add_option(
         "--prometheus", options.prometheus,
         "Also write the counts to FILE in the Prometheus text format, for a node exporter's "
         "textfile collector. A regular file is replaced whole, keeping its mode; anything "
         "else (a FIFO, a device) is written in place")
      ->type_name("FILE");
  // The default comes from processCpuBudget() in Options; the range applies to a number given by
  // the user.
  app.add_option("-j,--jobs", options.jobs, "Threads that read lines (default: one per core)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u));
  // The field stays empty unless the option is given, because the default differs by output:
  // viewsOf puts in kDefaultTop for the table, the page and the Prometheus file, and 0, meaning
  // all, for the rest.
  app.add_option("--top", options.top,
                 "Show the N versions and models with most reports, then one row with the rest; "
                 "0 shows them all. Default: " +
                     std::to_string(kDefaultTop) +
                     " in the table, the page and the Prometheus file (whose series stay "
                     "bounded so), all in --csv, --json and --jsonl")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{0}, std::size_t{1000000000}));
  app.add_option("--adoption", options.adoption,
                 "Show in each period (--by) the share of N versions, the latest first and then "
                 "the most reported, and of the others; 0 shows them all. Default: " +
                     std::to_string(kDefaultAdoption) +
                     " in the table, the page and the Prometheus file (the last period's), all in "
                     "--csv, --json and --jsonl")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{0}, std::size_t{1000000000}));
  addFilterOptions(app, options);
  addAlertOptions(app, options);
  addRunOptions(app, options);
  // The two texts are joined as adjacent literals, so TELEMETRY_REPORT_VERSION must be defined as
  // a quoted string. CLI11 reports this flag by throwing from parse, which main turns into status
  // 0.
  app.set_version_flag("--version", "telemetry-report " TELEMETRY_REPORT_VERSION);
}

// Writes the message and nothing more: the caller still has to return a status. It goes to
// standard error so that CSV or JSON on standard output stays readable by other programs, and
// through %s so that a percent sign in a path is printed as it is.
void fail(const std::string& text) { std::fprintf(stderr, "telemetry-report: %s\n", text.c_str()); }

// The latest version as the service takes it from its file.
std::optional<std::string> readLatest(const std::string& path) {
  // The reason for a failure is dropped here; run() names the file in its own message.
  VersionFileRead read = readVersionFile(path.c_str());
  if (read.failure) return std::nullopt;
  return std::move(read.version);
}

// One input of unknown size makes the whole total unknown, since a sum over the others would be
// too small to measure progress against. No inputs at all give 0.
std::optional<std::uint64_t> totalSize(const std::vector<InputFile>& inputs) {
  std::uint64_t total = 0;
  for (const InputFile& input : inputs) {
    if (!input.size()) return std::nullopt;
    total += *input.size();
  }
  return total;
}

void listMalformed(const ReportView& view) {
  for (const ListedMalformed& line : view.malformed_lines) {
    std::fprintf(stderr, "telemetry-report: %s:%llu: malformed line: %s\n", line.input.c_str(),
                 static_cast<unsigned long long>(line.line), line.problem.c_str());
  }
  // The view keeps a limited list but counts every malformed line, so the rest is the difference:
  // 25 malformed with 10 listed gives "15 more". The comparison also keeps the unsigned
  // subtraction from wrapping.
  if (view.malformed > view.malformed_lines.size()) {
    std::fprintf(stderr, "telemetry-report: %llu more malformed lines\n",
                 static_cast<unsigned long long>(view.malformed - view.malformed_lines.size()));
  }
}

// Writes `content` to the output at `path`, if one was asked for; false when that fails.
bool writeAsked(const std::optional<std::string>& path, const std::string& content) {
  // An output that was not asked for counts as success, so callers can combine the results without
  // testing for the option first.
  if (!path) return true;
  // writeOutput returns the text of what went wrong, or nullopt when the content was written.
  const std::optional<std::string> failure = writeOutput(*path, content);
  if (failure) fail(*failure);
  return !failure;
}

// The views that the outputs take: the top versions and models, and the versions by period,
// for the table, the page and the Prometheus file; all of them (unless --top and --adoption)
// for CSV and JSON.
struct Views {
  // Made in every run, even a quiet one: the alerts, the list of malformed lines and the exit
  // status are taken from it too.
  ReportView top;
  // Filled under the condition in viewsOf, which writeOutputs relies on when it dereferences it.
  std::optional<ReportView> all;
};

// The views of `options`, each made by `make` for a top and an adoption.
template <typename Make>
Views viewsOf(const Options& options, Make make) {
  // A number given by the user holds for both views; only the defaults differ. With --top 5 both
  // show five versions, while without it this view shows kDefaultTop and the other one all.
  Views views{make(options.top.value_or(kDefaultTop), options.adoption.value_or(kDefaultAdoption)),
              std::nullopt};
  // Must cover every case in which writeOutputs reads `all`: not quiet, and one of the three
  // formats chosen. A new format that needs full rows has to be added in both places.
  if (!options.quiet && (options.csv || options.json || options.jsonl))
    views.all = make(options.top.value_or(0), options.adoption.value_or(0));
  return views;
}

bool writeOutputs(const Options& options, const Views& views) {
  // The content is formatted only when its output was asked for. The results are joined with &=
  // rather than &&, so a failure on one output does not keep the others from being written.
  bool ok = writeAsked(options.html, options.html ? formatHtml(views.top) : std::string());
  ok &= writeAsked(options.prometheus,
                   options.prometheus ? formatPrometheus(views.top) : std::string());
  if (!options.quiet) {
    // Dereferencing `all` holds because viewsOf made it under these same flags; the table is the
    // one case that uses `top`.
    const std::string text = options.csv     ? formatCsv(*views.all)
                             : options.json  ? formatJson(*views.all)
                             : options.jsonl ? formatJsonLines(*views.all)
                                             : formatTable(views.top);
    ok &= writeAsked("-", text);
  }
  return ok;
}

// Opens every input, standard input once however often it is named; gives false when one
// cannot be opened (the others are then still opened when keeping going).
bool openInputs(const Options& options, std::vector<InputFile>& inputs,
                std::vector<std::string>& names) {
  bool opened = true;
  bool standard_input = false;
  for (const std::string& path : options.files) {
    // std::exchange returns the old value and sets the flag in one step: the first "-" sees false
    // and is opened, any later one sees true and is skipped.
    if (path == "-" && std::exchange(standard_input, true)) continue;
    try {
      // The constructor throws before anything is appended, so a file that fails leaves no gap and
      // `names` stays parallel to `inputs`, entry for entry.
      inputs.emplace_back(path);
      names.push_back(inputs.back().name());
    } catch (const InputError& error) {
      fail(error.text);
      opened = false;
      // Without --keep-going the first failure ends the loop. With it the loop goes on, yet
      // `opened` stays false, which is how run() comes to return 1 after writing its outputs.
      if (!options.keep_going) return false;
    }
  }
  return opened;
}

// The time that `text`, a valid bound, stands for; nullopt for a span when no plain file ends
// with a record to count back from.
std::optional<LogSeconds> resolveBound(const std::string& text,
                                       const std::vector<InputFile>& inputs) {
  // Safe to dereference as the text passed the time_bound check during parsing.
  const TimeBound bound = *readTimeBound(text);
  if (bound.at) return bound.at;
  const std::optional<LogSeconds> last = lastRecordTime(inputs);
  if (!last) return std::nullopt;
  // A span counts back from the log's own last record and not from the clock, so an old log gives
  // the same result whenever it is read. With a last record at 12:00:00 on the 10th, 24h means
  // 12:00:00 on the 9th.
  return *last - *bound.before;
}

// The filter that `options` ask for, each time bound resolved by `resolve`; nullopt when one
// cannot be, once `resolve` has said why.
template <typename Resolve>
std::optional<ReportFilter> filterWith(const Options& options, Resolve resolve) {
  ReportFilter filter;
  filter.version = options.match_version;
  filter.model = options.match_model;
  // Walks over pointers to both options and their fields in the filter, so --since and --until go
  // through the same steps. `resolve` is expected to print its own reason when it returns nullopt,
  // as nothing is printed here.
  for (auto [text, bound] :
       {std::pair{&options.since, &filter.since}, std::pair{&options.until, &filter.until}}) {
    // An option not given leaves its bound empty, so that side of the range stays open.
    if (!*text) continue;
    *bound = resolve(**text);
    if (!*bound) return std::nullopt;
  }
  return filter;
}

// The window of a followed run: a span given to --since.
std::optional<LogSeconds> windowOf(const Options& options) {
  if (!options.since) return std::nullopt;
  // For a date `before` is empty, so both "no --since" and "a date" come out as no window.
  return readTimeBound(*options.since)->before;
}

// The filter of a run over `inputs`: a span counts back from their last record.
std::optional<ReportFilter> filterOf(const Options& options, const std::vector<InputFile>& inputs) {
  return filterWith(options, [&inputs](const std::string& text) {
    const std::optional<LogSeconds> at = resolveBound(text, inputs);
    if (!at) {
      fail("a span before the last record (" + text +
           ") needs a plain log file that ends with a record; give a time instead");
    }
    return at;
  });
}

// The filter of a followed run: times, as a span for --since is its window instead.
std::optional<ReportFilter> followedFilterOf(const Options& options) {
  // Works on a copy so that a --since span can be taken out of the filter while `options` keeps it
  // for windowOf. A date in --since stays in and becomes an ordinary bound.
  Options times = options;
  if (windowOf(options)) times.since.reset();
  return filterWith(times, [](const std::string& text) {
    // A span for --since was removed above, so one that arrives here came from --until, which is
    // why the message can name that option.
    const std::optional<LogSeconds> at = readTimeBound(text)->at;
    if (!at) fail("--follow takes a time, not a span, for --until");
    return at;
  });
}

// Sets the range beside of `filter` that --against asks for: the range that --since and
// --until give, up to the last record when no --until is given, so many seconds earlier and
// before --since; false when it cannot be, once said why.
bool setAgainst(const Options& options, const std::vector<InputFile>& inputs,
                ReportFilter& filter) {
  if (!options.against) return true;
  filter.against = readTimeBound(*options.against)->before;
  // An open end has to be fixed before the range can be moved back. This also gives addRanges its
  // `until`, which it dereferences whenever `against` is set.
  if (!filter.until) {
    const std::optional<LogSeconds> last = lastRecordTime(inputs);
    if (!last) {
      fail(
          "--against without --until counts up to the last record: it needs a plain log file "
          "that ends with a record");
      return false;
    }
    // The upper bound is exclusive, so one second is added to keep the last record itself in the
    // range: a last record at second 1000 gives an end of 1001.
    filter.until = *last + 1;
  }
  return true;
}

// Why the outputs asked for cannot all be written, or nullopt: two on one file or on standard
// output, or one on an input (the log itself, or the version file), which it would replace.
std::optional<std::string> outputClash(const Options& options) {
  std::vector<std::pair<std::string, std::string>> outputs;  // option, path
  // Standard output is entered as "-" like any other path, so --html - clashes with the table
  // unless -q leaves the table off.
  if (!options.quiet) outputs.emplace_back("standard output (-q leaves it off)", "-");
  if (options.html) outputs.emplace_back("--html", *options.html);
  if (options.prometheus) outputs.emplace_back("--prometheus", *options.prometheus);
  std::vector<std::string> inputs = options.files;
  if (options.version_file) inputs.push_back(*options.version_file);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto& [option, path] = outputs[i];
    // Compares with the earlier outputs only, so each pair is looked at once and none with itself.
    for (std::size_t j = 0; j < i; ++j) {
      const std::string& other = outputs[j].second;
      // Equal texts settle the plain case, including two outputs on "-". sameFile then catches two
      // spellings of one file; "-" is kept from it because it stands for a stream and is not a
      // path.
      if (path == other || (path != "-" && other != "-" && sameFile(path, other)))
        return outputs[j].first + " and " + option + " both write " + path;
    }
    for (const std::string& input : inputs) {
      // Reading standard input while writing standard output is no clash, although both are
      // written "-", so that pair is passed over.
      if (path != "-" && input != "-" && sameFile(path, input))
        return option + " would write over the input " + input;
    }
  }
  return std::nullopt;
}

// The rules of the alerts asked for.
AlertRules alertRulesOf(const Options& options) {
  AlertRules rules;
  rules.outdated = options.alert_outdated;
  // The span was checked when parsed, so readTimeBound gives a value here.
  if (options.alert_silent) rules.silent = readTimeBound(*options.alert_silent)->before;
  return rules;
}

// The clock's local time, as the log writes its times.
LogSeconds localNow() {
  // The log carries local times without a zone, so the clock is brought to the same form before
  // the two are compared. The result depends on the time zone of the process, which has to match
  // that of the log.
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  LogTime time;
  // std::tm counts years from 1900 and months from 0, while LogTime takes them as written: 124 and
  // 4 become 2024 and 5.
  time.year = static_cast<std::uint32_t>(parts.tm_year + 1900);
  time.month = static_cast<std::uint8_t>(parts.tm_mon + 1);
  time.day = static_cast<std::uint8_t>(parts.tm_mday);
  time.hour = static_cast<std::uint8_t>(parts.tm_hour);
  time.minute = static_cast<std::uint8_t>(parts.tm_min);
  time.second = static_cast<std::uint8_t>(parts.tm_sec);
  return secondsOf(time);
}

// The views with the alerts of `rules` in them, as of now.
void addAlerts(Views& views, const AlertRules& rules) {
  // The clock is read once so that both views judge silence against the same moment and cannot
  // disagree.
  const LogSeconds now = localNow();
  // Has to happen before the views are formatted, as the outputs show the alerts they find in
  // them.
  views.top.alerts = alertsOf(views.top, rules, now);
  views.top.written_at = now;
  if (views.all) views.all->alerts = alertsOf(*views.all, rules, now);
}

// The ranges of time that `filter` counts in, and the view of the range beside, that `make`
// makes, when it has one.
template <typename Make>
void addRanges(Views& views, const ReportFilter& filter, Make make) {
  // Shared by both views, so the earlier range is built once and lives as long as either of them
  // refers to it.
  std::shared_ptr<ReportView> earlier;
  if (filter.against) {
    earlier = std::make_shared<ReportView>(make());
    if (filter.since) earlier->range_start = *filter.since - *filter.against;
    // The end is capped at --since so that no report falls in both ranges. For days 14 to 21 with
    // 7d, the earlier range is 7 to 14; with 3d it starts at 11 and would end at 18, so it is cut
    // to 14. Both bounds are set here: run() demands --since with --against, and setAgainst fills
    // `until`.
    earlier->range_end = std::min(*filter.until - *filter.against, *filter.since);
  }
  for (ReportView* view : {&views.top, views.all ? &*views.all : nullptr}) {
    if (view == nullptr) continue;
    view->range_start = filter.since;
    view->range_end = filter.until;
    view->earlier = earlier;
  }
}

// Whether the lines read are too badly formed to be trusted as the log.
bool mostlyMalformed(const ReportView& view, double max_malformed) {
  // Leaves before the division, which also covers an empty input with no lines.
  if (view.malformed == 0) return false;
  const double share = static_cast<double>(view.malformed) / static_cast<double>(view.lines);
  // With a limit of 0.5, 50 malformed lines of 100 pass and 51 do not. When no report was counted,
  // a single malformed line is enough, whatever the share.
  return view.reports == 0 || share > max_malformed;
}

// Follows the files until a signal ends the run.
int runFollowing(const Options& options, const std::optional<std::string>& latest) {
  // Looks for "-" among the files, which is also their default, so --follow without a FILE ends
  // here too.
  if (std::find(options.files.begin(), options.files.end(), "-") != options.files.end()) {
    fail("--follow follows files, not standard input");
    return kWrongUse;
  }
  const std::optional<ReportFilter> filter = followedFilterOf(options);
  if (!filter) return kWrongUse;
  const Period period = options.by == "hour" ? Period::kHour : Period::kDay;
  bool written = true;
  Views last;
  FollowOptions follow_options;
  follow_options.paths = options.files;
  // Points into the local `filter`, which must therefore outlive the call to follow(). An inactive
  // filter is passed as null.
  follow_options.filter = filter->active() ? &*filter : nullptr;
  MemoryBound bound(options.memory);
  follow_options.bound = &bound;
  follow_options.window = windowOf(options);
  follow_options.interval =
      std::chrono::milliseconds(static_cast<std::int64_t>(options.interval * 1000));
  // Called with the totals so far. Each call replaces `last` and `written`, so the code after
  // follow() sees the state of the latest call, and a failed write is made good by a later one
  // that succeeds.
  follow_options.publish = [&](const FollowTotals& totals) {
    last = viewsOf(options, [&](std::size_t top, std::size_t adoption) {
      return totals.view(options.files, latest, period, filter->active(), top, adoption);
    });
    // Comes before the formatting below, so that the page and the Prometheus file carry the alerts
    // of this round.
    addAlerts(last, alertRulesOf(options));
    // The page reloads itself as often as it is written.
    last.top.refresh_seconds = static_cast<int>(std::ceil(options.interval));
    written = writeAsked(options.html, options.html ? formatHtml(last.top) : std::string()) &&
              writeAsked(options.prometheus,
                         options.prometheus ? formatPrometheus(last.top) : std::string());
  };
  // Blocks for the length of the run. The lambda above captures locals by reference, which holds
  // because this function does not return before follow() does.
  if (!follow(follow_options)) return kFailed;
  listMalformed(last.top);
  // The page and the Prometheus file were written by `publish`, so their paths are cleared in a
  // copy and writeOutputs has just standard output left. It reads `last`, so `publish` must have
  // run at least once by now.
  Options to_standard_output = options;
  to_standard_output.html.reset();
  to_standard_output.prometheus.reset();
  if (!writeOutputs(to_standard_output, last) || !written) return kFailed;
  return anyFires(last.top.alerts) ? kAlert : 0;
}

int run(const Options& options) {
  // Comes before any file is opened or written, so a refused command leaves the log and the
  // version file untouched.
  if (const std::optional<std::string> clash = outputClash(options)) {
    fail(*clash);
    return kWrongUse;
  }
  if (options.alert_outdated && !options.latest && !options.version_file) {
    fail("--alert-outdated needs the latest version: --latest or --version-file");
    return kWrongUse;
  }
  std::optional<std::string> latest = options.latest;
  if (options.version_file) {
    latest = readLatest(*options.version_file);
    if (!latest) {
      fail("cannot read " + *options.version_file);
      return 1;
    }
  }
  // addRanges dereferences --since whenever --against is set, so this test has to stay ahead of
  // the scan.
  if (options.against && (options.follow || !options.since)) {
    fail("--against counts a range beside the one --since gives, and not under --follow");
    return kWrongUse;
  }
  // Branches off before openInputs, as a followed run hands the paths themselves to follow().
  if (options.follow) return runFollowing(options, latest);
  std::vector<InputFile> inputs;
  std::vector<std::string> names;
  bool ok = openInputs(options, inputs, names);
  if (!ok && !options.keep_going) return kFailed;
  // Needs the inputs open, since a span is counted back from their last record, and has to be
  // finished before the scan, which takes the filter as it stands.
  std::optional<ReportFilter> filter = filterOf(options, inputs);
  if (!filter || !setAgainst(options, inputs, *filter)) return kWrongUse;
  Progress progress(totalSize(inputs));
  Summary summary;
  std::vector<std::string> skipped;
  MemoryBound bound(options.memory);
  // Takes the same bound as the scan, so the reports of the earlier range share one memory limit
  // with the main ones.
  Summary earlier(&bound);
  try {
    // A null pointer switches a feature off: no list of skipped inputs without --keep-going, no
    // filter when it is inactive, and no earlier range without --against.
    summary = scanInputs(inputs, options.jobs, progress, options.keep_going ? &skipped : nullptr,
                         filter->active() ? &*filter : nullptr, &bound,
                         filter->against ? &earlier : nullptr);
  } catch (const InputError& error) {
    progress.finish();
    fail(error.text);
    return kFailed;
  }
  for (const std::string& text : skipped) fail(text + " (skipped)");
  for (const std::string& note : inputNotes(inputs, summary)) fail(note);
  Views views = viewsOf(options, [&](std::size_t top, std::size_t adoption) {
    return makeView(summary, names, latest, options.by == "hour" ? Period::kHour : Period::kDay,
                    filter->active(), top, adoption);
  });
  addAlerts(views, alertRulesOf(options));
  // The view of the earlier range takes 0 for top and adoption, so it holds every version and
  // model and a row of the main view can find its counterpart.
  addRanges(views, *filter, [&] {
    return makeView(earlier, names, latest, options.by == "hour" ? Period::kHour : Period::kDay,
                    true, 0, 0);
  });
  const ReportView& view = views.top;
  listMalformed(view);
  // writeOutputs stands on the left of && so that it runs even when inputs were skipped; those
  // then still turn the status into 1.
  ok &= writeOutputs(options, views) && skipped.empty();
  if (!ok) return kFailed;
  // The alerts are reported on standard error only for a log that is sound enough; otherwise the
  // malformed share decides the status, though the outputs already written show the alerts.
  if (!mostlyMalformed(view, options.max_malformed)) {
    for (const Alert& alert : view.alerts) {
      if (alert.fires) fail("alert, " + alert.name + ": " + alert.text);
    }
    return anyFires(view.alerts) ? kAlert : 0;
  }
  fail(std::to_string(view.malformed) + " of " + std::to_string(view.lines) +
       " lines are malformed: is this the service's log?");
  return kMostlyMalformed;
}

}  // namespace
}  // namespace telemetry::log_report

int main(int argc, char** argv) {
  using namespace telemetry::log_report;
  CLI::App app{description(), "telemetry-report"};
  Options options;
  addOptions(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 also throws for --help and --version. exit() prints what is due and returns 0 for
    // those two; every other parse error has a code of its own, which is folded into kWrongUse to
    // keep the tool's statuses few.
    return app.exit(error) == 0 ? 0 : kWrongUse;
  }
  return run(options);
}

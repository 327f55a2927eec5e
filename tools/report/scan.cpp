#include "tools/report/scan.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "tools/report/block_reader.hpp"
#include "tools/report/line_scanner.hpp"

namespace telemetry::log_report {
namespace {

// A queue of blocks between threads; pop waits for a block, or gives nullopt once the queue is
// closed and empty.
class BlockQueue {
 public:
  void push(Block&& block) {
    {
      const std::lock_guard lock(mutex_);
      blocks_.push_back(std::move(block));
    }
    ready_.notify_one();
  }

  std::optional<Block> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !blocks_.empty() || closed_; });
    if (blocks_.empty()) return std::nullopt;
    Block block = std::move(blocks_.front());
    blocks_.pop_front();
    return block;
  }

  void close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Block> blocks_;
  bool closed_ = false;
};

// Whether `reader` gave the next block; a failure to read ends the input, thrown or added to
// `skipped` when given. The block goes back to `each` when it was not filled.
template <typename Each>
bool nextBlock(BlockReader& reader, Block& block, Each& each, std::vector<std::string>* skipped) {
  try {
    if (reader.next(block)) return true;
  } catch (const InputError& error) {
    each.giveBack(std::move(block));
    if (skipped == nullptr) throw;
    skipped->push_back(error.text);
    return false;
  }
  each.giveBack(std::move(block));
  return false;
}

// Calls `each` with every block of every input, in order, updating the progress line.
template <typename Each>
void readBlocks(std::vector<InputFile>& inputs, Progress& progress, Each each,
                std::vector<std::string>* skipped) {
  std::uint64_t done_before = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    BlockReader reader(inputs[i], i);
    while (true) {
      std::optional<Block> block = each.take();
      if (!nextBlock(reader, *block, each, skipped)) break;
      each.read(std::move(*block));
      progress.update(done_before + reader.bytesTaken());
    }
    done_before += reader.bytesTaken();
  }
}

// Reads the blocks on this thread.
Summary scanHere(std::vector<InputFile>& inputs, Progress& progress,
                 std::vector<std::string>* skipped, const ReportFilter* filter, MemoryBound* bound,
                 Summary* earlier) {
  Summary summary(bound);
  LineScanner scanner(summary, filter, nullptr, earlier);
  struct Here {
    Block spare;
    LineScanner& scanner;
    std::optional<Block> take() { return std::move(spare); }
    void giveBack(Block&& block) { spare = std::move(block); }
    void read(Block&& block) {
      scanner.scan(block.bytes(), block.place);
      MappedFile::forget(block.mapped);
      spare = std::move(block);
    }
  };
  readBlocks(inputs, progress, Here{Block{}, scanner}, skipped);
  return summary;
}

// Workers that read blocks from a queue, each into a Summary of its own; the buffers go round
// between the reader and the workers, so that memory stays at a few blocks per worker.
class Workers {
 public:
  Workers(unsigned jobs, const ReportFilter* filter, MemoryBound* bound, bool earlier)
      : filter_(filter) {
    for (unsigned i = 0; i < jobs; ++i) summaries_.emplace_back(bound);
    for (unsigned i = 0; i < (earlier ? jobs : 0); ++i) earlier_.emplace_back(bound);
    for (unsigned i = 0; i < 2 * jobs + 1; ++i) free_.push(Block{});
    for (unsigned i = 0; i < jobs; ++i) threads_.emplace_back([this, i] { work(i); });
  }
  ~Workers() { stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  std::optional<Block> take() { return free_.pop(); }
  void giveBack(Block&& block) { free_.push(std::move(block)); }
  void read(Block&& block) { full_.push(std::move(block)); }

  // Waits for the workers to finish what was handed to them and merges their counts, those of
  // the range beside into `earlier`.
  Summary finish(Summary* earlier) {
    stop();
    for (Summary& summary : earlier_) earlier->merge(std::move(summary));
    // Into the one that holds most, each freed as it is merged, so that the merge takes
    // little more than the summaries did.
    std::sort(summaries_.begin(), summaries_.end(), [](const Summary& a, const Summary& b) {
      return a.versions.size() + a.models.size() > b.versions.size() + b.models.size();
    });
    Summary total = std::move(summaries_.front());
    for (std::size_t i = 1; i < summaries_.size(); ++i) total.merge(std::move(summaries_[i]));
    return total;
  }

 private:
  void work(std::size_t worker) {
    LineScanner scanner(summaries_[worker], filter_, nullptr,
                        earlier_.empty() ? nullptr : &earlier_[worker]);
    while (std::optional<Block> block = full_.pop()) {
      scanner.scan(block->bytes(), block->place);
      MappedFile::forget(block->mapped);
      free_.push(std::move(*block));
    }
  }

  void stop() {
    full_.close();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  const ReportFilter* filter_;
  BlockQueue full_;
  BlockQueue free_;
  std::vector<Summary> summaries_;
  std::vector<Summary> earlier_;
  std::vector<std::thread> threads_;
};

// Hands the reader's calls on to the workers.
struct ToWorkers {
  Workers& workers;
  std::optional<Block> take() { return workers.take(); }
  void giveBack(Block&& block) { workers.giveBack(std::move(block)); }
  void read(Block&& block) { workers.read(std::move(block)); }
};

}  // namespace

Summary scanInputs(std::vector<InputFile>& inputs, unsigned jobs, Progress& progress,
                   std::vector<std::string>* skipped, const ReportFilter* filter,
                   MemoryBound* bound, Summary* earlier) {
  Summary summary;
  if (jobs <= 1) {
    summary = scanHere(inputs, progress, skipped, filter, bound, earlier);
  } else {
    Workers workers(jobs, filter, bound, earlier != nullptr);
    readBlocks(inputs, progress, ToWorkers{workers}, skipped);
    summary = workers.finish(earlier);
  }
  if (earlier != nullptr) earlier->settle();
  progress.finish();
  summary.keepFirstListed();
  summary.settle();
  return summary;
}

std::vector<std::string> inputNotes(const std::vector<InputFile>& inputs, const Summary& summary) {
  std::vector<std::string> notes;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].note()) {
      notes.push_back(*inputs[i].note());
      continue;
    }
    const auto runs = summary.zero_runs.find(i);
    if (runs == summary.zero_runs.end()) continue;
    notes.push_back(inputs[i].name() + " holds " + std::to_string(runs->second.bytes) +
                    " zero bytes at the start of lines, the first at line " +
                    std::to_string(runs->second.first_line) +
                    ": nothing was written there (truncated under a writer that kept its offset, "
                    "or a crash before the data reached the disk), so they are skipped");
  }
  return notes;
}

}  // namespace telemetry::log_report

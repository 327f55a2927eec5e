#pragma once

#include <string>
#include <vector>

#include "tools/report/input_file.hpp"
#include "tools/report/progress.hpp"
#include "tools/report/report_filter.hpp"
#include "tools/report/summary.hpp"

namespace telemetry::log_report {

// Reads every input to its end into one Summary: this thread reads and cuts blocks, and `jobs`
// workers read their lines (with one job, this thread does both). Throws InputError, unless
// `skipped` is given: an input that cannot be read then adds its failure there, the lines read
// from it before count, and the others are read. Only the reports that `filter` keeps count,
// when given, and with `earlier`, those of its range beside count there (LineScanner). The counts
// take what `bound` allows, when given (see Summary); the summaries are settled.
Summary scanInputs(std::vector<InputFile>& inputs, unsigned jobs, Progress& progress,
                   std::vector<std::string>* skipped = nullptr,
                   const ReportFilter* filter = nullptr, MemoryBound* bound = nullptr,
                   Summary* earlier = nullptr);

// The notes for the operator on the inputs that `summary` read, one per input at most: that it
// was cut short while read; or else that it held zero bytes where nothing was written. Zeros in
// an input cut short are the mapping's own past the cut, of which the first note tells.
std::vector<std::string> inputNotes(const std::vector<InputFile>& inputs, const Summary& summary);

}  // namespace telemetry::log_report

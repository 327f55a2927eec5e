#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace telemetry::log_report {

// The most columns a text from the log takes in a cell of the table or the page: clients
// choose the model text, and one of 40 KB must not push the counts off the screen.
constexpr std::size_t kMaxCellWidth = 60;

// Columns on a terminal that `text`, valid UTF-8, takes.
std::size_t displayWidth(std::string_view text);

// `text`, valid UTF-8, cut to at most `columns` columns, the last of them "…" when it was cut.
std::string cutToWidth(std::string_view text, std::size_t columns = kMaxCellWidth);

}  // namespace telemetry::log_report

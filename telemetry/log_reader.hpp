#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The log read back: the inverse of the text rule, the time prefix and the "Client" record.
// Reading is exact: a text is taken only in the form that the logger writes for its bytes, so
// every value has one text and every text read gives back the bytes it was written from.
namespace telemetry {

// A text read from the front of a line by the text rule.
struct LogTextRead {
  std::string_view value;  // the bytes written: in the line when bare, else in the scratch
  std::size_t length;      // how many bytes of the line the text took
};

// Reads one key or value, bare or quoted, from the front of `input`. A bare text runs up to
// the first byte that would have forced quoting (control, blank, '"', '='), which the caller
// then expects to be its separator. Gives nullopt unless the text is exactly what
// appendLogText writes for the bytes read. `scratch` holds unescaped bytes and is reused.
// Cannot fail otherwise.
std::optional<LogTextRead> readLogText(std::string_view input, std::string& scratch);

// The local date and time of a line's prefix, as written.
struct LogTime {
  std::uint32_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
};

// Reads the time prefix "YYYY/MM/DD hh:mm:ss " (the year in four digits or more) from the
// front of `line`; gives its length, or nullopt when the line does not start with one.
std::optional<std::size_t> readTimePrefix(std::string_view line, LogTime& time);

// The fields of a "Client" record. The texts point into the line or into the scratch.
struct ClientFields {
  std::uint32_t iphash = 0;
  std::string_view version;
  std::string_view model;
};

// What reading keeps from line to line: space for unescaped values, so that reading allocates
// only when a value is longer than any before it, and the last time prefix read, which the
// lines of one second share.
struct LineScratch {
  std::string version;
  std::string model;
  std::string prefix;
  LogTime time;
};

// What one log line is.
struct LogLineRead {
  enum Kind { kClient, kOther, kMalformed };
  Kind kind = kMalformed;
  LogTime time;                   // for kClient and kOther
  ClientFields client;            // for kClient
  const char* problem = nullptr;  // for kMalformed: why, in a few words
};

// Reads one line of the log, without its line feed. A line is a "Client" record when its text
// after the time prefix begins "INFO Client "; it must then be exactly the record that the
// logger writes: "iphash=" and a 32-bit decimal, " version=" and a text, " model=" and a text,
// and nothing after.
// Every other line with a time prefix (other records, the HTTP layer's plain lines) is kOther.
// Cannot fail.
LogLineRead readLogLine(std::string_view line, LineScratch& scratch);

}  // namespace telemetry

#pragma once

#include <string>
#include <string_view>

namespace telemetry::log_report {

// One line of input with the framing of a container runtime taken off.
struct ContainerLine {
  enum Kind { kWhole, kPart, kMalformed };
  // Who wrote the line: the service itself, or a container runtime's file, whose parts of a
  // line are joined per format and stream.
  enum Format { kPlain, kCri, kDocker };
  Kind kind = kMalformed;
  Format format = kPlain;
  std::string_view stream;  // "stdout" or "stderr", as the runtime names it
  // The service's line, or a part of it for kPart, without its line feed.
  std::string_view text;
  const char* problem = nullptr;  // for kMalformed
};

// Decoded members of a Docker line, reused from line to line.
struct DockerScratch {
  std::string log;
  std::string stream;
};

// Takes the framing off one input line (without its line feed), recognised by its first bytes:
//   CRI:     "2026-12-21T09:38:12.123456789Z stderr F <line>", "P" marking a part of a line;
//   Docker:  {"log":"<line>\n","stream":"stderr","time":"..."}, a "log" without the final line
//            feed being a part of a line (a carriage return before that line feed is dropped:
//            the service never writes one);
//   plain:   anything else, which is the service's line itself, once the prefix of an operator's
//            tool is taken off: "[pod/NAME/CONTAINER] " (kubectl logs --prefix), an RFC 3339
//            time and a blank (kubectl logs --timestamps), "NAME  | " (Docker Compose), or
//            "Mon DD HH:MM:SS HOST IDENT[PID]: " (the journal's short format), or
//            "YYYY-MM-DDTHH:MM:SS+ZZZZ HOST IDENT[PID]: " (its short-iso format).
// The texts point into `line` or into `scratch`. Cannot fail.
ContainerLine unwrapLine(std::string_view line, DockerScratch& scratch);

}  // namespace telemetry::log_report

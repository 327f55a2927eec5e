#pragma once

#include <optional>
#include <string>

namespace telemetry {

// The latest version as its file holds it: the whole content less exactly its final byte,
// whatever that byte is ("1.4.2\n" gives "1.4.2", "1.4.2" gives "1.4."); an empty file gives
// the empty version.
struct VersionFileRead {
  std::string version;
  // Why the file could not be read, such as "open version.txt: no such file or directory" or
  // "read version.txt: is a directory"; the version is empty then.
  std::optional<std::string> failure;
};

// Reads the file `name` whole, with no limit on its size. Cannot fail other than as above.
VersionFileRead readVersionFile(const char* name);

}  // namespace telemetry

/*
 * Defines the two start-up values, both empty until they are assigned.
 */
#include "telemetry/process_values.hpp"

namespace telemetry {

std::string version;
std::optional<std::string> err;

}  // namespace telemetry

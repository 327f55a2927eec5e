/*
 * Sorts a failed accept's error number by two fixed sets, gives up on a number in neither, and
 * carries the growing delay from one call to the next in `delay_`.
 */
#include "telemetry/http/accept_retry.hpp"

#include <algorithm>
#include <cerrno>

namespace telemetry::http {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstDelay(5);
constexpr milliseconds kLongestDelay(1000);

// Failures that a peer can cause while its connection waits in the queue.
bool isPeerFailure(int error_number) {
  switch (error_number) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Failures that pass once resources are released.
bool isTransient(int error_number) {
  return error_number == EMFILE || error_number == ENFILE || error_number == ETIMEDOUT ||
         error_number == ENOBUFS || error_number == ENOMEM;
}

}  // namespace

AcceptRetry::Decision AcceptRetry::failed(int error_number) {
  if (isPeerFailure(error_number)) return {Step::kAcceptAgain, milliseconds(0)};
  if (!isTransient(error_number)) return {Step::kGiveUp, milliseconds(0)};
  // Zero means no wait since the last connection, and doubling it would stay at zero, so the first
  // delay is set outright; later 640 ms doubles to 1280 and is cut to 1000.
  delay_ = delay_.count() == 0 ? kFirstDelay : std::min(delay_ * 2, kLongestDelay);
  return {Step::kWait, delay_};
}

std::string retryDelayText(milliseconds delay) {
  // Only whole seconds are shortened: 1000 gives "1s", 1500 stays "1500ms", and zero gives "0s".
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

}  // namespace telemetry::http

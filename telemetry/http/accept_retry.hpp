#pragma once

#include <chrono>
#include <string>

namespace telemetry::http {

// What the accept loop does after each accept: the failures that it waits out with a growing
// delay, the ones it tries again at once, and the ones that end serving.
//
//   failure                                     next step
//   a peer's (aborted, protocol, unreachable)   accept again at once; the delay is unchanged
//   too many open files (process or system),    wait 5 ms, then twice the last delay, at most
//   timed out, no buffer space, no memory       1 s: 5ms 10ms 20ms ... 640ms 1s 1s ...
//   any other                                   serving ends with that failure
//
// An accept that gets a connection starts the delays over at 5 ms.
class AcceptRetry {
 public:
  enum class Step { kAcceptAgain, kWait, kGiveUp };

  struct Decision {
    Step step;
    std::chrono::milliseconds delay;  // how long to wait before the next accept
  };

  // After an accept that got a connection. Cannot fail.
  void accepted() { delay_ = std::chrono::milliseconds(0); }

  // After an accept that failed with `error_number`. Cannot fail.
  Decision failed(int error_number);

 private:
  std::chrono::milliseconds delay_{0};  // the last delay waited since a connection came
};

// A delay as the accept error line writes it: "5ms", "640ms", "1s". Cannot fail.
std::string retryDelayText(std::chrono::milliseconds delay);

}  // namespace telemetry::http

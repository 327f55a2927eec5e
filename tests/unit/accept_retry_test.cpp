/*
 * Checks what an accept loop is told to do after each failed or successful accept. A list of
 * outcomes is fed in order to a single AcceptRetry, each answer is turned into a short text, and
 * the texts are compared with the expected ones. Running whole sequences matters because the delay
 * depends on the failures and connections that came before.
 */
#include "telemetry/http/accept_retry.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace telemetry::http {
namespace {

// No errno value is 0, so this can stand in one list with the error codes.
constexpr int kAccepted = 0;  // an accept that got a connection

// What the accept loop does after each accept in `outcomes`: "accepted", "again" (at once),
// "give up", or the delay to wait as the error line writes it.
std::vector<std::string> stepsAfter(const std::vector<int>& outcomes) {
  // One object serves the whole list, so the delay reached by one failure carries over to the
  // next.
  AcceptRetry retry;
  std::vector<std::string> steps;
  for (const int outcome : outcomes) {
    if (outcome == kAccepted) {
      retry.accepted();
      steps.push_back("accepted");
      continue;
    }
    const AcceptRetry::Decision decision = retry.failed(outcome);
    switch (decision.step) {
      case AcceptRetry::Step::kAcceptAgain:
        steps.push_back("again");
        break;
      case AcceptRetry::Step::kGiveUp:
        steps.push_back("give up");
        break;
      case AcceptRetry::Step::kWait:
        steps.push_back(retryDelayText(decision.delay));
        break;
    }
  }
  return steps;
}

TEST(AcceptRetry, DelaysGrowToOneSecondAndStartOverAfterAConnection) {
  using Steps = std::vector<std::string>;
  // Eight delays double from 5 ms to 640 ms. The ninth would be 1280 ms and is cut to 1 s, and the
  // last two show that it stays there.
  const std::vector<int> eleven_exhausted(11, EMFILE);
  const struct {
    const char* name;
    std::vector<int> outcomes;
    Steps steps;
  } cases[] = {
      {"doubled from 5 ms up to 1 s, and 1 s from then on",
       eleven_exhausted,
       {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s", "1s"}},
      {"a connection starts the delays over",
       {EMFILE, EMFILE, EMFILE, kAccepted, EMFILE, EMFILE},
       {"5ms", "10ms", "20ms", "accepted", "5ms", "10ms"}},
      {"from the longest delay too",
       {EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, kAccepted, EMFILE},
       {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "accepted", "5ms"}},
      {"every transient failure is waited out",
       {ENFILE, ETIMEDOUT, ENOBUFS, ENOMEM, EMFILE},
       {"5ms", "10ms", "20ms", "40ms", "80ms"}},
      {"a peer's failure is tried again at once and leaves the delay as it was",
       {EMFILE, ECONNABORTED, EINTR, EPROTO, ENETUNREACH, EHOSTUNREACH, EMFILE},
       {"5ms", "again", "again", "again", "again", "again", "10ms"}},
      {"any other failure ends accepting",
       {EBADF, EINVAL, ENOTSOCK, EFAULT},
       {"give up", "give up", "give up", "give up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stepsAfter(c.outcomes), c.steps);
  }
}

}  // namespace
}  // namespace telemetry::http

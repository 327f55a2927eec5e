// telemetry-probe: the service's health check, for the container image, the manifests' probes
// and the package. It asks the service on this machine for the cross-origin preflight and
// exits 0 when the reply is the service's own, 1 otherwise, saying why on standard error.

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <iostream>

#include "tools/probe/probe.hpp"

namespace {

constexpr std::string_view kDescription =
    "Sends \"OPTIONS /v1\" to the telemetry service on 127.0.0.1:9999 and checks its reply: "
    "status 200, the three cross-origin fields and \"Content-Length: 0\", all within one "
    "second. A preflight writes no log line. Exits 0 when the service answered so, 1 when it "
    "did not (the reason is on standard error): refused, silent, or a reply that is not the "
    "service's.";

// Well under the engines' own limits on a check (the image's and the manifests' timeouts),
// and far above what a healthy service takes, under a millisecond.
constexpr std::chrono::milliseconds kTimeout{1000};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{std::string(kDescription), "telemetry-probe"};
  app.set_version_flag("--version", "telemetry-probe " TELEMETRY_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Anything but 0 and 1 has a meaning of its own to container engines.
    return app.exit(error) == 0 ? 0 : 1;
  }
  const boost::asio::ip::tcp::endpoint service{boost::asio::ip::address_v4::loopback(), 9999};
  if (const auto problem = telemetry::probe::probe(service, kTimeout)) {
    std::cerr << "telemetry-probe: " << *problem << '\n';
    return 1;
  }
  return 0;
}

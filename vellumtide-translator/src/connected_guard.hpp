// The mark of one live upstream connection, behind the connected gauge and /health.
#pragma once

#include <memory>
#include <string>

#include "metrics.hpp"

namespace vellumtide::translator {

// Marks one instance connection as live: the constructor sets the host's connected gauge to 1 and
// adds 1 to `connected`; the destructor sets the gauge to 0 and then subtracts 1. Neither waits, so
// a connection abandoned at any wait after the guard exists still lowers both exactly once.
class ConnectedGuard {
 public:
  ConnectedGuard(std::string host, std::shared_ptr<metrics::ConnectedCount> connected);
  ConnectedGuard(const ConnectedGuard&) = delete;
  ConnectedGuard& operator=(const ConnectedGuard&) = delete;
  ~ConnectedGuard();

 private:
  std::string host_;
  std::shared_ptr<metrics::ConnectedCount> connected_;
  metrics::Gauge& gauge_;
};

}  // namespace vellumtide::translator

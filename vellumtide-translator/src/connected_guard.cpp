/*
 * Raises the host's connected gauge and the shared count when constructed, and lowers both when
 * destroyed.
 */
#include "connected_guard.hpp"

#include <atomic>
#include <utility>

namespace vellumtide::translator {

ConnectedGuard::ConnectedGuard(std::string host, std::shared_ptr<metrics::ConnectedCount> connected)
    : host_(std::move(host)),
      connected_(std::move(connected)),
      gauge_(metrics::INSTANCE_CONNECTED.with({host_})) {
  gauge_.set(1);
  if (connected_) connected_->fetch_add(1, std::memory_order_seq_cst);
}

ConnectedGuard::~ConnectedGuard() {
  gauge_.set(0);
  if (connected_) connected_->fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace vellumtide::translator

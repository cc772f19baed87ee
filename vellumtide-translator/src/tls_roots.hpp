// The trusted root certificates of the upstream WebSocket connections and the client TLS context
// built on them, shared by every connection.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

namespace vellumtide::translator {

// One reading of the system's roots. Immutable once made; connections hold it while they run.
struct UpstreamTls {
  // TLS 1.2 or later, peer verification against the roots, OpenSSL's buffers released while a
  // connection is idle. Null when no certificate was found.
  std::shared_ptr<boost::asio::ssl::context> context;
  int root_count = 0;  // distinct certificates loaded
  // One text per source that could not be read ("could not read PATH: ..."), in reading order.
  std::vector<std::string> errors;
  // EMFILE or ENFILE when a source could not be opened for want of descriptors, else 0. Such a
  // reading is not kept: the next call reads the sources again.
  int descriptor_error = 0;
};

// The roots come from the bundle SSL_CERT_FILE and the directories of SSL_CERT_DIR (separated by
// ':') when either is set, else from the system bundle and directory. Every call looks at those
// sources again (the variables, a stat of every file, a listing of every directory) and parses the
// certificates anew only when something changed since the last parse; otherwise it returns the
// same object as before. Thread-safe; no lock is held while files are read.
std::shared_ptr<const UpstreamTls> upstream_tls();

}  // namespace vellumtide::translator

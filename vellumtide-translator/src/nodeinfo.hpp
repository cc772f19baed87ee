// Detects an instance's server software through NodeInfo: the discovery document at
// /.well-known/nodeinfo, the link with the greatest `rel`, and the `software.name` of the NodeInfo
// document it points to. The probe never fails: any problem is one warning and `Unknown`.
//
// The readers are strict: a record is a JSON object (unknown keys skipped, a known key twice, a
// value of the wrong type or null an error) or an array read by position; the body holds one JSON
// value with only white space around it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "https_client.hpp"
#include "vellumtide/core/model.hpp"

namespace vellumtide::translator {

struct WellKnownLink {
  std::string rel;
  std::string href;
};

struct WellKnown {
  std::vector<WellKnownLink> links;  // may be empty
};

struct Software {
  std::string name;
  std::string version;  // empty when the key is absent
};

struct NodeInfo {
  Software software;
};

// A failed probe: the outermost message (the only text that is ever logged) and its causes,
// outermost first.
struct NodeInfoError {
  std::string message;
  std::vector<std::string> causes;
};

// Read a whole body; the error is the reader's message, naming the record it expected.
core::Result<WellKnown, std::string> read_well_known(std::string_view body);
core::Result<NodeInfo, std::string> read_nodeinfo(std::string_view body);

// The link with the greatest `rel` (byte order); among equal ones the last in the document.
// `links` must not be empty.
const WellKnownLink& choose_link(const std::vector<WellKnownLink>& links);

// Discovery, link choice, NodeInfo document, software mapping. Logs INFO "nodeinfo: detected" on
// success and nothing on failure. `client` must outlive the call.
boost::asio::awaitable<core::Result<core::SourceSoftware, NodeInfoError>> fetch_nodeinfo(
    const HttpsClient& client, std::string host);

// fetch_nodeinfo, with WARN "nodeinfo probe failed; defaulting to Unknown" and `Unknown` for a
// failure. Never fails.
boost::asio::awaitable<core::SourceSoftware> probe_nodeinfo(const HttpsClient& client,
                                                            std::string host);

}  // namespace vellumtide::translator

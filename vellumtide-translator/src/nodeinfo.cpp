/*
 * Finds out which server software a host runs: it fetches the host's NodeInfo discovery document,
 * picks one of its links, fetches that document and maps its software name. Documents are parsed
 * with simdjson's DOM and read by small readers that return an optional error text, empty on
 * success; each record may be an object read by key or an array read by position. fetch_nodeinfo
 * reports failures as a NodeInfoError with a message and causes, and probe_nodeinfo turns every
 * failure into Unknown after a warning.
 */
#include "nodeinfo.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "read_errors.hpp"
#include "vellumtide/core/json.hpp"
#include "vellumtide/core/log.hpp"

namespace vellumtide::translator {

namespace {

using core::log::Level;
using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr std::string_view kTarget = "vellumtide_translator::nodeinfo";
// Applies to each of the two requests separately.
constexpr std::chrono::milliseconds kRequestLimit{10000};

using ReadError = std::optional<std::string>;  // nullopt: read

// The names used in type-error messages; the trailing return covers any element type not listed.
std::string_view kind_of(element e) {
  switch (e.type()) {
    case element_type::ARRAY:
      return "sequence";
    case element_type::OBJECT:
      return "map";
    case element_type::INT64:
    case element_type::UINT64:
      return "integer";
    case element_type::DOUBLE:
      return "floating point";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "boolean";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

std::string type_error(element e, std::string_view expected) {
  return invalid_type_text(kind_of(e), expected);
}

// `out` is assigned only when the element is a string, and left unchanged otherwise.
[[nodiscard]] ReadError read_string(element e, std::string& out) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return type_error(e, "a string");
  out.assign(s);
  return std::nullopt;
}

// One record: an object whose known keys are `fields` (the first `required` of them required),
// or an array read by position. `set(i, value)` reads field i.
[[nodiscard]] ReadError read_record(element e, std::string_view name,
                                    std::span<const std::string_view> fields, std::size_t required,
                                    const std::function<ReadError(std::size_t, element)>& set) {
  if (e.is_object()) {
    // Four slots, so `fields` may list at most four names; the callers here pass one or two.
    std::array<bool, 4> seen{};
    for (auto [key, value] : e.get_object()) {
      auto it = std::find(fields.begin(), fields.end(), key);
      if (it == fields.end()) continue;
      const auto i = static_cast<std::size_t>(it - fields.begin());
      // A known key met a second time is refused, e.g. {"rel":"a","rel":"b"} fails at the second
      // rel; unknown keys are skipped without checks.
      if (seen[i]) return duplicate_field_text(key);
      seen[i] = true;
      // The first error from `set` ends the read.
      if (ReadError err = set(i, value)) return err;
    }
    for (std::size_t i = 0; i < required; ++i)
      if (!seen[i]) return missing_field_text(fields[i]);
    return std::nullopt;
  }
  if (e.is_array()) {
    simdjson::dom::array array = e.get_array();
    const std::size_t n = array.size();
    // Length must lie between `required` and fields.size(); the message names required when too
    // short, else the maximum, e.g. [] for Software expects 1 element, ["a","b","c"] expects 2.
    if (n < required || n > fields.size())
      return invalid_length_text(n, fmt::format("struct {} with {} elements", name,
                                                n < required ? required : fields.size()));
    std::size_t i = 0;
    for (element value : array)
      if (ReadError err = set(i++, value)) return err;
    return std::nullopt;
  }
  // Any JSON value that is neither object nor array.
  return type_error(e, fmt::format("struct {}", name));
}

[[nodiscard]] ReadError read_link(element e, WellKnownLink& out) {
  static constexpr std::string_view kFields[] = {"rel", "href"};
  return read_record(e, "WellKnownLink", kFields, 2, [&](std::size_t i, element v) {
    // Field 0 fills rel, field 1 href.
    return read_string(v, i == 0 ? out.rel : out.href);
  });
}

[[nodiscard]] ReadError read_links(element e, std::vector<WellKnownLink>& out) {
  simdjson::dom::array array;
  // Items are read in order and each link is appended only when it read without error; the first
  // bad item ends the read.
  if (e.get_array().get(array) != simdjson::SUCCESS) return type_error(e, "a sequence");
  for (element item : array) {
    WellKnownLink link;
    if (ReadError err = read_link(item, link)) return err;
    out.push_back(std::move(link));
  }
  return std::nullopt;
}

[[nodiscard]] ReadError read_software(element e, Software& out) {
  static constexpr std::string_view kFields[] = {"name", "version"};
  return read_record(e, "Software", kFields, 1, [&](std::size_t i, element v) {
    // Only name is required, so version stays empty when absent.
    return read_string(v, i == 0 ? out.name : out.version);
  });
}

// Parses the body as one JSON value and reads it with `read`.
template <class T, class Read>
core::Result<T, std::string> read_body(std::string_view body, Read read) {
  // The parser and the DOM it owns live only for this call; the readers copy strings out before it
  // ends.
  simdjson::dom::parser parser;
  element root;
  if (auto code = core::parse_json(parser, body).get(root); code != simdjson::SUCCESS)
    return std::string(simdjson::error_message(code));
  // Value-initialized, so optional fields absent from the document stay empty.
  T value{};
  if (ReadError err = read(root, value)) return std::move(*err);
  return value;
}

// Statuses 400 through 599 count as errors, e.g. 404 gives false and 302 true; the same test tells
// the client whether to read the body at all.
bool not_an_error_status(unsigned status) { return status < 400 || status > 599; }

// One GET with the probe's limit; an error status ends the probe without reading the body.
boost::asio::awaitable<core::Result<std::string, NodeInfoError>> get_document(
    const HttpsClient& client, std::string url) {
  HttpRequest request{.url = url, .timeout = kRequestLimit, .wants_body = not_an_error_status};
  HttpResult result = co_await client.get(std::move(request));
  // A transport failure keeps only the client's message, with no causes.
  if (!result.ok()) co_return NodeInfoError{result.error().message, {}};
  if (!not_an_error_status(result.value().status))
    co_return NodeInfoError{error_status_message(url, result.value().status), {}};
  co_return std::move(result.value().body);
}

// The reader's text becomes the cause beneath a message naming the URL.
NodeInfoError decode_error(std::string_view url, std::string cause) {
  return NodeInfoError{fmt::format("error decoding response body from {}", url),
                       {std::move(cause)}};
}

}  // namespace

core::Result<WellKnown, std::string> read_well_known(std::string_view body) {
  return read_body<WellKnown>(body, [](element e, WellKnown& out) {
    static constexpr std::string_view kFields[] = {"links"};
    return read_record(e, "WellKnown", kFields, 1,
                       [&](std::size_t, element v) { return read_links(v, out.links); });
  });
}

core::Result<NodeInfo, std::string> read_nodeinfo(std::string_view body) {
  return read_body<NodeInfo>(body, [](element e, NodeInfo& out) {
    static constexpr std::string_view kFields[] = {"software"};
    return read_record(e, "NodeInfo", kFields, 1,
                       [&](std::size_t, element v) { return read_software(v, out.software); });
  });
}

const WellKnownLink& choose_link(const std::vector<WellKnownLink>& links) {
  // The last of a stable ascending sort: the greatest rel, the later one among equals.
  const WellKnownLink* best = &links.front();
  // Requires a non-empty list, since it starts from front(); with rels "a", "c", "c" the third
  // link is chosen.
  for (const WellKnownLink& link : links)
    if (!(link.rel < best->rel)) best = &link;
  return *best;
}

boost::asio::awaitable<core::Result<core::SourceSoftware, NodeInfoError>> fetch_nodeinfo(
    const HttpsClient& client, std::string host) {
  // Discovery document.
  const std::string discovery_url = fmt::format("https://{}/.well-known/nodeinfo", host);
  auto discovery = co_await get_document(client, discovery_url);
  if (!discovery.ok()) co_return discovery.error();
  auto well_known = read_well_known(discovery.value());
  if (!well_known.ok()) co_return decode_error(discovery_url, well_known.error());
  // Checked here because choose_link needs at least one link.
  if (well_known.value().links.empty()) co_return NodeInfoError{"no nodeinfo links", {}};

  // The NodeInfo document of the chosen link.
  const std::string href = choose_link(well_known.value().links).href;
  // The chosen href is requested as given, with the same time limit.
  auto document = co_await get_document(client, href);
  if (!document.ok()) co_return document.error();
  auto nodeinfo = read_nodeinfo(document.value());
  if (!nodeinfo.ok()) co_return decode_error(href, nodeinfo.error());

  const Software& software = nodeinfo.value().software;
  const core::SourceSoftware detected = core::SourceSoftware::from_nodeinfo_name(software.name);
  VT_LOG(Level::Info, kTarget, "nodeinfo: detected", {"host", host},
         {"software", detected.log_text()}, {"version", software.version});
  co_return detected;
}

boost::asio::awaitable<core::SourceSoftware> probe_nodeinfo(const HttpsClient& client,
                                                            std::string host) {
  // Never fails: any error is logged as a warning with its message only (not its causes) and
  // Unknown is returned.
  auto result = co_await fetch_nodeinfo(client, host);
  if (result.ok()) co_return result.value();
  VT_LOG(Level::Warn, kTarget, "nodeinfo probe failed; defaulting to Unknown", {"host", host},
         {"error", result.error().message});
  co_return core::SourceSoftware::Unknown;
}

}  // namespace vellumtide::translator

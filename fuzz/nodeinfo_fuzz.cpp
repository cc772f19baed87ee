// The NodeInfo readers (discovery document and NodeInfo document) on an arbitrary body, then link
// choice and software mapping on what they read. Checks: no memory or UB fault; a body that is
// not one JSON value (parse_json) is refused by both with simdjson's message; any other refusal has
// a text; the chosen link has the greatest rel and is the last of those equal to it.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "nodeinfo.hpp"
#include "vellumtide/core/json.hpp"
#include "vellumtide/core/log.hpp"
#include "vellumtide/core/model.hpp"

namespace {

namespace core = vellumtide::core;
namespace translator = vellumtide::translator;
using vellumtide::fuzz::escaped;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  core::log::init_with("", core::log::Format::Json, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static simdjson::dom::parser parser;
  simdjson::dom::element root;
  const auto parse_error = core::parse_json(parser, body).get(root);

  const auto well_known = translator::read_well_known(body);
  const auto nodeinfo = translator::read_nodeinfo(body);
  if (parse_error) {
    const std::string message = simdjson::error_message(parse_error);
    FUZZ_CHECK(!well_known.ok() && well_known.error() == message, escaped(body));
    FUZZ_CHECK(!nodeinfo.ok() && nodeinfo.error() == message, escaped(body));
    return 0;
  }
  if (!well_known.ok()) FUZZ_CHECK(!well_known.error().empty(), escaped(body));
  if (!nodeinfo.ok()) FUZZ_CHECK(!nodeinfo.error().empty(), escaped(body));

  if (well_known.ok() && !well_known.value().links.empty()) {
    const auto& links = well_known.value().links;
    const translator::WellKnownLink& chosen = translator::choose_link(links);
    std::size_t index = 0;
    for (std::size_t i = 0; i < links.size(); ++i) {
      FUZZ_CHECK(!(chosen.rel < links[i].rel), escaped(body));
      if (links[i].rel == chosen.rel) index = i;
    }
    FUZZ_CHECK(&links[index] == &chosen, "not the last of the greatest rel: " + escaped(body));
  }
  if (nodeinfo.ok()) (void)core::SourceSoftware::from_nodeinfo_name(nodeinfo.value().software.name);
  return 0;
}

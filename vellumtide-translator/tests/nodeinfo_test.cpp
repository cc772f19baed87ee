/*
 * Tests NodeInfo discovery in two parts: strict reading of the discovery and NodeInfo documents,
 * and the probe that fetches them. `read_well_known` and `read_nodeinfo` are checked on accepted
 * bodies and on refused bodies with their exact error texts, and `choose_link` on which link it
 * picks. The probe tests serve documents by path from an HTTPS test server. The `probe` helper
 * builds a client, runs `probe_nodeinfo` to completion, and keeps only the log events of the
 * nodeinfo target. Each probe must log exactly one event: INFO with the detected software, or WARN
 * with the error and an answer of Unknown.
 */
#include "nodeinfo.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "coro_test_support.hpp"
#include "https_test_server.hpp"

namespace vellumtide::translator {
namespace {

using core::SourceSoftware;
using vt_test::Request;
using vt_test::Response;
using vt_test::Server;

// Unknown fields are skipped at any depth, whitespace around the value is allowed, and a struct
// may also come as an array in field order, with a link as [rel, href]. An error of "*" accepts
// any refusal text.
TEST(NodeInfo, ReadsTheDiscoveryDocumentStrictly) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> links;  // when read
    std::string error;                                       // when refused
  };
  const Case cases[] = {
      {R"({"links":[{"rel":"r","href":"h"}]})", {{"r", "h"}}, ""},
      {R"({"links":[]})", {}, ""},
      {R"({"x":{"links":null,"y":[1,2.5,{"z":[]}]},"links":[{"href":"h","rel":"r","t":null}]})",
       {{"r", "h"}},
       ""},
      {" \t\r\n{\"links\":[]}\r\n ", {}, ""},
      {R"([[["r","h"],{"rel":"s","href":"i"}]])", {{"r", "h"}, {"s", "i"}}, ""},
      {R"({})", {}, "missing field `links`"},
      {R"({"links":[{"rel":"r"}]})", {}, "missing field `href`"},
      {R"({"links":null})", {}, "invalid type: null, expected a sequence"},
      {R"({"links":{}})", {}, "invalid type: map, expected a sequence"},
      {R"({"links":[],"links":[]})", {}, "duplicate field `links`"},
      {R"({"links":[{"rel":"a","href":"b","rel":"c"}]})", {}, "duplicate field `rel`"},
      {R"({"links":[{"rel":1,"href":"b"}]})", {}, "invalid type: integer, expected a string"},
      {R"({"links":[{"rel":"a","href":null}]})", {}, "invalid type: null, expected a string"},
      {R"({"links":["r"]})", {}, "invalid type: string, expected struct WellKnownLink"},
      {R"("links")", {}, "invalid type: string, expected struct WellKnown"},
      {R"([])", {}, "invalid length 0, expected struct WellKnown with 1 elements"},
      {R"([[],[]])", {}, "invalid length 2, expected struct WellKnown with 1 elements"},
      {R"({"links":[["r"]]})",
       {},
       "invalid length 1, expected struct WellKnownLink with 2 elements"},
      {R"({"links":[["r","h","x"]]})",
       {},
       "invalid length 3, expected struct WellKnownLink with 2 elements"},
      {R"({"links":[]} x)", {}, "*"},
      {R"({"links":[]}{})", {}, "*"},
      {"", {}, "*"},
      {"<html>not found</html>", {}, "*"},
  };
  // Read cases compare (rel, href) pairs in their order; refused cases compare the error text
  // unless it is "*".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_well_known(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      std::vector<std::pair<std::string, std::string>> got;
      for (const auto& l : r.value().links) got.emplace_back(l.rel, l.href);
      EXPECT_EQ(got, c.links);
    } else {
      ASSERT_FALSE(r.ok());
      if (c.error != "*") {
        EXPECT_EQ(r.error(), c.error);
      }
    }
  }
}

// Software may be an object or an array [name] or [name, version]. A missing version reads as
// empty, but a version that is present must be a string. A top-level array holds the document's
// software first, and unknown fields with numbers too large for 64 bits are skipped.
TEST(NodeInfo, ReadsTheSoftwareOfTheDocumentStrictly) {
  struct Case {
    std::string body;
    std::string name, version;  // when read
    std::string error;          // when refused
  };
  const Case cases[] = {
      {R"({"version":"2.0","software":{"name":"mastodon","version":"4.3.0"},"usage":{"users":{}}})",
       "mastodon", "4.3.0", ""},
      {R"({"software":{"version":"1","name":"gotosocial","repository":"x"}})", "gotosocial", "1",
       ""},
      {R"({"software":{"name":"akkoma"}})", "akkoma", "", ""},
      {R"({"software":["pleroma"]})", "pleroma", "", ""},
      {R"({"software":["pleroma","2.5.2"]})", "pleroma", "2.5.2", ""},
      {R"([{"name":"misskey"}])", "misskey", "", ""},
      {R"({"metadata":{"a":[{"b":{"c":[null,true,1e3]}}]},"software":{"name":""}})", "", "", ""},
      {R"({"software":{"name":"mastodon"},"usage":{"users":{"total":18446744073709551616}}})",
       "mastodon", "", ""},
      {R"({"software":{"name":"m","version":-9223372036854775809}})", "", "",
       "invalid type: floating point, expected a string"},
      {R"({"software":{"name":"m","version":null}})", "", "",
       "invalid type: null, expected a string"},
      {R"({"software":{"name":"m","version":4}})", "", "",
       "invalid type: integer, expected a string"},
      {R"({"software":null})", "", "", "invalid type: null, expected struct Software"},
      {R"({"version":"2.0"})", "", "", "missing field `software`"},
      {R"({"software":{"version":"1"}})", "", "", "missing field `name`"},
      {R"({"software":{"name":"a"},"software":{"name":"b"}})", "", "",
       "duplicate field `software`"},
      {R"({"software":{"name":"a","name":"b"}})", "", "", "duplicate field `name`"},
      {R"({"software":{"name":"a","version":"1","version":"2"}})", "", "",
       "duplicate field `version`"},
      {R"({"software":[]})", "", "", "invalid length 0, expected struct Software with 1 elements"},
      {R"({"software":["a","1","x"]})", "", "",
       "invalid length 3, expected struct Software with 2 elements"},
      {R"({"links":[]})", "", "", "missing field `software`"},
      {R"({"software":{"name":"mastodon"}}trailing)", "", "", "*"},
  };
  // The same check as above: read cases compare name and version; refused ones compare the error
  // text unless it is "*".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_nodeinfo(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value().software.name, c.name);
      EXPECT_EQ(r.value().software.version, c.version);
    } else {
      ASSERT_FALSE(r.ok());
      if (c.error != "*") {
        EXPECT_EQ(r.error(), c.error);
      }
    }
  }
}

TEST(NodeInfo, ChoosesTheGreatestRelAndTheLaterOfEqualOnes) {
  const std::string s20 = "http://nodeinfo.diaspora.software/ns/schema/2.0";
  const std::string s21 = "http://nodeinfo.diaspora.software/ns/schema/2.1";
  struct Case {
    std::vector<WellKnownLink> links;
    std::string href;
  };
  const Case cases[] = {
      {{{"anything", "a"}}, "a"},
      {{{s20, "a"}, {s21, "b"}}, "b"},
      {{{s21, "b"}, {s20, "a"}}, "b"},
      {{{s21, "first"}, {s20, "x"}, {s21, "second"}}, "second"},
      {{{s21, "a"}, {"https://nodeinfo.diaspora.software/ns/schema/2.0", "b"}}, "b"},
      {{{"http://a/b", "longer"}, {"http://a", "prefix"}}, "longer"},
      {{{"", "empty"}, {"", "empty2"}}, "empty2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    EXPECT_EQ(choose_link(c.links).href, c.href);
  }
}

// A fake instance: the discovery document and NodeInfo documents by path.
struct Routes {
  // Tests reassign it while the server runs; the server's handler holds a reference, so changes
  // apply to the next request.
  std::map<std::string, Response> by_path;
  Response operator()(const Request& req) const {
    // Any path not in the map gets a 404 with a default body.
    auto it = by_path.find(req.path());
    if (it != by_path.end()) return it->second;
    Response r;
    r.status = 404;
    return r;
  }
};

struct ProbeOutcome {
  SourceSoftware software;
  std::vector<vt_test::LogEvent> events;  // the nodeinfo log events
};

// Each probe gets a fresh client, and stdout is captured only for the probe, so `events` holds its
// log alone.
ProbeOutcome probe(const std::string& host) {
  auto client = HttpsClient::build();
  vt_test::StdoutCapture capture;
  SourceSoftware software = vt_test::run(probe_nodeinfo(*client, host));
  std::vector<vt_test::LogEvent> events;
  for (auto& e : vt_test::parse_log(capture.text()))
    if (e.target == "vellumtide_translator::nodeinfo") events.push_back(std::move(e));
  return {software, std::move(events)};
}

// Discovery lists 2.1 and then 2.0; only the 2.1 document is fetched, and its capitalised name is
// still recognised.
TEST(NodeInfo, ProbeFollowsTheChosenLinkAndLogsTheDetection) {
  VT_REQUIRE_TEST_CA();
  Routes routes;
  Server server([&](const Request& r) { return routes(r); });
  const std::string s = "http://nodeinfo.diaspora.software/ns/schema/";
  routes.by_path["/.well-known/nodeinfo"] = Response::json(
      R"({"links":[{"rel":")" + s + R"(2.1","href":")" + server.url("/ni/2.1") + R"("},)" +
      R"({"rel":")" + s + R"(2.0","href":")" + server.url("/ni/2.0") + R"("}]})");
  routes.by_path["/ni/2.1"] = Response::json(
      R"({"version":"2.1","software":{"name":"Mastodon","version":"4.3.0+glitch"},"protocols":["activitypub"]})");
  routes.by_path["/ni/2.0"] = Response::json(R"({"software":{"name":"pleroma"}})");

  ProbeOutcome out = probe(server.host());
  EXPECT_EQ(out.software, SourceSoftware::Mastodon);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].level, "INFO");
  EXPECT_EQ(out.events[0].message, "nodeinfo: detected");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"host", server.host()}, {"software", "Mastodon"}, {"version", "4.3.0+glitch"}};
  // The fields must be exactly host, software and version, in that order.
  EXPECT_EQ(out.events[0].fields, fields);

  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path());
  // The 2.0 document is never requested.
  EXPECT_EQ(paths, (std::vector<std::string>{"/.well-known/nodeinfo", "/ni/2.1"}));
}

TEST(NodeInfo, ProbeFailuresWarnOnceAndAnswerUnknown) {
  VT_REQUIRE_TEST_CA();
  Routes routes;
  Server server([&](const Request& r) { return routes(r); });
  // A plain HTTP server on another port, used as the target of an http href.
  Server plain([](const Request&) { return Response::json(R"({"software":{"name":"akkoma"}})"); },
               Server::Tls::Off);
  const std::string host = server.host();
  const std::string discovery = server.url("/.well-known/nodeinfo");
  auto links_to = [](const std::string& href,
                     const std::string& rel = "http://nodeinfo.diaspora.software/ns/schema/2.0") {
    return Response::json(R"({"links":[{"rel":")" + rel + R"(","href":")" + href + R"("}]})");
  };
  // An error status with a small JSON body, so only the status decides the outcome.
  auto status = [](unsigned code) {
    Response r = Response::json("{\"error\":\"x\"}", code);
    return r;
  };

  struct Case {
    std::string name;
    std::map<std::string, Response> routes;
    SourceSoftware software;
    std::string level;     // of the one nodeinfo event
    std::string detail;    // `error` of a WARN, `version` of an INFO
    // Counts only requests to the TLS server, so a document served by `plain` does not count.
    std::size_t requests;  // requests the server saw
  };
  const std::string doc = server.url("/doc");
  const Case cases[] = {
      {"empty links",
       {{"/.well-known/nodeinfo", Response::json(R"({"links":[]})")}},
       SourceSoftware::Unknown,
       "WARN",
       "no nodeinfo links",
       1},
      {"discovery 404",
       {},
       SourceSoftware::Unknown,
       "WARN",
       "error status 404 Not Found from " + discovery,
       1},
      {"discovery 503",
       {{"/.well-known/nodeinfo", status(503)}},
       SourceSoftware::Unknown,
       "WARN",
       "error status 503 Service Unavailable from " + discovery,
       1},
      {"document 503",
       {{"/.well-known/nodeinfo", links_to(doc)}, {"/doc", status(503)}},
       SourceSoftware::Unknown,
       "WARN",
       "error status 503 Service Unavailable from " + doc,
       2},
      {"relative href",
       {{"/.well-known/nodeinfo", links_to("/doc")}},
       SourceSoftware::Unknown,
       "WARN",
       "invalid URL /doc: relative URL without a base",
       1},
      {"discovery not JSON",
       {{"/.well-known/nodeinfo", Response::json("<html></html>")}},
       SourceSoftware::Unknown,
       "WARN",
       "error decoding response body from " + discovery,
       1},
      {"version absent",
       {{"/.well-known/nodeinfo", links_to(doc)},
        {"/doc", Response::json(R"({"software":{"name":"gotosocial"}})")}},
       SourceSoftware::GoToSocial,
       "INFO",
       "",
       2},
      {"version null",
       {{"/.well-known/nodeinfo", links_to(doc)},
        {"/doc", Response::json(R"({"software":{"name":"gotosocial","version":null}})")}},
       SourceSoftware::Unknown,
       "WARN",
       "error decoding response body from " + doc,
       2},
      {"trailing text",
       {{"/.well-known/nodeinfo", links_to(doc)},
        {"/doc", Response::json(R"({"software":{"name":"misskey"}} x)")}},
       SourceSoftware::Unknown,
       "WARN",
       "error decoding response body from " + doc,
       2},
      {"unknown software",
       {{"/.well-known/nodeinfo", links_to(doc)},
        {"/doc", Response::json(R"({"software":{"name":"friendica","version":"2024.03"}})")}},
       SourceSoftware::Unknown,
       "INFO",
       "2024.03",
       2},
      // An https rel sorts after the schema links; its document holds no software.
      {"https rel wins",
       {{"/.well-known/nodeinfo",
         Response::json(
             R"({"links":[{"rel":"http://nodeinfo.diaspora.software/ns/schema/2.1","href":")" +
             server.url("/ni") +
             R"("},{"rel":"https://www.w3.org/ns/activitystreams#Application","href":")" + doc +
             R"("}]})")},
        {"/ni", Response::json(R"({"software":{"name":"mastodon"}})")},
        {"/doc", Response::json(R"({"@context":"x","type":"Application"})")}},
       SourceSoftware::Unknown,
       "WARN",
       "error decoding response body from " + doc,
       2},
      // Plain http on another host is accepted for the document.
      {"plain http href",
       {{"/.well-known/nodeinfo", links_to(plain.url("/ni"))}},
       SourceSoftware::Akkoma,
       "INFO",
       "",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces all routes for each case; a path left out answers 404.
    routes.by_path = c.routes;
    // The server is shared by all cases, so only the requests made during this probe are counted.
    const std::size_t before = server.request_count();
    ProbeOutcome out = probe(host);
    EXPECT_EQ(out.software, c.software);
    EXPECT_EQ(server.request_count() - before, c.requests);
    ASSERT_EQ(out.events.size(), 1u);
    const auto& e = out.events[0];
    EXPECT_EQ(e.level, c.level);
    EXPECT_EQ(e.field("host"), host);
    if (c.level == "WARN") {
      EXPECT_EQ(e.message, "nodeinfo probe failed; defaulting to Unknown");
      EXPECT_EQ(e.field("error"), c.detail);
      // A WARN carries host and error and nothing else.
      EXPECT_EQ(e.fields.size(), 2u);
    } else {
      EXPECT_EQ(e.message, "nodeinfo: detected");
      EXPECT_EQ(e.field("software"), std::string(c.software.log_text()));
      EXPECT_EQ(e.field("version"), c.detail);
    }
  }
}

TEST(NodeInfo, ProbeOfAnUnusableHostWarns) {
  const std::string closed = "127.0.0.1:" + std::to_string(vt_test::closed_port());
  // An empty host and a host with a space fail as URLs before any request. A closed port is
  // checked only by its prefix, since the system's error text follows.
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid URL https:///.well-known/nodeinfo: empty host"},
      {"bad host", "invalid URL https://bad host/.well-known/nodeinfo: malformed URL"},
      {closed, "request to https://" + closed + "/.well-known/nodeinfo failed: "},
  };
  for (const auto& [host, error] : cases) {
    SCOPED_TRACE(host);
    ProbeOutcome out = probe(host);
    EXPECT_EQ(out.software, SourceSoftware::Unknown);
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0].message, "nodeinfo probe failed; defaulting to Unknown");
    EXPECT_TRUE(out.events[0].field("error").value_or("").starts_with(error))
        << out.events[0].field("error").value_or("");
  }
}

std::string slurp(const std::filesystem::path& p) {
  // Binary mode keeps the bytes as stored, with no newline translation.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Real documents of public servers and server documentation.
TEST(NodeInfo, ReadsTheDocumentsOfRealServers) {
  // The fixture directory comes from a compile-time definition, and the test is skipped where it
  // is absent.
  const std::filesystem::path dir = std::filesystem::path(VELLUMTIDE_SHARED_FIXTURES) / "nodeinfo";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no shared fixtures at " << dir;
  // Akkoma's own documentation still shows the name "pleroma" in its documents.
  const std::map<std::string, SourceSoftware> expected = {
      {"mastodon", SourceSoftware::Mastodon},
      {"pleroma", SourceSoftware::Pleroma},
      {"akkoma", SourceSoftware::Pleroma},
      {"gotosocial", SourceSoftware::GoToSocial},
  };
  std::size_t documents = 0, discoveries = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // The software expected for a document is given by the name of its parent directory.
    const std::string family = entry.path().parent_path().filename().string();
    SCOPED_TRACE(entry.path().string());
    const std::string body = slurp(entry.path());
    // Truncated files only need to be refused, so their directory needs no entry in the map.
    if (name.find("TRUNCATED") != std::string::npos) {
      EXPECT_FALSE(read_nodeinfo(body).ok());  // cut short: not one JSON value
      continue;
    }
    if (name.find("well-known") != std::string::npos) {
      auto wk = read_well_known(body);
      ASSERT_TRUE(wk.ok()) << wk.error();
      ASSERT_FALSE(wk.value().links.empty());
      // Each discovery document must lead to a link from the NodeInfo schema family.
      EXPECT_TRUE(choose_link(wk.value().links)
                      .rel.starts_with("http://nodeinfo.diaspora.software/ns/schema/2."));
      ++discoveries;
      continue;
    }
    auto ni = read_nodeinfo(body);
    ASSERT_TRUE(ni.ok()) << ni.error();
    // A document in a directory missing from the map fails the test and names that directory.
    ASSERT_TRUE(expected.count(family)) << family;
    EXPECT_EQ(SourceSoftware::from_nodeinfo_name(ni.value().software.name), expected.at(family));
    EXPECT_FALSE(ni.value().software.version.empty());
    ++documents;
  }
  // Both kinds must be found, so an emptied fixture directory cannot pass in silence.
  EXPECT_GT(documents, 0u);
  EXPECT_GT(discoveries, 0u);
}

}  // namespace
}  // namespace vellumtide::translator

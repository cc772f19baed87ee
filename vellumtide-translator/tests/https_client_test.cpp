/*
 * Drives HttpsClient end to end against the loopback vt_test::Server, covering URL and header
 * checks, redirects, time limits, certificate trust, skipped error bodies, cancellation and proxy
 * choice from the environment. Most tests build a client, run one get to completion through fetch,
 * and then check both the HttpResult and the requests the server recorded. Tests that need TLS
 * skip through VT_REQUIRE_TEST_CA when no test CA is compiled in. Tests that depend on the
 * environment wrap the fetch in ScopedEnv, which clears the proxy and certificate variables and
 * puts them back afterwards.
 */
#include "https_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fstream>
#include <map>

#include "coro_test_support.hpp"
#include "https_test_server.hpp"
#include "support/saved_env.hpp"

namespace vellumtide::translator {
namespace {

using namespace std::chrono_literals;
using vt_test::Request;
using vt_test::Response;
using vt_test::Server;

// vt_test::run drives the awaitable to completion, so the test reads a finished HttpResult
// synchronously.
HttpResult fetch(const HttpsClient& client, HttpRequest request) {
  return vt_test::run(client.get(std::move(request)));
}

// Builds a client from these options for a single request, for tests that do not reuse a client.
HttpResult fetch(HttpsClientOptions options, HttpRequest request) {
  return fetch(*HttpsClient::build(options), std::move(request));
}

// Clears every proxy variable, sets the given ones, and puts the old values back at the end.
class ScopedEnv {
 public:
  // saved_ has a default member initializer, so it is built before this body runs and captures the
  // values before they are unset. Clearing every name first keeps variables inherited from the
  // test runner out of each case.
  explicit ScopedEnv(std::map<std::string, std::string> set) {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [k, v] : set) ::setenv(k.c_str(), v.c_str(), 1);
  }

  // Both letter cases of each proxy variable are listed, along with REQUEST_METHOD for the CGI
  // rule and the certificate-store variables used by TrustsOnlyTheBuiltInRoots.
  static constexpr const char* kNames[] = {
      "ALL_PROXY", "all_proxy", "HTTP_PROXY",     "http_proxy",    "HTTPS_PROXY", "https_proxy",
      "NO_PROXY",  "no_proxy",  "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR"};

 private:
  vt_test::SavedEnv saved_{kNames};
};

TEST(HttpsClient, ErrorStatusMessageNamesTheStatusAndTheUrl) {
  // The message joins the numeric status, its phrase and the URL.
  EXPECT_EQ(error_status_message("https://h/x", 404),
            "error status 404 Not Found from https://h/x");
}

TEST(HttpsClient, ProxiesComeFromTheEnvironmentInEitherCase) {
  struct Case {
    std::map<std::string, std::string> env;
    ProxyEnv want;
  };
  // The cases show several rules. An uppercase name beats the lowercase one when it is non-empty,
  // and an empty uppercase value falls through to the lowercase one. ALL_PROXY fills both http and
  // https, HTTPS_PROXY still overrides all_proxy for https, and the no_proxy list is taken
  // verbatim with NO_PROXY first.
  const Case cases[] = {
      {{}, {"", "", ""}},
      {{{"HTTP_PROXY", "http://up:1"}}, {"http://up:1", "", ""}},
      {{{"http_proxy", "http://low:1"}}, {"http://low:1", "", ""}},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, {"http://up:1", "", ""}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}}, {"http://low:1", "", ""}},
      {{{"https_proxy", "http://s:1"}}, {"", "http://s:1", ""}},
      {{{"ALL_PROXY", "socks5h://a:1"}}, {"socks5h://a:1", "socks5h://a:1", ""}},
      {{{"all_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://s:1"}},
       {"http://a:1", "http://s:1", ""}},
      {{{"NO_PROXY", "localhost,.internal"}, {"no_proxy", "x"}}, {"", "", "localhost,.internal"}},
      {{{"no_proxy", "*"}}, {"", "", "*"}},
      // In a CGI environment HTTP_PROXY may come from a request header: only http_proxy counts.
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil:1"}}, {"", "", ""}},
      {{{"REQUEST_METHOD", "GET"}, {"http_proxy", "http://low:1"}}, {"http://low:1", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    // from takes a lookup function instead of reading the process environment, so each case can be
    // a plain map. Returning nullptr for a missing name stands for an unset variable.
    ProxyEnv got = ProxyEnv::from([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.http, c.want.http);
    EXPECT_EQ(got.https, c.want.https);
    EXPECT_EQ(got.no_proxy, c.want.no_proxy);
  }
}

TEST(HttpsClient, RejectsUnusableUrlsBeforeSending) {
  // Each URL fails a different check: empty input, relative paths, no host, a space or newline in
  // the host, a scheme other than http/https, and a URL with no authority.
  const char* urls[] = {"",
                        "/nodeinfo/2.0",
                        "nodeinfo/2.0",
                        "https:///.well-known/x",
                        "https://a b/x",
                        "ftp://example.com/x",
                        "https://h\n/x",
                        "mailto:a@b"};
  auto client = HttpsClient::build();
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    HttpResult r = fetch(*client, {.url = url});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpError::Kind::Url);
    EXPECT_TRUE(r.error().message.starts_with("invalid URL ")) << r.error().message;
    // The newline URL must not carry its raw newline into the message, so errors stay on one line.
    EXPECT_EQ(r.error().message.find('\n'), std::string::npos);
  }
  // These two exact messages fix the format: "invalid URL ", then the URL, then a colon and the
  // reason.
  EXPECT_EQ(fetch(*client, {.url = "/x"}).error().message,
            "invalid URL /x: relative URL without a base");
  EXPECT_EQ(fetch(*client, {.url = "https:///x"}).error().message,
            "invalid URL https:///x: empty host");
}

TEST(HttpsClient, SendsAcceptAndTheCallersHeaderButNoAgentOrEncoding) {
  VT_REQUIRE_TEST_CA();
  Server server([](const Request&) { return Response::json(R"({"ok":true})"); });
  HttpResult r = fetch(
      {}, {.url = server.url("/a?b=c"), .header = HttpHeader{"Authorization", "Bearer ", true}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().status, 200u);
  EXPECT_EQ(r.value().body, R"({"ok":true})");

  ASSERT_EQ(server.request_count(), 1u);
  Request seen = server.requests()[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/a?b=c");
  EXPECT_EQ(seen.header("accept"), "*/*");
  EXPECT_EQ(seen.header("authorization"), "Bearer ");  // trailing space kept
  EXPECT_EQ(seen.header("user-agent"), std::nullopt);
  EXPECT_EQ(seen.header("accept-encoding"), std::nullopt);
  // Counting accept headers guards against a default Accept being sent alongside a second one.
  std::size_t accepts = 0;
  for (const auto& h : seen.headers) accepts += h.first == "accept";
  EXPECT_EQ(accepts, 1u);
}

TEST(HttpsClient, RefusesHeaderValuesWithControlBytesWithoutShowingThem) {
  VT_REQUIRE_TEST_CA();
  Server server([](const Request&) { return Response::json("[]"); });
  auto client = HttpsClient::build();
  // The values cover LF, CR, an embedded NUL (built with an explicit length so the string keeps
  // it) and DEL. The expected message names only the header, never the value.
  const std::string values[] = {"Bearer secret\n", "Bearer se\rcret", std::string("a\0b", 3),
                                "x\x7f"};
  for (const std::string& value : values) {
    SCOPED_TRACE(testing::PrintToString(value));
    HttpResult r = fetch(
        *client, {.url = server.url("/"), .header = HttpHeader{"Authorization", value, true}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpError::Kind::Header);
    EXPECT_EQ(r.error().message, "invalid value for header Authorization");
  }
  // No request head reached the server, so a bad value is refused before anything is sent.
  EXPECT_EQ(server.request_count(), 0u);
  // A horizontal tab is allowed.
  EXPECT_TRUE(fetch(*client, {.url = server.url("/"), .header = HttpHeader{"X-T", "a\tb"}}).ok());
}

TEST(HttpsClient, FollowsAtMostTenRedirects) {
  VT_REQUIRE_TEST_CA();
  // /r/N answers a redirect to /r/N-1; /r/0 is the end of the chain.
  Server server([](const Request& req) {
    // substr(3) drops "/r/", so "/r/10" gives n = 10.
    int n = std::stoi(req.path().substr(3));
    if (n == 0) return Response::json("\"end\"");
    // Odd n answers 302 and even n answers 301, so both redirect statuses count toward the limit.
    return Response::redirect("/r/" + std::to_string(n - 1), n % 2 ? 302 : 301);
  });
  // Eleven TLS connections in one request: room for a slow (sanitizer) build on a busy machine.
  auto client = HttpsClient::build({.timeout = 60s});
  // /r/10 needs exactly ten redirects to reach /r/0, while /r/11 needs eleven and must fail as a
  // transport error that mentions redirects.
  HttpResult ten = fetch(*client, {.url = server.url("/r/10")});
  ASSERT_TRUE(ten.ok()) << ten.error().message;
  EXPECT_EQ(ten.value().body, "\"end\"");

  HttpResult eleven = fetch(*client, {.url = server.url("/r/11")});
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().kind, HttpError::Kind::Transport);
  EXPECT_NE(eleven.error().message.find("redirects"), std::string::npos) << eleven.error().message;
}

TEST(HttpsClient, EndsARequestAtItsTimeLimit) {
  VT_REQUIRE_TEST_CA();
  Server server([](const Request&) {
    Response r = Response::json("[]");
    r.delay = 20s;  // cut short when the server stops
    return r;
  });
  // The client's limit, and a request's own limit replacing a longer one.
  HttpResult by_client = fetch({.timeout = 200ms}, {.url = server.url("/")});
  HttpResult by_request = fetch({}, {.url = server.url("/"), .timeout = 200ms});
  // Both results must fail the same way, with the URL and "timed out" in a single "request to ...
  // failed: " message.
  for (const HttpResult* r : {&by_client, &by_request}) {
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().kind, HttpError::Kind::Transport);
    EXPECT_NE(r->error().message.find("timed out"), std::string::npos) << r->error().message;
    EXPECT_TRUE(r->error().message.starts_with("request to " + server.url("/") + " failed: "));
  }
}

TEST(HttpsClient, TrustsOnlyTheBuiltInRoots) {
  VT_REQUIRE_TEST_CA();
  std::string other_ca;
  // other_ca receives the PEM of a fresh CA that signed the server's certificate.
  vt_test::Identity untrusted = vt_test::untrusted_identity(&other_ca);
  Server server([](const Request&) { return Response::json("[]"); }, Server::Tls::On, &untrusted);
  // The system store, even when pointed at the server's CA, is not consulted.
  const std::string bundle = testing::TempDir() + "vt-other-ca.pem";
  // SSL_CERT_FILE and SSL_CERT_DIR point at that CA, so a client that consulted the system store
  // would accept the server. The failure therefore shows that only the built-in roots are used.
  std::ofstream(bundle) << other_ca;
  ScopedEnv env({{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", testing::TempDir()}});
  HttpResult r = fetch({}, {.url = server.url("/")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpError::Kind::Transport);
  EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
  // The handshake fails before any request head is read, so the server records nothing.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpsClient, ReportsAConnectionFailureOnOneLine) {
  const std::string url = "https://127.0.0.1:" + std::to_string(vt_test::closed_port()) + "/x";
  HttpResult r = fetch({}, {.url = url});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpError::Kind::Transport);
  EXPECT_TRUE(r.error().message.starts_with("request to " + url + " failed: "))
      << r.error().message;
  EXPECT_EQ(r.error().message.find('\n'), std::string::npos);
}

TEST(HttpsClient, LeavesTheBodyOfUnwantedStatusesUnread) {
  VT_REQUIRE_TEST_CA();
  Server server([](const Request& req) {
    // /big answers a 1 MiB body with status 404, and every other path answers a 10-byte body.
    return Response::json(std::string(req.path() == "/big" ? 1 << 20 : 10, 'x'), 404);
  });
  auto client = HttpsClient::build();
  // The predicate is false for 400 to 599, so the 404 body is left unread. The result is still ok,
  // with the status set and an empty body.
  auto not_error = [](unsigned s) { return s < 400 || s > 599; };
  HttpResult skipped = fetch(*client, {.url = server.url("/big"), .wants_body = not_error});
  ASSERT_TRUE(skipped.ok()) << skipped.error().message;
  EXPECT_EQ(skipped.value().status, 404u);
  EXPECT_EQ(skipped.value().body, "");

  // With no wants_body, the 404 body is read in full, and an error status alone does not make the
  // result fail.
  HttpResult read = fetch(*client, {.url = server.url("/small")});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().status, 404u);
  EXPECT_EQ(read.value().body, "xxxxxxxxxx");
}

// The result is stored in out so the test can inspect it after ioc.run returns. out stays empty if
// the coroutine is never resumed.
boost::asio::awaitable<void> get_into(const HttpsClient& client, std::string url,
                                      std::optional<HttpResult>& out) {
  // A named request: g++ 12 destroys a braced temporary inside co_await twice.
  HttpRequest request{.url = std::move(url)};
  out = co_await client.get(std::move(request));
}

// Emits `signal` once `server` holds a request.
boost::asio::awaitable<void> cancel_when_requested(const Server& server,
                                                   boost::asio::cancellation_signal& signal) {
  // Polls every 5 ms; request_count takes the server's lock, so reading it from this thread is
  // fine.
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  while (server.request_count() == 0) {
    t.expires_after(5ms);
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  // A terminal cancellation is sent through the slot bound to get_into's co_spawn in
  // ACancelledWaitAbortsTheTransfer.
  signal.emit(boost::asio::cancellation_type::terminal);
}

// The server holds the answer for 20 s, which is far longer than any test waits; stopping the
// server wakes the worker.
Response never_answered(const Request&) {
  Response r = Response::json("[]");
  r.delay = 20s;  // cut short when the server stops
  return r;
}

TEST(HttpsClient, ACancelledWaitAbortsTheTransfer) {
  VT_REQUIRE_TEST_CA();
  Server server(never_answered);
  auto client = HttpsClient::build();
  boost::asio::io_context ioc;
  boost::asio::cancellation_signal signal;
  std::optional<HttpResult> result;
  // The slot links signal to the get coroutine. Both coroutines share ioc, so run returns once the
  // get has finished and the canceller has emitted.
  boost::asio::co_spawn(ioc, get_into(*client, server.url("/"), result),
                        boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::detached));
  boost::asio::co_spawn(ioc, cancel_when_requested(server, signal), boost::asio::detached);
  ioc.run();
  // result must be set: the get resumed with a Cancelled error instead of being abandoned.
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().kind, HttpError::Kind::Cancelled);
  EXPECT_EQ(result->error().message, "request cancelled");
}

// Sets the flag when the coroutine frame destroys its locals, which shows the frame was torn down.
struct DestroyFlag {
  bool* destroyed;
  ~DestroyFlag() { *destroyed = true; }
};

boost::asio::awaitable<void> get_with_guard(const HttpsClient& client, std::string url,
                                            bool* destroyed, bool* completed) {
  DestroyFlag guard{destroyed};
  HttpRequest request{.url = std::move(url)};
  // completed is set only if the get resumes, whatever its result.
  co_await client.get(std::move(request));
  *completed = true;
}

// Handlers run one at a time until the server holds the request. Leaving the block then destroys
// ioc while the coroutine is suspended, which must destroy its frame (destroyed becomes true)
// without resuming it (completed stays false).
TEST(HttpsClient, DestroyingTheContextDropsAPendingWait) {
  VT_REQUIRE_TEST_CA();
  Server server(never_answered);
  auto client = HttpsClient::build();
  bool destroyed = false, completed = false;
  {
    boost::asio::io_context ioc;
    boost::asio::co_spawn(ioc, get_with_guard(*client, server.url("/"), &destroyed, &completed),
                          boost::asio::detached);
    while (server.request_count() == 0) ioc.run_one_for(5ms);
  }
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(completed);
}

TEST(HttpsClient, UsesTheProxyOfEachVariable) {
  VT_REQUIRE_TEST_CA();
  // A forward proxy: answers plain-HTTP requests itself and refuses tunnels.
  Server proxy(
      [](const Request& req) {
        if (req.method == "CONNECT") {
          Response r;
          r.status = 403;
          return r;
        }
        return Response::json("\"via proxy\"");
      },
      Server::Tls::Off);
  Server direct([](const Request&) { return Response::json("\"direct\""); });
  const std::string p = "http://" + proxy.host();

  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy_sees;  // first line target at the proxy; empty: the proxy sees nothing
  };
  const Case cases[] = {
      {{{"HTTP_PROXY", p}}, "http://example.invalid/a", "http://example.invalid/a"},
      {{{"http_proxy", p}}, "http://example.invalid/b", "http://example.invalid/b"},
      {{{"HTTPS_PROXY", p}}, "https://example.invalid/c", "example.invalid:443"},
      {{{"https_proxy", p}}, "https://example.invalid/d", "example.invalid:443"},
      {{{"ALL_PROXY", p}}, "https://example.invalid:8443/e", "example.invalid:8443"},
      {{{"all_proxy", p}}, "http://example.invalid/f", "http://example.invalid/f"},
      {{{"HTTPS_PROXY", p}, {"NO_PROXY", "127.0.0.1"}}, direct.url("/g"), ""},
      {{{"https_proxy", p}, {"no_proxy", "localhost,127.0.0.1"}}, direct.url("/h"), ""},
      {{{"HTTP_PROXY", p}}, direct.url("/i"), ""},  // an https URL ignores the http proxy
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env) + " " + c.url);
    const std::size_t before = proxy.request_count();
    // The client is built and used inside the lambda while ScopedEnv is alive, so the variables
    // are restored before the checks run.
    HttpResult r = [&] {
      ScopedEnv env(c.env);
      return fetch({.timeout = 5s}, {.url = c.url});
    }();
    if (c.proxy_sees.empty()) {
      EXPECT_EQ(proxy.request_count(), before);
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r.value().body, "\"direct\"");
      continue;
    }
    ASSERT_EQ(proxy.request_count(), before + 1);
    EXPECT_EQ(proxy.requests().back().target, c.proxy_sees);
    if (c.url.starts_with("http:")) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r.value().body, "\"via proxy\"");
    } else {
      // The proxy refused the CONNECT with 403, so only the recorded target is checked here.
      EXPECT_FALSE(r.ok());
    }
  }
}

}  // namespace
}  // namespace vellumtide::translator

// The request headers the HTTP client puts on the wire, read raw (a
// parsing server would hide an empty header).

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "testing/raw_request_capture.h"

namespace zelko {
namespace {

TEST(HttpClientHeadersTest, SendsHeadersWithEmptyValues) {
  testing::RawRequestCapture server;
  auto client = HttpClient::New({std::chrono::seconds(10), 0});
  HttpRequest request;
  request.method = "POST";
  request.url = server.url() + "/h";
  request.headers = {{"x-empty", ""}, {"x-full", "value"}};
  request.body = "{}";
  auto got = client->Send(request, Context());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);

  std::string head = server.head();
  EXPECT_THAT(head, ::testing::HasSubstr("\r\nx-empty:\r\n"));
  EXPECT_THAT(head, ::testing::HasSubstr("\r\nx-full: value\r\n"));
}

TEST(HttpClientHeadersTest, RefusesLineBreaksInHeadersWithoutEchoingTheValue) {
  auto client = HttpClient::New({std::chrono::seconds(10), 0});
  const std::pair<std::string, std::string> kBad[] = {
      {"x-api-key", "secret\r\nx-injected: 1"}, {"x-api-key", "secret\n"}, {"x-a\nb", "v"}};
  for (const auto& header : kBad) {
    HttpRequest request;
    // Nothing listens here: the request must fail before any connection.
    request.url = "http://127.0.0.1:9/";
    request.headers = {header};
    auto got = client->Send(request, Context());
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr("invalid value for header"));
    EXPECT_THAT(got.error().message(), ::testing::Not(::testing::HasSubstr("secret")));
  }
}

// Credentials written into a URL go out as Basic authorization, decoded
// from their escapes; a caller's own Authorization header wins.
TEST(HttpClientHeadersTest, SendsTheUserinfoOfTheUrlAsBasicCredentials) {
  struct Case {
    std::string name;
    std::string userinfo;  // put before "@" in the URL
    HttpHeaders headers;
    std::string want;  // the Authorization line expected, "" for none
  };
  const Case kCases[] = {
      // "us@er:p:ss" in base64
      {"escaped user and password", "us%40er:p%3Ass", {}, "Authorization: Basic dXNAZXI6cDpzcw=="},
      {"a user without a password", "alice", {}, "Authorization: Basic YWxpY2U6"},
      {"the caller's header", "alice:pw", {{"authorization", "Bearer k"}}, "authorization: Bearer k"},
      {"no userinfo", "", {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::RawRequestCapture server;
    std::string url = server.url() + "/h";
    if (!c.userinfo.empty()) url.insert(url.find("//") + 2, c.userinfo + "@");
    HttpRequest request;
    request.url = url;
    request.headers = c.headers;
    auto got = HttpClient::New({std::chrono::seconds(10), 0})->Send(request, Context());
    ASSERT_TRUE(got) << got.error().message();
    const std::string head = server.head();
    if (c.want.empty()) {
      EXPECT_THAT(head, ::testing::Not(::testing::HasSubstr("uthorization")));
    } else {
      EXPECT_THAT(head, ::testing::HasSubstr("\r\n" + c.want + "\r\n"));
      // One Authorization header, never two.
      EXPECT_EQ(head.find("uthorization"), head.rfind("uthorization"));
    }
  }
}

}  // namespace
}  // namespace zelko

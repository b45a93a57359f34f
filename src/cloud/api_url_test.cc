/*
 * Checks the one-slash join against bases with zero, one or two trailing slashes and paths with or
 * without a leading slash or a query. It also checks the URLs built from the default service URL.
 */
#include "cloud/api_url.h"

#include <gtest/gtest.h>

#include "core/settings.h"

namespace sv::cloud {
namespace {

TEST(ApiUrlTest, JoinsWithExactlyOneSlash) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"https://api.example/agent/", "/v2/agent/register",
       "https://api.example/agent/v2/agent/register"},
      {"https://api.example/agent", "/v2/agent/register",
       "https://api.example/agent/v2/agent/register"},
      {"https://api.example/agent//", "v2/x", "https://api.example/agent/v2/x"},
      {"http://127.0.0.1:8080", "/v2/x?limit=1&w=60", "http://127.0.0.1:8080/v2/x?limit=1&w=60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    EXPECT_EQ(ServiceApiUrl(c.base, c.path), c.want);
  }
}

TEST(ApiUrlTest, DefaultServiceUrlGivesSingleSlashPaths) {
  const std::string reg = RegisterUrl(kDefaultServiceUrl);
  const std::string hb = AgentApiUrl(kDefaultServiceUrl, "e1", "a1", "/heartbeat");
  for (const std::string& url : {reg, hb}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(url.starts_with(kDefaultServiceUrl));
    // The search starts past the scheme's "://", so only a doubled slash inside the host or path
    // fails.
    EXPECT_EQ(url.find("//", url.find("://") + 3), std::string::npos);
  }
  // These equalities hold because the default service URL ends in exactly one slash, which the
  // join trims and then restores.
  EXPECT_EQ(reg, std::string(kDefaultServiceUrl) + "v2/agent/register");
  EXPECT_EQ(hb, std::string(kDefaultServiceUrl) + "v2/enterprise/e1/agent/a1/heartbeat");
}

}  // namespace
}  // namespace sv::cloud

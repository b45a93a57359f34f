/*
 * Checks that NewAgentError counts its code and records the caller's location, and that errors
 * travel up through ASSIGN_OR_RETURN and RETURN_IF_ERROR. Half, Quarter and Check form a small
 * error-propagation chain.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <vector>

namespace sv {
namespace {

TEST(AgentErrorTest, DetailsNameTheCallerAndCountTheCode) {
  std::vector<std::string> counted;
  InstallCounterSink([&](std::string_view c) { counted.emplace_back(c); });
  AgentError e = NewAgentError("file_write_error", "disk full");
  // The sink captures the local vector by reference, so it is removed before that vector goes out
  // of scope.
  InstallCounterSink(nullptr);
  EXPECT_EQ(e.Error(), "file_write_error");
  // rfind with position 0 returns 0 only if details starts with the prefix.
  EXPECT_EQ(e.details.rfind("err: disk full, location: error_test.cc:", 0), 0u) << e.details;
  EXPECT_EQ(counted, std::vector<std::string>{"file_write_error"});
}

Result<int> Half(int v) {
  // MakeAgentError posts no counter, so this error is not counted.
  if (v % 2) return MakeAgentError("odd", "");
  return v / 2;
}

Result<int> Quarter(int v) {
  ASSIGN_OR_RETURN(int h, Half(v));
  return Half(h);
}

Status Check(int v) {
  RETURN_IF_ERROR(Quarter(v).status());
  return Status::Ok();
}

TEST(AgentErrorTest, ResultAndStatusPropagate) {
  // 8 halves to 4 and then to 2. For 6, the first Half gives 3, and the second Half returns "odd".
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().code, "odd");
  EXPECT_TRUE(Check(4).ok());
  // Half(2) = 1, and Half(1) fails, so Check returns the "odd" error.
  EXPECT_EQ(Check(2).code(), "odd");
  EXPECT_EQ(Status::Ok().code(), kNilAgentError);
}

}  // namespace
}  // namespace sv

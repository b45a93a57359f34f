/*
 * Tests PublishFloodBlocks with a sink that records each batch size and can fail a chosen batch,
 * and checks the JSON of one batch message. Records builds n entries that differ only in the last
 * octet of their address, so a slice's text shows which records it carries.
 */
#include "firewall/flood_publish.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_writer.h"

namespace sv::firewall {
namespace {

std::vector<MetricsEntry> Records(int n) {
  std::vector<MetricsEntry> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({.start = 1000,
                   .end = 2000,
                   .entry = "203.0.113." + std::to_string(i),
                   .key = "flood",
                   .action = "block",
                   .family = "ipv4",
                   .version = "1.0",
                   .packets = 300,
                   .bytes = 0,
                   .timeout_sec = 300,
                   .set = "sv.10.flood.1.0"});
  }
  return out;
}

TEST(FloodPublish, CutsIntoBatchesAndStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    int records;
    int64_t truncate_limit;
    int fail_at;  // batch number that fails; -1: none
    std::vector<size_t> batches;
    size_t published;
  } cases[] = {
      {"nothing to send", 0, 10, -1, {}, 0},
      {"exact batches", 20, 10, -1, {10, 10}, 20},
      {"a short last batch", 25, 10, -1, {10, 10, 5}, 25},
      {"zero means 1000", 1500, 0, -1, {1000, 500}, 1500},
      {"a failure drops the rest", 25, 10, 1, {10, 10}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> sizes;
    FloodBatchSink sink;
    sink.available = [] { return true; };
    sink.publish = [&](const FirewallMetricsToCloud& m) -> Status {
      EXPECT_EQ(m.trace_id, "trace-1");
      sizes.push_back(m.count);
      // sizes.size() - 1 is the zero-based number of the batch just recorded, so the failing batch
      // still shows in sizes though its records are not counted as published.
      if (static_cast<int>(sizes.size()) - 1 == c.fail_at) {
        return MakeAgentError("s3_upload_failed", "boom");
      }
      return Status::Ok();
    };
    EXPECT_EQ(PublishFloodBlocks(sink, c.truncate_limit, Records(c.records), "trace-1"),
              c.published);
    EXPECT_EQ(sizes, c.batches);
  }

  // A sink that reports unavailable must never have publish called, and the result is 0 even with
  // records waiting.
  FloodBatchSink down;
  down.available = [] { return false; };
  down.publish = [](const FirewallMetricsToCloud&) -> Status {
    ADD_FAILURE() << "published without a client";
    return Status::Ok();
  };
  EXPECT_EQ(PublishFloodBlocks(down, 10, Records(3), "t"), 0u);
}

TEST(FloodPublish, MessageCarriesTheEnvelopeAndTheRecordsInOrder) {
  std::vector<MetricsEntry> records = Records(2);
  FirewallMetricsToCloud message;
  message.timestamp_ms = 1700000000123;
  message.trace_id = "0b7c1a2e-0000-4000-8000-000000000001";
  message.items = records.data() + 1;
  message.count = 1;
  JsonWriter w;
  w.Value(message);
  ASSERT_TRUE(w.status().ok());
  const std::string json(w.str());
  // rfind at position 0 tests that the JSON begins with the timestamp followed by the trace,
  // fixing that member order.
  EXPECT_EQ(json.rfind("{\"@timestamp\":1700000000123,\"trace\":{\"id\":\"0b7c1a2e-", 0), 0u)
      << json;
  EXPECT_NE(json.find("\"agent\":{\"version\":"), std::string::npos);
  // Matches the whole items array as exact text, so it pins the order and format of every record
  // member.
  EXPECT_NE(json.find("\"items\":[{\"start\":1000,\"end\":2000,\"entry\":\"203.0.113.1\","
                      "\"key\":\"flood\",\"action\":\"block\",\"family\":\"ipv4\",\"version\":"
                      "\"1.0\",\"packets\":300,\"bytes\":0,\"timeout_sec\":300,\"set\":"
                      "\"sv.10.flood.1.0\"}]}"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace sv::firewall

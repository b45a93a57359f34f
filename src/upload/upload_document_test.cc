/*
 * Checks the exact byte layout of the upload document, the object key format, and the member order
 * of the payload JSON with and without the optional file and previous members.
 */
#include "upload/upload_document.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sv::upload {
namespace {

TEST(UploadDocumentTest, TwoPartsWithCrlfLineEnds) {
  // The content already holds a CRLF of its own; it must come out verbatim, neither escaped nor
  // re-encoded.
  const std::string doc = BuildUploadDocument(R"({"a":1})", "<?php\r\nx");
  EXPECT_EQ(doc,
            "--sorvel-boundary-marker\r\n"
            "Content-Type: application/json; charset=UTF-8\r\n"
            "\r\n"
            "{\"a\":1}\r\n"
            "--sorvel-boundary-marker\r\n"
            "Content-Type: application/php\r\n"
            "\r\n"
            "<?php\r\nx\r\n"
            "--sorvel-boundary-marker--\r\n");
  // Content with NUL bytes is carried whole.
  const std::string binary("a\0b", 3);
  // The (pointer, length) constructor keeps the embedded NUL, so this checks that building the
  // document does not stop at the first zero byte.
  EXPECT_NE(BuildUploadDocument("{}", binary).find(binary + "\r\n--sorvel-boundary-marker--"),
            std::string::npos);
}

TEST(UploadDocumentTest, KeyAndPayloadMembersInOrder) {
  EXPECT_EQ(UploadObjectKey("ent", "agent", "abc", "trace-1"), "upload/ent/agent/abc-trace-1");

  UploadPayload p;
  p.raw_trace = R"({"id":"t-1","span":{"id":"s"}})";
  p.directive.target.path = "/home/u/x.php";
  p.directive.upload_url = "https://store.example/x?sig=1";
  JsonWriter w;
  w.Value(p);
  const std::string text = w.Take();
  // ordered_json keeps members in document order, which the key-order checks below depend on.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"@timestamp", "trace", "agent", "task", "complete",
                                            "directive"}));
  EXPECT_EQ(j["@timestamp"], 0);
  EXPECT_EQ(j["task"], "upload");
  EXPECT_EQ(j["complete"], true);
  // The raw trace text shows up as a nested object in the payload, not as a quoted string.
  EXPECT_EQ(j["trace"]["span"]["id"], "s");
  EXPECT_EQ(j["directive"]["target"]["path"], "/home/u/x.php");

  // Default-constructed values are enough here: being present alone adds the file and previous
  // members, in that order, after directive.
  p.current = file::AgentFile{};
  p.current->path = "/home/u/x.php";
  p.previous = std::make_shared<file::PriorAgentFileState>();
  JsonWriter w2;
  w2.Value(p);
  auto j2 = nlohmann::ordered_json::parse(w2.Take());
  keys.clear();
  for (auto it = j2.begin(); it != j2.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"@timestamp", "trace", "agent", "task", "complete",
                                            "directive", "file", "previous"}));
}

}  // namespace
}  // namespace sv::upload

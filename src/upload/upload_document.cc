/*
 * Serialises one uploaded file for object storage. UploadPayload writes its JSON description
 * through a JsonWriter. BuildUploadDocument wraps that JSON text and the raw file bytes into one
 * boundary-delimited, CRLF-terminated document. UploadObjectKey names the object it is stored
 * under. The three share no state: callers render the payload to text first, then pass that text
 * on.
 */
#include "upload/upload_document.h"

#include "cloud/envelope.h"

namespace sv::upload {

void UploadPayload::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("@timestamp", int64_t{0});
  WriteTraceMember(w, raw_trace);
  w.Key("agent");
  w.Value(Agent{});
  w.Member("task", "upload");
  w.Member("complete", true);
  w.Key("directive");
  w.Value(directive);
  if (current.has_value()) {
    w.Key("file");
    w.Value(*current);
  }
  if (previous != nullptr) {
    w.Key("previous");
    w.Value(*previous);
  }
  w.EndObject();
}

std::string BuildUploadDocument(std::string_view payload_json, std::string_view content) {
  constexpr std::string_view kJsonPart = "Content-Type: application/json; charset=UTF-8\r\n\r\n";
  constexpr std::string_view kFilePart = "Content-Type: application/php\r\n\r\n";
  std::string out;
  // The fixed separators add 12 bytes (two CRLFs per part and "--\r\n" after the last boundary),
  // which the 16 spare bytes cover, so the appends below never reallocate.
  out.reserve(payload_json.size() + content.size() + 3 * kBoundary.size() + kJsonPart.size() +
              kFilePart.size() + 16);
  out.append(kBoundary).append("\r\n").append(kJsonPart).append(payload_json).append("\r\n");
  out.append(kBoundary).append("\r\n").append(kFilePart).append(content).append("\r\n");
  out.append(kBoundary).append("--\r\n");
  return out;
}

std::string UploadObjectKey(std::string_view enterprise_id, std::string_view agent_id,
                            std::string_view sha256, std::string_view trace_id) {
  std::string key = "upload/";
  key.append(enterprise_id).append("/").append(agent_id).append("/");
  key.append(sha256).append("-").append(trace_id);
  return key;
}

}  // namespace sv::upload

/*
 * Replaces known secret strings in a JSON text with kBlankedSecret, after dropping secrets shorter
 * than kMinScrubbedSecret. Parseable JSON is rewritten through an ordered tree, so string values
 * and keys are scrubbed while members keep their order. Text that does not parse falls back to
 * plain substring replacement of both the raw and JSON-escaped forms of each secret.
 */
#include "diagnostics/secret_scrub.h"

#include <nlohmann/json.hpp>

#include "core/settings.h"

namespace sv::diagnostics {
namespace {

size_t ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  size_t count = 0;
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    // Scanning resumes after the inserted text, so a replacement that itself contains the secret
    // is not matched again.
    pos += with.size();
    ++count;
  }
  return count;
}

size_t ScrubString(std::string& s, const std::vector<std::string>& secrets) {
  size_t count = 0;
  for (const std::string& secret : secrets) count += ReplaceAll(s, secret, kBlankedSecret);
  return count;
}

size_t Walk(nlohmann::ordered_json& v, const std::vector<std::string>& secrets) {
  size_t count = 0;
  if (v.is_string()) {
    count += ScrubString(v.get_ref<std::string&>(), secrets);
  } else if (v.is_array()) {
    for (auto& e : v) count += Walk(e, secrets);
  } else if (v.is_object()) {
    // Keys cannot be renamed in place, so a changed key makes the whole object be rebuilt. The
    // first pass only detects changed keys; the rebuild counts them.
    bool keys_dirty = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      count += Walk(it.value(), secrets);
      std::string key = it.key();
      if (ScrubString(key, secrets) > 0) keys_dirty = true;
    }
    if (keys_dirty) {
      nlohmann::ordered_json rebuilt = nlohmann::ordered_json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        std::string key = it.key();
        count += ScrubString(key, secrets);
        // Values were already scrubbed in the first pass and are moved, not scrubbed again.
        rebuilt[key] = std::move(it.value());
      }
      v = std::move(rebuilt);
    }
  }
  return count;
}

}  // namespace

std::string ScrubSecrets(std::string_view json, const std::vector<std::string>& secrets,
                         size_t* replaced) {
  std::vector<std::string> searched;
  for (const std::string& s : secrets) {
    if (s.size() >= kMinScrubbedSecret) searched.push_back(s);
  }
  if (replaced != nullptr) *replaced = 0;
  if (searched.empty()) return std::string(json);
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(json, nullptr, false);
  if (doc.is_discarded()) {
    std::string text(json);
    size_t count = 0;
    for (const std::string& s : searched) {
      count += ReplaceAll(text, s, kBlankedSecret);
      // This is the secret as it appears inside a JSON string, with any quote or backslash
      // preceded by a backslash, taken from a dump with the surrounding quotes stripped. It is
      // searched only when it differs from the raw form.
      std::string escaped =
          nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      escaped = escaped.substr(1, escaped.size() - 2);
      if (escaped != s) count += ReplaceAll(text, escaped, kBlankedSecret);
    }
    if (replaced != nullptr) *replaced = count;
    return text;
  }
  size_t count = Walk(doc, searched);
  if (replaced != nullptr) *replaced = count;
  // With no match, the input is returned byte for byte with its layout; otherwise the tree is
  // dumped compactly.
  if (count == 0) return std::string(json);
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace sv::diagnostics

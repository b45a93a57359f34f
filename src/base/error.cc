/*
 * Builds AgentError values and manages the single process-wide counter sink. NewAgentError posts
 * the code through PostCounter and appends the caller's location to the details, while
 * MakeAgentError does neither. The sink lives in a SharedSlot, so it can be swapped while other
 * threads post.
 */
#include "base/error.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/shared_slot.h"

namespace sv {
namespace {

// Keeps the text after the last slash. For example, "src/base/x.cc" becomes "x.cc", and a path
// without a slash is returned whole.
std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The sink is set once at start-up and read on every error, so readers take a shared_ptr copy.
SharedSlot<const CounterSink>& SinkSlot() {
  static SharedSlot<const CounterSink> slot;
  return slot;
}

}  // namespace

AgentError& AgentError::Wrap(std::string_view context) {
  details = std::string(context) + ": " + details;
  return *this;
}

AgentError MakeAgentError(std::string_view code, std::string_view detail) {
  AgentError e;
  e.code = std::string(code);
  e.details = std::string(detail);
  return e;
}

AgentError NewAgentError(std::string_view code, std::string_view detail, SourceLocation where) {
  PostCounter(code);
  AgentError e;
  e.code = std::string(code);
  // For example: "err: disk full, location: error_test.cc:TestBody:534".
  e.details = "err: " + std::string(detail) + ", location: " + BaseName(where.file) + ":" +
              where.function + ":" + std::to_string(where.line);
  return e;
}

void InstallCounterSink(CounterSink sink) {
  // An empty CounterSink is stored as nullptr, which makes PostCounter do nothing.
  SinkSlot().store(sink ? std::make_shared<const CounterSink>(std::move(sink)) : nullptr);
}

void PostCounter(std::string_view counter) {
  // load returns its own shared_ptr, so replacing the sink concurrently does not destroy the
  // function while it runs.
  auto sink = SinkSlot().load();
  if (sink) (*sink)(counter);
}

}  // namespace sv

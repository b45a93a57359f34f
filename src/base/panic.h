// The recovery net of every background worker. RunWithRecovery runs a body; an exception that
// escapes it is a panic: ReportPanic logs at error level "panic '<value>' in <functions>" (the
// exception's what(), or "unknown" for anything not derived from std::exception; up to ten
// function names of the current call stack, outermost first, joined by ","), then calls the
// installed panic-report hook (the agent wires the diagnostics report there). The worker is not
// restarted; the process keeps running.
//
// Thread safety: every function may be called from any thread; the hook is replaced atomically
// and is called on the panicking thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sv {

struct PanicReport {
  std::string value;      // the panic value
  std::string functions;  // up to ten function names, outermost first, joined by ","
  std::string where;      // the worker's name
};

using PanicReportHook = std::function<void(const PanicReport&)>;
// Installs the hook called after a panic is logged; an empty function removes it.
void InstallPanicReportHook(PanicReportHook hook);

// Runs `body`; returns false when it panicked (and the panic was reported).
bool RunWithRecovery(std::string_view where, const std::function<void()>& body);

// Logs and reports a panic with `value`, naming the current call stack.
void ReportPanic(std::string_view value, std::string_view where);

// Names of the functions on the current call stack, innermost `max` frames after skipping
// `skip` frames of the caller's own machinery, returned outermost first. Frames without a dynamic
// symbol (local functions) are left out. C++ names are demangled and stripped of their parameter
// lists.
std::vector<std::string> CurrentStackFunctions(size_t max, size_t skip);

}  // namespace sv

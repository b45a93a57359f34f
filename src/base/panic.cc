#include "base/panic.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "base/log.h"

namespace sv {
namespace {

std::mutex hook_mu;
PanicReportHook& Hook() {
  static PanicReportHook* hook = new PanicReportHook();  // never destroyed: used at exit too
  return *hook;
}

// "ns::Type::Method(int, char) const" -> "ns::Type::Method".
std::string StripParameters(std::string name) {
  if (name.empty() || (name.back() != ')' && name.find(") const") == std::string::npos)) {
    return name;
  }
  size_t end = name.rfind(')');
  int depth = 0;
  for (size_t i = end + 1; i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) return name.substr(0, i);
  }
  return name;
}

// "" for a frame without a dynamic symbol (local functions, lambdas in anonymous namespaces).
std::string FunctionName(void* addr) {
  Dl_info info{};
  if (dladdr(addr, &info) == 0 || info.dli_sname == nullptr) return "";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
  if (status != 0 || !demangled) return info.dli_sname;
  std::string name = StripParameters(demangled.get());
  for (size_t at; (at = name.find("[abi:cxx11]")) != std::string::npos;) name.erase(at, 11);
  return name;
}

}  // namespace

void InstallPanicReportHook(PanicReportHook hook) {
  std::lock_guard lock(hook_mu);
  Hook() = std::move(hook);
}

std::vector<std::string> CurrentStackFunctions(size_t max, size_t skip) {
  void* frames[128];
  int n = backtrace(frames, 128);
  std::vector<std::string> all;
  for (int i = 0; i < n; ++i) all.push_back(FunctionName(frames[i]));
  // Start after this function's own frame, found by name: sanitizers interpose backtrace() and
  // add frames of their own in front of it.
  size_t first = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == "sv::CurrentStackFunctions") {
      first = i + 1;
      break;
    }
  }
  std::vector<std::string> names;
  for (size_t i = first + skip; i < all.size() && names.size() < max; ++i) {
    if (!all[i].empty()) names.push_back(all[i]);
  }
  return {names.rbegin(), names.rend()};
}

void ReportPanic(std::string_view value, std::string_view where) {
  PanicReport report;
  report.value = value;
  report.where = where;
  // Skip ReportPanic itself so the names start at the code that panicked.
  for (const auto& name : CurrentStackFunctions(10, 1)) {
    if (!report.functions.empty()) report.functions += ",";
    report.functions += name;
  }
  LogError("panic '" + report.value + "' in " + report.functions, {{"worker", report.where}});
  PanicReportHook hook;
  {
    std::lock_guard lock(hook_mu);
    hook = Hook();
  }
  if (!hook) return;
  // A failing report must not take the process down with it.
  try {
    hook(report);
  } catch (...) {
    LogError("panic report failed", {{"worker", report.where}});
  }
}

bool RunWithRecovery(std::string_view where, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    ReportPanic(e.what(), where);
  } catch (...) {
    ReportPanic("unknown", where);
  }
  return false;
}

}  // namespace sv

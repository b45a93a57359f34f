// FileOptions: how the file layer opens and reads a file. Plain value, copied by value; the agent
// fills it from the settings (same JSON keys), and a caller may put its own size limit in.
//
// Thread safety: plain value.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"

namespace sv {

struct FileOptions {
  int64_t max_size_bytes = 0;            // "max_size_bytes": larger files are refused
  bool no_atime_enabled = false;         // "no_atime_enabled": O_NOATIME
  bool no_ctty_enabled = false;          // "no_ctty_enabled": O_NOCTTY
  bool non_block_enabled = false;        // "non_block_enabled": keep O_NONBLOCK while reading
  bool direct_io_enabled = false;        // "direct_io_enabled": try O_DIRECT first
  bool fadv_dont_need_enabled = false;   // "fadv_dont_need_enabled"
  bool fadv_sequential_enabled = false;  // "fadv_sequential_enabled"
  int buffer_size_bytes = 0;             // "buffer_size_bytes": 64 KiB when not positive
  // Not a setting: readers of links the agent itself names (/proc/<pid>/exe) follow the final
  // link; every reader of hosted files leaves this off.
  bool follow_symlinks = false;

  void ToJson(JsonWriter& w) const {
    w.BeginObject();
    w.Key("max_size_bytes");
    w.Int(max_size_bytes);
    w.Member("no_atime_enabled", no_atime_enabled);
    w.Member("no_ctty_enabled", no_ctty_enabled);
    w.Member("non_block_enabled", non_block_enabled);
    w.Member("direct_io_enabled", direct_io_enabled);
    w.Member("fadv_dont_need_enabled", fadv_dont_need_enabled);
    w.Member("fadv_sequential_enabled", fadv_sequential_enabled);
    w.Key("buffer_size_bytes");
    w.Int(buffer_size_bytes);
    w.EndObject();
  }

  // Reads the keys present in `j` (an object); absent or mistyped keys keep their value.
  static FileOptions FromJson(const nlohmann::json& j) { return FromJson(j, FileOptions()); }
  static FileOptions FromJson(const nlohmann::json& j, FileOptions base) {
    if (!j.is_object()) return base;
    auto get_int = [&](const char* k, auto& out) {
      auto it = j.find(k);
      if (it != j.end() && it->is_number_integer()) {
        out = it->template get<std::remove_reference_t<decltype(out)>>();
      }
    };
    auto get_bool = [&](const char* k, bool& out) {
      auto it = j.find(k);
      if (it != j.end() && it->is_boolean()) out = it->get<bool>();
    };
    get_int("max_size_bytes", base.max_size_bytes);
    get_bool("no_atime_enabled", base.no_atime_enabled);
    get_bool("no_ctty_enabled", base.no_ctty_enabled);
    get_bool("non_block_enabled", base.non_block_enabled);
    get_bool("direct_io_enabled", base.direct_io_enabled);
    get_bool("fadv_dont_need_enabled", base.fadv_dont_need_enabled);
    get_bool("fadv_sequential_enabled", base.fadv_sequential_enabled);
    get_int("buffer_size_bytes", base.buffer_size_bytes);
    return base;
  }
};

}  // namespace sv

// Roll-up and publication of the companion firewall's rule activations.
//
// `ZoltaAddItemToAMC`: activations are counted per roll-up key (GetZoltaActivationKey); the first
// of a key is kept with `start` = now, `count` 1 and `sample_key` = the key, later ones add 1 to
// its count. `ZoltaFlushAMC` hands the rolled-up activations to the cloud in batches of at most
// `truncate_limit` items, each with the current and previous state of its file when it names a
// path (a failed look-up logs "zolta activation rollup problem" and the item goes without file),
// each with `end` = now.
//
// Thread safety: ZoltaActivationRollup is used by one worker; the functions are reentrant.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "cloud/envelope.h"
#include "waf/zolta_messages.h"

namespace sv::waf {

// `ZoltaActivationMsgForCloud`, published under StandardKey("activation", trace id).
struct ZoltaActivationMsgForCloud {
  Timestamp timestamp = 0;  // stamped by the producer
  Trace trace;
  std::vector<ZoltaActivationItem> items;
  void ToJson(JsonWriter& w) const;
};

// A file's states as raw JSON (`AgentFile`, `PriorAgentFileState`; either may be empty).
struct ZoltaFileState {
  std::string file_json;
  std::string previous_json;
};
// Errors carry the file layer's code and details.
using ZoltaFileStateFn =
    std::function<Result<ZoltaFileState>(const Context& ctx, const std::string& path)>;
using ZoltaPublishFn =
    std::function<Status(const ZoltaActivationMsgForCloud& batch, const Context& ctx)>;

using ZoltaActivationMap = std::map<std::string, ZoltaActivationMsg>;

class ZoltaActivationRollup {
 public:
  // Adds one activation received at `now_ms`; returns how many keys are stored.
  size_t Add(ZoltaActivationMsg msg, int64_t now_ms);
  size_t Len() const { return stored_.size(); }
  bool Empty() const { return stored_.empty(); }
  // The stored activations; the roll-up starts over empty.
  ZoltaActivationMap Take();

 private:
  ZoltaActivationMap stored_;
};

struct ZoltaFlushDeps {
  ZoltaFileStateFn file_state;  // empty: items go without file
  ZoltaPublishFn publish;
  std::function<int64_t()> now_ms;
  int64_t truncate_limit = 1000;  // below 1: 1000
};

// Publishes `activations` in batches; returns the last publish failure (every batch is tried).
Status ZoltaFlushAMC(const Context& ctx, const ZoltaFlushDeps& deps,
                     ZoltaActivationMap activations);

}  // namespace sv::waf

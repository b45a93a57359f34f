// Feeds arbitrary bytes to the decoders of the extension's runtime-protection bodies: the
// activation with its direct request and every payload kind, the outbound encodings of what
// decodes, and the deposit decoder with its ignorable-deposit test.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "protect/deposit_handler.h"
#include "protect/direct_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sv::protect;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto a = DecodeActivation(input, "fuzz"); a.ok()) {
    sv::JsonWriter w;
    a.value().ToJson(w, static_cast<int64_t>(size % 7));
    if (!w.status().ok()) __builtin_trap();
    if (auto peek = DecodeDirectPeek(a.value().rasp); peek.ok()) {
      if (peek.value().version.empty() || peek.value().action.empty()) __builtin_trap();
      (void)DecodeDetectionPayload(peek.value().payload);
      (void)DecodeStateRequest(peek.value().payload);
      (void)DecodePerUserRequest(peek.value().payload);
      (void)GenericPayloadOwner(peek.value().payload);
    }
    RaspItem item;
    item.activation = a.value();
    (void)EncodeRaspItemsMessage({item}, "trace", 1, 3);
  }
  if (auto d = DecodeDeposit(input); d.ok()) {
    (void)IsIgnorableDeposit(d.value());
    (void)d.value().ToCloudJson(static_cast<int64_t>(size % 5));
  }
  return 0;
}

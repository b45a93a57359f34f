// Feeds arbitrary bytes to the header reader, the body extraction, the stream framer (in pieces
// whose sizes come from the input) and the module-information decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protect/module_info.h"
#include "protect/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sv::protect;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto h = ReadHeader(input)) {
    if (EncodeHeader(*h) != input.substr(0, kHeaderSize)) __builtin_trap();
    (void)DecodeModuleInfo(MessageBody(input));
  }
  StreamFrameDecoder decoder(1024);
  size_t pos = 0;
  std::string frame;
  while (pos < input.size()) {
    const size_t piece = 1 + static_cast<unsigned char>(input[pos]) % 64;
    decoder.Append(input.substr(pos, piece));
    pos += piece;
    for (;;) {
      const auto st = decoder.Next(frame);
      if (st == StreamFrameDecoder::Status::kTooLarge) return 0;
      if (st == StreamFrameDecoder::Status::kNeedMore) break;
      if (frame.size() > 1024) __builtin_trap();
      (void)ReadHeader(frame);
    }
  }
  return 0;
}

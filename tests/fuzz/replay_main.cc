// Runs a libFuzzer target without libFuzzer, so that the sanitizer test build exercises every
// parser of outside input on each run: first every input of the target's seed corpus (which
// keeps each input that once crashed it, as a regression case), then random mutations of those
// inputs for a bounded time. The mutations are not coverage-guided (scripts/fuzz.sh does that
// with clang); they are seeded by a fixed number, so a failure repeats.
//
//   <target>_replay CORPUS_DIR [SECONDS, default 2] [RANDOM_SEED, default 1]
//
// A crash ends the process through the sanitizer; the input being run is then written to
// "<target>-crash.bin" in the working directory first, for the seed corpus once fixed.
#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The input under test, for the death callback.
const std::vector<uint8_t>* g_current = nullptr;
std::string g_crash_file;

void WriteCurrentInput() {
  if (g_current == nullptr) return;
  if (FILE* f = std::fopen(g_crash_file.c_str(), "wb")) {
    std::fwrite(g_current->data(), 1, g_current->size(), f);
    std::fclose(f);
    std::fprintf(stderr, "replay: the failing input is in %s\n", g_crash_file.c_str());
  }
}

void Run(const std::vector<uint8_t>& input) {
  g_current = &input;
  // Each call gets its own copy, exactly sized, so that a read past the end is caught.
  std::vector<uint8_t> copy(input);
  LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
  g_current = nullptr;
}

std::vector<uint8_t> Mutate(std::vector<uint8_t> in, const std::vector<std::vector<uint8_t>>& all,
                            std::mt19937_64& rng) {
  auto pick = [&rng](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(pick(4));
  for (int s = 0; s < steps; ++s) {
    switch (pick(7)) {
      case 0:  // flip a bit
        if (!in.empty()) in[pick(in.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
      case 1: {  // an interesting byte
        static constexpr uint8_t kBytes[] = {0,   1,   0x7f, 0x80, 0xff, '"', '\\', '\n', '{', '}',
                                             '[', ']', ',',  ':',  '/',  '.', '-',  '0',  '9', 7};
        if (!in.empty()) in[pick(in.size())] = kBytes[pick(sizeof kBytes)];
        break;
      }
      case 2:  // insert a random byte
        in.insert(in.begin() + static_cast<long>(pick(in.size() + 1)), static_cast<uint8_t>(rng()));
        break;
      case 3:  // delete a range
        if (!in.empty()) {
          const size_t at = pick(in.size());
          const size_t n = 1 + pick(std::min<size_t>(in.size() - at, 16));
          in.erase(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
        }
        break;
      case 4:  // duplicate a range
        if (!in.empty() && in.size() < (1u << 16)) {
          const size_t at = pick(in.size());
          const size_t n = 1 + pick(std::min<size_t>(in.size() - at, 64));
          std::vector<uint8_t> part(in.begin() + static_cast<long>(at),
                                    in.begin() + static_cast<long>(at + n));
          in.insert(in.begin() + static_cast<long>(pick(in.size() + 1)), part.begin(), part.end());
        }
        break;
      case 5:  // splice with another input
        if (!all.empty()) {
          const auto& other = all[pick(all.size())];
          const size_t keep = pick(in.size() + 1);
          const size_t from = pick(other.size() + 1);
          in.resize(keep);
          in.insert(in.end(), other.begin() + static_cast<long>(from), other.end());
        }
        break;
      default:  // truncate
        in.resize(pick(in.size() + 1));
        break;
    }
  }
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [SECONDS] [RANDOM_SEED]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path corpus = argv[1];
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  g_crash_file = std::filesystem::path(argv[0]).filename().string() + "-crash.bin";
  __sanitizer_set_death_callback(WriteCurrentInput);

  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(corpus, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  if (ec || files.empty()) {
    std::fprintf(stderr, "replay: no seed inputs in %s\n", corpus.c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());
  std::vector<std::vector<uint8_t>> inputs;
  for (const auto& path : files) {
    std::ifstream f(path, std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    Run(inputs.back());
  }

  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 64; ++i, ++runs) {
      Run(Mutate(inputs[static_cast<size_t>(rng() % inputs.size())], inputs, rng));
    }
  }
  std::printf("replay: %zu seed inputs, %llu mutated runs in %.1f s (random seed %llu)\n",
              inputs.size(), static_cast<unsigned long long>(runs), seconds,
              static_cast<unsigned long long>(seed));
  return 0;
}

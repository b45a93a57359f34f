/*
 * Maps a file's leading bytes to the usual extension of the type they show, and compares that with
 * the extension in the file name. DetectTypeExtension walks an ordered chain of magic-number tests
 * built on At, and the first match wins. IsAppropriateFileExt takes the lower-cased extension from
 * FileExtension and filters it through kChecked and kKnown with In. Only after that does it run
 * the detector on at most 261 header bytes. The tables are constexpr, and nothing is shared or
 * changed.
 */
#include "file/magic_types.h"

#include <array>

namespace sv {
namespace {

// True only when `magic` lies wholly inside `h` at `off`; a header too short for the test gives
// false rather than an out-of-range read.
bool At(std::string_view h, size_t off, std::string_view magic) {
  return h.size() >= off + magic.size() && h.substr(off, magic.size()) == magic;
}

using namespace std::string_view_literals;

// Extensions whose content is checked; "" stands for a name without an extension.
constexpr std::array<std::string_view, 44> kChecked = {
    "ico", "gif", "jpg", "jpeg", "exe", "dll",  "mz",  "bz2", "zip", "jar", "docx",
    "z",   "png", "ps",  "pdf",  "chm", "wma",  "wmv", "ogg", "psd", "wav", "avi",
    "mp3", "bmp", "iso", "flac", "crx", "dmg",  "tar", "gz",  "7z",  "xml", "wasm",
    "swf", "rtf", "mpg", "mpeg", "mp4", "zlib", "xcf", "flv", "ttf", "wim", ""};

// Every extension DetectTypeExtension can return, plus "jpeg" (the other name of "jpg").
constexpr std::array<std::string_view, 41> kKnown = {
    "jpg",  "jpeg", "png", "gif", "webp", "cr2", "tif",  "bmp", "ico", "psd", "xcf",
    "docx", "zip",  "tar", "rar", "gz",   "bz2", "7z",   "xz",  "zst", "pdf", "exe",
    "swf",  "rtf",  "crx", "cab", "ps",   "z",   "elf",  "mp4", "mp3", "ogg", "flac",
    "wav",  "avi",  "wmv", "mpg", "flv",  "ttf", "wasm", "chm"};

// Linear scan; the tables hold at most 44 entries, so no index is needed.
template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view v) {
  for (auto s : set) {
    if (s == v) return true;
  }
  return false;
}

bool IsMp4Brand(std::string_view h) {
  // Both the marker at offset 4 and one of the listed brands at offset 8 are required.
  if (!At(h, 4, "ftyp")) return false;
  static constexpr std::array<std::string_view, 9> kBrands = {
      "isom", "iso2", "mp41", "mp42", "avc1", "dash", "MSNV", "M4V ", "3gp5"};
  for (auto b : kBrands) {
    if (At(h, 8, b)) return true;
  }
  return false;
}

}  // namespace

// Order matters: the cr2 test must precede the tif test, since both start with the same four bytes
// and cr2 adds a check at offset 8; the three RIFF types differ only at offset 8.
std::string_view DetectTypeExtension(std::string_view h) {
  if (At(h, 0, "\xFF\xD8\xFF"sv)) return "jpg";
  if (At(h, 0, "\x89PNG\r\n\x1A\n"sv)) return "png";
  if (At(h, 0, "GIF87a") || At(h, 0, "GIF89a")) return "gif";
  if (At(h, 0, "RIFF") && At(h, 8, "WEBP")) return "webp";
  if (At(h, 0, "II*\0"sv) && At(h, 8, "CR")) return "cr2";
  if (At(h, 0, "II*\0"sv) || At(h, 0, "MM\0*"sv)) return "tif";
  if (At(h, 0, "BM")) return "bmp";
  if (At(h, 0, "\0\0\1\0"sv)) return "ico";
  if (At(h, 0, "8BPS")) return "psd";
  if (At(h, 0, "gimp xcf ")) return "xcf";
  // A zip whose header bytes contain either marker string is called docx; any other zip is plain
  // zip.
  if (At(h, 0, "PK\x03\x04"sv)) {
    if (h.find("[Content_Types].xml") != std::string_view::npos ||
        h.find("word/") != std::string_view::npos) {
      return "docx";
    }
    return "zip";
  }
  // With the 261-byte cut in IsAppropriateFileExt, this matches only when at least 261 bytes were
  // read.
  if (At(h, 257, "usta")) return "tar";  // "ustar" overruns the 261-byte header by one
  if (At(h, 0, "Rar!\x1A\x07"sv)) return "rar";
  if (At(h, 0, "\x1F\x8B\x08"sv)) return "gz";
  if (At(h, 0, "BZh")) return "bz2";
  if (At(h, 0, "7z\xBC\xAF\x27\x1C"sv)) return "7z";
  if (At(h, 0,
         "\xFD"
         "7zXZ\0"sv))
    return "xz";
  if (At(h, 0, "\x28\xB5\x2F\xFD"sv)) return "zst";
  if (At(h, 0, "%PDF")) return "pdf";
  if (At(h, 0, "MZ")) return "exe";
  if (At(h, 0, "FWS") || At(h, 0, "CWS") || At(h, 0, "ZWS")) return "swf";
  if (At(h, 0, "{\\rtf")) return "rtf";
  if (At(h, 0, "Cr24")) return "crx";
  if (At(h, 0, "MSCF")) return "cab";
  if (At(h, 0, "%!")) return "ps";
  if (At(h, 0, "\x1F\xA0"sv) || At(h, 0, "\x1F\x9D"sv)) return "z";
  if (At(h, 0,
         "\x7F"
         "ELF"sv))
    return "elf";
  if (IsMp4Brand(h)) return "mp4";
  if (At(h, 0, "ID3") || At(h, 0, "\xFF\xFB"sv) || At(h, 0, "\xFF\xF3"sv) ||
      At(h, 0, "\xFF\xF2"sv)) {
    return "mp3";
  }
  if (At(h, 0, "OggS")) return "ogg";
  if (At(h, 0, "fLaC")) return "flac";
  if (At(h, 0, "RIFF") && At(h, 8, "WAVE")) return "wav";
  if (At(h, 0, "RIFF") && At(h, 8, "AVI ")) return "avi";
  if (At(h, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv)) return "wmv";
  if (At(h, 0, "\0\0\1\xBA"sv) || At(h, 0, "\0\0\1\xB3"sv)) return "mpg";
  if (At(h, 0, "FLV\x01"sv)) return "flv";
  if (At(h, 0, "\0\1\0\0\0"sv)) return "ttf";
  if (At(h, 0, "\0asm\1\0\0\0"sv)) return "wasm";
  if (At(h, 0, "ITSF")) return "chm";
  return "";
}

bool DetectorKnowsExtension(std::string_view ext) { return In(kKnown, ext); }

// Only the last component counts: "a.d/file" gives "", and "x/file." also gives "", so a trailing
// dot is treated like no extension; only ASCII A–Z are lowered.
std::string FileExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool IsAppropriateFileExt(std::string_view path, std::string_view header) {
  const std::string ext = FileExtension(path);
  // Extensions outside kChecked, such as "php", pass without looking at the content.
  if (!In(kChecked, ext)) return true;
  // Checked extensions that the detector can never return, for example "dll" or "iso", also pass.
  if (!ext.empty() && !DetectorKnowsExtension(ext)) return true;
  const std::string_view detected = DetectTypeExtension(header.substr(0, 261));
  // The "" entry of kChecked lands here, so a name without an extension is judged not appropriate
  // whatever its content.
  if (ext.empty()) return false;
  if (detected.empty()) return false;
  // "photo.JPEG" gives "jpeg"; a header detected as "jpg" then passes through the alias.
  return detected == ext || (ext == "jpeg" && detected == "jpg");
}

}  // namespace sv

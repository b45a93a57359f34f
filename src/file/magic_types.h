// The extension-against-content check. A small table of magic numbers names the type that a
// file's first 261 bytes show by its usual extension; IsAppropriateFileExt compares that with
// the file name's extension for the extensions that are worth checking (images, archives,
// executables, media, documents, fonts) and for files without an extension.
//
// Thread safety: immutable tables; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace sv {

// The usual extension of the type that `header` shows, or "" when no type is recognised.
std::string_view DetectTypeExtension(std::string_view header);
// Whether the detector can ever name `ext` (lower case).
bool DetectorKnowsExtension(std::string_view ext);
// The lower-cased text after the last "." of the last path component ("" without a dot).
std::string FileExtension(std::string_view path);
// False when the extension is one that is checked and the content does not fit it.
bool IsAppropriateFileExt(std::string_view path, std::string_view header);

}  // namespace sv

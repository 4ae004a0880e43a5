#pragma once
// What a file's name says of it: its extension, in any case. Every front end that decides by a
// name (the image formats, a record's format, an OME-Zarr store, the images a folder walk takes)
// reads it here, so "OUT.PNG", "rec.JSON" and "in.ZARR/" are what their lower-case names are.

#include <string>
#include <string_view>

namespace glim::io {

// The extension of the last component of `path`, from its last dot, in lower case: ".tif" for
// "a/B.TIF" and for "b.tif/" (trailing slashes end no component). "" for a name without a dot or
// whose only dot starts it (".zarr", a hidden name), and for "run.d/notes", whose folder alone
// has one.
std::string extensionOf(std::string_view path);

// Whether the extension of `path` is `extension` (lower case, its dot included), in any case.
bool hasExtension(std::string_view path, std::string_view extension);

} // namespace glim::io

#pragma once
// Station setup files in the setup folder. A station's setup travels as an image: either a
// file used as it is (first byte "F"), or a bare setup (its own 16-bit length at offset 2,
// repeated in its last word) wrapped with its ".BAS" program under the "SETM420V2" header:
//   "F" "SETM420V2" 0, eight zero bytes, 16-bit total, bare setup, .BAS text, 0.
#include "protocol/rlp_msg.h"

#include <filesystem>
#include <optional>
#include <string>

namespace zk::setup_files {

inline constexpr std::size_t kWrappedHeaderSize = 21;

// The file a setup name stands for inside the setup folder. Names that would reach outside
// it (absolute paths, "..", empty names) give nothing and an explanation in `error`.
std::optional<std::filesystem::path> Resolve(const std::string& folder, const std::string& name, std::string& error);

// The companion program file: the same name with the extension ".BAS".
std::filesystem::path BasPath(const std::filesystem::path& setupFile);

// Wraps a bare setup and its program text; nothing when the bare setup's length check fails.
std::optional<Bytes> Wrap(const Bytes& bare, const std::string& basText);
// Whether an image carries the wrapped header.
bool IsWrapped(const Bytes& image);

// Reads the image to upload; nothing (with `error`) when the file is missing, empty or a
// bare setup whose length check fails.
std::optional<Bytes> ReadImage(const std::filesystem::path& file, std::string& error);

// Writes a received image: a wrapped one as its bare setup plus the ".BAS" companion when
// program text follows, anything else unchanged. Each file is written to a temporary next
// to it and renamed into place, so a reader never sees half a setup.
bool WriteImage(const std::filesystem::path& file, const Bytes& image, std::string& error);

} // namespace zk::setup_files

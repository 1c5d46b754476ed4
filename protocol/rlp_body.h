#pragma once
// Message bodies: a sequence of blocks, each an operation code byte, a 16-bit little-endian
// data length and the data. TRLPBodyWriter builds them; TRLPBlockReader walks them and
// TRLPDataReader reads inside one block. The readers are bounded by the bytes they were
// given: a length field that claims more than the body holds is cut at the body's end and
// ends the walk, so a hostile or damaged body can never make them read beyond it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

using ByteSpan = std::span<const std::uint8_t>;

class TRLPBodyWriter {
public:
    TRLPBodyWriter();

    // Empties the stream for a new body.
    void Rewrite();
    void WriteBytes(const void* data, std::size_t n);
    void WriteBytes(ByteSpan bytes) { WriteBytes(bytes.data(), bytes.size()); }
    // Writes the code and a zero length to be patched by EndBlock.
    void BeginBlock(std::uint8_t opcode);
    // Patches the open block's length with the bytes written since its length field.
    // Blocks do not nest; a second BeginBlock closes nothing, so callers pair them.
    void EndBlock();

    void WriteByte(std::uint8_t b);
    void WriteU16(std::uint16_t v);
    void WriteI32(std::int32_t v);
    // The characters and a terminating zero byte.
    void WriteZText(std::string_view text);

    const std::uint8_t* Data() const { return bytes_.data(); }
    std::size_t Length() const { return bytes_.size(); }
    ByteSpan Bytes() const { return {bytes_.data(), bytes_.size()}; }
    std::vector<std::uint8_t> Take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
    std::optional<std::size_t> lengthPos_;
};

// One block as found in a body. Data is cut at the body's end; Truncated says so.
struct TRLPBlock {
    std::uint8_t Opcode = 0;
    std::uint16_t DeclaredLength = 0;
    std::size_t Offset = 0; // of the operation code within the body
    ByteSpan Data;
    bool Truncated = false;
};

class TRLPBlockReader {
public:
    explicit TRLPBlockReader(ByteSpan body) : body_(body) {}
    // The next block while at least three bytes remain and no cut block was met.
    std::optional<TRLPBlock> Next();
    std::size_t Position() const { return pos_; }

private:
    ByteSpan body_;
    std::size_t pos_ = 0;
    bool ended_ = false;
};

// All blocks of a body, in order.
std::vector<TRLPBlock> ReadBlocks(ByteSpan body);
// The first block, or nothing for a body shorter than three bytes.
std::optional<TRLPBlock> FirstBlock(ByteSpan body);

// Cursor over block data. Every read checks the remaining bytes first and fails without
// moving when there are too few.
class TRLPDataReader {
public:
    explicit TRLPDataReader(ByteSpan data) : data_(data) {}

    std::size_t Position() const { return pos_; }
    std::size_t Remaining() const { return data_.size() - pos_; }
    bool AtEnd() const { return pos_ >= data_.size(); }
    ByteSpan Rest() const { return data_.subspan(pos_); }

    std::optional<std::uint8_t> PeekByte() const;
    std::optional<std::uint8_t> ReadByte();
    std::optional<std::uint16_t> ReadU16();
    std::optional<std::int32_t> ReadI32();
    std::optional<ByteSpan> ReadBytes(std::size_t n);
    // Characters up to a zero byte, which is consumed. Without a zero byte before the end
    // the read fails and the position stays.
    std::optional<std::string> ReadZText();
    // Characters up to a zero byte or the end of the data, whichever comes first.
    std::string ReadZTextOrRest();
    void Skip(std::size_t n);

private:
    ByteSpan data_;
    std::size_t pos_ = 0;
};

} // namespace zk

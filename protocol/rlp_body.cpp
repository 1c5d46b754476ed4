/*
 * Builds and parses bodies made of blocks, each an opcode byte, a little-endian 16-bit length and
 * that many data bytes. TRLPBodyWriter appends little-endian fields and zero-terminated texts, and
 * patches a block's length when EndBlock is called. TRLPBlockReader walks a body block by block,
 * and TRLPDataReader reads fields from one block's data. The readers return nullopt rather than
 * read past the end.
 */
#include "protocol/rlp_body.h"

#include <algorithm>
#include <cstring>

namespace zk {

TRLPBodyWriter::TRLPBodyWriter() { bytes_.reserve(128); }

// Also forgets any open block, so a later EndBlock does nothing until the next BeginBlock.
void TRLPBodyWriter::Rewrite() {
    bytes_.clear();
    lengthPos_.reset();
}

void TRLPBodyWriter::WriteBytes(const void* data, std::size_t n) {
    if (n == 0) return;
    // Grow in generous steps: setup uploads append many small pieces.
    if (bytes_.capacity() < bytes_.size() + n) bytes_.reserve(bytes_.size() + n + 1024);
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
}

void TRLPBodyWriter::BeginBlock(std::uint8_t opcode) {
    WriteByte(opcode);
    // Only one block can be open at a time: a second BeginBlock before EndBlock moves this
    // position, and the first block keeps its placeholder length of 0.
    lengthPos_ = bytes_.size();
    WriteU16(0);
}

void TRLPBodyWriter::EndBlock() {
    if (!lengthPos_) return;
    // Counts the bytes after the two length bytes. For example, opcode at 0, length at 1..2 and
    // three data bytes make size 6, so n = 6 - 1 - 2 = 3. Only the low 16 bits are stored.
    const std::size_t n = bytes_.size() - *lengthPos_ - 2;
    bytes_[*lengthPos_] = static_cast<std::uint8_t>(n & 0xFF);
    bytes_[*lengthPos_ + 1] = static_cast<std::uint8_t>((n >> 8) & 0xFF);
    lengthPos_.reset();
}

void TRLPBodyWriter::WriteByte(std::uint8_t b) { WriteBytes(&b, 1); }

void TRLPBodyWriter::WriteU16(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)};
    WriteBytes(b, 2);
}

void TRLPBodyWriter::WriteI32(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                               static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
    WriteBytes(b, 4);
}

void TRLPBodyWriter::WriteZText(std::string_view text) {
    WriteBytes(text.data(), text.size());
    WriteByte(0);
}

std::optional<TRLPBlock> TRLPBlockReader::Next() {
    // Checks the size first so that size - 3 cannot wrap. For example, with size 5 and pos_ 3 only
    // two bytes are left, which is too few for a header.
    if (ended_ || body_.size() < 3 || pos_ > body_.size() - 3) return std::nullopt;
    TRLPBlock block;
    block.Offset = pos_;
    block.Opcode = body_[pos_];
    block.DeclaredLength = static_cast<std::uint16_t>(body_[pos_ + 1] | (body_[pos_ + 2] << 8));
    const std::size_t start = pos_ + 3;
    const std::size_t avail = body_.size() - start;
    // A length past the end gives the bytes that are there, marked Truncated, and ends the walk.
    if (block.DeclaredLength > avail) {
        block.Truncated = true;
        block.Data = body_.subspan(start, avail);
        pos_ = body_.size();
        ended_ = true;
    } else {
        block.Data = body_.subspan(start, block.DeclaredLength);
        pos_ = start + block.DeclaredLength;
    }
    return block;
}

std::vector<TRLPBlock> ReadBlocks(ByteSpan body) {
    std::vector<TRLPBlock> blocks;
    TRLPBlockReader reader(body);
    while (auto b = reader.Next()) blocks.push_back(*b);
    return blocks;
}

std::optional<TRLPBlock> FirstBlock(ByteSpan body) { return TRLPBlockReader(body).Next(); }

std::optional<std::uint8_t> TRLPDataReader::PeekByte() const {
    if (AtEnd()) return std::nullopt;
    return data_[pos_];
}

std::optional<std::uint8_t> TRLPDataReader::ReadByte() {
    if (AtEnd()) return std::nullopt;
    return data_[pos_++];
}

std::optional<std::uint16_t> TRLPDataReader::ReadU16() {
    if (Remaining() < 2) return std::nullopt;
    const std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
}

std::optional<std::int32_t> TRLPDataReader::ReadI32() {
    if (Remaining() < 4) return std::nullopt;
    std::uint32_t v = 0;
    // Builds the value from the last byte down, so bytes 01 00 00 80 give 0x80000001, a negative
    // int32.
    for (int i = 3; i >= 0; --i) v = (v << 8) | data_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 4;
    return static_cast<std::int32_t>(v);
}

std::optional<ByteSpan> TRLPDataReader::ReadBytes(std::size_t n) {
    if (Remaining() < n) return std::nullopt;
    ByteSpan s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
}

std::optional<std::string> TRLPDataReader::ReadZText() {
    const auto rest = Rest();
    const auto it = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    // Without a terminator nothing is consumed. Otherwise pos_ also steps over the zero.
    if (it == rest.end()) return std::nullopt;
    const auto n = static_cast<std::size_t>(it - rest.begin());
    std::string text(reinterpret_cast<const char*>(rest.data()), n);
    pos_ += n + 1;
    return text;
}

std::string TRLPDataReader::ReadZTextOrRest() {
    if (auto t = ReadZText()) return *t;
    const auto rest = Rest();
    std::string text(reinterpret_cast<const char*>(rest.data()), rest.size());
    pos_ = data_.size();
    return text;
}

// Clamped at the end, so pos_ never passes the data.
void TRLPDataReader::Skip(std::size_t n) { pos_ += std::min(n, Remaining()); }

} // namespace zk

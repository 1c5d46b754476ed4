#include "dialogue/setup_files.h"

#include "core/list_helpers.h"
#include "core/rating_tables.h"
#include "platform/atomic_file.h"

#include <algorithm>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unistd.h>

namespace zk::setup_files {
namespace {

constexpr char kMagic[] = "SETM420V2"; // followed by a zero byte in the image

std::uint16_t U16At(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The bare setup's size when its length field at offset 2 and its last word agree.
std::optional<std::size_t> BareLength(const Bytes& b, std::size_t start, std::size_t available) {
    if (available < 4) return std::nullopt;
    const std::size_t n = U16At(b, start + 2);
    if (n < 4 || n > available) return std::nullopt;
    if (U16At(b, start + n - 2) != n) return std::nullopt;
    return n;
}

// Whether `file`, with every symbolic link followed, still lies inside `root`.
bool Inside(const std::filesystem::path& root, const std::filesystem::path& file) {
    std::error_code ec;
    const std::filesystem::path realRoot = std::filesystem::weakly_canonical(root, ec);
    if (ec) return false;
    const std::filesystem::path real = std::filesystem::weakly_canonical(file, ec);
    if (ec) return false;
    auto [r, f] = std::mismatch(realRoot.begin(), realRoot.end(), real.begin(), real.end());
    // A trailing separator of the root shows as one empty last element.
    if (r != realRoot.end() && !(std::next(r) == realRoot.end() && r->empty())) return false;
    return f != real.end();
}

// The companion program file of an existing setup, in whatever letter case it was written.
std::filesystem::path ExistingBasPath(const std::filesystem::path& setupFile) {
    const std::filesystem::path bas = BasPath(setupFile);
    return std::filesystem::path(FindFileIgnoringCase(bas.string()).value_or(bas.string()));
}

bool WriteAtomically(const std::filesystem::path& file, const char* data, std::size_t n, std::string& error) {
    return WriteFileAtomically(file, std::string_view(data, n), &error);
}

} // namespace

std::optional<std::filesystem::path> Resolve(const std::string& folder, const std::string& name, std::string& error) {
    if (name.empty()) {
        error = "no setup file name";
        return std::nullopt;
    }
    // Site files come from a world of back-slashes; both separators mean a folder step.
    std::string clean = name;
    for (char& c : clean)
        if (c == '\\') c = '/';
    std::string base = folder;
    for (char& c : base)
        if (c == '\\') c = '/';
    // The control window's file dialog names the file with the setup folder in front, as
    // operators always typed it: such a name is taken relative to the folder. Command texts
    // arrive upper-cased, so the folder is matched without regard to letter case.
    if (!base.empty() && base.front() == '/') {
        const std::string prefix = base.back() == '/' ? base : base + '/';
        if (clean.size() > prefix.size() && SameText(std::string_view(clean).substr(0, prefix.size()), prefix))
            clean.erase(0, prefix.size());
    }
    const std::filesystem::path rel(clean);
    if (rel.is_absolute() || rel.has_root_name() || clean.front() == '/' ||
        (clean.size() > 1 && clean[1] == ':')) {
        error = "setup file name " + name + " is not inside the setup folder";
        return std::nullopt;
    }
    for (const auto& part : rel)
        if (part == "..") {
            error = "setup file name " + name + " is not inside the setup folder";
            return std::nullopt;
        }
    const std::filesystem::path root = base.empty() ? std::filesystem::path(".") : std::filesystem::path(base);
    std::filesystem::path file = root / rel;
    // Command texts arrive upper-cased while the files keep the spelling the site gave them:
    // an existing file is found, and written over, whatever its letter case.
    if (auto existing = FindFileIgnoringCase(file.string())) file = *existing;
    if (!Inside(root, file)) {
        error = "setup file name " + name + " leads outside the setup folder";
        return std::nullopt;
    }
    return file;
}

std::filesystem::path BasPath(const std::filesystem::path& setupFile) {
    std::filesystem::path p = setupFile;
    p.replace_extension(".BAS");
    return p;
}

bool IsWrapped(const Bytes& image) {
    if (image.size() < kWrappedHeaderSize || image[0] != 'F') return false;
    return std::equal(std::begin(kMagic), std::end(kMagic), image.begin() + 1); // magic and its zero
}

std::optional<Bytes> Wrap(const Bytes& bare, const std::string& basText) {
    const auto n = BareLength(bare, 0, bare.size());
    if (!n || *n != bare.size()) return std::nullopt;
    const std::size_t total = basText.size() + 1 + *n;
    if (total > 0xFFFF) return std::nullopt;
    Bytes out;
    out.reserve(kWrappedHeaderSize + total);
    out.push_back('F');
    out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
    out.insert(out.end(), 8, 0);
    out.push_back(static_cast<std::uint8_t>(total & 0xFF));
    out.push_back(static_cast<std::uint8_t>(total >> 8));
    out.insert(out.end(), bare.begin(), bare.end());
    out.insert(out.end(), basText.begin(), basText.end());
    out.push_back(0);
    return out;
}

std::optional<Bytes> ReadImage(const std::filesystem::path& file, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = "cannot open " + file.string();
        return std::nullopt;
    }
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty()) {
        error = file.string() + " is empty";
        return std::nullopt;
    }
    if (data[0] == 'F') return data;
    const auto n = BareLength(data, 0, data.size());
    if (!n) {
        error = file.string() + " is not a station setup (length check failed)";
        return std::nullopt;
    }
    data.resize(*n);
    std::string bas;
    if (std::ifstream b(ExistingBasPath(file), std::ios::binary); b)
        bas.assign((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
    auto wrapped = Wrap(data, bas);
    if (!wrapped) error = file.string() + " with its program is too large for one setup image";
    return wrapped;
}

bool WriteImage(const std::filesystem::path& file, const Bytes& image, std::string& error) {
    if (IsWrapped(image)) {
        const std::size_t start = kWrappedHeaderSize;
        if (const auto n = BareLength(image, start, image.size() - start)) {
            const auto* bytes = reinterpret_cast<const char*>(image.data());
            if (!WriteAtomically(file, bytes + start, *n, error)) return false;
            std::size_t textStart = start + *n;
            std::size_t textEnd = textStart;
            while (textEnd < image.size() && image[textEnd] != 0) ++textEnd;
            if (textEnd > textStart)
                return WriteAtomically(ExistingBasPath(file), bytes + textStart, textEnd - textStart, error);
            return true;
        }
        // A header over an inconsistent setup: keep every byte the station sent.
    }
    return WriteAtomically(file, reinterpret_cast<const char*>(image.data()), image.size(), error);
}

} // namespace zk::setup_files

// zkrlp: builds RLP frames from a body and takes captured line bytes apart.
#include "platform/version.h"
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "protocol/rlp_frame.h"
#include "tools/zkrlp/rlp_dump.h"
#include "tools/zkrlp/rlp_lines.h"

namespace {

const char* kUsage =
    "usage: zkrlp encode --to DEST --from SRC --msgno N --body HEX\n"
    "       zkrlp decode [--hex-chars | --decimal-chars] [--capture FILE]... [HEX... | -]\n"
    "       zkrlp dump [--site TYPE] HEX...   (or - to read lines from standard input)\n"
    "  encode prints the frame's wire bytes as hex.\n"
    "  decode prints one line per message block, as the server's RLP Decoder window shows\n"
    "  it: DEST,SRC,MSGNO,STATE,Opcode,data. FILE is a Protocol Analyzer capture (\"RX: \" and\n"
    "  \"TX: \" lines); its byte form (decimal or Keep Hex Chars) is recognised unless given.\n"
    "  dump prints each frame's destination, source, number and receive state, and the\n"
    "  body's blocks with operation code names and typed values in detail. --site (e.g.\n"
    "  M520) reads history records the way that site type writes them.\n"
    "  With -, lines are read from standard input; zkstation log lines are taken as the hex\n"
    "  after their last '|'. --version prints the version.\n"
    "  Exit status: 0 all frames OK, 1 some frame was not, 2 bad arguments.\n";

// Returns 2, the usage exit status, so callers can return its result directly.
int Usage(const std::string& why) {
    std::cerr << "zkrlp: " << why << "\n" << kUsage;
    return 2;
}

// Reads option pairs from argv[2] on. Each word must have a following value, and this is checked
// before the name is matched, so a last stray word reports "needs a value" rather than "unknown
// argument". A repeated option keeps its last value.
int Encode(int argc, char** argv) {
    std::string to, from, msgno, body;
    bool haveBody = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return Usage(a + " needs a value");
        if (a == "--to") to = argv[++i];
        else if (a == "--from") from = argv[++i];
        else if (a == "--msgno") msgno = argv[++i];
        else if (a == "--body") body = argv[++i], haveBody = true;
        else return Usage("unknown argument " + a);
    }
    // --body counts as given even when its value is empty, because haveBody is tracked apart from
    // the string.
    if (to.empty() || from.empty() || msgno.empty() || !haveBody) return Usage("encode needs --to, --from, --msgno and --body");
    if (!zk::rlp::ValidAddress(to) || !zk::rlp::ValidAddress(from))
        return Usage("addresses must not be empty or contain \"/\"");
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hex and leading-0 octal: "0x10" gives 16. Trailing characters,
    // overflow (errno), values over 24 bits and a leading '-' are refused, since strtoull would
    // otherwise turn "-1" into a huge number.
    const unsigned long long n = std::strtoull(msgno.c_str(), &end, 0);
    if (*end || errno || n > 0xFFFFFF || msgno[0] == '-') return Usage("--msgno must be 0..16777215");
    const auto bytes = zk::rlp::ParseHex(body);
    if (!bytes) return Usage("--body is not hex");
    const auto frame = zk::rlp::BuildFrame(to, from, static_cast<std::uint32_t>(n), *bytes);
    std::cout << zk::rlp::ToHex(frame) << "\n";
    return 0;
}

// Hex arguments and standard input lines, as one received stream.
bool ReadHexInput(const std::string& a, zk::Bytes& bytes, bool& fromStdin, bool& any) {
    if (a == "-") {
        fromStdin = true;
        return true;
    }
    const auto b = zk::rlp::ParseHex(a);
    if (!b) return false;
    bytes.insert(bytes.end(), b->begin(), b->end());
    any = true;
    return true;
}

void ReadStdinHex(zk::Bytes& bytes, bool& any) {
    std::string line;
    while (std::getline(std::cin, line)) {
        // Log lines without bytes (notes, wake-ups) are skipped.
        if (const auto b = zk::tools::HexOfLine(line)) {
            bytes.insert(bytes.end(), b->begin(), b->end());
            any = true;
        }
    }
}

// --hex-chars and --decimal-chars apply to every capture, wherever they appear. Each capture file
// is decoded on its own first; then the argument and stdin bytes are decoded together as one
// stream. Exit status is 1 when any frame was bad.
int DecodeLines(int argc, char** argv) {
    zk::Bytes bytes;
    bool fromStdin = false, any = false;
    std::optional<zk::rlp::ByteForm> form;
    std::vector<std::string> captures;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--hex-chars") {
            form = zk::rlp::ByteForm::Hex;
        } else if (a == "--decimal-chars") {
            form = zk::rlp::ByteForm::Decimal;
        } else if (a == "--capture") {
            if (i + 1 >= argc) return Usage("--capture needs a file");
            captures.push_back(argv[++i]);
        } else if (!ReadHexInput(a, bytes, fromStdin, any)) {
            return Usage("not hex: " + a);
        }
    }
    if (fromStdin) ReadStdinHex(bytes, any);
    if (!any && !fromStdin && captures.empty()) return Usage("decode needs hex bytes, - or --capture FILE");
    int bad = 0;
    auto print = [&bad](const zk::tools::TDecodedLines& d) {
        for (const auto& l : d.Lines) std::cout << l << "\n";
        bad += d.BadFrames;
    };
    for (const auto& file : captures) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::cerr << "zkrlp: cannot read " << file << "\n";
            // An unreadable capture exits 2 at once, even after earlier captures were already
            // printed.
            return 2;
        }
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Passing null when no byte form was given lets DecodeCapture recognise the form itself.
        print(zk::tools::DecodeCapture(text, form ? &*form : nullptr));
    }
    if (any || fromStdin) print(zk::tools::DecodeSegments({{false, bytes}}));
    return bad ? 1 : 0;
}

int Dump(int argc, char** argv) {
    zk::tools::TDumpOptions opt;
    zk::Bytes bytes;
    bool fromStdin = false, any = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--site") {
            if (i + 1 >= argc) return Usage("--site needs a site type");
            // SiteTypeCode gives a false value for an unknown name, which is refused here.
            opt.SiteType = zk::SiteTypeCode(argv[++i]);
            if (!opt.SiteType) return Usage(std::string("unknown site type ") + argv[i]);
        } else if (!ReadHexInput(a, bytes, fromStdin, any)) {
            return Usage("not hex: " + a);
        }
    }
    if (fromStdin) ReadStdinHex(bytes, any);
    if (!any && !fromStdin) return Usage("dump needs hex bytes or -");
    const auto dump = zk::tools::DescribeStream(bytes, opt);
    std::cout << dump.Text;
    return dump.BadFrames ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    // "--version" is honoured anywhere on the line; -h and --help only as the first word.
    if (zk::PrintVersionIfAsked(argc, argv, "zkrlp")) return 0;
    if (argc < 2) return Usage("no command");
    const std::string cmd = argv[1];
    if (cmd == "encode") return Encode(argc, argv);
    if (cmd == "decode") return DecodeLines(argc, argv);
    if (cmd == "dump") return Dump(argc, argv);
    if (cmd == "--help" || cmd == "-h") {
        std::cout << kUsage;
        return 0;
    }
    return Usage("unknown command " + cmd);
}

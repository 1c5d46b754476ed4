#pragma once
// The vocabulary of the OPC Data Access server: result codes (the published HRESULT values,
// so clients written against the OPC headers compare them unchanged), variant types, our own
// small variant, UTC file times and the error texts GetErrorString hands out.
//
// Plain C++: the object model and its tests use it without Qt; the D-Bus layer only marshals.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zk::opc {

using HRESULT = std::int32_t;

constexpr HRESULT Code(std::uint32_t bits) { return static_cast<HRESULT>(bits); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = Code(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = Code(0x80004002);
inline constexpr HRESULT E_FAIL = Code(0x80004005);
inline constexpr HRESULT E_ACCESSDENIED = Code(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = Code(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = Code(0x80070057);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = Code(0x80020005);
inline constexpr HRESULT DISP_E_OVERFLOW = Code(0x8002000A);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = Code(0x80040200);

inline constexpr HRESULT OPC_E_INVALIDHANDLE = Code(0xC0040001);
inline constexpr HRESULT OPC_E_BADTYPE = Code(0xC0040004);
inline constexpr HRESULT OPC_E_PUBLIC = Code(0xC0040005);
inline constexpr HRESULT OPC_E_BADRIGHTS = Code(0xC0040006);
inline constexpr HRESULT OPC_E_UNKNOWNITEMID = Code(0xC0040007);
inline constexpr HRESULT OPC_E_INVALIDITEMID = Code(0xC0040008);
inline constexpr HRESULT OPC_E_INVALIDFILTER = Code(0xC0040009);
inline constexpr HRESULT OPC_E_UNKNOWNPATH = Code(0xC004000A);
inline constexpr HRESULT OPC_E_RANGE = Code(0xC004000B);
inline constexpr HRESULT OPC_E_DUPLICATENAME = Code(0xC004000C);
inline constexpr HRESULT OPC_S_UNSUPPORTEDRATE = Code(0x0004000D);
inline constexpr HRESULT OPC_S_CLAMP = Code(0x0004000E);
inline constexpr HRESULT OPC_S_INUSE = Code(0x0004000F);
inline constexpr HRESULT OPC_E_INVALIDCONFIGFILE = Code(0xC0040010);
inline constexpr HRESULT OPC_E_NOTFOUND = Code(0xC0040011);
inline constexpr HRESULT OPC_E_INVALID_PID = Code(0xC0040203);

inline constexpr bool Failed(HRESULT hr) { return hr < 0; }

// Variant type codes.
enum VarType : std::uint16_t {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
};

// Qualities.
inline constexpr std::uint16_t OPC_QUALITY_GOOD = 192;
inline constexpr std::uint16_t OPC_QUALITY_OUT_OF_SERVICE = 28;
// What a quality word says, for people: "good", "uncertain (last usable)", "bad (comm
// failure)", ... ("quality N" for words this server never sends).
std::string OpcQualityText(std::uint16_t quality);

// A value as clients exchange it. Integers of every width are held in 64 bits with their
// type code beside them; VT_CY is the currency value times 10,000; VT_DATE the host's
// floating date-time (days since 1899-12-30); VT_ERROR an HRESULT; VT_BOOL true or false.
class TOpcVariant {
public:
    TOpcVariant() = default;
    static TOpcVariant Text(std::string text);
    static TOpcVariant Int(VarType type, std::int64_t value);   // I1..I8, UI1..UI4, CY
    static TOpcVariant UInt64(std::uint64_t value);             // UI8
    static TOpcVariant Real(VarType type, double value);        // R4, R8, DATE
    static TOpcVariant Bool(bool value);
    static TOpcVariant Error(HRESULT code);

    VarType Type() const { return type_; }
    const std::string& AsText() const;          // VT_BSTR only (empty otherwise)
    std::int64_t AsInt() const;                 // integer types, CY, BOOL (-1/0), ERROR
    std::uint64_t AsUInt64() const;             // VT_UI8
    double AsReal() const;                      // R4, R8, DATE
    bool AsBool() const;

    bool operator==(const TOpcVariant&) const = default;

private:
    VarType type_ = VT_EMPTY;
    std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool> v_;
};

// Converts `value` to `target` as the platform's variant conversion does (the rules are
// written down in tests/frontends/opc_variant_test.cpp). VT_VARIANT copies the value.
// nullopt when the value cannot be represented in the target type.
std::optional<TOpcVariant> ChangeType(const TOpcVariant& value, VarType target);
// The delivered form: the converted value, or VT_ERROR holding DISP_E_TYPEMISMATCH.
TOpcVariant ConvertForClient(const TOpcVariant& value, VarType target);
// The text a written value leaves in the tag database.
std::string VariantText(const TOpcVariant& value);
// Whether our variant covers the type (the ones clients may send and ask for).
bool IsKnownType(std::uint16_t type);

// UTC file time: 100-ns ticks since 1601-01-01 00:00 UTC.
using FileTime = std::uint64_t;
FileTime ToFileTime(std::chrono::system_clock::time_point utc);
// A tag time stamp (local floating date-time) as a UTC file time.
FileTime LocalDateTimeToFileTime(double localDateTime);

// The text of a result code: the server's own table for the OPC codes, the system's text
// (without its closing point) for the standard COM codes; nullopt for a code it does not know.
std::optional<std::string> ErrorString(HRESULT code);

} // namespace zk::opc

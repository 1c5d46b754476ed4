// The variant conversions OPC clients see, written down as a table: what each text or value
// becomes when a client asks for another type, and what fails.
#include "frontends/opc_types.h"

#include <gtest/gtest.h>

namespace zk::opc {
namespace {

// Each row gives a label for SCOPED_TRACE, a source variant, a target type, and either the
// expected variant or nullopt when ChangeType must fail.
struct Case {
    const char* what;
    TOpcVariant from;
    VarType to;
    std::optional<TOpcVariant> expected;   // nullopt: cannot be converted
};

// A short form for a text variant, since most rows start from text.
TOpcVariant T(const char* s) { return TOpcVariant::Text(s); }

// CY holds units of 1/10000: "1.23456" times 10000 is 12345.6, which becomes 12346, and -12345
// prints as "-1.2345". DATE counts whole and part days, so 1900-01-01 is 2 and 06:00 adds 0.25.
TEST(OpcVariant, ConversionTable) {
    // Text parsing is strict. Blanks around a number are allowed, but trailing junk, a decimal
    // comma, "nan" and empty text fail. Integers round half to even and fail when out of range.
    // True maps to all bits set, giving -1 as I2 and 255 as UI1. 9007199254740993 is 2^53+1, which
    // a double cannot hold exactly.
    const std::vector<Case> cases = {
        {"text to R8", T("12.5"), VT_R8, TOpcVariant::Real(VT_R8, 12.5)},
        {"blanks around a number", T("  -3.25 \r\n"), VT_R8, TOpcVariant::Real(VT_R8, -3.25)},
        {"exponent", T("1e3"), VT_R8, TOpcVariant::Real(VT_R8, 1000)},
        {"not a number as R8", T("ABC"), VT_R8, std::nullopt},
        {"empty text as R8", T(""), VT_R8, std::nullopt},
        {"number with trailing junk", T("12.5m"), VT_R8, std::nullopt},
        {"comma decimal is not a number", T("12,5"), VT_R8, std::nullopt},
        {"nan is not a number", T("nan"), VT_R8, std::nullopt},
        {"text to I4", T("42"), VT_I4, TOpcVariant::Int(VT_I4, 42)},
        {"I4 rounds half to even (2.5)", T("2.5"), VT_I4, TOpcVariant::Int(VT_I4, 2)},
        {"I4 rounds half to even (3.5)", T("3.5"), VT_I4, TOpcVariant::Int(VT_I4, 4)},
        {"I4 rounds half to even (-2.5)", T("-2.5"), VT_I4, TOpcVariant::Int(VT_I4, -2)},
        {"I1 range", T("127"), VT_I1, TOpcVariant::Int(VT_I1, 127)},
        {"I1 overflow", T("128"), VT_I1, std::nullopt},
        {"UI1 negative", T("-1"), VT_UI1, std::nullopt},
        {"UI2 max", T("65535"), VT_UI2, TOpcVariant::Int(VT_UI2, 65535)},
        {"I8 keeps all digits", T("9007199254740993"), VT_I8, TOpcVariant::Int(VT_I8, 9007199254740993LL)},
        {"UI8 max", T("18446744073709551615"), VT_UI8, TOpcVariant::UInt64(18446744073709551615ULL)},
        {"I2 from R8", TOpcVariant::Real(VT_R8, 1234.4), VT_I2, TOpcVariant::Int(VT_I2, 1234)},
        {"R4 from text", T("0.5"), VT_R4, TOpcVariant::Real(VT_R4, 0.5)},
        {"R4 overflow", T("1e39"), VT_R4, std::nullopt},
        {"BOOL from True", T("True"), VT_BOOL, TOpcVariant::Bool(true)},
        {"BOOL from false (any case)", T("false"), VT_BOOL, TOpcVariant::Bool(false)},
        {"BOOL from a number", T("2"), VT_BOOL, TOpcVariant::Bool(true)},
        {"BOOL from zero", T("0"), VT_BOOL, TOpcVariant::Bool(false)},
        {"BOOL from a word", T("yes"), VT_BOOL, std::nullopt},
        {"true as I2 is -1", TOpcVariant::Bool(true), VT_I2, TOpcVariant::Int(VT_I2, -1)},
        {"true as UI1 is all bits", TOpcVariant::Bool(true), VT_UI1, TOpcVariant::Int(VT_UI1, 255)},
        {"BOOL to text", TOpcVariant::Bool(true), VT_BSTR, T("True")},
        {"CY from text", T("1.23456"), VT_CY, TOpcVariant::Int(VT_CY, 12346)},
        {"CY to text", TOpcVariant::Int(VT_CY, -12345), VT_BSTR, T("-1.2345")},
        {"R8 to text", TOpcVariant::Real(VT_R8, 0.1), VT_BSTR, T("0.1")},
        {"I4 to text", TOpcVariant::Int(VT_I4, -7), VT_BSTR, T("-7")},
        {"DATE from text", T("1900-01-01"), VT_DATE, TOpcVariant::Real(VT_DATE, 2)},
        {"DATE with time", T("2026-12-13 06:00"), VT_DATE, TOpcVariant::Real(VT_DATE, 46369.25)},
        {"DATE from a bad month", T("2026-13-01"), VT_DATE, std::nullopt},
        {"DATE from a word", T("today"), VT_DATE, std::nullopt},
        {"DATE to text", TOpcVariant::Real(VT_DATE, 46369.25), VT_BSTR, T("2026-12-13 06:00:00")},
        {"DATE to R8", TOpcVariant::Real(VT_DATE, 2.5), VT_R8, TOpcVariant::Real(VT_R8, 2.5)},
        {"EMPTY to R8 is 0", TOpcVariant(), VT_R8, TOpcVariant::Real(VT_R8, 0)},
        {"EMPTY to text is empty", TOpcVariant(), VT_BSTR, T("")},
        {"ERROR converts to nothing else", TOpcVariant::Error(E_FAIL), VT_I4, std::nullopt},
        {"nothing converts to ERROR", T("1"), VT_ERROR, std::nullopt},
        {"VT_VARIANT copies", T("abc"), VT_VARIANT, T("abc")},
        {"same type copies", TOpcVariant::Int(VT_I4, 5), VT_I4, TOpcVariant::Int(VT_I4, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = ChangeType(c.from, c.to);
        // ASSERT stops the test at the first row whose success differs from the table. Any row
        // that reaches the dereference below therefore has a value on both sides.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->Type(), c.expected->Type());
        // Real-valued targets are compared to within four ULPs. Every other target is compared
        // with ==, and a failure prints both the text and the integer form.
        if (c.to == VT_R8 || c.to == VT_R4 || c.to == VT_DATE) EXPECT_DOUBLE_EQ(got->AsReal(), c.expected->AsReal());
        else EXPECT_TRUE(*got == *c.expected) << got->AsText() << " " << got->AsInt();
    }
}

TEST(OpcVariant, ClientGetsTypeMismatchForWhatCannotConvert) {
    // ConvertForClient never returns nothing. A value that cannot be converted becomes a VT_ERROR
    // variant that holds DISP_E_TYPEMISMATCH.
    const TOpcVariant v = ConvertForClient(T("OFFLINE"), VT_R8);
    EXPECT_EQ(v.Type(), VT_ERROR);
    EXPECT_EQ(v.AsInt(), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(ConvertForClient(T("1.5"), VT_R8).AsReal(), 1.5);
}

TEST(OpcVariant, WrittenValuesBecomeText) {
    // VariantText turns a written value into text: booleans become "True" or "False", and an empty
    // variant becomes an empty string.
    EXPECT_EQ(VariantText(T("10")), "10");
    EXPECT_EQ(VariantText(TOpcVariant::Int(VT_I4, 10)), "10");
    EXPECT_EQ(VariantText(TOpcVariant::Real(VT_R8, 2.25)), "2.25");
    EXPECT_EQ(VariantText(TOpcVariant::Bool(false)), "False");
    EXPECT_EQ(VariantText(TOpcVariant()), "");
}

TEST(OpcVariant, FileTimeCountsFrom1601) {
    using namespace std::chrono;
    // The variant code's FileTime count for the system_clock epoch is 116444736000000000. One
    // second later adds 10,000,000, so each unit is 100 nanoseconds.
    EXPECT_EQ(ToFileTime(system_clock::time_point{}), 116444736000000000ULL);
    EXPECT_EQ(ToFileTime(system_clock::time_point{seconds{1}}), 116444736010000000ULL);
}

TEST(OpcVariant, ErrorStrings) {
    struct Row {
        HRESULT code;
        std::optional<std::string> text;
    };
    // ErrorString returns nullopt for a code it does not know. Texts taken from the system lose
    // their closing point and line end.
    const std::vector<Row> rows = {
        {OPC_E_DUPLICATENAME, "Duplicate name not allowed."},
        {OPC_S_UNSUPPORTEDRATE, "The server does not support the requested data rate but will use the closest available rate."},
        {OPC_E_INVALID_PID, "The server does not recognise the passed property ID."},
        {Code(0xC0040206), "Information is not available."},
        // The system's texts lose their closing point and line end.
        {E_ACCESSDENIED, "Access is denied"},
        {E_INVALIDARG, "The parameter is incorrect"},
        {E_FAIL, "Unspecified error"},
        {Code(0x80001234), std::nullopt},
    };
    // std::hex makes a failing code print in hexadecimal, the form the table uses.
    for (const Row& r : rows) EXPECT_EQ(ErrorString(r.code), r.text) << std::hex << r.code;
}

} // namespace
} // namespace zk::opc

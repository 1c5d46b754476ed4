/*
 * Maps items of the tag databases onto what OPC UA clients see, using the open62541 types: string
 * node ids built from a fixed root, a value as a Double or String variant, a quality as a status
 * code and a host date-time as a UTC DateTime. FillDataValue uses OpcUaStatusOf and OpcUaTimeOf to
 * build the whole DataValue a client reads. WrittenText goes the other way and turns a client's
 * written variant into the text the databases take. Nothing here holds state, so each function can
 * be called on any thread.
 */
#include "frontends/opcua_nodes.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "core/program_time.h"

namespace zk {

// The host sits between a fixed prefix and suffix, so servers on different hosts get different
// namespace URIs.
std::string OpcUaNamespaceUri(const std::string& host) { return "urn:zkrtu:" + host + ":ZKRtu"; }
std::string OpcUaStationsFolder() { return std::string(kOpcUaRoot) + "/Stations"; }
std::string OpcUaStationFolder(std::string_view station) { return OpcUaStationsFolder() + "/" + std::string(station); }
std::string OpcUaTopicsFolder() { return std::string(kOpcUaRoot) + "/Topics"; }
std::string OpcUaTopicFolder(std::string_view topic) { return OpcUaTopicsFolder() + "/" + std::string(topic); }
std::string OpcUaTopicNode(std::string_view topic, std::string_view item) {
    return OpcUaTopicFolder(topic) + "/" + std::string(item);
}

// Splits at the first dot only, so "A.B.C" gives station "A" and sensor "B.C".
std::optional<TStationItem> StationItemOf(std::string_view item) {
    const std::size_t dot = item.find('.');
    // No dot ("$ISPOLLING"), a leading dot (".x") or a trailing dot ("x.") gives no station item,
    // so such items appear only under their topic folder.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == item.size()) return std::nullopt;
    return TStationItem{std::string(item.substr(0, dot)), std::string(item.substr(dot + 1))};
}

std::string OpcUaStationNode(const TStationItem& item) { return OpcUaStationFolder(item.station) + "/" + item.sensor; }

// UncertainMissingCode and UncertainManualWrite have no specific code of their own and share the
// generic Uncertain.
UA_StatusCode OpcUaStatusOf(Quality quality) {
    switch (quality) {
    case Quality::NoValue: return UA_STATUSCODE_BADWAITINGFORINITIALDATA;
    case Quality::Good: return UA_STATUSCODE_GOOD;
    case Quality::UncertainLastUsable: return UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE;
    case Quality::UncertainOutOfLimits: return UA_STATUSCODE_UNCERTAINENGINEERINGUNITSEXCEEDED;
    case Quality::UncertainMissingCode:
    case Quality::UncertainManualWrite: return UA_STATUSCODE_UNCERTAIN;
    case Quality::BadCommFailure: return UA_STATUSCODE_BADNOCOMMUNICATION;
    case Quality::BadNotConnected: return UA_STATUSCODE_BADNOTCONNECTED;
    case Quality::BadConfigError: return UA_STATUSCODE_BADCONFIGURATIONERROR;
    }
    // Reached only for a Quality value that matches none of the cases above.
    return UA_STATUSCODE_BAD;
}

UA_DateTime OpcUaTimeOf(double hostDateTime) {
    // Written as a negation so that NaN, which fails every comparison, is caught along with zero
    // and negatives; infinity is caught by isfinite. The 0 returned means "no time" to
    // FillDataValue.
    if (!(hostDateTime > 0.0) || !std::isfinite(hostDateTime)) return 0;
    const auto utc = LocalDateTimeToUtc(hostDateTime);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(utc.time_since_epoch()).count();
    // UA_DateTime counts 100 ns ticks from 1601, so the Unix offset is added and microseconds are
    // scaled by UA_DATETIME_USEC; one second after 1970 gives 1,000,000 us, that is
    // UA_DATETIME_UNIX_EPOCH + 10,000,000.
    return UA_DATETIME_UNIX_EPOCH + static_cast<UA_DateTime>(us) * UA_DATETIME_USEC;
}

void FillDataValue(const TItemEvent& event, UA_DataValue& out) {
    // Starts from an empty DataValue, so every has-flag is false unless set below.
    UA_DataValue_init(&out);
    if (const std::optional<double> number = event.Number()) {
        UA_Variant_setScalarCopy(&out.value, &*number, &UA_TYPES[UA_TYPES_DOUBLE]);
    } else {
        // A non-owning view of the event's text; setScalarCopy deep-copies it, so `out` does not
        // depend on the event once this returns.
        UA_String text{event.value.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(event.value.data()))};
        UA_Variant_setScalarCopy(&out.value, &text, &UA_TYPES[UA_TYPES_STRING]);
    }
    out.hasValue = true;
    out.status = OpcUaStatusOf(event.quality);
    // A DataValue without a status reads as Good, so the status is sent only when it says
    // something else.
    out.hasStatus = out.status != UA_STATUSCODE_GOOD;
    // Each timestamp is set only when OpcUaTimeOf gives a nonzero time, so an unknown time is left
    // out instead of being sent as 1601.
    if (const UA_DateTime measured = OpcUaTimeOf(event.MeasuredAt())) {
        out.sourceTimestamp = measured;
        out.hasSourceTimestamp = true;
    }
    if (const UA_DateTime stored = OpcUaTimeOf(event.serverTime)) {
        out.serverTimestamp = stored;
        out.hasServerTimestamp = true;
    }
}

std::optional<std::string> WrittenText(const UA_Variant& value) {
    // Arrays, and a scalar with no data, are refused before any cast of `value.data`.
    if (!UA_Variant_isScalar(&value) || !value.data) return std::nullopt;
    const auto number = [](auto n) {
        char buf[64];
        // For float and double, std::to_chars without a format gives the shortest text that reads
        // back exactly: 2.5f gives "2.5", not the digits of its double widening. A buffer too
        // small makes ec nonzero, and the result is none.
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
        return ec == std::errc{} ? std::optional<std::string>(std::string(buf, end)) : std::nullopt;
    };
    const UA_DataType* type = value.type;
    if (type == &UA_TYPES[UA_TYPES_STRING]) {
        const auto* s = static_cast<const UA_String*>(value.data);
        return std::string(reinterpret_cast<const char*>(s->data), s->length);
    }
    if (type == &UA_TYPES[UA_TYPES_DOUBLE]) {
        const double d = *static_cast<const UA_Double*>(value.data);
        // NaN and infinity have no decimal form a command could use, so they give none.
        return std::isfinite(d) ? number(d) : std::nullopt;
    }
    if (type == &UA_TYPES[UA_TYPES_FLOAT]) {
        const float f = *static_cast<const UA_Float*>(value.data);
        return std::isfinite(f) ? number(f) : std::nullopt;
    }
    if (type == &UA_TYPES[UA_TYPES_SBYTE]) return number(*static_cast<const UA_SByte*>(value.data));
    // UA_Byte and UA_SByte are integer types for to_chars, so they print as numbers ("65"), never
    // as characters.
    if (type == &UA_TYPES[UA_TYPES_BYTE]) return number(*static_cast<const UA_Byte*>(value.data));
    if (type == &UA_TYPES[UA_TYPES_INT16]) return number(*static_cast<const UA_Int16*>(value.data));
    if (type == &UA_TYPES[UA_TYPES_UINT16]) return number(*static_cast<const UA_UInt16*>(value.data));
    if (type == &UA_TYPES[UA_TYPES_INT32]) return number(*static_cast<const UA_Int32*>(value.data));
    if (type == &UA_TYPES[UA_TYPES_UINT32]) return number(*static_cast<const UA_UInt32*>(value.data));
    if (type == &UA_TYPES[UA_TYPES_INT64]) return number(*static_cast<const UA_Int64*>(value.data));
    if (type == &UA_TYPES[UA_TYPES_UINT64]) return number(*static_cast<const UA_UInt64*>(value.data));
    // Any other type (Boolean, DateTime, structures) gives none, and the caller refuses the write.
    return std::nullopt;
}

} // namespace zk

/*
 * Builds a port's link by looking up its port type in a map of makers. The standard factory gives
 * the serial types a serial device with a direct or modem handler, and lets AddIpLinks add its own
 * entries.
 */
#include "transport/link_factory.h"

#include "transport/direct_hlr.h"
#include "transport/modem_hlr.h"
#include "transport/socket_hlr.h"

namespace zk {

TLinkParts TLinkFactory::Make(const TLinkContext& context) const {
    auto it = makers_.find(context.Setup.PortType);
    // A type with no maker gives empty parts, with both pointers null.
    if (it == makers_.end()) return {};
    return it->second(context);
}

namespace {

template <class Hlr>
TLinkParts SerialRlpLink(const TLinkContext& c) {
    TLinkParts parts;
    parts.Device = std::make_unique<SerialPort>(*c.Io, c.Devices, c.Report);
    // The handler gets a null monitor and a raw pointer to the device that the parts own.
    parts.Hlr = std::make_unique<Hlr>(nullptr, c.Setup, c.PortName, parts.Device.get(), c.Time, c.Numbers, c.MasterID);
    return parts;
}

} // namespace

TLinkFactory TLinkFactory::Standard() {
    TLinkFactory f;
    // Direct wire and radio share one maker.
    for (std::uint8_t type : {kPortDirect, kPortRadio}) f.Add(type, SerialRlpLink<TDirectHlr>);
    f.Add(kPortModem, SerialRlpLink<TModemHlr>);
    AddIpLinks(f);
    return f;
}

} // namespace zk

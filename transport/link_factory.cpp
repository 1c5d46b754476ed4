#include "transport/link_factory.h"

#include "transport/socket_hlr.h"

namespace zk {

TLinkParts TLinkFactory::Make(const TLinkContext& context) const {
    auto it = makers_.find(context.Setup.PortType);
    if (it == makers_.end()) return {};
    return it->second(context);
}

namespace {

TLinkParts SerialRlpLink(const TLinkContext& c) {
    TLinkParts parts;
    parts.Device = std::make_unique<SerialPort>(*c.Io, c.Devices, c.Report);
    parts.Hlr = std::make_unique<TRLPHlr>(nullptr, c.Setup, c.PortName, parts.Device.get(), c.Time, c.Numbers);
    return parts;
}

} // namespace

TLinkFactory TLinkFactory::Standard() {
    TLinkFactory f;
    for (std::uint8_t type : {kPortDirect, kPortRadio, kPortModem}) f.Add(type, SerialRlpLink);
    AddIpLinks(f);
    return f;
}

} // namespace zk

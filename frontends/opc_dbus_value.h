#pragma once
// An OPC variant on D-Bus: its type code and its value in the nearest D-Bus type, "(qv)".
// VT_I1 and VT_I2 travel as n, VT_I4 and VT_ERROR as i, VT_I8 and VT_CY (times 10,000) as x,
// VT_UI1 y, VT_UI2 q, VT_UI4 u, VT_UI8 t, VT_R4, VT_R8 and VT_DATE (days since 1899-12-30)
// as d, VT_BOOL b, VT_BSTR s, VT_EMPTY as an empty s. Shared by the service and its clients.
#include "frontends/opc_types.h"

#include <QDBusArgument>
#include <QDBusVariant>
#include <QList>
#include <QMetaType>

#include <optional>

namespace zk::opc {

struct OpcDbusValue {
    ushort type = 0;
    QDBusVariant value;
};

QDBusArgument& operator<<(QDBusArgument& arg, const OpcDbusValue& v);
const QDBusArgument& operator>>(const QDBusArgument& arg, OpcDbusValue& v);

// Registers the value and the array types the OPC methods carry; call before the first call.
void RegisterOpcDbusTypes();

OpcDbusValue ToBus(const TOpcVariant& v);
// A client's value, or nothing when its type code is not one of ours or its value does not
// fit the type.
std::optional<TOpcVariant> FromBus(const OpcDbusValue& in);

} // namespace zk::opc

Q_DECLARE_METATYPE(zk::opc::OpcDbusValue)

#pragma once
// The setup server on D-Bus: its names and how records travel. Shared by the client in ZKRtu
// (SetupClient) and by zksetup itself, so both sides agree by construction. Header-only so
// that zksetup needs none of the server's layers.
//
// Records travel as "av": text s, bool b, byte y, uint16 q, int32 i, single d. A missing
// record is the empty array.
#include "core/setup_records.h"

#include <QDBusArgument>
#include <QDBusVariant>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <optional>

namespace zk {

inline const QString kSetupServiceName = QStringLiteral("org.zkrtu.Setup");
inline const QString kSetupObjectPath = QStringLiteral("/org/zkrtu/Setup");
inline const QString kSetupInterface = QStringLiteral("org.zkrtu.Setup1");

// Signals of the interface, with the identity of the client that caused them first.
// Changed(s identity): the setup changed (events 1 and 2).
// Shutdown(s identity): the suite is shutting down (event 3).
// UserChanged(s identity, s user, s access): a user logged in or off (event 11).
inline const char* const kSetupChangedSignal = "Changed";
inline const char* const kSetupShutdownSignal = "Shutdown";
inline const char* const kSetupUserChangedSignal = "UserChanged";

// Enciphered texts (the access text of a user) on the bus: one character per byte.
inline QString EncipheredToBus(const std::string& bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}
inline std::string EncipheredFromBus(const QString& text) { return text.toLatin1().toStdString(); }

inline QVariant ToDBusValue(const SetupVariant& v) {
    return std::visit(
        [](const auto& x) -> QVariant {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) return QString::fromStdString(x);
            else if constexpr (std::is_same_v<T, bool>) return QVariant(x);
            else if constexpr (std::is_same_v<T, std::uint8_t>) return QVariant::fromValue<uchar>(x);
            else if constexpr (std::is_same_v<T, std::uint16_t>) return QVariant::fromValue<ushort>(x);
            else if constexpr (std::is_same_v<T, std::int32_t>) return QVariant::fromValue<int>(x);
            else return QVariant::fromValue<double>(static_cast<double>(x));
        },
        v);
}

inline QVariantList ToDBusArray(const SetupArray& array) {
    QVariantList list;
    list.reserve(static_cast<qsizetype>(array.size()));
    for (const auto& v : array) list.push_back(ToDBusValue(v));
    return list;
}

// One element as it arrived; nullopt for any type outside the six a record may hold.
inline std::optional<SetupVariant> FromDBusValue(QVariant v) {
    if (v.metaType() == QMetaType::fromType<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
    switch (v.metaType().id()) {
    case QMetaType::QString: return SetupVariant{v.toString().toStdString()};
    case QMetaType::Bool: return SetupVariant{v.toBool()};
    case QMetaType::UChar: return SetupVariant{static_cast<std::uint8_t>(v.value<uchar>())};
    case QMetaType::UShort: return SetupVariant{static_cast<std::uint16_t>(v.value<ushort>())};
    case QMetaType::Int: return SetupVariant{static_cast<std::int32_t>(v.toInt())};
    case QMetaType::Double: return SetupVariant{static_cast<float>(v.toDouble())};
    default: return std::nullopt;
    }
}

// An "av" argument or reply value as a record array; nullopt when it is not an array of
// variants or holds an element of another type.
inline std::optional<SetupArray> FromDBusArray(const QVariant& value) {
    QVariantList list;
    if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
        const auto arg = value.value<QDBusArgument>();
        if (arg.currentSignature() != QLatin1String("av")) return std::nullopt;
        arg >> list;
    } else if (value.metaType() == QMetaType::fromType<QVariantList>()) {
        list = value.toList();
    } else {
        return std::nullopt;
    }
    SetupArray array;
    array.reserve(static_cast<std::size_t>(list.size()));
    for (const auto& element : list) {
        auto v = FromDBusValue(element);
        if (!v) return std::nullopt;
        array.push_back(std::move(*v));
    }
    return array;
}

} // namespace zk

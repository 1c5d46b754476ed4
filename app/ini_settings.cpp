/*
 * Reads typed values from an open QSettings group and falls back to the given defaults. Only the
 * first unusable number is recorded in the caller's problem string.
 */
#include "app/ini_settings.h"

namespace zk {

std::string IniText(QSettings& ini, const char* key, const std::string& fallback) {
    const QVariant v = ini.value(QLatin1String(key));
    // A key that is present but empty yields empty text, not the fallback.
    return v.isValid() ? v.toString().toStdString() : fallback;
}

int IniNumber(QSettings& ini, const char* key, int fallback, int least, int most, std::string& problem) {
    const QVariant v = ini.value(QLatin1String(key));
    if (!v.isValid() || v.toString().isEmpty()) return fallback;
    bool ok = false;
    const int n = v.toString().trimmed().toInt(&ok);
    // Port=70000 with the range 1..65535 returns the fallback. It sets "Port must be a number from
    // 1 to 65535" only if no earlier setting already set a problem.
    if (!ok || n < least || n > most) {
        if (problem.empty())
            problem = std::string(key) + " must be a number from " + std::to_string(least) + " to " + std::to_string(most);
        return fallback;
    }
    return n;
}

bool IniSwitch(QSettings& ini, const char* key, bool fallback) {
    const QVariant raw = ini.value(QLatin1String(key));
    if (!raw.isValid()) return fallback;
    const QString v = raw.toString().trimmed();
    return v == QLatin1String("1") || v.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
           v.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0;
}

} // namespace zk

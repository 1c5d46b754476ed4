/*
 * Maps COM port numbers to device paths. Entries stored by Set take precedence, and DeviceFor
 * falls back to /dev/ttyS with the number minus one, so COM1 becomes /dev/ttyS0.
 */
#include "platform/com_port_map.h"

#include <cctype>

namespace zk {

void ComPortMap::Set(int comNumber, std::string device) {
    // Numbers below 1 are ignored without a report; a repeated number replaces the earlier device.
    if (comNumber >= 1) devices_[comNumber] = std::move(device);
}

bool ComPortMap::Set(std::string_view portName, std::string device) {
    auto n = ParseComName(portName);
    if (!n) return false;
    Set(*n, std::move(device));
    return true;
}

std::string ComPortMap::DeviceFor(int comNumber) const {
    if (comNumber < 1) return {};
    if (auto it = devices_.find(comNumber); it != devices_.end()) return it->second;
    return "/dev/ttyS" + std::to_string(comNumber - 1);
}

std::optional<int> ComPortMap::ParseComName(std::string_view name) {
    // Four to nine characters means "COM" followed by one to six digits, which keeps n at most
    // 999999, well inside int.
    if (name.size() < 4 || name.size() > 9) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        if (std::toupper(static_cast<unsigned char>(name[static_cast<std::size_t>(i)])) != "COM"[i])
            return std::nullopt;
    }
    int n = 0;
    for (char ch : name.substr(3)) {
        if (ch < '0' || ch > '9') return std::nullopt;
        n = n * 10 + (ch - '0');
    }
    // Rejects "COM0" and "COM000"; other leading zeros pass, so "COM03" gives 3.
    if (n < 1) return std::nullopt;
    return n;
}

} // namespace zk

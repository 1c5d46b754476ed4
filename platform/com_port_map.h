#pragma once
// Where a numbered port lives on this machine. The application fills explicit entries from
// its registry INI ("COM3" -> /dev/ttyUSB0, or a pty path for tests and simulators); any
// other COMn falls back to the conventional /dev/ttyS(n-1).
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zk {

class ComPortMap {
public:
    void Set(int comNumber, std::string device);
    // Accepts "COM3" in any case; false (and nothing stored) for a name that is not COMn.
    bool Set(std::string_view portName, std::string device);
    // "" for numbers below 1.
    std::string DeviceFor(int comNumber) const;
    // "COM12" -> 12, case-insensitive; nullopt for anything else ("COM", "COMX", "NET1", "COM0").
    static std::optional<int> ParseComName(std::string_view portName);

private:
    std::map<int, std::string> devices_;
};

} // namespace zk

/*
 * Tells whether a named client program is running, either as a process under a proc-style root or
 * as the owner of a D-Bus name. Names are compared by their last path component, without ".exe"
 * and ignoring case. ProcessRunning scans the numeric directories and tries each one's comm, then
 * the first word of its cmdline. BusNameOwned asks the bus only about texts shaped like a bus
 * name.
 */
#include "app/poll_clients.h"

#include <QDBusConnectionInterface>

#include <fstream>
#include <system_error>

#include "core/list_helpers.h"
#include "platform/qt/bus_name.h"

namespace zk {

namespace {

// Both separators count: "C:\\poll\\Poll.exe" gives "Poll.exe".
std::string_view BaseName(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view WithoutExe(std::string_view name) {
    // The size test keeps a bare ".exe" as it is instead of emptying it.
    if (name.size() > 4 && SameText(name.substr(name.size() - 4), ".exe")) name.remove_suffix(4);
    return name;
}

// Reads at most `limit` bytes; a missing or unreadable file gives an empty text, since gcount is
// then 0.
std::string ReadSmallFile(const std::filesystem::path& file, std::size_t limit) {
    std::ifstream in(file, std::ios::binary);
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

bool AllDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

bool ProgramNameMatches(std::string_view listed, std::string_view processName) {
    const std::string_view a = WithoutExe(BaseName(listed));
    const std::string_view b = WithoutExe(BaseName(processName));
    // An empty listed name never matches, so it cannot match the empty text of an unreadable comm.
    // "/usr/bin/Poll.exe" matches "poll".
    return !a.empty() && SameText(a, b);
}

TClientProbe::TClientProbe(QDBusConnection bus, std::filesystem::path procRoot)
    : bus_(std::move(bus)), procRoot_(std::move(procRoot)) {}

bool TClientProbe::IsRunning(const std::string& program) const {
    return ProcessRunning(program) || BusNameOwned(program);
}

bool TClientProbe::ProcessRunning(const std::string& program) const {
    std::error_code ec;
    // The error_code form stops the scan at the first error instead of throwing; an unreadable
    // root gives false.
    std::filesystem::directory_iterator it(procRoot_, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (!AllDigits(pid)) continue;
        // comm is cut at 15 characters, so the first argument names longer programs.
        std::string comm = ReadSmallFile(it->path() / "comm", 64);
        while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
        if (ProgramNameMatches(program, comm)) return true;
        const std::string cmdline = ReadSmallFile(it->path() / "cmdline", 4096);
        // cmdline separates arguments with NUL bytes, so the first word is everything before the
        // first one.
        const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        if (ProgramNameMatches(program, argv0)) return true;
    }
    return false;
}

bool TClientProbe::BusNameOwned(const std::string& program) const {
    // Only texts shaped like a bus name can be one; asking the bus about others is noise.
    const QString name = QString::fromStdString(program).trimmed();
    // "org.example.Poll" is asked about; "Poll" and names with spaces are not.
    if (!name.contains(QLatin1Char('.')) || name.contains(QLatin1Char(' '))) return false;
    return BusNameHasOwner(bus_, name);
}

} // namespace zk

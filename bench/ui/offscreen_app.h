#pragma once
// The widgets of a benchmark need an application object; Google Benchmark's own main runs the
// program, so it is made on first use, on the main thread, offscreen unless
// QT_QPA_PLATFORM says otherwise.
#include <QApplication>
#include <QByteArray>

namespace zk::bench {

inline QApplication& OffscreenApp(const char* program) {
    static int argc = 1;
    static QByteArray name(program);
    static char* argv[] = {name.data(), nullptr};
    static const bool platform = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        return true;
    }();
    static QApplication app(argc, argv);
    (void)platform;
    return app;
}

} // namespace zk::bench

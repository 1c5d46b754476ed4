#pragma once
// The widgets need an application object; Google Benchmark's own main runs the program, so it
// is made on first use, on the main thread, offscreen unless told otherwise.
#include <QApplication>

namespace zk::bench {

inline QApplication& App() {
    static int argc = 1;
    static char name[] = "bench_ui";
    static char* argv[] = {name, nullptr};
    static const bool platform = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        return true;
    }();
    static QApplication app(argc, argv);
    (void)platform;
    return app;
}

} // namespace zk::bench

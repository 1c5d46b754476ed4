// zkcalc: evaluates a sensor equation for sample raw values. See zkcalc_cli.h.
#include "platform/version.h"
#include "tools/zkcalc/zkcalc_cli.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#ifdef ZKCALC_WITH_SETUP_CLIENT
#include "app/setup_client.h"

#include <QCoreApplication>
#endif

int main(int argc, char** argv) {
    if (zk::PrintVersionIfAsked(argc, argv, "zkcalc")) return 0;
    std::vector<std::string> args(argv + 1, argv + argc);
#ifdef ZKCALC_WITH_SETUP_CLIENT
    QCoreApplication app(argc, argv);
    zk::SetupClient::Options options;
    options.TimeoutMs = 3000;
    zk::SetupClient client(options);
    // Asked only when an equation uses a setup-referencing function; a server that is not
    // running fails the call and the tool warns.
    return zk::RunZkCalc(args, std::cout, std::cerr, client.Connect() ? &client : nullptr);
#else
    return zk::RunZkCalc(args, std::cout, std::cerr, nullptr);
#endif
}

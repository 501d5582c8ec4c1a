// Command-line parsing shared by the subcommands (see args.h).
#include "tools/args.h"

#include <iostream>

#include "tools/common.h"

namespace isofs {

void SetUpParser(CLI::App& app, const std::string& description) {
    app.description(description);
    app.footer("Exit status: 0 on success, 1 when an operation failed, 2 on a usage error.");
    // CLI11 copies these defaults into an option when it is added, so SetUpParser has to run
    // before the subcommand adds its options.
    app.option_defaults()->always_capture_default(false);
}

// Returns -1 when the command should go on, otherwise the exit status to end with. Help is caught
// before ParseError, its base class, which would otherwise take it.
int ParseArgs(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const UnknownOption& e) {
        PrintError("-o", e.what());
        return kExitUsage;
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return kExitOk;
        PrintError(argc > 0 ? argv[0] : app.get_name(), e.what());
        std::cerr << "Try '" << app.get_name() << " --help' for more information.\n";
        return kExitUsage;
    }
    return -1;
}

}  // namespace isofs

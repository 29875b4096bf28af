// Start-up: options, run mode, the two pieces of state, routes, serve.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_routes.hpp"
#include "archive/names/legacy_names.hpp"
#include "common/log.hpp"
#include "common/run_mode.hpp"
#include "delivery/placement_journal.hpp"
#include "errors/error_store.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "jobs/job_registry.hpp"
#include "site/static_routes.hpp"
#include "tempfiles/temp_file_manager.hpp"

namespace {

struct Options {
    bool prod = false;
    bool exit = false;
};

constexpr std::string_view kUsage =
    "Usage of cratelens:\n"
    "  -exit\n"
    "    \tExit after successful compilation\n"
    "  -prod\n"
    "    \tRun in production mode\n";

// Switches are written -name or --name, optionally "=true"/"=false"; parsing
// stops at the first argument that is not an option (or after "--").
// Gives the exit status when the program must end here.
std::optional<int> parseOptions(int argc, char** argv, Options& opts) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        std::string_view name = arg.substr(1);
        if (name[0] == '-') {
            name.remove_prefix(1);
            if (name.empty()) break;  // "--" ends the options
        }
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            std::fprintf(stderr, "bad flag syntax: %s\n%s", argv[i], kUsage.data());
            return 2;
        }
        std::optional<std::string_view> value;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "h" || name == "help") {
            std::fputs(kUsage.data(), stderr);
            return 0;
        }
        bool* target = name == "prod" ? &opts.prod : name == "exit" ? &opts.exit : nullptr;
        if (!target) {
            std::fprintf(stderr, "flag provided but not defined: -%.*s\n%s", static_cast<int>(name.size()), name.data(),
                         kUsage.data());
            return 2;
        }
        if (!value) {
            *target = true;
        } else if (*value == "true" || *value == "1" || *value == "t" || *value == "T" || *value == "TRUE" ||
                   *value == "True") {
            *target = true;
        } else if (*value == "false" || *value == "0" || *value == "f" || *value == "F" || *value == "FALSE" ||
                   *value == "False") {
            *target = false;
        } else {
            std::fprintf(stderr, "invalid boolean value \"%.*s\" for -%.*s: parse error\n%s",
                         static_cast<int>(value->size()), value->data(), static_cast<int>(name.size()), name.data(),
                         kUsage.data());
            return 2;
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace cratelens;
    Options opts;
    if (auto status = parseOptions(argc, argv, opts)) return *status;
    if (opts.exit) return 0;

    // 7z names decode from UTF-16 only in a UTF-8 locale.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    SetDevMode(!opts.prod);
    // Entry names in legacy code pages: chosen per archive unless the setting forces one.
    if (auto err = readNameCodePageSetting()) {
        std::fprintf(stderr, "%s\n", err->message().c_str());
        return 2;
    }

    if (auto err = InitTempFileManager()) {
        logf("初始化临时文件管理器失败: {}", err->message());
        return 1;
    }
    // Hidden names that extractions of an earlier run left beside archives go.
    startPlacementJournal(tempManager->directory(), archivesRoot());
    InitErrorStore();
    StartCleanup();

    http::Router engine;
    SetupStaticRoutes(engine);
    // The defaults: at most 10,000,000 entries per listed archive; extraction
    // jobs of at most 1,000,000 entries and 1 TiB, 4 running at once.
    ApiSettings api;
    SetupAPIRoutes(engine, api);
    if (IsDev) {
        for (const auto& route : engine.routeTable()) std::printf("[HTTP-debug] %s\n", route.c_str());
        std::fflush(stdout);
    }

    logLine("Cratelens Server starting on :8888");
    http::Server server(engine);
    if (auto err = server.listenAndServe(8888); err && IsDev) {
        std::printf("[HTTP-debug] [ERROR] %s\n", err->message().c_str());
        std::fflush(stdout);
    }
    // Running extraction jobs stop and remove their staging folders.
    JobRegistry::shared().stopAll();
    return 0;
}

// nuvra-devservice: the Nuvra IA service's API in memory, on this computer only, for running and trying the
// program without an account on the real service.
#include "DevService.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace {

const char *usage = R"(Usage: nuvra-devservice [options]
The Nuvra IA service's API in memory, listening on 127.0.0.1 only.

The demo account's password comes from the environment variable NUVRA_DEV_PASSWORD (required).

  --port N                  port to listen on (default 0: a free one)
  --port-file PATH          write the port there once listening
  --email ADDRESS           the demo account's e-mail (default: NUVRA_DEV_EMAIL, else demo@nuvra.local)
  --limit-minutes N         answer 402 once the account's meetings add up to N minutes
  --fail-share F            make a share F (0 to 1) of requests fail: half 503, half a dropped connection
  --extension-meeting       add a meeting in "recording", as if the browser extension recorded it
  --extension-interval S    seconds between that meeting's segments (default 4)
  --keep-audio DIR          keep each chunk's audio as DIR/<meeting id>/<source>-<startMs>.m4a
  --seed N                  seed for the failures' draw
  --model-hub DIR           serve DIR/<owner>/<name>/ as the Hugging Face hub serves models
                            (try a download with HF_ENDPOINT=http://127.0.0.1:<port>)
  --quiet                   do not log each request on stderr
)";

// Ends with status 2 for a wrong command line or a missing password; failures after that return 1
// from main.
[[noreturn]] void refuse(const std::string &message)
{
    std::cerr << "nuvra-devservice: " << message << "\n\n" << usage;
    std::exit(2);
}

// Takes the whole text as a base-10 number: "12x" stops at the x and is refused, as is "-1".
long long wholeArgument(std::string_view option, const char *text)
{
    char *end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // An empty text needs its own test: strtoll then leaves end on the terminator, and the value
    // would pass as 0.
    if (*text == '\0' || *end != '\0' || value < 0)
        refuse(std::string(option) + " expects a whole number ≥ 0, got '" + text + "'");
    return value;
}

} // namespace

int main(int argc, char **argv)
{
    nuvra::dev::DevServiceOptions options;
    options.logRequests = true;
    if (const char *email = std::getenv("NUVRA_DEV_EMAIL"); email && *email)
        options.email = email;
    int port = 0;
    std::string portFile;

    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        const auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                refuse(std::string(option) + " needs a value");
            return argv[++i];
        };
        if (option == "--help" || option == "-h") {
            std::cout << usage;
            return 0;
        } else if (option == "--port") {
            const long long chosen = wholeArgument(option, value());
            if (chosen > 65535)
                refuse("--port must be at most 65535");
            port = int(chosen);
        } else if (option == "--port-file") {
            portFile = value();
        } else if (option == "--email") {
            options.email = value();
        } else if (option == "--limit-minutes") {
            options.minutesLimit = wholeArgument(option, value());
        } else if (option == "--fail-share") {
            const char *text = value();
            char *end = nullptr;
            options.failShare = std::strtod(text, &end);
            if (*text == '\0' || *end != '\0' || !(options.failShare >= 0 && options.failShare <= 1))
                refuse(std::string("--fail-share expects a number from 0 to 1, got '") + text + "'");
        } else if (option == "--extension-meeting") {
            options.extensionMeeting = true;
        } else if (option == "--extension-interval") {
            const long long seconds = wholeArgument(option, value());
            if (seconds == 0)
                refuse("--extension-interval must be at least 1 second");
            options.extensionInterval = std::chrono::seconds(seconds);
        } else if (option == "--keep-audio") {
            options.keepAudioDir = value();
        } else if (option == "--model-hub") {
            options.modelHubRoot = value();
        } else if (option == "--seed") {
            options.seed = static_cast<std::uint64_t>(wholeArgument(option, value()));
        } else if (option == "--quiet") {
            options.logRequests = false;
        } else {
            refuse("unknown option '" + std::string(option) + "'");
        }
    }
    const char *password = std::getenv("NUVRA_DEV_PASSWORD");
    if (!password || !*password)
        refuse("set NUVRA_DEV_PASSWORD to the demo account's password");
    options.password = password;

    // Block the stop signals before any thread starts, so that only sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    nuvra::dev::DevService service(options);
    const int bound = service.start(port);
    if (bound < 0) {
        std::cerr << "nuvra-devservice: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    if (!portFile.empty()) {
        // Written whole under another name first, so that a reader never sees half a number.
        const std::string partial = portFile + ".partial";
        std::ofstream(partial) << bound << "\n";
        if (std::rename(partial.c_str(), portFile.c_str()) != 0) {
            std::cerr << "nuvra-devservice: cannot write " << portFile << "\n";
            return 1;
        }
    }
    std::cerr << "nuvra-devservice: listening on http://127.0.0.1:" << bound << std::endl;

    int received = 0;
    sigwait(&signals, &received);
    service.stop();
    return 0;
}

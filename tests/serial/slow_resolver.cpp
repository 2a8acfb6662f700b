// Test-only interposer, preloaded into quorvel-loader: a name server that does not answer, for
// names under slow.test only. Their lookup takes as long as a resolver's retries do (no name
// server is reachable from a test); it first creates the file QUORVEL_SLOW_LOOKUP_MARK names, so
// that the test knows the lookup is under way. Every other name goes to the system's resolver.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {
// How long a lookup of a slow.test name takes.
constexpr std::chrono::seconds SlowLookupTakes{20};
}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** found) noexcept {
    using Next = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto next = reinterpret_cast<Next>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    const std::string name = node != nullptr ? node : "";
    const std::string slow = ".slow.test";
    if (name.size() > slow.size() &&
        name.compare(name.size() - slow.size(), slow.size(), slow) == 0) {
        if (const char* mark = std::getenv("QUORVEL_SLOW_LOOKUP_MARK")) {
            const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) ::close(fd);
        }
        std::this_thread::sleep_for(SlowLookupTakes);
        return EAI_AGAIN;
    }
    return next(node, service, hints, found);
}

// kelvarn-serve: serves Zovik cameras as live Motion JPEG over HTTP, one
// camera connection for any number of viewers, on one event loop.

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <curl/curl.h>
#include <event2/event.h>

#include "serve/zorvcCamera.h"
#include "serve/zorvcCameraConnection.h"
#include "serve/zorvcCameraPipeline.h"
#include "serve/zorvcCurlMulti.h"
#include "serve/zorvcServeHttp.h"
#include "serve/zorvcServeLog.h"
#include "serve/zorvcServeOptions.h"

#ifndef KELVARN_VERSION
#define KELVARN_VERSION "unknown"
#endif

namespace {

const int exitUsage = 2;
const int exitSetup = 1;

void stop(int signalNumber, short, void* base)
{
    zorvcServeLog::write(zorvcServeLog::Info, "signal %d: stopping", signalNumber);
    event_base_loopexit(static_cast<event_base*>(base), nullptr);
}

// With epoll's change list, a write event that a stream viewer enables and
// drops again within one round of the loop (a frame the kernel took whole)
// costs no system call; the server dup()s no descriptor, which the change
// list would confuse.
event_base* newEventBase()
{
    event_config* config = event_config_new();
    if (config == nullptr)
        return nullptr;
    event_config_set_flag(config, EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST);
    event_base* base = event_base_new_with_config(config);
    event_config_free(config);
    return base;
}

// Everything the server runs, torn down in the order the parts depend on
// each other: camera sides first, then the HTTP side with its viewers, then
// the cameras they were attached to.
struct Server {
    event_base* base = newEventBase();
    std::unique_ptr<zorvcCurlMulti> multi;
    std::vector<std::unique_ptr<zorvcCamera>> cameras;
    std::unique_ptr<zorvcServeHttp> http;
    std::vector<std::unique_ptr<zorvcCameraConnection>> connections;

    ~Server()
    {
        connections.clear();
        http.reset();
        cameras.clear();
        multi.reset();
        if (base != nullptr)
            event_base_free(base);
    }
};

// Every viewer is a descriptor, and the usual soft limit of 1024 is below
// what one server is meant to hold: take what the hard limit allows.
void raiseDescriptorLimit(const zorvcServeOptions& options)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    // The cameras, the listener and the event loop take a few more.
    const rlim_t wanted = static_cast<rlim_t>(options.maxViewers) + options.cameras.size() + 64;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted)
        zorvcServeLog::write(zorvcServeLog::Warn, "only %llu file descriptors: fewer than --max-viewers %d can connect",
                             static_cast<unsigned long long>(limit.rlim_cur), options.maxViewers);
}

int serve(const zorvcServeOptions& options)
{
    raiseDescriptorLimit(options);
    Server server;
    if (server.base == nullptr) {
        zorvcServeLog::write(zorvcServeLog::Error, "cannot create the event loop");
        return exitSetup;
    }
    server.multi.reset(new zorvcCurlMulti(server.base));
    for (const zorvcServeOptions::Camera& camera : options.cameras)
        server.cameras.emplace_back(new zorvcCamera(server.base, camera.name, camera.address));
    server.http.reset(new zorvcServeHttp(server.base, server.cameras, options.maxViewers, options.viewerStallTimeout));
    int port = 0;
    std::string error;
    if (!server.http->listen(options.listenAddress, options.listenPort, port, error)) {
        zorvcServeLog::write(zorvcServeLog::Error, "%s", error.c_str());
        return exitSetup;
    }
    const bool ipv6 = options.listenAddress.find(':') != std::string::npos;
    zorvcServeLog::write(zorvcServeLog::Info, "listening on http://%s%s%s:%d/ with %zu camera(s)", ipv6 ? "[" : "",
                         options.listenAddress.c_str(), ipv6 ? "]" : "", port, server.cameras.size());
    for (const std::unique_ptr<zorvcCamera>& camera : server.cameras) {
        server.connections.emplace_back(
            new zorvcCameraConnection(*camera, *server.multi, options.connectTimeout, options.stallTimeout));
        server.connections.back()->start();
    }
    event* interrupt = evsignal_new(server.base, SIGINT, &stop, server.base);
    event* terminate = evsignal_new(server.base, SIGTERM, &stop, server.base);
    evsignal_add(interrupt, nullptr);
    evsignal_add(terminate, nullptr);
    event_base_dispatch(server.base);
    event_free(interrupt);
    event_free(terminate);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    zorvcServeOptions options;
    std::string error;
    switch (zorvcServeOptions::parse(argc, argv, options, error)) {
    case zorvcServeOptions::ShowHelp:
        zorvcServeOptions::printUsage("kelvarn-serve");
        return 0;
    case zorvcServeOptions::ShowVersion:
        std::printf("kelvarn-serve %s\n", KELVARN_VERSION);
        return 0;
    case zorvcServeOptions::Invalid:
        std::fprintf(stderr, "kelvarn-serve: %s\nTry 'kelvarn-serve --help'.\n", error.c_str());
        return exitUsage;
    case zorvcServeOptions::Run:
        break;
    }
    // A viewer that goes mid-write must be a failed write, not the end.
    std::signal(SIGPIPE, SIG_IGN);
    zorvcServeLog::setLevel(options.logLevel);
    zorvcCameraPipeline::installHandlers();
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::fprintf(stderr, "kelvarn-serve: cannot initialise libcurl\n");
        return exitSetup;
    }
    const int status = serve(options);
    curl_global_cleanup();
    return status;
}

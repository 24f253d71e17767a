// kelvarn-serve's command line and cameras file.
#pragma once

#include <string>
#include <vector>

#include "serve/zorvcCameraAddress.h"
#include "serve/zorvcServeLog.h"

class zorvcServeOptions {
public:
    struct Camera {
        std::string name;  // [A-Za-z0-9_-]+
        zorvcCameraAddress address;
    };

    enum Outcome { Run, ShowHelp, ShowVersion, Invalid };

    // Parses argv (getopt_long) and reads any --cameras file. On Invalid,
    // error holds one line saying what is wrong.
    static Outcome parse(int argc, char** argv, zorvcServeOptions& options, std::string& error);
    static void printUsage(const char* programName);

    std::vector<Camera> cameras;
    std::string listenAddress = "127.0.0.1";
    int listenPort = 8080;
    int maxViewers = 100;
    int connectTimeout = 5;  // seconds
    int stallTimeout = 10;   // seconds
    int viewerStallTimeout = 60;  // seconds
    zorvcServeLog::Level logLevel = zorvcServeLog::Info;

    static bool validName(const std::string& name);

private:
    bool addCamera(const std::string& name, const std::string& url, bool fromCommandLine, std::string& error);
    bool readCamerasFile(const std::string& path, std::string& error);
    bool parseListen(const std::string& text, std::string& error);
};

// kelvarn-serve's command line, cameras file and camera URLs.

#include <gtest/gtest.h>

#include "ServeSupport.h"
#include "serve/zorvcCameraAddress.h"
#include "serve/zorvcCameraConnection.h"
#include "serve/zorvcServeOptions.h"

namespace {

using serve_test::CamerasFile;

zorvcServeOptions::Outcome parse(std::vector<std::string> args, zorvcServeOptions& options, std::string& error)
{
    args.insert(args.begin(), "kelvarn-serve");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return zorvcServeOptions::parse(static_cast<int>(args.size()), argv.data(), options, error);
}

TEST(ServeOptions, DefaultsAndEveryOption)
{
    zorvcServeOptions o;
    std::string error;
    ASSERT_EQ(parse({"--camera", "hall=http://192.0.2.1/x?stream=Zovik"}, o, error), zorvcServeOptions::Run) << error;
    EXPECT_EQ(o.listenAddress, "127.0.0.1");
    EXPECT_EQ(o.listenPort, 8080);
    EXPECT_EQ(o.maxViewers, 100);
    EXPECT_EQ(o.connectTimeout, 5);
    EXPECT_EQ(o.stallTimeout, 10);
    EXPECT_EQ(o.viewerStallTimeout, 60);
    EXPECT_EQ(o.logLevel, zorvcServeLog::Info);
    ASSERT_EQ(o.cameras.size(), 1u);
    EXPECT_EQ(o.cameras[0].name, "hall");
    EXPECT_EQ(o.cameras[0].address.url(), "http://192.0.2.1/x?stream=Zovik");

    zorvcServeOptions p;
    ASSERT_EQ(parse({"--camera", "a=http://192.0.2.1/", "--camera", "B_2-x=https://192.0.2.2/s", "--listen",
                     "[::1]:9000", "--max-viewers", "7", "--connect-timeout", "3", "--stall-timeout", "2",
                     "--viewer-stall-timeout", "3600", "--log-level", "debug"},
                    p, error),
              zorvcServeOptions::Run)
        << error;
    EXPECT_EQ(p.cameras.size(), 2u);
    EXPECT_EQ(p.listenAddress, "::1");
    EXPECT_EQ(p.listenPort, 9000);
    EXPECT_EQ(p.maxViewers, 7);
    EXPECT_EQ(p.connectTimeout, 3);
    EXPECT_EQ(p.stallTimeout, 2);
    EXPECT_EQ(p.viewerStallTimeout, 3600);
    EXPECT_EQ(p.logLevel, zorvcServeLog::Debug);

    zorvcServeOptions q;
    EXPECT_EQ(parse({"--help"}, q, error), zorvcServeOptions::ShowHelp);
    EXPECT_EQ(parse({"--version"}, q, error), zorvcServeOptions::ShowVersion);
}

TEST(ServeOptions, InvalidCommandLines)
{
    const std::vector<std::vector<std::string>> cases = {
        {},                                                        // no camera
        {"--camera", "hall"},                                      // no URL
        {"--camera", "ha ll=http://192.0.2.1/"},                   // name
        {"--camera", "=http://192.0.2.1/"},                        // empty name
        {"--camera", "h/a=http://192.0.2.1/"},                     // name with a path character
        {"--camera", "hall=ftp://192.0.2.1/"},                     // scheme
        {"--camera", "hall=file:///etc/passwd"},                   // scheme
        {"--camera", "hall=not a url"},                            // URL
        {"--camera", "hall=http://u:pw@192.0.2.1/"},               // a password in argv
        {"--camera", "a=http://192.0.2.1/", "--camera", "a=http://192.0.2.2/"},  // twice
        {"--camera", "a=http://192.0.2.1/", "--listen", "8080"},
        {"--camera", "a=http://192.0.2.1/", "--listen", "127.0.0.1:70000"},
        {"--camera", "a=http://192.0.2.1/", "--max-viewers", "0"},
        {"--camera", "a=http://192.0.2.1/", "--max-viewers", "ten"},
        {"--camera", "a=http://192.0.2.1/", "--stall-timeout", "0"},
        {"--camera", "a=http://192.0.2.1/", "--connect-timeout", "-1"},
        {"--camera", "a=http://192.0.2.1/", "--viewer-stall-timeout", "0"},
        {"--camera", "a=http://192.0.2.1/", "--viewer-stall-timeout", "3601"},
        {"--camera", "a=http://192.0.2.1/", "--viewer-stall-timeout", "-5"},
        {"--camera", "a=http://192.0.2.1/", "--viewer-stall-timeout", "1.5"},
        {"--camera", "a=http://192.0.2.1/", "--viewer-stall-timeout", ""},
        {"--camera", "a=http://192.0.2.1/", "--viewer-stall-timeout", "99999999999999999999"},
        {"--camera", "a=http://192.0.2.1/", "--viewer-stall-timeout"},
        {"--camera", "a=http://192.0.2.1/", "--log-level", "loud"},
        {"--camera", "a=http://192.0.2.1/", "--bogus"},
        {"--camera", "a=http://192.0.2.1/", "extra"},
    };
    for (const auto& args : cases) {
        zorvcServeOptions o;
        std::string error;
        std::string joined;
        for (const std::string& a : args)
            joined += a + " ";
        EXPECT_EQ(parse(args, o, error), zorvcServeOptions::Invalid) << joined;
        EXPECT_FALSE(error.empty()) << joined;
        EXPECT_EQ(error.find("pw@"), std::string::npos) << "the error repeats the password: " << error;
    }
}

TEST(ServeOptions, CamerasFileOnlyWhenPrivate)
{
    const std::string text = "# cameras\n\nhall http://user:s3cret@192.0.2.1/s?stream=Zovik\r\n  yard   https://192.0.2.2/y \n";
    for (mode_t mode : {0600, 0400, 0700, 0620}) {
        CamerasFile file(text, mode);
        zorvcServeOptions o;
        std::string error;
        ASSERT_EQ(parse({"--cameras", file.path}, o, error), zorvcServeOptions::Run) << std::oct << mode << error;
        ASSERT_EQ(o.cameras.size(), 2u);
        EXPECT_EQ(o.cameras[0].name, "hall");
        EXPECT_EQ(o.cameras[0].address.password(), "s3cret");
        EXPECT_EQ(o.cameras[1].name, "yard");
        EXPECT_EQ(o.cameras[1].address.url(), "https://192.0.2.2/y");
    }
    for (mode_t mode : {0640, 0604, 0644, 0666, 0660}) {
        CamerasFile file(text, mode);
        zorvcServeOptions o;
        std::string error;
        EXPECT_EQ(parse({"--cameras", file.path}, o, error), zorvcServeOptions::Invalid) << std::oct << mode;
        EXPECT_NE(error.find("group or others"), std::string::npos) << error;
    }
    // In the service's credentials directory (systemd's LoadCredential=,
    // which grants a dynamic user by an ACL shown in the group bits), the
    // group bits are systemd's; a file anyone can read is still refused.
    {
        CamerasFile granted(text, 0640);
        const std::string directory = granted.path.substr(0, granted.path.rfind('/'));
        setenv("CREDENTIALS_DIRECTORY", directory.c_str(), 1);
        zorvcServeOptions o;
        std::string error;
        EXPECT_EQ(parse({"--cameras", granted.path}, o, error), zorvcServeOptions::Run) << error;
        CamerasFile open(text, 0644);
        EXPECT_EQ(parse({"--cameras", open.path}, o, error), zorvcServeOptions::Invalid);
        setenv("CREDENTIALS_DIRECTORY", "/nonexistent-credentials", 1);
        EXPECT_EQ(parse({"--cameras", granted.path}, o, error), zorvcServeOptions::Invalid);
        unsetenv("CREDENTIALS_DIRECTORY");
    }
    for (const std::string& bad : {std::string("hall\n"), std::string("hall http://192.0.2.1/ extra\n"),
                                   std::string("ha!l http://192.0.2.1/\n")}) {
        CamerasFile file(bad, 0600);
        zorvcServeOptions o;
        std::string error;
        EXPECT_EQ(parse({"--cameras", file.path}, o, error), zorvcServeOptions::Invalid) << bad;
        EXPECT_NE(error.find("line 1"), std::string::npos) << error;
    }
    zorvcServeOptions o;
    std::string error;
    EXPECT_EQ(parse({"--cameras", "/nonexistent/cameras"}, o, error), zorvcServeOptions::Invalid);
    EXPECT_EQ(parse({"--cameras", "/tmp"}, o, error), zorvcServeOptions::Invalid);
}

TEST(ServeOptions, AddressKeepsCredentialsOutOfTheUrl)
{
    struct Case {
        std::string given, url, shown, user, password;
    };
    const std::vector<Case> cases = {
        {"http://192.0.2.1/a?stream=Zovik", "http://192.0.2.1/a?stream=Zovik", "http://192.0.2.1/a?stream=Zovik", "",
         ""},
        {"http://viewer:pa%3Ass@cam.example:8081/a", "http://cam.example:8081/a", "http://viewer:***@cam.example:8081/a",
         "viewer", "pa:ss"},
        {"https://viewer@192.0.2.1/", "https://192.0.2.1/", "https://viewer@192.0.2.1/", "viewer", ""},
    };
    for (const Case& c : cases) {
        zorvcCameraAddress a;
        std::string error;
        ASSERT_TRUE(zorvcCameraAddress::parse(c.given, a, error)) << c.given << ": " << error;
        EXPECT_EQ(a.url(), c.url);
        EXPECT_EQ(a.shown(), c.shown);
        EXPECT_EQ(a.user(), c.user);
        EXPECT_EQ(a.password(), c.password);
    }
}

TEST(ServeOptions, BackoffDoublesFromHalfASecondToThirtyWithJitterBelow)
{
    const double expected[] = {0.5, 1, 2, 4, 8, 16, 30, 30, 30};
    for (int failures = 0; failures < 9; ++failures) {
        EXPECT_DOUBLE_EQ(zorvcCameraConnection::backoffSeconds(failures, 0.0), expected[failures]);
        EXPECT_DOUBLE_EQ(zorvcCameraConnection::backoffSeconds(failures, 1.0), expected[failures] * 0.75);
    }
    EXPECT_DOUBLE_EQ(zorvcCameraConnection::backoffSeconds(1000, 0.5), 30 * 0.875);
}

}  // namespace

// The shipped sample must be what its documented command makes, and kelvarn
// must convert every one of its frames to the expected Motion JPEG.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "OracleSupport.h"

namespace {

using oracle::Bytes;

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Sample, MatchesItsRegenerationCommandAndConverts)
{
    // Named after the process: other builds' suites may run at the same time.
    const std::string base = ::testing::TempDir() + "/kelvarn_sample_" + std::to_string(getpid());
    const std::string stream = base + ".zvk";
    const std::string expected = base + ".mjpg";
    // The command in samples/README.md.
    const auto made = kelvarn_test::runProgram(ZOVIK_SYNTH_BINARY,
                                               {"--size", "320x240", "--frames", "50", "--objects", "2", "--seed", "7",
                                                "--signature", "--omit-tables", "--trailer", "-o", stream,
                                                "--expected", expected});
    ASSERT_TRUE(made.exitedWith(0)) << made.err;

    const Bytes sample = readFile(std::string(KELVARN_SOURCE_DIR) + "/samples/sample.zvk");
    ASSERT_FALSE(sample.empty());
    EXPECT_TRUE(readFile(stream) == sample) << "samples/sample.zvk is not what its command makes";
    EXPECT_LE(sample.size(), 300u * 1024u);

    const auto r = oracle::runKelvarn(sample);
    ASSERT_TRUE(r.exitedWith(0)) << r.describeStatus();
    EXPECT_TRUE(r.out == oracle::str(readFile(expected)));
    EXPECT_NE(r.err.find("Frames written: 50\n"), std::string::npos);
    std::remove(stream.c_str());
    std::remove(expected.c_str());
}

}  // namespace

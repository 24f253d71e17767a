// Replays the fuzz seed corpus, the regression corpus that long fuzzing
// runs left behind (fuzz/regression/<target>/: inputs that reached new
// coverage, minimized) and the fixtures of faults found through the fuzz
// target's own entry point, compiled into an ordinary test: every check the
// target makes (framing bounds, event order, chunking invariance, frame
// layout, libjpeg-turbo decoding, fast against reference paths) runs in
// every build, sanitizers included, without libFuzzer. The target aborts on
// a violation, so a bad input fails the test as a crash.
//
// Built once per target: KELVARN_REPLAY_TARGET names the target's
// regression and fixture folders, KELVARN_REPLAY_SEEDS its seed corpus,
// KELVARN_REPLAY_SUITE the test suite name that tells them apart.

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                files.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return files;
}

void replay(const std::vector<std::string>& files)
{
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        std::ifstream in(path, std::ios::binary);
        const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(in.good() || in.eof());
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

const std::string source = KELVARN_SOURCE_DIR;
const std::string target = KELVARN_REPLAY_TARGET;

TEST(KELVARN_REPLAY_SUITE, SeedCorpusPassesTheFuzzTarget)
{
    const std::vector<std::string> files = filesIn(source + "/fuzz/corpus/" + KELVARN_REPLAY_SEEDS);
    ASSERT_FALSE(files.empty()) << "no seed corpus for " << target;
    replay(files);
}

TEST(KELVARN_REPLAY_SUITE, RegressionCorpusPassesTheFuzzTarget)
{
    const std::vector<std::string> files = filesIn(source + "/fuzz/regression/" + target);
    ASSERT_FALSE(files.empty()) << "no regression corpus for " << target;
    replay(files);
}

TEST(KELVARN_REPLAY_SUITE, FaultFixturesPassTheFuzzTarget)
{
    // Not every target has had a fault to keep.
    replay(filesIn(source + "/tests/robust/fixtures/" + target));
}

}  // namespace

// Replays the fuzz seed corpus and the fuzz regression fixtures through
// the fuzz target's own entry point, compiled into an ordinary test: every
// check the target makes (framing bounds, event order, chunking invariance,
// frame layout, libjpeg-turbo decoding) runs in every build, sanitizers
// included, without libFuzzer. The target aborts on a violation, so a bad
// input fails the test as a crash.
//
// Built once per target: KELVARN_REPLAY_TARGET is "pipeline" or "framing",
// KELVARN_REPLAY_SUITE the test suite name that tells the two apart.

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

TEST(KELVARN_REPLAY_SUITE, SeedCorpusAndFixturesPassTheFuzzTarget)
{
    const std::string target = KELVARN_REPLAY_TARGET;
    std::vector<std::string> files = filesIn(std::string(KELVARN_SOURCE_DIR) + "/fuzz/corpus/" + target);
    ASSERT_FALSE(files.empty()) << "no seed corpus for " << target;
    for (const std::string& f : filesIn(std::string(KELVARN_SOURCE_DIR) + "/tests/robust/fixtures/" + target))
        files.push_back(f);
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        std::ifstream in(path, std::ios::binary);
        const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    }
}

}  // namespace

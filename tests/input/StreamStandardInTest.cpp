// The standard input byte source, with fd 0 and stdin swapped for pipes
// and descriptor-less streams for the length of each test.

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <vector>

#include "common/zorvcIOFailure.h"
#include "input/zorvcStreamStandardIn.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Puts the read end of a pipe holding the given bytes (write end closed)
// onto descriptor 0; restores the old descriptor 0 when destroyed.
class StdinFromPipe {
public:
    StdinFromPipe() : savedFd(dup(0)) {}
    ~StdinFromPipe()
    {
        dup2(savedFd, 0);
        close(savedFd);
    }

    void refill(const Bytes& bytes)
    {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(ends[1]);
        ASSERT_EQ(dup2(ends[0], 0), 0);
        close(ends[0]);
    }

private:
    int savedFd;
};

}  // namespace

TEST(StreamStandardIn, DeliversBytesUntranslatedAndAtMostMaxBytes)
{
    const Bytes sent = {0x0D, 0x0A, 0x1A, 0x00, 0xFF, 0x0A, 0x0D};
    StdinFromPipe input;
    input.refill(sent);
    zorvcStreamStandardIn source;

    Bytes received;
    unsigned char buffer[16];
    int got;
    while ((got = source.fetchBytes(buffer, 3)) > 0) {
        EXPECT_LE(got, 3);
        received.insert(received.end(), buffer, buffer + got);
    }
    EXPECT_EQ(received, sent);
}

TEST(StreamStandardIn, OnceDryNeverReadsAgain)
{
    StdinFromPipe input;
    input.refill({});
    zorvcStreamStandardIn source;
    unsigned char buffer[16];
    EXPECT_EQ(source.fetchBytes(buffer, sizeof(buffer)), 0);

    // Data behind descriptor 0 now: a source that read again would get it.
    input.refill({0x41, 0x42});
    EXPECT_EQ(source.fetchBytes(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(source.fetchBytes(buffer, sizeof(buffer)), 0);
}

TEST(StreamStandardIn, ThrowsWhenStandardInputHasNoDescriptor)
{
    // A memory stream has no file descriptor: fileno() gives -1 for it.
    static char text[] = "x";
    FILE* memoryStream = fmemopen(text, 1, "r");
    ASSERT_NE(memoryStream, nullptr);
    FILE* savedStdin = stdin;
    stdin = memoryStream;
    bool threw = false;
    try {
        zorvcStreamStandardIn source;
    } catch (const zorvcIOFailure&) {
        threw = true;
    }
    stdin = savedStdin;
    fclose(memoryStream);
    EXPECT_TRUE(threw);
}

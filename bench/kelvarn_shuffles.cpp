// kelvarn with the run copy by byte shuffles, to time the program as a
// whole process where AVX-512 would otherwise expand.
#include "scan/encode/zorvcWideRunCopy.h"

int kelvarnMain(int argc, char** argv);

int main(int argc, char** argv)
{
    zorvcWideRunCopy::chosen = zorvcWideRunCopy::shuffles;
    return kelvarnMain(argc, argv);
}

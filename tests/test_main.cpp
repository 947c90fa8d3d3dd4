#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    // Writing to an agent that has already exited must fail the write, not kill the test.
    signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

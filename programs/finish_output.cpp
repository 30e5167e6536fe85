// End of a program's output: standard output flushed and closed, lost writes reported.
#include "programs/finish_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

int finish_output(int status)
{
    const bool stream_failed = !std::cout.flush();
    int error = 0;
    if (std::fflush(stdout) != 0) error = errno;
    const bool lost = stream_failed || std::ferror(stdout) != 0;
    if (lost && error == 0) {
        // The failed write's data was dropped and its errno is gone: one newline written
        // straight to the descriptor shows the reason again (it cannot harm output that
        // is already incomplete).
        if (write(STDOUT_FILENO, "\n", 1) < 0) error = errno;
    }
    if (std::fclose(stdout) != 0 && error == 0) error = errno;
    if (!lost && error == 0) return status;
    if (error == EPIPE) return 1;
    std::cerr << "Error writing output: "
              << (error != 0 ? std::strerror(error) : "the output stream failed") << std::endl;
    return 1;
}

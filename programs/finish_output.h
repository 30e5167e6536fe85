// End of a program's output: standard output flushed and closed, its exit status.
#pragma once

// The end of a program's output: flushes and closes standard output and returns status,
// or, when anything written to it was lost (a full disk, a closed descriptor), prints
// "Error writing output: <reason>" on standard error and returns 1. A reader that went
// away (EPIPE, when SIGPIPE does not end the program first) gives 1 without a message.
// Call it once, last: `return finish_output(status);`.
int finish_output(int status);
